#!/usr/bin/env bash
# HTTP benchmark (not a test): wrk with keep-alive on a 1 KiB and a 1 MiB
# static file, served by `lp_echo http` and by nginx from the same directory
# in the same run. Both servers get the same CPUs (taskset), nginx one worker
# process per CPU; wrk runs on other CPUs. Prints requests per second,
# throughput and the ratios ours/nginx, and the program's peak memory.
#
#   bash tools/bench_http.sh [cpus-per-server] [seconds-per-run] [connections]
#                                               (defaults 2, 10, 32)
#
# Needs wrk and nginx (optional packages of tools/setup.sh); builds lp_echo
# in build/bench (Release) unless LP_ECHO names a built one.
set -uo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-2}
seconds=${2:-10}
conns=${3:-32}
for tool in wrk nginx taskset; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "bench_http: $tool is not installed (tools/setup.sh installs wrk and nginx)"; exit 1
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
total=$(nproc)
if [ $((cpus * 2)) -gt "$total" ]; then cpus=$((total / 2)); fi
server_cpus="0-$((cpus - 1))"
client_cpus="$cpus-$((cpus * 2 - 1))"

lp_echo=${LP_ECHO:-build/bench/lp_echo}
if [ -z "${LP_ECHO:-}" ]; then
  if [ ! -f build/bench/build.ninja ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNMB_TESTS=OFF >/dev/null || exit 1
  fi
  cmake --build build/bench --target lp_echo -j 3 >/dev/null || exit 1
fi

work=$(mktemp -d)
ours_pid=""; nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx/logs"
head -c 1024 /dev/urandom >"$work/www/small.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/large.bin"
# nginx's workers drop to an unprivileged user: they must read the files.
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/"*.bin

taskset -c "$server_cpus" "$lp_echo" http --root "$work/www" >"$work/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" && break; sleep 0.1; done
ours_port=$(awk '/^port /{print $2}' "$work/ours.out")
[ -n "$ours_port" ] || { echo "bench_http: lp_echo did not start"; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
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
EOF
taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
sleep 1

# wrk's "Requests/sec" and "Transfer/sec" (in MiB/s).
run() {
  local out rps tps
  out=$(taskset -c "$client_cpus" wrk -t "$cpus" -c "$conns" -d "${seconds}s" "$1" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then echo "bench_http: $1 answered errors" >&2; fi
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/{v=$2; u=substr(v,length(v)-1); n=v+0;
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u=="MB") n+=0; else n/=1048576; print n}' <<<"$out")
  echo "${rps:-0} ${tps:-0}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "HTTP benchmark: $cpus CPUs per server (nginx: $cpus workers), wrk -t$cpus -c$conns, ${seconds}s per run"
read -r o_small_rps o_small_tps < <(run "http://127.0.0.1:$ours_port/small.bin")
read -r n_small_rps n_small_tps < <(run "http://127.0.0.1:$nginx_port/small.bin")
read -r o_large_rps o_large_tps < <(run "http://127.0.0.1:$ours_port/large.bin")
read -r n_large_rps n_large_tps < <(run "http://127.0.0.1:$nginx_port/large.bin")
peak_kb=$(awk '/^VmHWM/{print $2}' "/proc/$ours_pid/status" 2>/dev/null)

printf '%-14s %14s %14s %8s\n' "file" "lp_echo" "nginx" "ratio"
printf '%-14s %14.0f %14.0f %8s\n' "1 KiB req/s" "$o_small_rps" "$n_small_rps" "$(ratio "$o_small_rps" "$n_small_rps")"
printf '%-14s %12.1f/s %12.1f/s %8s\n' "1 MiB MiB" "$o_large_tps" "$n_large_tps" "$(ratio "$o_large_tps" "$n_large_tps")"
echo "lp_echo peak resident memory: ${peak_kb:-?} KiB"
