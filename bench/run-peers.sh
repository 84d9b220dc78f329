#!/usr/bin/env bash
# The offline run side by side with two peer tools on the same generated
# capture, in the same run:
#   ours        varnhold-companion --pcap in --out-pcap out
#   tcprewrite  rewrites the 192.168.0.0/16 client addresses to 10.0.0.2
#   tcpflow     reassembles every TCP flow into files
# Prints throughput (MB/s of input, MB = 10^6 bytes), the ratios of our
# throughput to each peer's, and peak RSS for the capture and for one four
# times larger. With PROFILE=1 it also shows where our time goes: the
# stages one by one (bench/pipeline_bench) and a perf profile of the run.
#
#   bench/run-peers.sh [SIZE_MB]       default 300; RUNS=3 timed runs each
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-300}
runs=${RUNS:-3}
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
tools=(ours tcprewrite tcpflow)
clean="rm -rf $work/ours.pcap $work/tcprewrite.pcap $work/flows && mkdir $work/flows"

# Peak resident set in KiB of one run of a tool on an input.
peak_rss() {
  eval "$clean"
  /usr/bin/time -f %M -o "$work/rss" $(cmd_"$1" "$2") >/dev/null 2>&1
  cat "$work/rss"
}

"$build/gencapture" --out "$in" --size-mb "$size" 2>"$work/gen.txt"
echo "input: $(cat "$work/gen.txt")"

hyperfine_args=()
for t in "${tools[@]}"; do hyperfine_args+=(-n "$t" "$(cmd_"$t" "$in")"); done
hyperfine --warmup 1 --runs "$runs" --prepare "$clean" --export-json "$work/times.json" \
  --style basic -N "${hyperfine_args[@]}" >"$work/hyperfine.txt"

declare -A rss rss4
for t in "${tools[@]}"; do rss[$t]=$(peak_rss "$t" "$in"); done
if [ "${PROFILE:-0}" = 1 ]; then
  "$build/gencapture" --out "$work/stages.pcap" --size-mb 50 2>/dev/null
  "$build/bench/pipeline_bench" "$work/stages.pcap" --benchmark_min_time=1 2>&1 |
    grep -E '^(capture|BM_)' >"$work/stages.txt"
  rm -f "$work/stages.pcap"
  eval "$clean"
  perf record -q -g -o "$work/perf.data" $(cmd_ours "$in") >/dev/null 2>&1
  for sort in dso sym; do
    perf report -i "$work/perf.data" --stdio --no-children --sort "$sort" --percent-limit 1.5 2>/dev/null |
      grep -E '^ +[0-9.]+%' >>"$work/profile.txt" || true
  done
fi
"$ours" --pcap "$in" --out-pcap "$work/ours.pcap" >"$work/counters.json" 2>/dev/null

# The same capture four times over (other seeds), for the memory figures.
big="$work/big.pcap"
"$build/gencapture" --out "$big" --size-mb $((size * 4)) --seed 4 2>"$work/gen4.txt"
for t in "${tools[@]}"; do rss4[$t]=$(peak_rss "$t" "$big"); done
rm -f "$big"

python3 - "$work/times.json" "$(stat -c %s "$in")" "$size" \
  "${rss[ours]}" "${rss[tcprewrite]}" "${rss[tcpflow]}" \
  "${rss4[ours]}" "${rss4[tcprewrite]}" "${rss4[tcpflow]}" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mb = int(sys.argv[2]) / 1e6
size = int(sys.argv[3])
rss = dict(zip(["ours", "tcprewrite", "tcpflow"], map(int, sys.argv[4:7])))
rss4 = dict(zip(["ours", "tcprewrite", "tcpflow"], map(int, sys.argv[7:10])))
ours = mb / times["ours"]["mean"]
print(f"{'tool':<11} {'mean s':>8} {'± s':>6} {'MB/s':>8} {'ours/tool':>10} "
      f"{'RSS ' + str(size) + ' MB':>14} {'RSS ' + str(4 * size) + ' MB':>14}")
for t in ["ours", "tcprewrite", "tcpflow"]:
    r = times[t]
    tput = mb / r["mean"]
    print(f"{t:<11} {r['mean']:8.3f} {r['stddev'] or 0:6.3f} {tput:8.1f} {ours / tput:10.2f} "
          f"{rss[t] / 1024:11.1f} MiB {rss4[t] / 1024:10.1f} MiB")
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
