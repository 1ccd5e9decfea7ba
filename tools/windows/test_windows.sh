#!/usr/bin/env bash
# The Windows part of tools/test.sh: builds dalvobrokercg.dll for i686 and
# x86_64 with MinGW-w64, checks each DLL's exports and imports, and runs the
# Windows suites under Wine: x86_64 under wine64 always, i686 under the
# 32-bit loader only where the kernel runs 32-bit programs.
#   tools/windows/test_windows.sh JOBS NATIVE-BUILD-DIR
# What the machine lacks (no cross compiler, no Wine, a prefix that cannot
# be made) is reported and skipped; a build, check or test failure fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
jobs=$1 native=$2
status=0
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v i686-w64-mingw32-g++-posix >/dev/null; then
  echo "=== windows: SKIPPED, the MinGW-w64 posix compilers are not installed"; exit 0
fi
for arch in x86_64 i686; do
  dir=build/win-$arch
  echo "=== windows $arch: build"
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$arch.cmake >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "=== windows $arch: configure FAILED"; status=1; continue
  fi
  if ! cmake --build "$dir" -j "$jobs"; then echo "=== windows $arch: build FAILED"; status=1; continue; fi
  tools/windows/check_dll.sh $arch-w64-mingw32-objdump "$dir/dalvobrokercg.dll" || status=1
done

run_suite() {  # arch loader
  echo "=== windows $1: test under $(basename "$2")"
  tools/windows/wine_tests.sh "build/win-$1" "$native" "$2"
  case $? in
    0) ;;
    3) echo "=== windows $1: suite NOT executed, Wine could not be set up here" ;;
    *) echo "=== windows $1: tests FAILED"; status=1 ;;
  esac
}

if [ ! -x "$native/broker_sim" ]; then
  echo "=== windows: suites NOT executed, no native broker_sim in $native"; exit $status
fi
wine64=/usr/lib/wine/wine64
if [ -x "$wine64" ]; then run_suite x86_64 "$wine64"; else echo "=== windows x86_64: suite NOT executed, wine64 is not installed"; fi

# The 32-bit loader needs a kernel that runs 32-bit programs (probed as the
# -m32 build does).
probe=$(mktemp -d)
echo 'int main(){return 0;}' > "$probe/p.c"
runs32=no
if gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null && "$probe/p" 2>/dev/null; then runs32=yes; fi
rm -rf "$probe"
if [ $runs32 = no ]; then
  echo "=== windows i686: suite NOT executed: this kernel does not run 32-bit programs (the i686 DLL was built and its exports and imports checked)"
elif [ -x /usr/lib/wine/wine ]; then
  run_suite i686 /usr/lib/wine/wine
else
  echo "=== windows i686: suite NOT executed, the 32-bit Wine loader (wine32) is not installed"
fi
exit $status
