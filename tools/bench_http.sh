#!/usr/bin/env bash
# HTTP benchmark (not a test): `lp_echo http` against nginx, serving the same
# directory in the same run, over plain TCP.
#
# - Requests per second on a 1 KiB file and throughput on a 1 MiB file
#   (wrk, keep-alive), in rounds whose order alternates (lp_echo, nginx,
#   nginx, lp_echo, ...): medians of the rounds and the ratios lp_echo/nginx.
# - Memory per connection: the growth of the server's resident memory (all
#   its processes) divided by the connections, with 1,000 keep-alive
#   connections idle after a 1 KiB request, and then all in the middle of a
#   64 MiB download they do not read (tools/bench_http_conns.py).
# - Time to first byte of a small HTTPS response on a new connection:
#   lp_echo with TLS against nginx with TLS (TLS 1.3, the same certificate),
#   each round 60 new connections (TCP_NODELAY, handshake, one request for
#   the 1 KiB file), rounds alternating; the medians over the rounds of
#   each round's median and 75th percentile, and the ratios lp_echo/nginx
#   (tools/bench_http_ttfb.py).
#
# The load average is printed at the start and at the end: figures taken on
# a busy machine are not comparable with a quiet one's.
#
# - System calls per 1 KiB request, and futex calls among them, of each
#   server's processes over one wrk run each (when perf is installed).
#
# The load average is printed at the start of the run and of each round.
# LP_ECHO=path runs another build's lp_echo (an older tree's, to compare).
#
# Both servers run on the same CPUs (taskset); nginx has one worker process
# per CPU, lp_echo's engine sizes its workers itself on those CPUs; wrk and
# the connection client run on the other CPUs. nginx runs a default-like
# configuration: sendfile on, tcp_nopush on, access log off, open_file_cache
# off (its default), keep-alive requests unlimited.
#
#   bash tools/bench_http.sh [cpus-per-server] [seconds-per-run] [rounds] [connections]
#                                               (defaults 2, 5, 4, 32)
#
# Needs wrk and nginx (optional packages of tools/setup.sh); builds lp_echo
# in build/bench (Release) unless LP_ECHO names a built one.
set -uo pipefail
cd "$(dirname "$0")/.."
usage="usage: bash tools/bench_http.sh [cpus-per-server] [seconds-per-run] [rounds] [connections]   (defaults 2, 5, 4, 32)"
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
for a in "$@"; do
  if ! [[ $a =~ ^[1-9][0-9]*$ ]] || [ $# -gt 4 ]; then
    echo "bench_http: wrong argument: $a" >&2; echo "$usage" >&2; exit 2
  fi
done
cpus=${1:-2}
seconds=${2:-5}
rounds=${3:-4}
conns=${4:-32}
idle_conns=1000
for tool in wrk nginx taskset python3; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "bench_http: $tool is not installed (tools/setup.sh installs wrk and nginx)"; exit 1
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
total=$(nproc)
if [ $((cpus * 2)) -gt "$total" ]; then cpus=$((total / 2)); fi
server_cpus="0-$((cpus - 1))"
client_cpus="$cpus-$((cpus * 2 - 1))"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle_conns * 2 + 100)) ]; then
  ulimit -n $((idle_conns * 2 + 100)) 2>/dev/null || { echo "bench_http: needs $((idle_conns * 2 + 100)) descriptors"; exit 1; }
fi

lp_echo=${LP_ECHO:-build/bench/lp_echo}
if [ -z "${LP_ECHO:-}" ]; then
  if [ ! -f build/bench/build.ninja ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNMB_TESTS=OFF >/dev/null || exit 1
  fi
  cmake --build build/bench --target lp_echo -j 3 >/dev/null || exit 1
fi

work=$(mktemp -d)
ours_pid=""; nginx_pid=""
stop_servers() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  ours_pid=""; nginx_pid=""
}
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/small.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/large.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/www/huge.bin"
# nginx's workers drop to an unprivileged user: they must read the files.
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/"*.bin

# Starts nginx with DIR/nginx.conf on the servers' CPUs (its pid in
# started_pid) and waits until URL answers.
start_nginx() {  # DIR URL
  taskset -c "$server_cpus" "$nginx_bin" -p "$1" -c "$1/nginx.conf" 2>"$1.err" &
  started_pid=$!
  for _ in $(seq 100); do
    curl -skf -o /dev/null "$2" && break; sleep 0.1
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_servers() {
  : >"$work/ours.out"
  taskset -c "$server_cpus" "$lp_echo" http --root "$work/www" >"$work/ours.out" 2>&1 &
  ours_pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" && break; sleep 0.1; done
  ours_port=$(awk '/^port /{print $2}' "$work/ours.out")
  [ -n "$ours_port" ] || { echo "bench_http: lp_echo did not start"; exit 1; }
  nginx_port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cpus;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  start_nginx "$work/nginx" "http://127.0.0.1:$nginx_port/small.bin"
  nginx_pid=$started_pid
}
# The server's processes: the program, and nginx's master with its workers.
pids_of() { echo "$1,$(pgrep -P "$1" | paste -sd, -)"; }

# wrk's "Requests/sec" and "Transfer/sec" (in MiB/s).
run() {
  local out rps tps
  out=$(taskset -c "$client_cpus" wrk -t "$cpus" -c "$conns" -d "${seconds}s" "$1" 2>&1)
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "bench_http: $1: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/{v=$2; u=substr(v,length(v)-1); n=v+0;
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u=="MB") n+=0; else n/=1048576; print n}' <<<"$out")
  echo "${rps:-0} ${tps:-0}"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# System calls (and futex calls) per request of the processes pids over one
# wrk run on url: "calls futex" per request, or "n/a n/a" without perf.
calls_per_request() {
  local out reqs
  if ! command -v perf >/dev/null; then echo "n/a n/a"; return; fi
  out=$(perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "$1" -- \
        taskset -c "$client_cpus" wrk -t "$cpus" -c "$conns" -d "${seconds}s" "$2" 2>&1)
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  awk -F, -v n="${reqs:-0}" '$3 ~ /raw_syscalls:sys_enter/ {c = $1} $3 ~ /sys_enter_futex/ {f = $1}
    END { if (n > 0 && c != "") printf "%.2f %.2f\n", c / n, f / n; else print "n/a n/a" }' <<<"$out"
}
median() { sort -g | awk '{v[NR]=$1} END { if (NR == 0) print 0; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Lower is better for memory: the ratio is still lp_echo/nginx.
mem() {
  taskset -c "$client_cpus" python3 tools/bench_http_conns.py "$1" "$2" "$idle_conns" small.bin huge.bin
}

echo "HTTP benchmark: $lp_echo against nginx, $cpus CPUs per server (nginx: $cpus workers), wrk -t$cpus -c$conns, ${seconds}s per run, $rounds rounds"
echo "load average at the start: $(load)"

# Memory first, on fresh servers (one measure each, in the order of the
# first round).
start_servers
mem_line() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }
out=$(mem "$ours_port" "$(pids_of "$ours_pid")")
o_idle=$(mem_line idle "$out"); o_busy=$(mem_line downloading "$out")
out=$(mem "$nginx_port" "$(pids_of "$nginx_pid")")
n_idle=$(mem_line idle "$out"); n_busy=$(mem_line downloading "$out")
stop_servers
# TLS (lp_echo alone): what a connection holds when every byte is encrypted
# by the program, which cannot send from the file then.
t_idle=""; t_busy=""
if command -v openssl >/dev/null &&
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
     -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1; then
  taskset -c "$server_cpus" "$lp_echo" http --root "$work/www" --cert "$work/cert.pem" --key "$work/key.pem" \
    >"$work/tls.out" 2>&1 &
  tls_pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$work/tls.out" && break; sleep 0.1; done
  tls_port=$(awk '/^port /{print $2}' "$work/tls.out")
  if [ -n "$tls_port" ]; then
    out=$(taskset -c "$client_cpus" python3 tools/bench_http_conns.py "$tls_port" "$tls_pid" "$idle_conns" small.bin huge.bin tls)
    t_idle=$(mem_line idle "$out"); t_busy=$(mem_line downloading "$out")
  fi
  kill "$tls_pid" 2>/dev/null; wait "$tls_pid" 2>/dev/null
fi

# Time to first byte over TLS on new connections, both servers with the
# certificate made above, rounds alternating.
ttfb_conns=60
o_ttfb=(); n_ttfb=(); o_ttfb75=(); n_ttfb75=()
if [ -f "$work/cert.pem" ]; then
  taskset -c "$server_cpus" "$lp_echo" http --root "$work/www" --cert "$work/cert.pem" --key "$work/key.pem" \
    >"$work/ttfb.out" 2>&1 &
  ttfb_pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$work/ttfb.out" && break; sleep 0.1; done
  ttfb_port=$(awk '/^port /{print $2}' "$work/ttfb.out")
  ngx_tls_port=$(free_port)
  mkdir -p "$work/nginx-tls/logs"
  cat >"$work/nginx-tls/nginx.conf" <<CONF
worker_processes $cpus;
daemon off;
pid $work/nginx-tls/nginx.pid;
error_log $work/nginx-tls/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$ngx_tls_port ssl;
    root $work/www;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
CONF
  start_nginx "$work/nginx-tls" "https://127.0.0.1:$ngx_tls_port/small.bin"
  ngx_tls_pid=$started_pid
  if [ -n "$ttfb_port" ]; then
    for ((r = 0; r < rounds; r++)); do
      if [ $((r % 2)) -eq 0 ]; then order="ours nginx"; else order="nginx ours"; fi
      for who in $order; do
        if [ "$who" = ours ]; then port=$ttfb_port; else port=$ngx_tls_port; fi
        out=$(taskset -c "$client_cpus" python3 tools/bench_http_ttfb.py "$port" "$ttfb_conns" small.bin)
        med=$(mem_line median "$out"); p75=$(mem_line p75 "$out")
        if [ "$who" = ours ]; then o_ttfb+=("$med"); o_ttfb75+=("$p75"); else n_ttfb+=("$med"); n_ttfb75+=("$p75"); fi
        printf '  round %d %-7s first byte over TLS: median %7.2f ms, p75 %7.2f ms\n' $((r + 1)) \
          "$([ "$who" = ours ] && echo lp_echo || echo nginx)" "${med:-0}" "${p75:-0}"
      done
    done
  fi
  kill "$ttfb_pid" "$ngx_tls_pid" 2>/dev/null; wait "$ttfb_pid" "$ngx_tls_pid" 2>/dev/null
fi

start_servers
declare -a o_small n_small o_large n_large
for ((r = 0; r < rounds; r++)); do
  # lp_echo, nginx, nginx, lp_echo, ...
  if [ $((r % 2)) -eq 0 ]; then order="ours nginx"; else order="nginx ours"; fi
  echo "  round $((r + 1)), load $(load)"
  for who in $order; do
    if [ "$who" = ours ]; then port=$ours_port; else port=$nginx_port; fi
    read -r s_rps _ < <(run "http://127.0.0.1:$port/small.bin")
    read -r _ l_tps < <(run "http://127.0.0.1:$port/large.bin")
    if [ "$who" = ours ]; then o_small+=("$s_rps"); o_large+=("$l_tps"); else n_small+=("$s_rps"); n_large+=("$l_tps"); fi
    printf '  round %d %-7s 1 KiB %10.0f req/s   1 MiB %8.1f MiB/s\n' $((r + 1)) "$([ "$who" = ours ] && echo lp_echo || echo nginx)" "$s_rps" "$l_tps"
  done
done
peak_kb=$(awk '/^VmHWM/{print $2}' "/proc/$ours_pid/status" 2>/dev/null)
read -r o_calls o_futex < <(calls_per_request "$(pids_of "$ours_pid")" "http://127.0.0.1:$ours_port/small.bin")
read -r n_calls n_futex < <(calls_per_request "$(pids_of "$nginx_pid")" "http://127.0.0.1:$nginx_port/small.bin")
stop_servers

os=$(printf '%s\n' "${o_small[@]}" | median); ns=$(printf '%s\n' "${n_small[@]}" | median)
ol=$(printf '%s\n' "${o_large[@]}" | median); nl=$(printf '%s\n' "${n_large[@]}" | median)
echo
printf '%-36s %12s %12s %8s\n' "plain TCP (medians of $rounds rounds)" "lp_echo" "nginx" "ratio"
printf '%-36s %12.0f %12.0f %8s\n' "1 KiB file, requests/s" "$os" "$ns" "$(ratio "$os" "$ns")"
printf '%-36s %12.1f %12.1f %8s\n' "1 MiB file, MiB/s" "$ol" "$nl" "$(ratio "$ol" "$nl")"
printf '%-36s %12.1f %12.1f %8s\n' "KiB per connection, $idle_conns idle" "$o_idle" "$n_idle" "$(ratio "$o_idle" "$n_idle")"
printf '%-36s %12.1f %12.1f %8s\n' "KiB per connection, $idle_conns downloading" "$o_busy" "$n_busy" "$(ratio "$o_busy" "$n_busy")"
printf '%-36s %12s %12s %8s\n' "system calls per 1 KiB request" "$o_calls" "$n_calls" "$(ratio "$o_calls" "$n_calls")"
printf '%-36s %12s %12s\n' "  of which futex" "$o_futex" "$n_futex"
if [ ${#o_ttfb[@]} -gt 0 ] && [ ${#n_ttfb[@]} -gt 0 ]; then
  ot=$(printf '%s\n' "${o_ttfb[@]}" | median); nt=$(printf '%s\n' "${n_ttfb[@]}" | median)
  ot75=$(printf '%s\n' "${o_ttfb75[@]}" | median); nt75=$(printf '%s\n' "${n_ttfb75[@]}" | median)
  printf '%-36s %12.2f %12.2f %8s\n' "HTTPS first byte, new conn., ms" "$ot" "$nt" "$(ratio "$ot" "$nt")"
  printf '%-36s %12.2f %12.2f %8s\n' "  the same, 75th percentile, ms" "$ot75" "$nt75" "$(ratio "$ot75" "$nt75")"
fi
[ -n "$t_idle" ] && echo "lp_echo over TLS (no sendfile): ${t_idle} KiB per connection idle, ${t_busy} KiB downloading"
echo "lp_echo peak resident memory in the rounds: ${peak_kb:-?} KiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
