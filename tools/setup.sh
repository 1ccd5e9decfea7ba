#!/usr/bin/env bash
# Installs what the build, the tests and the tools need on a Debian 12 machine.
# Run as root. Quick when everything is already there.
set -euo pipefail
if [ $# -gt 0 ]; then
  usage="usage: bash tools/setup.sh   (no arguments; run as root or with sudo)"
  case "$1" in -h|--help) echo "$usage"; exit 0 ;; esac
  echo "setup: unknown argument: $1" >&2; echo "$usage" >&2; exit 2
fi

native=(build-essential g++ g++-multilib cmake ninja-build pkg-config googletest
        libssl-dev zlib1g-dev libhttp-parser-dev libcjson-dev uuid-dev
        socat python3 python3-websockets curl openssl procps file qemu-user
        clang libclang-rt-14-dev)
# 32-bit forms for the -m32 build; libhttp-parser-dev exists for one
# architecture only, the i386 build links the runtime library directly.
i386=(libssl-dev:i386 zlib1g-dev:i386 libcjson-dev:i386 uuid-dev:i386
      libhttp-parser2.9:i386)

# The Windows build and its suites under Wine: a machine without them still
# runs the Linux suites (tools/windows/test_windows.sh says what it skipped);
# ImageMagick photographs the notification-area balloon under Xvfb.
# wine32 (the 32-bit loader) is only useful where the kernel runs 32-bit
# programs.
# wrk and nginx serve only the HTTP benchmark (tools/bench_http.sh).
# libz-mingw-w64-dev is zlib for the DLL; OpenSSL, http-parser and cJSON are
# cross-built from Debian's source packages (tools/windows/build_deps.sh).
optional=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
          wine wine64 xvfb xauth imagemagick wine32:i386 wrk nginx)
# A real browser for the WebSocket page test (it skips, saying so, without).
optional+=(chromium)
# valgrind (callgrind) and strace serve only tools/relay_cost.sh and tools/http_cost.sh.
optional+=(valgrind strace)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${native[@]}" "${i386[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_optional=()
for p in "${optional[@]}"; do installed "$p" || missing_optional+=("$p"); done
# The source packages need deb-src entries; a fresh Debian has only the
# binary ones.
has_sources() { apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; }
sources=yes
has_sources || sources=no
[ ${#missing[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ] && [ $sources = yes ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may be running (a second checkout set up at the same time):
# wait for dpkg's lock instead of failing.
apt=(apt-get -o DPkg::Lock::Timeout=900)
if [ $sources = no ]; then
  # Debian's own archives, for sources: a copy of Debian's deb822 file with
  # the type changed, or of the "deb" lines of sources.list (other vendors'
  # entries may have no sources, and apt-get update would fail on them).
  list=/etc/apt/sources.list.d/nmb-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee $list.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee $list.list >/dev/null
  fi
fi
$SUDO "${apt[@]}" update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ${#missing_optional[@]} -gt 0 ] &&
   ! $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing_optional[@]}" >/dev/null 2>&1; then
  for p in "${missing_optional[@]}"; do
    $SUDO "${apt[@]}" install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
      echo "setup: $p could not be installed; the Windows suites or the benchmark that need it will not run"
  done
fi
