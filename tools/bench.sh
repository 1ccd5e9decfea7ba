#!/usr/bin/env bash
# Benchmark of the gateway against socat, over loopback with the broker
# simulator at the far end: throughput, latency, 1000 concurrent sessions
# and recovery after link breaks (see tools/bench_gateway.cpp). Sets up the
# machine, builds Release into build/bench and runs it; about two minutes.
#
#   bash tools/bench.sh [--seconds S] [--only PART]   (see tools/bench_gateway.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

dir=build/bench
mkdir -p "$dir"
echo "=== building (Release) into $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNMB_TESTS=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "${JOBS:-4}" --target gateway_host dalvobrokercg bench_gateway

echo "=== running"
exec "$dir/bench_gateway" --build-dir "$dir" "$@"
