#!/usr/bin/env bash
# What a bulk stream costs per MiB relayed, for the gateway and for socat on
# the same transfer: CPU time (user + system, all threads) and system calls
# by name, counted by perf stat around each relay process, and the bytes
# each write call moved. Costs per byte hardly depend on the
# machine's load, unlike throughput, so they compare builds and relays on a
# busy machine. Not part of the test suite.
#
#   bash tools/relay_mib_cost.sh [--build-dir DIR] [--mib N] [--only LIST]
#
# DIR (default build/bench) holds gateway_host, libdalvobrokercg.so and
# broker_sim. Each relay gets a broker simulator process of its own: the
# gateway at the default buffers (512/2048) and at 64 KiB buffers against
# its echo mode, socat against its raw echo mode. A client sends N MiB
# (default 256) through the relay and checks every echoed byte; the relay
# runs under perf stat from its start to its end (socat serves the one
# connection, the gateway ends with its standard input). LIST picks relays,
# separated by commas: default, big, socat (default all three). The
# simulator's own CPU time per MiB is printed under each relay.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/bench
mib=256
only=default,big,socat
usage="usage: bash tools/relay_mib_cost.sh [--build-dir DIR] [--mib N] [--only default,big,socat]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; dir=$2; shift 2 ;;
    --mib) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }; mib=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; only=$2; shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "relay_mib_cost: unknown argument: $1" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
for f in "$dir/gateway_host" "$dir/libdalvobrokercg.so" "$dir/broker_sim"; do
  [ -e "$f" ] || { echo "relay_mib_cost: $f is missing (build it first)" >&2; exit 1; }
done
for t in perf socat python3; do
  command -v $t >/dev/null || { echo "relay_mib_cost: $t is missing" >&2; exit 1; }
done
perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1 ||
  { echo "relay_mib_cost: perf may not count system calls here (perf_event_paranoid?)" >&2; exit 1; }

tool=relay_mib_cost
source tools/relay_common.sh

calls="read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait epoll_ctl futex select pselect6 poll ioctl getsockopt"
events=task-clock,raw_syscalls:sys_enter
for c in $calls; do events="$events,syscalls:sys_enter_$c"; done

cat >"$work/client.py" <<'EOF'
import socket, sys, threading
port, mib = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
# A period of 251 bytes, prime to every block size: each byte is checked
# against its offset in the stream.
period = bytes(i % 251 for i in range(251)) * ((1 << 16) // 251 + 2)
pv = memoryview(period)
block = period[:251 * 261]
total = mib << 20
def send():
    left = total
    while left:
        k = min(left, len(block))
        s.sendall(block if k == len(block) else block[:k])
        left -= k
t = threading.Thread(target=send)
t.start()
buf = bytearray(1 << 16)
bv = memoryview(buf)
got = 0
while got < total:
    n = s.recv_into(buf)
    if n == 0:
        sys.exit("relay_mib_cost: the echo ended after %d bytes" % got)
    o = got % 251
    if bv[:n] != pv[o:o + n]:
        sys.exit("relay_mib_cost: echoed bytes differ near %d" % got)
    got += n
t.join()
s.close()
EOF

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Prints one relay's line from its perf output, then the simulator's.
report() {
  awk -F, -v name="$1" -v mib="$mib" '
    $3 == "task-clock" { cpu = $1 }
    $3 ~ /sys_enter/ { n = $3; sub(/.*sys_enter_?/, "", n); if (n == "") n = "all"; v[n] = $1 + 0 }
    END {
      printf "%-28s CPU %.2f ms/MiB, system calls %.0f/MiB:", name, cpu / mib, v["all"] / mib
      split("read recvfrom recvmsg write sendto sendmsg readv writev epoll_wait epoll_pwait epoll_ctl futex select pselect6 poll ioctl getsockopt", order, " ")
      for (i = 1; i in order; ++i) if (v[order[i]] / mib >= 0.5) printf " %s %.0f", order[i], v[order[i]] / mib
      # Both directions pass the relay: 2 MiB go out per MiB. (Reads are
      # not averaged: a relay may try reads that find nothing.)
      wr = v["write"] + v["sendto"] + v["sendmsg"] + v["writev"]
      if (wr > 0) printf "; %.0f bytes a write call", 2 * mib * 1048576 / wr
      printf "\n"
    }' "$2"
  awk -F, -v mib="$mib" '$3 == "task-clock" { printf "  %-26s CPU %.2f ms/MiB\n", "its simulator", $1 / mib }' "$3"
}

echo "relay_mib_cost: $mib MiB each, build $dir, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for w in ${only//,/ }; do
  case $w in
    default) sim_args=(--max-body 1934 --max-gateway-body 398); ini='LOG_LEVEL 3\n'; name="gateway, default buffers" ;;
    big) sim_args=(--max-body 65422 --max-gateway-body 65422)
         ini='LOG_LEVEL 3\nCLIENT_BUFFER_SIZE 65536\nSERVER_BUFFER_SIZE 65536\n'; name="gateway, 64 KiB buffers" ;;
    socat) sim_args=(--mode raw); name="socat" ;;
    *) echo "relay_mib_cost: unknown relay $w" >&2; exit 2 ;;
  esac
  perf stat -x, -e task-clock -o "$work/sim.perf.$w" -- "$dir/broker_sim" --quiet "${sim_args[@]}" >"$work/sim.$w" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  sim_port=$(wait_line "$work/sim.$w" "port " | awk '{print $2}')
  if [ "$w" = socat ]; then
    port=$(free_port)
    perf stat -x, -e "$events" -o "$work/perf.$w" -- \
      socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$sim_port" 2>/dev/null &
    relay=$!
    pids+=("$relay")
    # socat serves one connection: wait for its listening socket without
    # connecting to it.
    for _ in $(seq 100); do
      ss -ltn "sport = :$port" 2>/dev/null | grep -q LISTEN && break
      sleep 0.05
    done
    python3 "$work/client.py" "$port" "$mib" || status=1
    wait "$relay" || true
  else
    d=$work/gw.$w
    mkdir -p "$d"
    cp "$dir/gateway_host" "$dir/libdalvobrokercg.so" "$d/"
    printf "$ini" >"$d/dalvo_broker_cg.ini"
    mkfifo "$d/in"
    perf stat -x, -e "$events" -o "$work/perf.$w" -- \
      "$d/gateway_host" --until-stdin-eof 127.0.0.1 "$sim_port" <"$d/in" >"$d/out" 2>&1 &
    relay=$!
    pids+=("$relay")
    exec 7>"$d/in"
    port=$(wait_line "$d/out" "local port " | awk '{print $3}')
    python3 "$work/client.py" "$port" "$mib" || status=1
    exec 7>&-
    wait "$relay" || true
  fi
  # The simulator (perf's child) ends on SIGINT; perf then prints its count.
  for child in $(cat "/proc/$sim_pid/task/$sim_pid/children" 2>/dev/null); do kill -INT "$child" 2>/dev/null || true; done
  wait "$sim_pid" 2>/dev/null || true
  report "$name" "$work/perf.$w" "$work/sim.perf.$w"
done
exit $status
