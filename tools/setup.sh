#!/usr/bin/env bash
# Installs what the build, the tests and the tools need on a Debian 12 machine.
# Run as root. Quick when everything is already there.
set -euo pipefail

native=(build-essential g++ g++-multilib cmake ninja-build pkg-config googletest
        libssl-dev zlib1g-dev libhttp-parser-dev libcjson-dev uuid-dev
        socat python3 curl openssl procps file qemu-user
        clang libclang-rt-14-dev)
# 32-bit forms for the -m32 build; libhttp-parser-dev exists for one
# architecture only, the i386 build links the runtime library directly.
i386=(libssl-dev:i386 zlib1g-dev:i386 libcjson-dev:i386 uuid-dev:i386
      libhttp-parser2.9:i386)

missing=()
for p in "${native[@]}" "${i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may be running (a second checkout set up at the same time):
# wait for dpkg's lock instead of failing.
apt=(apt-get -o DPkg::Lock::Timeout=900)
$SUDO "${apt[@]}" update -qq
$SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
