#!/usr/bin/env bash
# What the gateway process spends per relayed message: system calls and CPU
# time over a fixed number of messages, for a bulk echo and for 64-byte round
# trips at the default buffers. Not part of the test suite.
#
#   bash tools/relay_cost.sh [--build-dir DIR] [--messages N] [--scenario bulk|rt|both] [--callgrind]
#
# DIR (default build/bench) holds gateway_host, libdalvobrokercg.so and
# broker_sim. For each scenario the gateway runs twice against the broker
# simulator in echo mode, from a temporary directory with "LOG_LEVEL 3":
# once alone, for its CPU time (user + system, from /proc, before and after
# the messages) and its system calls (perf stat on raw_syscalls:sys_enter
# when perf may read it), once under `strace -c -f` for the calls by name.
# A bulk message is one 398-byte body there and back (the client's stream
# cut by the gateway, counted as bytes / 398); a round trip is one 64-byte
# request and its whole echo. With --callgrind a third run counts, under
# valgrind's callgrind, the instructions the gateway process executes for
# the counted messages (the warm-up zeroed first), per message and per KiB
# relayed (body bytes one way).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/bench
messages=20000
scenario=both
callgrind=0
while [ $# -gt 0 ]; do
  case "$1" in
    --callgrind) callgrind=1; shift ;;
    --build-dir) dir=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    *) echo "usage: relay_cost.sh [--build-dir DIR] [--messages N] [--scenario bulk|rt|both] [--callgrind]" >&2; exit 2 ;;
  esac
done
for f in gateway_host libdalvobrokercg.so broker_sim; do
  [ -e "$dir/$f" ] || { echo "relay_cost: $dir/$f is missing (build it first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/relay_cost.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The line of `file` that starts with `prefix`, waited for up to 15 s.
wait_line() {
  local file=$1 prefix=$2 i
  for i in $(seq 150); do
    if grep -q "^$prefix" "$file" 2>/dev/null; then grep -m1 "^$prefix" "$file"; return 0; fi
    sleep 0.1
  done
  echo "relay_cost: no \"$prefix\" in $file" >&2
  cat "$file" >&2
  return 1
}

"$dir/broker_sim" --quiet >"$work/sim.out" 2>&1 &
pids+=($!)
sim_port=$(wait_line "$work/sim.out" "port " | awk '{print $2}')

# Starts a gateway in a fresh directory (under the command in $2, if any);
# sets gw_pid and gw_port.
start_gateway() {
  local d=$work/gw.$1
  mkdir -p "$d"
  cp "$dir/gateway_host" "$dir/libdalvobrokercg.so" "$d/"
  printf 'LOG_LEVEL 3\n' >"$d/dalvo_broker_cg.ini"
  (cd "$d" && exec ${2:-} ./gateway_host 127.0.0.1 "$sim_port" </dev/null >"$d/out" 2>&1) &
  gw_pid=$!
  pids+=("$gw_pid")
  gw_port=$(wait_line "$d/out" "local port " | awk '{print $3}')
}

stop_gateway() {
  kill "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
}

# user+system clock ticks of a process, all threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Runs the client: scenario, port, messages. Prints the messages it relayed.
client() {
  python3 - "$@" <<'EOF'
import socket, sys, threading
scenario, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
period = bytes(i % 251 for i in range(251)) * (((1 << 20) + 251 * 262) // 251 + 2)
def pattern(off, size):
    return period[off:off + size]
if scenario == "bulk":
    total = n * 398
    block = pattern(0, 251 * 262)  # whole periods: every block starts at 0
    def send():
        left = total
        while left:
            k = min(left, len(block))
            s.sendall(block[:k])
            left -= k
    t = threading.Thread(target=send)
    t.start()
    got = 0
    while got < total:
        d = s.recv(1 << 20)
        if not d:
            sys.exit("relay_cost: the echo ended after %d bytes" % got)
        if d != pattern(got % 251, len(d)):
            sys.exit("relay_cost: echoed bytes differ near %d" % got)
        got += len(d)
    t.join()
else:
    for i in range(n):
        req = bytes((i + j) % 256 for j in range(64))
        s.sendall(req)
        resp = b""
        while len(resp) < 64:
            d = s.recv(64 - len(resp))
            if not d:
                sys.exit("relay_cost: the echo ended at round trip %d" % i)
            resp += d
        if resp != req:
            sys.exit("relay_cost: round trip %d echoed other bytes" % i)
s.close()
print(n)
EOF
}

have_perf=0
if perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then have_perf=1; fi
hz=$(getconf CLK_TCK)

run() {
  local sc=$1
  # Warm-up on its own connection, then the counted one.
  start_gateway "$sc.cpu"
  client "$sc" "$gw_port" 500 >/dev/null
  local t0 t1 perf_pid=
  if [ $have_perf = 1 ]; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$gw_pid" -o "$work/perf.$sc" &
    perf_pid=$!
    sleep 0.5
  fi
  t0=$(cpu_ticks "$gw_pid")
  client "$sc" "$gw_port" "$messages" >/dev/null
  t1=$(cpu_ticks "$gw_pid")
  local calls=n/a
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    calls=$(awk -F, '/raw_syscalls/ {printf "%.1f", $1 / '"$messages"'}' "$work/perf.$sc")
  fi
  stop_gateway
  local cpu_us
  cpu_us=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$messages" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')

  start_gateway "$sc.strace"
  client "$sc" "$gw_port" 500 >/dev/null
  strace -c -f -p "$gw_pid" -o "$work/strace.$sc" 2>/dev/null &
  local st_pid=$!
  sleep 1
  client "$sc" "$gw_port" "$messages" >/dev/null
  kill -INT "$st_pid"; wait "$st_pid" 2>/dev/null || true
  stop_gateway
  local by_name
  by_name=$(awk -v n="$messages" '
    $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" {
      sum += $4
      if ($4 / n >= 0.005) out = out sprintf(" %s %.2f", $NF, $4 / n)
    }
    END { printf "%.1f:%s", sum / n, out }' "$work/strace.$sc")
  printf '%-5s %d messages: CPU %s us/message; system calls %s/message (perf); strace: %s\n' \
    "$sc" "$messages" "$cpu_us" "$calls" "$by_name"
  [ $callgrind = 1 ] || return 0

  start_gateway "$sc.callgrind" "valgrind --tool=callgrind --callgrind-out-file=$work/cg.$sc.%p"
  client "$sc" "$gw_port" 500 >/dev/null
  callgrind_control --zero "$gw_pid" >/dev/null 2>&1
  client "$sc" "$gw_port" "$messages" >/dev/null
  callgrind_control --dump=counted "$gw_pid" >/dev/null 2>&1
  stop_gateway
  local ir
  ir=$(cat "$work"/cg."$sc".*.1 2>/dev/null | awk '/^summary:/ {print $2}' | head -1)
  local body=64
  [ "$sc" = bulk ] && body=398
  local bytes=$((messages * body))
  printf '%-5s %d messages: %s instructions (callgrind), %.0f per message, %.0f per KiB relayed\n' \
    "$sc" "$messages" "$ir" "$(awk -v i="$ir" -v n="$messages" 'BEGIN {print i / n}')" \
    "$(awk -v i="$ir" -v b="$bytes" 'BEGIN {print i / (b / 1024)}')"
}

case $scenario in
  bulk) run bulk ;;
  rt) run rt ;;
  both) run bulk; run rt ;;
  *) echo "relay_cost: unknown scenario $scenario" >&2; exit 2 ;;
esac
