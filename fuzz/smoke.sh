#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the pipeline target from
# tiny seeds written by gencapture (several link types, one gzip-compressed).
#
#   fuzz/smoke.sh [SECONDS [JOBS]]     default: 30 s, 1 job
#
# Exits non-zero when the target crashes; the crashing input is kept in
# $FUZZ_BUILD/artifacts (default build/fuzz/artifacts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
jobs=${2:-1}
build=${FUZZ_BUILD:-$root/build/fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCOMPANION_FUZZ=ON -DCOMPANION_TESTS=OFF >/dev/null
cmake --build "$build" --target pipeline_fuzz gencapture >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
mkdir -p "$corpus" "$build/artifacts"
for lt in 0 1 101 113 276; do
  for seed in 1 2; do
    "$build/gencapture" --out "$corpus/lt$lt-s$seed.pcap" --size-mb 0.002 --seed "$seed" \
      --linktype "$lt" 2>/dev/null
  done
done
gzip -c "$corpus/lt1-s1.pcap" >"$corpus/lt1-s1.pcap.gz"

cd "$work"
args=(-max_total_time="$secs" -max_len=16384 -timeout=10 -rss_limit_mb=2048
      -artifact_prefix="$build/artifacts/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  args+=(-fork="$jobs")
fi
"$build/fuzz/pipeline_fuzz" "${args[@]}" "$corpus"
