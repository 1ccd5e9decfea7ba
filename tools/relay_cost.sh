#!/usr/bin/env bash
# What the gateway process spends per relayed message: system calls and CPU
# time over a fixed number of messages, for a bulk echo and for 64-byte round
# trips at the default buffers; with --callgrind, also the instructions per
# relayed KiB of the gateway (its library: gateway and framework, apart from
# the C library and the host program) and, separately, of the broker
# simulator at the far end. Not part of the test suite.
#
#   bash tools/relay_cost.sh [--build-dir DIR] [--sim PATH] [--messages N]
#                            [--scenario bulk|rt|both] [--callgrind|--callgrind-only]
#
# DIR (default build/bench) holds gateway_host, libdalvobrokercg.so and
# broker_sim (PATH, default DIR/broker_sim, runs another simulator build
# against the same gateway). For each scenario the gateway runs twice
# against the broker simulator in echo mode, from a temporary directory with
# "LOG_LEVEL 3": once alone, for its CPU time (user + system, from /proc,
# before and after the messages) and its system calls (perf stat on
# raw_syscalls:sys_enter when perf may read it), once under `strace -c -f`
# for the calls by name. A bulk message is one 398-byte body there and back
# (the client's stream cut by the gateway, counted as bytes / 398); a round
# trip is one 64-byte request and its whole echo.
#
# The callgrind pass runs the simulator and the gateway each under
# `valgrind --tool=callgrind`, zeroes both counts after a warm-up
# connection, relays N messages (default 2000 there), dumps both, and
# prints the instructions per KiB relayed (counted in one direction): the
# gateway process, of which its library, and the simulator process, of
# which its own code.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/bench
sim=
messages=
scenario=both
cpu=1
callgrind=0
usage="usage: relay_cost.sh [--build-dir DIR] [--sim PATH] [--messages N] [--scenario bulk|rt|both] [--callgrind|--callgrind-only]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) dir=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    --callgrind-only) callgrind=1; cpu=0; shift ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$sim" ] || sim=$dir/broker_sim
for f in "$dir/gateway_host" "$dir/libdalvobrokercg.so" "$sim"; do
  [ -e "$f" ] || { echo "relay_cost: $f is missing (build it first)" >&2; exit 1; }
done
if [ $callgrind = 1 ]; then
  for t in valgrind callgrind_control; do
    command -v $t >/dev/null || { echo "relay_cost: $t is missing (tools/setup.sh installs valgrind)" >&2; exit 1; }
  done
fi

tool=relay_cost
source tools/relay_common.sh

"$sim" --quiet >"$work/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
sim_port=$(wait_line "$work/sim.out" "port " | awk '{print $2}')

# Starts a gateway in a fresh directory; sets gw_pid and gw_port. Further
# arguments go before the host program (a valgrind command line).
start_gateway() {
  local d=$work/gw.$1
  shift
  mkdir -p "$d"
  cp "$dir/gateway_host" "$dir/libdalvobrokercg.so" "$d/"
  printf 'LOG_LEVEL 3\n' >"$d/dalvo_broker_cg.ini"
  "$@" "$d/gateway_host" 127.0.0.1 "$sim_port" </dev/null >"$d/out" 2>&1 &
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
  # The simulator's own calls over the same messages, apart.
  strace -c -f -p "$sim_pid" -o "$work/strace.sim.$sc" 2>/dev/null &
  local st_sim=$!
  sleep 1
  client "$sc" "$gw_port" "$messages" >/dev/null
  kill -INT "$st_pid" "$st_sim"; wait "$st_pid" "$st_sim" 2>/dev/null || true
  stop_gateway
  local by_name sim_by_name
  by_name=$(strace_per_message "$work/strace.$sc")
  sim_by_name=$(strace_per_message "$work/strace.sim.$sc")
  printf '%-5s %d messages: CPU %s us/message; system calls %s/message (perf); strace: %s; simulator strace: %s\n' \
    "$sc" "$messages" "$cpu_us" "$calls" "$by_name" "$sim_by_name"
}

# "calls per message: name calls ..." from the table of strace -c.
strace_per_message() {
  awk -v n="$messages" '
    $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" {
      sum += $4
      if ($4 / n >= 0.005) out = out sprintf(" %s %.2f", $NF, $4 / n)
    }
    END { printf "%.1f:%s", sum / n, out }' "$1"
}

# Instructions by object in a callgrind dump: "total N" and one "OBJECT N"
# line per object (self cost; the inclusive cost lines of calls skipped).
callgrind_objects() {
  python3 - "$1" <<'EOF'
import collections, re, sys
names, per, ob, skip = {}, collections.Counter(), "?", False
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("ob=") or line.startswith("cob="):
        # A name is given with its number where it first appears, in
        # either form; "ob=" makes it the object of the costs that follow.
        m = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)", line.rstrip("\n"))
        if m.group(1) and m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("ob="):
            ob = names.get(m.group(1), m.group(2)) if m.group(1) else m.group(2)
    elif line.startswith("calls="):
        skip = True
    elif line[:1] in "0123456789+-*":
        if skip:
            skip = False
            continue
        f = line.split()
        if len(f) > 1:
            per[ob] += int(f[1])
print("total", sum(per.values()))
for name, n in per.most_common():
    print(name.rsplit("/", 1)[-1], n)
EOF
}

# Both processes under callgrind, counted over `messages` (default 2000)
# after a warm-up connection.
callgrind_run() {
  local sc=$1 n=${messages:-2000} kib
  local vg=(valgrind --tool=callgrind --dump-instr=no)
  "${vg[@]}" --callgrind-out-file="$work/cg.sim.$sc" "$sim" --quiet >"$work/cgsim.$sc.out" 2>&1 &
  local cg_sim=$!
  pids+=("$cg_sim")
  local keep_port=$sim_port
  sim_port=$(wait_line "$work/cgsim.$sc.out" "port " | awk '{print $2}')
  start_gateway "$sc.cg" "${vg[@]}" --callgrind-out-file="$work/cg.gw.$sc"
  client "$sc" "$gw_port" 100 >/dev/null
  callgrind_control -z "$gw_pid" >/dev/null 2>&1
  callgrind_control -z "$cg_sim" >/dev/null 2>&1
  client "$sc" "$gw_port" "$n" >/dev/null
  callgrind_control -d "$gw_pid" >/dev/null 2>&1
  callgrind_control -d "$cg_sim" >/dev/null 2>&1
  stop_gateway
  kill "$cg_sim" 2>/dev/null || true
  wait "$cg_sim" 2>/dev/null || true
  sim_port=$keep_port
  if [ "$sc" = bulk ]; then kib=$(awk -v n="$n" 'BEGIN {print n * 398 / 1024}'); else kib=$(awk -v n="$n" 'BEGIN {print n * 64 / 1024}'); fi
  local gw sm
  gw=$(callgrind_objects "$(ls "$work"/cg.gw.$sc.* | sort -V | head -1)")
  sm=$(callgrind_objects "$(ls "$work"/cg.sim.$sc.* | sort -V | head -1)")
  printf '%-5s %d messages, callgrind instructions per relayed KiB: gateway process %.0f (library %.0f); simulator process %.0f (own code %.0f); gateway/simulator %.2f\n' \
    "$sc" "$n" \
    "$(awk -v k="$kib" '$1 == "total" {print $2 / k}' <<<"$gw")" \
    "$(awk -v k="$kib" '$1 ~ /^libdalvobrokercg/ {s += $2} END {print s / k}' <<<"$gw")" \
    "$(awk -v k="$kib" '$1 == "total" {print $2 / k}' <<<"$sm")" \
    "$(awk -v k="$kib" -v b="$(basename "$sim")" '$1 == b {s += $2} END {print s / k}' <<<"$sm")" \
    "$(awk 'NR == FNR && $1 == "total" {g = $2} NR != FNR && $1 == "total" {print g / $2}' <(echo "$gw") <(echo "$sm"))"
}

each() {
  local sc
  for sc in "$@"; do
    if [ $cpu = 1 ]; then messages=${messages:-20000} run "$sc"; fi
    if [ $callgrind = 1 ]; then callgrind_run "$sc"; fi
  done
}

case $scenario in
  bulk) each bulk ;;
  rt) each rt ;;
  both) each bulk rt ;;
  *) echo "relay_cost: unknown scenario $scenario" >&2; exit 2 ;;
esac
