#!/usr/bin/env bash
# Sets up the machine, builds the library and every test for x86_64 and for
# i386, and runs the whole suite for both word sizes; then builds the Windows
# DLL for both word sizes and runs its suites under Wine
# (tools/windows/test_windows.sh). Fails if any fails. With CI=true a
# machine that cannot build or run the Windows suites fails too.
#   extra CMake options:  NMB_CMAKE_ARGS="-DNMB_TSAN=ON" tools/test.sh
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  usage="usage: bash tools/test.sh   (extra CMake options: NMB_CMAKE_ARGS=\"...\")"
  case "$1" in -h|--help) echo "$usage"; exit 0 ;; esac
  echo "test: unknown argument: $1" >&2; echo "$usage" >&2; exit 2
fi
bash tools/setup.sh || exit 1

jobs=$(nproc)
status=0
mkdir -p build
start=$(date +%s)
elapsed() { local t=$(( $(date +%s) - start )); printf '%dm%02ds' $((t / 60)) $((t % 60)); }

# The Windows build's libraries (OpenSSL above all) take minutes to
# cross-build the first time: they build at low priority while the Linux
# suites run, and the Windows step waits for them. Later runs find them
# built and skip this in a second.
deps_pid=""
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  (for arch in x86_64 i686; do
     nice -n 10 bash tools/windows/build_deps.sh $arch "$(pwd)/build/win-deps" "$jobs" || exit 1
   done) >build/win-deps.log 2>&1 &
  deps_pid=$!
elif [ "${CI:-}" = true ]; then
  echo "=== windows: the MinGW-w64 cross compilers are missing: the Windows step will fail (CI=true)"
fi
source tools/probe32.sh
for arch in x86_64 i386; do
  dir=build/test-$arch
  m32=OFF; emu=()
  if [ "$arch" = i386 ]; then
    m32=ON
    # Where the kernel does not run 32-bit programs itself (it refuses
    # them, or an emulator registered with binfmt_misc takes them), the
    # suite runs under qemu's user-mode emulator, named to the build.
    probe32
    echo "=== i386: $PROBE32_NOTE"
    if [ "$PROBE32" != native ]; then
      if [ -z "$PROBE32_EMU" ]; then
        echo "=== i386: FAILED: qemu-i386 is not installed (tools/setup.sh installs it)"; status=1; continue
      fi
      emu=("-DCMAKE_CROSSCOMPILING_EMULATOR=$PROBE32_EMU")
      echo "=== i386: the suite runs under $PROBE32_EMU"
    fi
  fi
  echo "=== $arch: build (at $(elapsed))"
  # NMB_LAYER_CHECK: each layer is linked into a probe that refuses a call
  # into a layer it may not use (left out by the sanitizer options).
  if ! cmake -S . -B "$dir" -G Ninja -DNMB_M32=$m32 -DNMB_LAYER_CHECK=ON "${emu[@]}" ${NMB_CMAKE_ARGS:-} >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "=== $arch: configure FAILED"; status=1; continue
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "=== $arch: build FAILED"; status=1; continue
  fi
  echo "=== $arch: test (at $(elapsed))"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300); then
    echo "=== $arch: tests FAILED"; status=1
  fi
done
# The Windows build and its suites under Wine (after the Linux suites: they
# use the native broker simulator of the x86_64 build).
if [ -n "$deps_pid" ]; then
  echo "=== windows: libraries (at $(elapsed))"
  # Their output so far, then each line as it comes (OpenSSL's progress
  # among them) until the build ends. A failure here shows again, with its
  # reason, in the Windows configure.
  tail -n +1 --pid="$deps_pid" -f build/win-deps.log
  wait "$deps_pid" || echo "=== windows: building the libraries failed; the configure step tries again"
fi
echo "=== windows (at $(elapsed))"
bash tools/windows/test_windows.sh "$jobs" build/test-x86_64 || status=1
# The fuzz targets, briefly (tools/fuzz.sh runs them longer); it says so
# plainly when clang is missing.
echo "=== fuzz targets, ${NMB_FUZZ_SECONDS:-15} s each (at $(elapsed))"
if ! bash tools/fuzz.sh "${NMB_FUZZ_SECONDS:-15}"; then
  echo "=== fuzz targets FAILED"; status=1
fi
echo "=== done in $(elapsed)"
[ $status -eq 0 ] && echo "=== all suites passed (x86_64, i386, Windows, fuzz)"
exit $status
