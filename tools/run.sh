#!/usr/bin/env bash
# Sets up the machine, builds the gateway (Release, into build/run) and
# starts it in the host program tools/gateway_host, which loads
# libdalvobrokercg.so the way the desktop client does.
#
#   bash tools/run.sh                          against the broker simulator
#   bash tools/run.sh broker-host broker-port  against a broker server
#
# Without a broker the test tree's broker simulator is started on loopback
# in echo mode and the gateway points at it: what a client sends to the
# gateway's port comes back. Ctrl-C stops both.
#
# The gateway reads build/run/dalvo_broker_cg.ini when it exists and writes
# its log next to the host program (build/run/qlx_log_*.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bash tools/run.sh [broker-host broker-port]"
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
if { [ $# -ne 0 ] && [ $# -ne 2 ]; } || [[ ${1:-} == -* ]] ||
   { [ $# -eq 2 ] && ! [[ $2 =~ ^[1-9][0-9]{0,4}$ && $2 -le 65535 ]]; }; then
  echo "$usage" >&2
  exit 2
fi

bash tools/setup.sh

dir=build/run
mkdir -p "$dir"
echo "=== building (Release) into $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNMB_TESTS=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target gateway_host dalvobrokercg broker_sim

tmp=$(mktemp -d)
sim_pid=""
gw_pid=""
cleanup() {
  set +e
  trap - INT TERM EXIT
  for pid in $gw_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "=== stopping"; exit 0' INT TERM

# Waits up to 30 s for a line of the file that matches the pattern (while
# the process runs) and prints it.
wait_line() {
  local file=$1 pattern=$2 pid=$3 line
  for _ in $(seq 300); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

if [ $# -eq 2 ]; then
  broker_host=$1
  broker_port=$2
else
  "$dir/broker_sim" --port 0 --mode echo --quiet >"$tmp/sim.out" &
  sim_pid=$!
  line=$(wait_line "$tmp/sim.out" '^port [0-9]+$' "$sim_pid") ||
    { echo "the broker simulator did not start" >&2; exit 1; }
  broker_host=127.0.0.1
  broker_port=${line#port }
  echo "=== broker simulator (echo) on $broker_host:$broker_port"
fi

"$dir/gateway_host" "$broker_host" "$broker_port" >"$tmp/gw.out" &
gw_pid=$!
if ! line=$(wait_line "$tmp/gw.out" '^(local port [0-9]+|start failed: .*)$' "$gw_pid"); then
  cat "$tmp/gw.out"
  echo "the gateway did not start" >&2
  exit 1
fi
case $line in
  "start failed"*) cat "$tmp/gw.out"; gw_pid=""; exit 1 ;;
esac
port=${line#local port }

echo "=== gateway running: 127.0.0.1:$port -> $broker_host:$broker_port"
echo "    connect with:   nc 127.0.0.1 $port    (or: socat - TCP:127.0.0.1:$port)"
if [ -n "$sim_pid" ]; then
  echo "    what you type comes back through the gateway and the simulator."
fi
echo "    log:            $dir/qlx_log_*.txt"
echo "    Ctrl-C stops it."
wait "$gw_pid" || true
gw_pid=""
echo "=== stopped"
