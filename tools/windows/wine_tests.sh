#!/usr/bin/env bash
# Runs the Windows suites of one Windows build under Wine.
#   tools/windows/wine_tests.sh WIN-BUILD-DIR NATIVE-BUILD-DIR WINE-LOADER
# WIN-BUILD-DIR holds the test programs, gateway_host_win.exe and the DLL;
# NATIVE-BUILD-DIR holds the native broker_sim the end-to-end runs talk to
# on 127.0.0.1. One private prefix under the build tree and one wineserver
# for the whole run, ended by this script (only its own: same WINEPREFIX).
# Exit: 0 all passed, 1 a test failed, 3 Wine itself could not be set up.
# With CI=true a missing xvfb-run fails the notification-area case on a
# display instead of skipping it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd) native=$(cd "$2" && pwd) loader=$3
# No display for the suites (the notification-area cases that need one get
# a private one at the end).
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=$(dirname "$loader")/wineserver64
[ -x "$server" ] || server=$(dirname "$loader")/wineserver
mkdir -p "$WINEPREFIX"
# Programs write their logs into the working directory: the build tree's.
cd "$win"
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done
  WINEPREFIX=$WINEPREFIX "$server" -k 2>/dev/null
}
trap cleanup EXIT
"$server" -p || { echo "wine: cannot start $server"; exit 3; }
# The first process creates the prefix and starts Wine's services, which
# keep its output open: it runs with its output thrown away.
if ! timeout 300 "$loader" cmd /c exit >/dev/null 2>&1; then
  echo "wine: $loader cannot run a program in $WINEPREFIX"; exit 3
fi

passed=0 failed=0
result() {  # name status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASSED $1"; else failed=$((failed + 1)); echo "FAILED $1"; fi
}

# Tests of the native suite run against this build's programs under Wine.
# The whole output stays in the build tree (NAME.log); shown are the
# failures, with what led to them (the broker's connection-thread lines
# left out), and the summary.
native_tests() {  # name time-limit gtest-filter [VAR=value ...]
  local name=$1 limit=$2 filter=$3; shift 3
  if [ ! -x "$native/tests/test_tools" ]; then
    echo "no native tests/test_tools in $native"; result "$name" 1; return
  fi
  env "$@" timeout "$limit" "$native/tests/test_tools" --gtest_filter="$filter" >"$win/$name.log" 2>&1
  local st=$?
  grep -v '^threadConnect: ' "$win/$name.log" | grep -B 12 -A 8 'Failure' | tail -n 80
  tail -n 4 "$win/$name.log"
  result "$name" $st
}

echo "--- unit suite (test_windows.exe)"
timeout 600 "$loader" "$win/tests/windows/test_windows.exe" 2>&1 | tr -d '\r' | tee "$win/test_windows.out" | tail -n 40
result test_windows "${PIPESTATUS[0]}"

echo "--- the Linux suite's protocol-layer and broker-module tests, built for Windows (test_shared.exe)"
timeout 600 "$loader" "$win/tests/windows/test_shared.exe" 2>&1 | tr -d '\r' | tee "$win/test_shared.out" | tail -n 5
result test_shared "${PIPESTATUS[0]}"

echo "--- the Linux suite's broker-common connection tests on the Windows engine (test_broker.exe)"
timeout 600 "$loader" "$win/tests/windows/test_broker.exe" 2>&1 | tr -d '\r' | tee "$win/test_broker.out" | tail -n 5
result test_broker "${PIPESTATUS[0]}"

# The protocol layers over the Windows engine against real peers of this
# machine: the native suite's black-box tests of the echo program (openssl
# s_client and s_server, Python's ssl, socat, curl, Python's websockets)
# run this build's lp_echo.exe under Wine instead of their own lp_echo. A
# Unix path in an argument is a path from the root of Wine's Z: drive, the
# working directory's, so certificates and sites are found where the tests
# made them.
# The Chromium WebSocket page is left out: its close handshake does not
# always finish within the browser's fixed time budget under Wine's slow
# I/O on a loaded machine (the websockets client's waits are the test's own).
echo "--- TLS, framing, HTTP, WebSocket and upload through lp_echo.exe against native peers"
native_tests echo_peers 900 'LpEcho.*:LpEchoHttp.*:HttpUpload.*' \
  NMB_TEST_ECHO="$win/lp_echo.exe" NMB_TEST_ECHO_LOADER="$loader"

# The end-of-stream contract on the Windows engine: the native conformance
# suite's rows against this build's lp_echo.exe (the rows that need socat or
# read the server's /proc entries skip themselves under a loader).
echo "--- end of stream and queued writes through lp_echo.exe against native peers"
native_tests end_of_stream 1800 'EndOfStream.*' NMB_TEST_ECHO="$win/lp_echo.exe" NMB_TEST_ECHO_LOADER="$loader"

# The broker program's connections in a process of its own: the native
# suite's BrokerStub tests run this build's broker_stub.exe under Wine
# against their native test peers. They check its exit status (99 for a
# spofless master's loss), which only Wine's start program reports every
# time (tools/windows/wine_wait.sh).
echo "--- broker connection losses through broker_stub.exe against native peers"
native_tests broker_stub 600 'BrokerStub.*' WINE_LOADER="$loader" NMB_TEST_BROKER_STUB="$win/broker_stub.exe" \
  NMB_TEST_BROKER_STUB_LOADER="$here/wine_wait.sh"

echo "--- notification-area icon without a display (test_tray.exe)"
timeout 120 "$loader" "$win/tests/windows/test_tray.exe" --gtest_filter='TrayHeadless.*' 2>&1 | tr -d '\r' | tail -n 5
result tray_headless "${PIPESTATUS[0]}"

# A native broker simulator; its port goes to sim_port. (Run in this shell,
# not in a command substitution, so that its process id is kept for the
# cleanup.)
sim_port=
start_sim() {
  local out; out=$(mktemp)
  "$native/broker_sim" --port 0 --quiet "$@" >"$out" 2>&1 &
  sims+=($!)
  for _ in $(seq 100); do grep -q '^port ' "$out" && break; sleep 0.05; done
  sim_port=$(sed -n 's/^port //p' "$out"); rm -f "$out"
}

# Each scenario runs the host in a directory of its own with its ini.
scenario() {  # name sim-port args...
  local name=$1 port=$2; shift 2
  local dir=$win/e2e/$name
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$win/gateway_host_win.exe" "$win/dalvobrokercg.dll" "$dir/"
  printf 'USE_PREDEFINED_PORT 0\n' > "$dir/dalvo_broker_cg.ini"
  timeout 300 "$loader" "$dir/gateway_host_win.exe" "$dir/dalvobrokercg.dll" 127.0.0.1 "$port" "$@" 2>&1 \
    | tr -d '\r' | tee "$dir/host.out" | grep -v '^\*' | tail -n 5
  return "${PIPESTATUS[0]}"
}

echo "--- end to end through dalvobrokercg.dll and the native broker simulator"
start_sim; echo_port=$sim_port
scenario echo_1mb "$echo_port" echo 1048576; result e2e_echo_1mb $?
scenario sessions_100 "$echo_port" sessions 100; result e2e_sessions_100 $?
scenario stop_unload "$echo_port" restart; result e2e_stop_unload $?
# Link breaks: the simulator cuts the link after every 40000 bytes it
# received; the session recovers and every byte comes back in order.
start_sim --close-after-received 40000; break_port=$sim_port
scenario recovery "$break_port" echo 150000
st=$?
if [ $st -eq 0 ] && ! grep -q "received response of recovery handshake" "$win"/e2e/recovery/qlx_log_*; then
  echo "no recovery happened"; st=1
fi
result e2e_recovery $st

# A host that never starts Winsock (gateway_host_bare.exe): the DLL starts
# it for itself on both ways to its listener and gives it back at the stop
# (the host checks). The client is socat with a file on its input, echoed
# whole through the simulator; then the host's input ends and it stops.
bare_host() {  # name ini-text
  local dir=$win/e2e/$1 out port="" st ctl
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$win/gateway_host_bare.exe" "$win/dalvobrokercg.dll" "$dir/"
  printf '%b' "$2" > "$dir/dalvo_broker_cg.ini"
  head -c 1048576 /dev/urandom > "$dir/sent"
  mkfifo "$dir/input"
  timeout 300 "$loader" "$dir/gateway_host_bare.exe" "$dir/dalvobrokercg.dll" 127.0.0.1 "$echo_port" \
    <"$dir/input" >"$dir/host.out" 2>&1 &
  local host=$!
  exec {ctl}>"$dir/input"
  for _ in $(seq 1200); do
    port=$(tr -d '\r' <"$dir/host.out" | sed -n 's/^port //p')
    [ -n "$port" ] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$port" ]; then
    timeout 120 socat -t 30 -T 60 - "TCP:127.0.0.1:$port" <"$dir/sent" >"$dir/received"
  fi
  exec {ctl}>&-
  wait "$host"; st=$?
  tr -d '\r' <"$dir/host.out" | grep -v '^\*' | tail -n 5
  if [ -z "$port" ]; then echo "the host did not start the gateway"; st=1
  elif ! cmp -s "$dir/sent" "$dir/received"; then
    echo "echo through socat: sent $(wc -c <"$dir/sent"), received $(wc -c <"$dir/received") bytes, differing"; st=1
  fi
  if grep -h "10093" "$dir"/qlx_log_* 2>/dev/null | head -n 3 | grep .; then
    echo "the log shows Winsock not started (10093)"; st=1
  fi
  return $st
}
bare_host bare_host_ephemeral 'USE_PREDEFINED_PORT 0\n'; result e2e_bare_host_ephemeral $?
bare_host bare_host_predefined "USE_PREDEFINED_PORT 1\nPORT_BASE $((20000 + RANDOM % 20000))\nPORT_RANGE 5\n"
result e2e_bare_host_predefined $?

# No lock was taken again by the thread holding it (the slim reader/writer
# locks report it on standard error instead of hanging; the unit cases that
# provoke it on purpose capture their own lines).
if grep -H "taken again by the thread that holds it" "$win"/test_*.out "$win"/e2e/*/host.out 2>/dev/null | head -n 5 | grep .; then
  result lock_reentry 1
else
  result lock_reentry 0
fi

# The tray thread of the DLL found no display: it said so and the gateway ran on.
if grep -q "notification-area icon not shown" "$win"/e2e/echo_1mb/qlx_log_*; then
  result e2e_tray_headless 0
else
  echo "the DLL's tray thread left no line about the missing display"; result e2e_tray_headless 1
fi

echo "--- notification-area icon on a private X display (xvfb-run)"
WINEPREFIX=$WINEPREFIX "$server" -k 2>/dev/null
WINEPREFIX=$WINEPREFIX "$server" -w 2>/dev/null
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 800x600x24" "$here/tray_desktop.sh" "$win" "$loader" "$server"
  result tray_desktop $?
elif [ "${CI:-}" = true ]; then
  echo "tray on a display: xvfb-run is not installed (tools/setup.sh installs xvfb)"; result tray_desktop 1
else
  echo "tray on a display: NOT executed, xvfb-run is not installed"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
