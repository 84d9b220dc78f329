#!/usr/bin/env bash
# Peak memory of the headless live run recording a capture file into its
# spool: the real binary, a private home, configuration and data directory
# per run, and a server address on 127.0.0.1 where nothing listens (or the
# reference service with SERVICE=1), so the spool keeps every block.
#
# Each run reads the capture with --pcap, at full speed from the file or
# paced through standard input at RATE MB/s, and waits until the process
# has been idle (under 2% of a CPU) for two seconds after "pcap input
# ended" is logged: the recorder has spooled everything. Then
# it reads the process's peak RSS two ways, which must agree: VmHWM from
# /proc/<pid>/status while it runs, and GNU time's %M once it has been
# ended. Beside them: the resident memory at that moment by kind
# (anonymous and file-backed, from the same status file) and the spool's size.
#
#   bench/live_rss.sh [SIZE_MB...]      default 100 300 2000
#   RATES="0 50"     MB/s, 0 = full speed from the file (default "0 50")
#   RUNS=3           runs per size, rate and binary (medians and spread)
#   BASELINE=path    another build, run alternately with this tree's
#   BINARY=path      instead of this tree's bench build
#   SERVICE=1        against tools/refservice, which pairs the device and
#                    drains the spool; a run ends once it has
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 300 2000)
read -r -a rates <<<"${RATES:-0 50}"
runs=${RUNS:-3}
build=${BENCH_BUILD:-$root/build/bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMPANION_BENCH=ON \
  -DCOMPANION_TESTS=OFF >/dev/null
cmake --build "$build" --target varnhold-companion gencapture >/dev/null
ours=${BINARY:-$build/varnhold-companion}

work=$(mktemp -d "${TMPDIR:-/tmp}/live-rss.XXXXXX")
service=
cleanup() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

server=http://127.0.0.1:9  # the discard port: nothing listens there
if [ "${SERVICE:-0}" = 1 ]; then
  # The system's Python, which has the service's aiohttp.
  /usr/bin/python3 "$root/tools/refservice/refservice.py" --data "$work/service" >"$work/service.log" 2>&1 &
  service=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/service.log" && break; sleep 0.1; done
  server=$(awk '/^listening on/ { print $3; exit }' "$work/service.log")
  [ -n "$server" ] || { cat "$work/service.log" >&2; exit 1; }
fi

# Writes file $1 to standard output at $2 MB/s, in 64 KiB pieces.
pace() {
  python3 - "$1" "$2" <<'PY'
import sys, time
name, rate = sys.argv[1], float(sys.argv[2]) * 1e6
out, sent, t0 = sys.stdout.buffer, 0, time.monotonic()
with open(name, "rb") as f:
    while piece := f.read(64 << 10):
        out.write(piece)
        sent += len(piece)
        ahead = sent / rate - (time.monotonic() - t0)
        if ahead > 0:
            time.sleep(ahead)
out.flush()
PY
}

# A /proc/<pid>/status field in KiB.
status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# One run of binary $1 on capture $2 at rate $3: prints
# "VmHWM time%M RssAnon RssFile spoolKiB seconds", memory in KiB, seconds
# from the start until the input is read (the recorder is then at most a
# full input queue behind).
measure() {
  local bin=$1 cap=$2 rate=$3 run="$work/run"
  rm -rf "$run" && mkdir -p "$run"/{home,config,run,share,cache}
  chmod 700 "$run"/*
  local env=(env HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/run"
    XDG_DATA_HOME="$run/share" XDG_CACHE_HOME="$run/cache")
  local args=(--headless --data "$run/data" --server "$server")
  local t0 t1
  t0=$(date +%s%N)
  if [ "$rate" = 0 ]; then
    "${env[@]}" /usr/bin/time -f %M -o "$run/time" "$bin" "${args[@]}" --pcap "$cap" \
      </dev/null >/dev/null 2>&1 &
  else
    pace "$cap" "$rate" | "${env[@]}" /usr/bin/time -f %M -o "$run/time" "$bin" "${args[@]}" \
      --pcap - >/dev/null 2>&1 &
  fi
  local timer=$! pid=
  for _ in $(seq 100); do
    pid=$(pgrep -P "$timer" || true)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] || { echo "the companion did not start" >&2; return 1; }
  until grep -q "pcap input ended" "$run/data/companion.log" 2>/dev/null; do sleep 0.02; done
  t1=$(date +%s%N)
  # The recorder is done once the process is idle: CPU ticks (1/100 s)
  # of user and system time over four half seconds in a row. With the
  # service the upload must be done too: the spool holds at most the file
  # being written and one acknowledged one.
  local last now stable=0
  last=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  while [ "$stable" -lt 4 ]; do
    sleep 0.5
    now=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    if [ $((now - last)) -le 1 ] && { [ -z "$service" ] || [ "$(du -sk "$run/data/spool" | cut -f1)" -lt 8192 ]; }; then
      stable=$((stable + 1))
    else
      stable=0
    fi
    last=$now
  done
  local hwm anon file
  hwm=$(status "$pid" VmHWM) anon=$(status "$pid" RssAnon) file=$(status "$pid" RssFile)
  kill "$pid"
  wait "$timer" || true
  echo "$hwm $(tail -n1 "$run/time") $anon $file $(du -sk "$run/data/spool" | cut -f1) \
$(((t1 - t0) / 1000000))e-3"
}

tools=(ours)
[ -z "${BASELINE:-}" ] || tools+=(baseline)
bin_ours=$ours bin_baseline=${BASELINE:-}
: >"$work/results.txt"
for mb in "${sizes[@]}"; do
  cap="$work/in.pcap"
  "$build/gencapture" --out "$cap" --size-mb "$mb" --seed "$mb" 2>/dev/null
  cat "$cap" >/dev/null  # into the page cache
  for rate in "${rates[@]}"; do
    for ((r = 0; r < runs; r++)); do
      for t in "${tools[@]}"; do
        bin=bin_$t
        echo "$mb $rate $t $(measure "${!bin}" "$cap" "$rate")" >>"$work/results.txt"
      done
    done
  done
  rm -f "$cap"
done

python3 - "$work/results.txt" "$runs" <<'PY'
import statistics, sys
from collections import defaultdict
rows = defaultdict(list)
for line in open(sys.argv[1]):
    mb, rate, tool, *m = line.split()
    rows[int(mb), float(rate), tool].append([float(x) for x in m])
print(f"live run into the spool, {sys.argv[2]} runs each; memory in MiB: median (min-max)")
print("| input MB | rate MB/s | build    | VmHWM              | time %M  | anon at end | file at end | spool MiB | read MB/s |")
print("|---|---|---|---|---|---|---|---|---|")
for (mb, rate, tool), ms in sorted(rows.items()):
    col = lambda i: [m[i] for m in ms]
    hwm = [x / 1024 for x in col(0)]
    med = lambda i, d=1024: statistics.median(col(i)) / d
    print(f"| {mb:8} | {'full' if rate == 0 else f'{rate:g}':>9} | {tool:<8} | "
          f"{statistics.median(hwm):5.1f} ({min(hwm):4.1f}-{max(hwm):4.1f}) | {med(1):8.1f} | "
          f"{med(2):11.1f} | {med(3):11.1f} | {med(4):9.0f} | {mb / med(5, 1):9.0f} |")
PY
