#!/usr/bin/env bash
# The offline run side by side with two peer tools on the same generated
# capture, in the same run:
#   ours        varnhold-companion --pcap in --out-pcap out
#   tcprewrite  rewrites the 192.168.0.0/16 client addresses to 10.0.0.2
#   tcpflow     reassembles every TCP flow into files
# under three conditions: the whole machine, two processors and one
# (taskset). Each condition times RUNS runs of every tool, the tools
# alternating run by run, and reports medians: throughput in MB/s of input
# (MB = 10^6 bytes), the ratio of our throughput to each peer's, and our
# peak RSS. Then our peak RSS (and the baseline's) on inputs from a third
# of the capture to seven times it, on the whole machine and on two
# processors, and what 50
# learned secrets cost the run against one. With
# PROFILE=1 it also shows where our time goes: the stages one by one
# (bench/pipeline_bench) and a perf profile of the run. BASELINE=path adds
# an earlier build of varnhold-companion as one more tool, so a change is
# judged against the build before it in the same run.
#
#   bench/run-peers.sh [SIZE_MB]       default 300; RUNS=5 timed runs each
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-300}
runs=${RUNS:-5}
build=${BENCH_BUILD:-$root/build/bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMPANION_BENCH=ON \
  -DCOMPANION_TESTS=OFF >/dev/null
cmake --build "$build" --target varnhold-companion gencapture pipeline_bench >/dev/null
ours="$build/varnhold-companion"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
in="$work/in.pcap"
map=192.168.0.0/16:10.0.0.2/32

# The three commands on one input; $1 is the input, outputs go beside it.
cmd_ours() { echo "$ours --pcap $1 --out-pcap $work/ours.pcap"; }
cmd_tcprewrite() { echo "tcprewrite --infile=$1 --outfile=$work/tcprewrite.pcap --srcipmap=$map --dstipmap=$map"; }
cmd_tcpflow() { echo "tcpflow -r $1 -o $work/flows"; }
cmd_baseline() { echo "$BASELINE --pcap $1 --out-pcap $work/ours.pcap"; }
tools=(ours tcprewrite tcpflow)
[ -z "${BASELINE:-}" ] || tools+=(baseline)
clean() { rm -rf "$work/ours.pcap" "$work/tcprewrite.pcap" "$work/flows" && mkdir "$work/flows"; }

# One run of tool $2 on input $3 under the processor list $1 ("" for all):
# prints the wall time in seconds and the peak RSS in KiB.
measure() {
  local pin=()
  [ -n "$1" ] && pin=(taskset -c "$1")
  clean
  local t0 t1
  t0=$(date +%s%N)
  "${pin[@]}" /usr/bin/time -f %M -o "$work/rss" $(cmd_"$2" "$3") >/dev/null 2>&1
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000))e-6 $(cat "$work/rss")"
}

"$build/gencapture" --out "$in" --size-mb "$size" 2>"$work/gen.txt"
echo "input: $(cat "$work/gen.txt")"
inbytes=$(stat -c %s "$in")

# Conditions: name and processor list.
conditions=("$(nproc) cpus:" "taskset -c 0,1:0,1" "taskset -c 0:0")
: >"$work/times.txt"
for c in "${conditions[@]}"; do
  name=${c%%:*} cpus=${c#*:}
  measure "$cpus" ours "$in" >/dev/null  # warm-up: the input in the page cache
  for ((r = 0; r < runs; r++)); do
    for t in "${tools[@]}"; do echo "$name|$t|$(measure "$cpus" "$t" "$in")" >>"$work/times.txt"; done
  done
done

# Our peak RSS by input size; the larger inputs use other seeds.
: >"$work/rss.txt"
for mb in $((size / 3)) "$size" $((size * 7)); do
  sized="$in"
  if [ "$mb" != "$size" ]; then
    sized="$work/sized.pcap"
    "$build/gencapture" --out "$sized" --size-mb "$mb" --seed "$mb" 2>/dev/null
  fi
  for cpus in "" 0,1; do
    for t in ours ${BASELINE:+baseline}; do echo "$mb|${cpus:-all}|$t|$(measure "$cpus" "$t" "$sized")" >>"$work/rss.txt"; done
  done
  [ "$sized" = "$in" ] || rm -f "$sized"
done

# What 50 learned secrets cost: 50 captures of a fiftieth of the size each,
# one after the other, once with 50 players' names and hashes and once all
# with the default player, whose name is as long: the same amount of bytes
# either way. Whole machine, SHARE_RUNS runs (default 11) of each, ours and
# the baseline alternating, medians; the spread is that of the runs paired
# one to one.
merge_pcaps() {
  python3 - "$@" <<'PY'
import struct, sys
out, last = open(sys.argv[1], "wb"), 0
for i, name in enumerate(sys.argv[2:]):
    data = open(name, "rb").read()
    if i == 0:
        out.write(data[:24])
    p, shift = 24, None
    while p + 16 <= len(data):
        sec, usec, cap, orig = struct.unpack_from("<IIII", data, p)
        if shift is None:
            shift = last + 3600 - sec  # an hour after the capture before
        out.write(struct.pack("<IIII", sec + shift, usec, cap, orig) + data[p + 16:p + 16 + cap])
        last = max(last, sec + shift)
        p += 16 + cap
PY
}
parts=()
for i in $(seq 1 50); do
  "$build/gencapture" --out "$work/many$i.pcap" --size-mb $((size / 50)) --seed "$i" \
    --user "$(printf 'player_%04d' "$i")" --md5 "$(printf '%032x' $((i * 7919 + 12345)))" 2>/dev/null
  "$build/gencapture" --out "$work/one$i.pcap" --size-mb $((size / 50)) --seed "$i" 2>/dev/null
done
merge_pcaps "$work/many.pcap" $(for i in $(seq 1 50); do echo "$work/many$i.pcap"; done)
merge_pcaps "$work/one.pcap" $(for i in $(seq 1 50); do echo "$work/one$i.pcap"; done)
rm -f "$work"/many?*.pcap "$work"/one?*.pcap
: >"$work/secrets.txt"
for ((r = 0; r < ${SHARE_RUNS:-11}; r++)); do
  for t in ours ${BASELINE:+baseline}; do
    for f in many one; do echo "$t $f $(measure "" "$t" "$work/$f.pcap")" >>"$work/secrets.txt"; done
  done
done
rm -f "$work/many.pcap" "$work/one.pcap"

if [ "${PROFILE:-0}" = 1 ]; then
  "$build/gencapture" --out "$work/stages.pcap" --size-mb 50 2>/dev/null
  "$build/bench/pipeline_bench" "$work/stages.pcap" --benchmark_min_time=1 2>&1 |
    grep -E '^(capture|BM_)' >"$work/stages.txt"
  rm -f "$work/stages.pcap"
  clean
  perf record -q -g -o "$work/perf.data" $(cmd_ours "$in") >/dev/null 2>&1
  for sort in dso sym; do
    perf report -i "$work/perf.data" --stdio --no-children --sort "$sort" --percent-limit 1.5 2>/dev/null |
      grep -E '^ +[0-9.]+%' >>"$work/profile.txt" || true
  done
fi
clean
"$ours" --pcap "$in" --out-pcap "$work/ours.pcap" >"$work/counters.json" 2>/dev/null

python3 - "$work/times.txt" "$work/rss.txt" "$inbytes" "$runs" <<'PY'
import statistics, sys
from collections import defaultdict
runs = defaultdict(list)
order = []
for line in open(sys.argv[1]):
    cond, tool, m = line.rstrip("\n").split("|")
    secs, rss = m.split()
    runs[cond, tool].append((float(secs), int(rss)))
    if cond not in order:
        order.append(cond)
mb = int(sys.argv[3]) / 1e6
print(f"offline run, {mb:.0f} MB capture, medians of {sys.argv[4]} runs, tools alternating")
peers = ["tcprewrite", "tcpflow"] + (["baseline"] if any(t == "baseline" for _, t in runs) else [])
head = f"| {'condition':<16} | {'ours MB/s':>9} |" + "".join(f" {p + ' MB/s':>15} |" for p in peers)
head += "".join(f" {'vs ' + p:>13} |" for p in peers) + f" {'ours peak RSS':>13} |"
print(head)
print("|" + "|".join("-" * (len(c) + 0) for c in head.split("|")[1:-1]) + "|")
for cond in order:
    tput = {t: mb / statistics.median(s for s, _ in runs[cond, t]) for t in ["ours"] + peers}
    rss = max(r for _, r in runs[cond, "ours"]) / 1024
    row = f"| {cond:<16} | {tput['ours']:9.0f} |" + "".join(f" {tput[p]:15.0f} |" for p in peers)
    row += "".join(f" {tput['ours'] / tput[p]:13.2f} |" for p in peers) + f" {rss:9.1f} MiB |"
    print(row)
print("peak RSS by input size:")
sized = defaultdict(dict)
for line in open(sys.argv[2]):
    size, cpus, tool, m = line.rstrip("\n").split("|")
    sized[size, cpus][tool] = int(m.split()[1]) / 1024
for (size, cpus), rss in sized.items():
    where = 'all cpus' if cpus == 'all' else 'taskset -c ' + cpus
    print(f"  {size:>6} MB, {where:<15}" + "".join(f" {t} {v:6.1f} MiB" for t, v in rss.items()))
PY
python3 - "$work/secrets.txt" <<'PY'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    tool, name, secs, _ = line.split()
    t.setdefault((tool, name), []).append(float(secs))
for tool in dict.fromkeys(k[0] for k in t):
    runs_many, runs_one = t[tool, "many"], t[tool, "one"]
    many, one = statistics.median(runs_many), statistics.median(runs_one)
    pairs = sorted(100 * (m - o) / m for m, o in zip(runs_many, runs_one))
    q = len(pairs) // 4
    print(f"{tool}, 50 learned secrets instead of one: {many:.3f} s against {one:.3f} s, "
          f"the masker's share of the run {100 * (many - one) / many:.1f}% "
          f"(paired runs {pairs[0]:.1f}% to {pairs[-1]:.1f}%, middle half {pairs[q]:.1f}% to {pairs[-1 - q]:.1f}%)")
PY
python3 - "$work/counters.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print("ours, counters:", {k: d[k] for k in ("emitted_bytes", "gaps", "logins")})
PY
if [ -s "$work/stages.txt" ]; then
  echo "stages, single-threaded, 50 MB capture (bench/pipeline_bench):"
  cat "$work/stages.txt"
fi
if [ -s "$work/profile.txt" ]; then
  echo "where our time goes (perf, self time):"
  cat "$work/profile.txt"
fi
