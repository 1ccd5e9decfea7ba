#!/usr/bin/env bash
# The Windows part of tools/test.sh: builds dalvobrokercg.dll for i686 and
# x86_64 with MinGW-w64, checks each DLL's exports and imports, and runs the
# Windows suites under Wine: x86_64 under wine64 always, i686 under the
# 32-bit loader only where the kernel runs 32-bit programs itself (not
# where an emulator registered with binfmt_misc starts them).
#   tools/windows/test_windows.sh JOBS NATIVE-BUILD-DIR
# What the machine lacks (no cross compiler, no Wine, a prefix that cannot
# be made) is reported and skipped; with CI=true it fails the run instead,
# so that CI cannot pass with the Windows suites untested. A kernel that
# does not run 32-bit programs natively only says so (the i686 suite cannot
# run there, emulated or not). A build, check or test failure always fails.
set -uo pipefail
usage() {
  cat <<'USAGE'
usage: tools/windows/test_windows.sh JOBS NATIVE-BUILD-DIR
  Builds dalvobrokercg.dll and the Windows test programs for x86_64 and i686
  (build/win-x86_64, build/win-i686; the configure step cross-builds OpenSSL,
  http-parser and cJSON into build/win-deps first, which takes minutes), checks
  each DLL's exports and imports, and runs the suites under Wine.
  JOBS              parallel build jobs, e.g. $(nproc)
  NATIVE-BUILD-DIR  a native x86_64 build of this tree with its tests, already
                    built: the suites use its broker_sim and tests/test_tools,
                    for example
                      cmake -S . -B build/x64 -G Ninja && cmake --build build/x64
                      tools/windows/test_windows.sh 3 build/x64
                    (tools/test.sh passes build/test-x86_64)
  CI=true           a missing cross compiler, Windows library build or Wine
                    fails the run instead of being skipped
  NMB_WINE_DIR      where Wine's loaders and servers are (default /usr/lib/wine)
  One suite alone (the notification-area cases, say): docs/windows.md.
USAGE
}
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
if [ $# -ne 2 ]; then usage >&2; exit 2; fi
cd "$(dirname "$0")/../.."
jobs=$1 native=$2
status=0
ci=no
[ "${CI:-}" = true ] && ci=yes
# A piece of the machine is missing: skipped with a message, or under CI a
# failure with the same message.
lacking() {  # what
  if [ $ci = yes ]; then
    echo "=== windows: FAILED (CI=true): $1"; status=1
  else
    echo "=== windows: SKIPPED: $1"
  fi
}
compilers=()
for c in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
  command -v $c >/dev/null || compilers+=($c)
done
if [ ${#compilers[@]} -gt 0 ]; then
  lacking "the MinGW-w64 cross compilers are not installed (${compilers[*]} not found; tools/setup.sh installs them)"
  exit $status
fi
built=()
for arch in x86_64 i686; do
  dir=build/win-$arch
  echo "=== windows $arch: build"
  # The configure step cross-builds the libraries the first time (OpenSSL
  # takes minutes): their lines, progress included, are shown as they come.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$arch.cmake 2>&1 |
    tee "$dir.configure.log" | grep --line-buffered -E '^(openssl|http-parser|cjson|zlib|build_deps)'
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    cat "$dir.configure.log"
    if grep -q 'build_deps.sh .* failed' "$dir.configure.log"; then
      echo "=== windows $arch: FAILED: the Windows libraries could not be built (tools/windows/build_deps.sh $arch; the reason is above)"
    else
      echo "=== windows $arch: configure FAILED"
    fi
    status=1; continue
  fi
  if ! cmake --build "$dir" -j "$jobs"; then echo "=== windows $arch: build FAILED"; status=1; continue; fi
  tools/windows/check_dll.sh $arch-w64-mingw32-objdump "$dir/dalvobrokercg.dll" || status=1
  built+=($arch)
done

run_suite() {  # arch loader
  echo "=== windows $1: test under $(basename "$2")"
  tools/windows/wine_tests.sh "build/win-$1" "$native" "$2"
  case $? in
    0) ;;
    3) lacking "the $1 suite did not run: Wine could not be started here (the reason is above)" ;;
    *) echo "=== windows $1: tests FAILED"; status=1 ;;
  esac
}

if [ ! -x "$native/broker_sim" ] || [ ! -x "$native/tests/test_tools" ]; then
  echo "=== windows: FAILED: no native build with its tests in $native (broker_sim, tests/test_tools); build one first"
  usage >&2; exit 1
fi
wine_dir=${NMB_WINE_DIR:-/usr/lib/wine}
wine64=$wine_dir/wine64
if [ -x "$wine64" ]; then run_suite x86_64 "$wine64"; else lacking "the x86_64 suite did not run: wine64 is not installed ($wine64; tools/setup.sh installs it)"; fi

# The 32-bit loader needs a kernel that runs 32-bit programs itself: under
# qemu's user mode (qemu-i386 registered with binfmt_misc starts them on a
# kernel that refuses them) 32-bit Wine's threads crash for the emulator's
# reasons, not the code's (tools/probe32.sh tells the two apart).
source tools/probe32.sh
probe32
case " ${built[*]} " in *" i686 "*) note=" (the i686 DLL was built and its exports and imports checked)" ;; *) note="" ;; esac
case $PROBE32 in
  unknown)
    lacking "the i686 suite did not run: $PROBE32_NOTE" ;;
  refused|emulated)
    echo "=== windows i686: suite NOT executed: $PROBE32_NOTE$note" ;;
  native)
    if [ -x "$wine_dir/wine" ]; then
      echo "=== windows i686: $PROBE32_NOTE"
      run_suite i686 "$wine_dir/wine"
    else
      lacking "the i686 suite did not run: this kernel runs 32-bit programs but the 32-bit Wine loader (wine32) is not installed"
    fi ;;
esac
exit $status
