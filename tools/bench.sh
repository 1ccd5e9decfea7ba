#!/usr/bin/env bash
# Benchmark of the gateway against socat, over loopback with the broker
# simulator at the far end: throughput, latency, 1000 connections opened at
# once, 1000 concurrent sessions and recovery after link breaks (see
# tools/bench_gateway.cpp), then the engine's echo server against a minimal
# epoll server (tools/bench_engine.cpp). Sets up the machine, builds Release
# into build/bench and runs both; about five minutes. The last lines are the
# ratios, medians of the rounds, all measured in this run.
#
#   bash tools/bench.sh [--seconds S] [--rounds N] [--only PART]   (see tools/bench_gateway.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

# The options are bench_gateway's: checked here, before anything is built.
usage="usage: bash tools/bench.sh [--seconds S] [--rounds N] [--only PART]   (see tools/bench_gateway.cpp)"
for ((i = 1; i <= $#; i++)); do
  case "${!i}" in
    -h|--help) echo "$usage"; exit 0 ;;
    --seconds|--rounds|--only) [ $i -lt $# ] && { i=$((i + 1)); continue; } ;;
  esac
  echo "bench: unknown argument or missing value: ${!i}" >&2; echo "$usage" >&2; exit 2
done

bash tools/setup.sh

dir=build/bench
mkdir -p "$dir"
echo "=== building (Release) into $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNMB_TESTS=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "${JOBS:-4}" --target gateway_host dalvobrokercg bench_gateway bench_engine

echo "=== running the gateway against socat"
status=0
"$dir/bench_gateway" --build-dir "$dir" "$@" | tee "$dir/bench_gateway.out" || status=1
echo "=== running the engine against a minimal epoll server"
"$dir/bench_engine" | tee "$dir/bench_engine.out" || status=1
echo "=== summary"
grep -h "^ratios" "$dir/bench_gateway.out" "$dir/bench_engine.out" || true
exit $status
