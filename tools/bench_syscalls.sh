#!/usr/bin/env bash
# System calls of the gateway process per message, by call, in the two runs
# of the benchmark at the default buffers: the bulk echo and the 64-byte
# round trips (tools/bench_gateway.cpp, part "default"). perf counts the
# gateway_host child of the benchmark over 3 s of each run; a message is
# counted as half the sendto calls (each message relayed once each way).
# Run after tools/bench.sh has built the benchmark; not part of the tests.
# GATEWAY_DIR gives the gateway_host to count (another build, e.g. an older
# tree's, driven by this tree's benchmark).
#
#   bash tools/bench_syscalls.sh [BUILD_DIR] [GATEWAY_DIR]   (default build/bench, BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bash tools/bench_syscalls.sh [BUILD_DIR]   (default build/bench)"
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
if [ $# -gt 1 ] || [[ ${1:-} == -* ]]; then
  echo "bench_syscalls: unknown argument: $*" >&2; echo "$usage" >&2; exit 2
fi
dir=${1:-build/bench}
gwdir=${2:-$dir}
seconds=6
events=raw_syscalls:sys_enter
calls="sendto recvfrom epoll_wait epoll_pwait epoll_ctl futex timerfd_settime"
for c in $calls; do events="$events,syscalls:sys_enter_$c"; done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "gateway $gwdir, load $(cut -d' ' -f1-3 /proc/loadavg)"

"$dir/bench_gateway" --build-dir "$gwdir" --only default --seconds "$seconds" --rounds 1 >"$tmp/bench.out" &
bench=$!
gw=""
for _ in $(seq 200); do
  gw=$(pgrep -P "$bench" -x gateway_host || true)
  [ -n "$gw" ] && break
  sleep 0.05
done
[ -n "$gw" ] || { echo "gateway_host did not start" >&2; wait "$bench"; exit 1; }

# The bulk echo runs from about 0.3 s to seconds + 0.3 s after the start,
# the round trips for the seconds after it.
sleep 1.5
perf stat -x, -e "$events" -p "$gw" -- sleep 3 2>"$tmp/bulk.csv" >/dev/null
sleep $((seconds - 3))
perf stat -x, -e "$events" -p "$gw" -- sleep 3 2>"$tmp/rtt.csv" >/dev/null
wait "$bench" || true

report() {
  awk -F, -v name="$1" '
    $3 ~ /sys_enter/ { n = $3; sub(/.*sys_enter_?/, "", n); if (n == "") n = "all"; v[n] = $1 + 0 }
    END {
      msgs = v["sendto"] / 2
      if (msgs <= 0) { printf "%s: no message relayed\n", name; exit }
      printf "%s: %.1f system calls per message (%d messages):", name, v["all"] / msgs, msgs
      split("recvfrom sendto epoll_wait epoll_pwait epoll_ctl futex timerfd_settime", order, " ")
      for (i = 1; i <= 7; ++i) if (v[order[i]] > 0) printf " %s %.2f", order[i], v[order[i]] / msgs
      printf "\n"
    }' "$2"
}
report "bulk echo, default buffers" "$tmp/bulk.csv"
report "64-byte round trip" "$tmp/rtt.csv"
grep -h "^round" "$tmp/bench.out" || true
