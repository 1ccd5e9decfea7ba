#!/usr/bin/env bash
# The instructions lp_echo spends per HTTP request, counted by callgrind:
# `lp_echo http` serves a 1 KiB file to wrk over keep-alive connections,
# the count is zeroed after a warm-up run and dumped after the measured
# one, and the total is divided by the requests wrk completed. The count
# is of user-space instructions only (the system calls' kernel work is not
# in it), and is the same on a loaded machine as on a quiet one, so two
# builds compare without alternating. Not part of the test suite.
#
#   bash tools/http_cost.sh [--lp-echo PATH] [--seconds N] [--connections C] [--top K]
#
# PATH defaults to build/bench/lp_echo (built by tools/bench.sh, or
# `cmake --build build/bench --target lp_echo`). Under callgrind lp_echo
# runs about fifty times slower, so N seconds (default 10) give some ten
# thousand requests. Prints the requests, the instructions per request, and
# the K (default 12) functions with the most instructions per request of
# their own.
set -euo pipefail
cd "$(dirname "$0")/.."

lp_echo=build/bench/lp_echo
seconds=10
conns=8
top=12
usage="usage: http_cost.sh [--lp-echo PATH] [--seconds N] [--connections C] [--top K]"
while [ $# -gt 0 ]; do
  case "$1" in
    --lp-echo) lp_echo=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) conns=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
for t in valgrind callgrind_control callgrind_annotate wrk; do
  command -v $t >/dev/null || { echo "http_cost: $t is missing (tools/setup.sh installs valgrind and wrk)" >&2; exit 1; }
done
[ -x "$lp_echo" ] || { echo "http_cost: $lp_echo is missing (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/http_cost.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.%p" \
  "$lp_echo" http --root "$work/www" >"$work/out" 2>&1 &
pid=$!
port=
for _ in $(seq 300); do
  port=$(grep -o '^port [0-9]*' "$work/out" | awk '{print $2}') || true
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "http_cost: lp_echo ended:" >&2; cat "$work/out" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "http_cost: lp_echo did not start" >&2; exit 1; }
url=http://127.0.0.1:$port/1k.bin

wrk -t1 -c"$conns" -d3s "$url" >/dev/null
callgrind_control -i on "$pid" >/dev/null 2>&1
requests=$(wrk -t1 -c"$conns" -d"${seconds}s" "$url" | awk '/requests in/{print $1}')
callgrind_control -i off "$pid" >/dev/null 2>&1
callgrind_control -d "$pid" >/dev/null 2>&1
dump=
for _ in $(seq 100); do
  dump=$(ls "$work"/cg.*.1 2>/dev/null | head -1) || true
  [ -n "$dump" ] && [ -s "$dump" ] && break
  sleep 0.1
done
[ -n "$dump" ] || { echo "http_cost: callgrind wrote no counts" >&2; exit 1; }
[ "${requests:-0}" -gt 0 ] || { echo "http_cost: wrk completed no request" >&2; exit 1; }

callgrind_annotate "$dump" >"$work/flat" 2>/dev/null
total=$(awk '/PROGRAM TOTALS/{gsub(",", "", $1); print $1; exit}' "$work/flat")
echo "http_cost: $lp_echo, wrk -c$conns for ${seconds}s under callgrind"
echo "requests $requests, instructions $total, per request $((total / requests))"
echo "the functions with the most instructions of their own, per request:"
awk -v r="$requests" -v k="$top" '
  /^-+$/ { rule++; next }
  rule >= 4 && $1 ~ /^[0-9,]+$/ && !/PROGRAM TOTALS/ && n < k {
    v = $1; gsub(",", "", v)
    line = $0; sub(/^ *[0-9,]+ +\([ 0-9.]+%\) +/, "", line)
    printf "  %7.0f  %s\n", v / r, substr(line, 1, 110); n++
  }' "$work/flat"
