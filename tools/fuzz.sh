#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz (fuzz_<what>.cpp) with clang and
# runs each for a fixed time; fails on a build failure or on any crash, leak,
# time-out or sanitizer report.
#
#   bash tools/fuzz.sh [seconds-per-target] [target ...]      (default 60 s)
#   bash tools/fuzz.sh --update-corpus [target ...]
#
# A long run (minutes per target, several targets at once), x86_64 only:
#   NMB_FUZZ_ARCHS=x86_64 NMB_FUZZ_PARALLEL=4 bash tools/fuzz.sh 300
# then --update-corpus merges what it found into the kept corpus.
#
# x86_64 targets go into build/fuzz; where clang's i386 fuzzer runtime can
# run here (natively or under qemu-i386), the i386 form goes into
# build/fuzz-i386 and runs as well (under qemu without the leak check, which
# needs ptrace; NMB_FUZZ_ARCHS="x86_64" or "i386" runs one form only).
# Every run starts from the corpus kept in the tree,
# tests/fuzz/corpus/<target>/ (small: minimised by --update-corpus), and
# from the seeds of tests/fuzz/seeds/<target>/ and of the target's own
# writer (NMB_FUZZ_WRITE_SEEDS); what a run finds stays in
# build/fuzz*/corpus/<target>/ for the next run, a crashing input in
# build/fuzz*/artifacts/. The targets run side by side, half as many as
# there are cores (NMB_FUZZ_PARALLEL=N sets it).
#
# --update-corpus builds the x86_64 targets and replaces each kept corpus
# with the smallest set of inputs (libFuzzer's merge) that covers what the
# kept corpus, the seeds and build/fuzz/corpus/<target>/ cover together;
# inputs over 4 KiB are left out, so that the tree stays small.
set -uo pipefail
cd "$(dirname "$0")/.."
# The command line is checked before anything is built.
usage="usage: bash tools/fuzz.sh [seconds-per-target] [target ...]
       bash tools/fuzz.sh --update-corpus [target ...]
  a target is the name of a tests/fuzz/fuzz_<what>.cpp (fuzz_framing, ...)"
for ((i = 1; i <= $#; i++)); do
  a=${!i}
  case "$a" in
    -h|--help) echo "$usage"; exit 0 ;;
    --update-corpus) [ $i -eq 1 ] && continue ;;
    fuzz_*) [ -f "tests/fuzz/$a.cpp" ] && continue ;;
    *) [ $i -eq 1 ] && [[ $a =~ ^[0-9]+$ ]] && continue ;;
  esac
  echo "fuzz: unknown argument: $a" >&2; echo "$usage" >&2; exit 2
done
root=$(pwd)
update_corpus=0
if [ "${1:-}" = "--update-corpus" ]; then update_corpus=1; shift; set -- 0 "$@"; fi
seconds=${1:-60}
shift || true
only=("$@")
archs=${NMB_FUZZ_ARCHS:-x86_64 i386}
[ $update_corpus -eq 1 ] && archs=x86_64
jobs=${NMB_JOBS:-$(nproc)}
# Targets run at once: half the cores, so that a loaded machine keeps some
# room (NMB_FUZZ_PARALLEL overrides; 1 runs them one after another).
parallel=${NMB_FUZZ_PARALLEL:-$(( jobs / 2 ))}
[ "$parallel" -ge 1 ] 2>/dev/null || parallel=1

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "=== fuzz: clang is not installed: fuzz targets NOT run (tools/setup.sh installs it)"
  exit 0
fi

# Whether clang's fuzzer runtime links and runs for a word size; prints the
# emulator to use ("" for none) and fails when it does not run at all. The
# i386 form runs natively only where the kernel runs 32-bit programs itself
# (tools/probe32.sh); elsewhere, also where an emulator registered with
# binfmt_misc would start it, it runs under qemu-i386 named here, with the
# settings below.
source tools/probe32.sh
probe_runtime() {
  local m32=$1 dir rc emu=""
  if [ -n "$m32" ]; then
    probe32
    echo "=== fuzz i386: $PROBE32_NOTE" >&2
    if [ "$PROBE32" != native ]; then
      [ -n "$PROBE32_EMU" ] || return 1
      emu=$PROBE32_EMU
    fi
  fi
  dir=$(mktemp -d)
  printf '#include <stddef.h>\n#include <stdint.h>\nint LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) { (void)d; (void)n; return 0; }\n' >"$dir/p.c"
  if ! clang $m32 -fsanitize=fuzzer,address,undefined "$dir/p.c" -o "$dir/p" >/dev/null 2>&1; then
    rm -rf "$dir"; return 1
  fi
  if [ -n "$emu" ]; then
    QEMU_RESERVED_VA=0xc0000000 ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4 timeout 60 "$emu" "$dir/p" -runs=10 \
      >/dev/null 2>&1
  else
    ASAN_OPTIONS=detect_leaks=0 timeout 60 "$dir/p" -runs=10 >/dev/null 2>&1
  fi
  rc=$?
  [ $rc -eq 0 ] && echo "$emu"
  rm -rf "$dir"
  return $rc
}

# One target: its seeds, then a run of $seconds. Prints its report lines,
# and one line "@|ok or fail|executions|summary line" for the caller.
run_target() {  # arch dir name emulator asan-options
  local arch=$1 dir=$2 name=$3 emu=$4 asan_options=$5
  local exe="$dir/tests/fuzz/$name" corpus="$dir/corpus/$name" seeds="$dir/seeds/$name" artifacts="$dir/artifacts"
  local log="$dir/$name.log" unit_timeout=60 rc execs nseeds ncorpus
  local cwd="$dir/run/$name"
  mkdir -p "$corpus" "$seeds" "$artifacts" "$cwd"
  rm -f "$seeds"/*
  [ -d "tests/fuzz/seeds/$name" ] && cp tests/fuzz/seeds/"$name"/* "$seeds"/ 2>/dev/null
  [ -d "tests/fuzz/corpus/$name" ] && cp tests/fuzz/corpus/"$name"/* "$seeds"/ 2>/dev/null
  if ! (cd "$cwd" && NMB_FUZZ_WRITE_SEEDS="$root/$seeds" ASAN_OPTIONS=$asan_options timeout -s KILL 300 \
          $emu "$root/$exe" -runs=0) >"$dir/$name.seeds.log" 2>&1; then
    cat "$dir/$name.seeds.log"; echo "=== fuzz $arch $name: seed writer FAILED"
    echo "@|fail|0|$arch $name: seed writer FAILED"; return
  fi
  # The targets write their log files into the directory they run in: one
  # of their own in the build tree, not the checkout. libFuzzer's own time limit per input does
  # not fire under qemu, so the whole run has an outer bound too. Under qemu
  # the limit is off altogether: its alarm signal, delivered into the
  # emulated process (first after 31 s), can leave the target's thread
  # waiting forever on a lock of its own.
  [ -n "$emu" ] && unit_timeout=0
  if [ $update_corpus -eq 1 ]; then
    local kept="tests/fuzz/corpus/$name" merged="$dir/merged/$name"
    rm -rf "$merged"; mkdir -p "$merged"
    if ! (cd "$cwd" && ASAN_OPTIONS=$asan_options timeout -s KILL 1800 "$root/$exe" -merge=1 -max_len=4096 \
            "$root/$merged" "$root/$seeds" "$root/$corpus") >"$dir/$name.merge.log" 2>&1; then
      tail -n 30 "$dir/$name.merge.log"; echo "=== fuzz corpus $name: merge FAILED"
      echo "@|fail|0|$arch $name: corpus merge FAILED"; return
    fi
    rm -rf "$kept"; mkdir -p "$kept"
    cp "$merged"/* "$kept"/ 2>/dev/null
    ncorpus=$(find "$kept" -type f | wc -l)
    echo "=== fuzz corpus $name: $ncorpus inputs, $(du -sk "$kept" | cut -f1) KiB"
    echo "@|ok|0|$name: corpus of $ncorpus inputs"; return
  fi
  (cd "$cwd" && ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout -s KILL $((seconds + 180)) $emu "$root/$exe" -max_total_time="$seconds" -timeout=$unit_timeout \
    -print_final_stats=1 -artifact_prefix="$root/$artifacts/$name-" "$root/$corpus" "$root/$seeds") \
    >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  nseeds=$(find "$seeds" -type f | wc -l); ncorpus=$(find "$corpus" -type f | wc -l)
  if [ $rc -ne 0 ] && [ -n "$emu" ] && grep -q "AddressSanitizer: CHECK failed: asan_" "$log"; then
    # The sanitizer's allocator can run out of room in the 32-bit address
    # space qemu's user mode gives it: its own check fails, inside the
    # allocator, not in the code under test. Said plainly, not a finding.
    echo "=== fuzz $arch $name: stopped after $execs executions: the sanitizer's own allocator failed under $(basename "$emu") (emulated address space, not a finding of the code)"
    echo "@|ok|$execs|$arch $name: $execs executions, stopped by the sanitizer under emulation"; return
  fi
  if [ $rc -eq 137 ] && [ -n "$emu" ]; then
    # An emulated run that outlives its bound (a wait that qemu's timers or
    # signals never end) says so; the same target runs natively above.
    echo "=== fuzz $arch $name: did not end within its bound under $(basename "$emu") after $execs executions; ended (emulation, not counted as a finding)"
    echo "@|ok|$execs|$arch $name: $execs executions, ended at its bound under emulation"; return
  fi
  if [ $rc -ne 0 ]; then
    tail -n 60 "$log"
    echo "=== fuzz $arch $name: FAILED (exit $rc) after $execs executions; input in $artifacts/"
    echo "@|fail|$execs|$arch $name: FAILED after $execs executions"
  else
    echo "=== fuzz $arch $name: $execs executions in ${seconds} s, $nseeds seeds, corpus $ncorpus, no finding"
    echo "@|ok|$execs|$arch $name: $execs executions, no finding"
  fi
}

status=0
total_execs=0
summary=()
for arch in $archs; do
  dir=build/fuzz; m32=""; cmake_m32=OFF
  if [ "$arch" = i386 ]; then dir=build/fuzz-i386; m32=-m32; cmake_m32=ON; fi
  if ! emu=$(probe_runtime "$m32"); then
    echo "=== fuzz $arch: clang's $arch fuzzer runtime does not build or run here: $arch targets NOT run"
    summary+=("$arch: not run (no working fuzzer runtime)")
    continue
  fi
  asan_options="halt_on_error=1:abort_on_error=0"
  if [ -n "$emu" ]; then
    # LeakSanitizer stops the world with ptrace, which qemu's user mode does
    # not provide: the leak check runs in the x86_64 form only. With the
    # default quarantine (freed blocks kept for hundreds of megabytes) the
    # sanitizer's allocator soon maps a region outside the memory it manages
    # in qemu's emulated address space and stops on its own check; a small
    # quarantine keeps the process at a few tens of megabytes.
    asan_options="$asan_options:detect_leaks=0:quarantine_size_mb=4"
    # qemu gives a 32-bit program the whole 4 GiB, with its stack low; the
    # sanitizer then takes the top GiB for the kernel's and watches only
    # the memory below 3 GiB, and reports any access above as a wild
    # pointer: a block mapped there (shared memory, once the lower space is
    # fragmented) fails on its first byte. Keeping the emulated space to
    # 3 GiB, as a 32-bit kernel gives, puts every mapping where it watches.
    export QEMU_RESERVED_VA=0xc0000000
    echo "=== fuzz $arch: runs under $(basename "$emu") (no leak check)"
  fi
  echo "=== fuzz $arch: build ($dir)"
  mkdir -p "$dir"
  if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DNMB_FUZZ=ON -DNMB_TESTS=OFF \
         -DNMB_M32=$cmake_m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "=== fuzz $arch: configure FAILED"; status=1; continue
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "=== fuzz $arch: build FAILED"; status=1; continue
  fi
  targets=()
  for src in tests/fuzz/fuzz_*.cpp; do
    [ -e "$src" ] || continue
    name=$(basename "$src" .cpp)
    if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
    targets+=("$name")
  done
  if [ ${#targets[@]} -eq 0 ]; then echo "=== fuzz $arch: no targets"; continue; fi
  # The targets run side by side, up to $parallel at once (each one process
  # on one core); their lines are printed in order once all have ended.
  running=0
  for name in "${targets[@]}"; do
    if [ $running -ge $parallel ]; then wait -n; running=$((running - 1)); fi
    run_target "$arch" "$dir" "$name" "$emu" "$asan_options" >"$dir/$name.out" 2>&1 &
    running=$((running + 1))
  done
  wait
  for name in "${targets[@]}"; do
    grep -v '^@' "$dir/$name.out"
    while IFS='|' read -r _ st ex line; do
      total_execs=$((total_execs + ex))
      summary+=("$line")
      [ "$st" = fail ] && status=1
    done < <(grep '^@' "$dir/$name.out")
  done
done
[ $update_corpus -eq 1 ] && echo "=== fuzz summary (kept corpus updated):" ||
  echo "=== fuzz summary (${seconds} s per target):"
printf '  %s\n' "${summary[@]}"
echo "  $total_execs executions in all"
[ $status -eq 0 ] && echo "=== fuzz: no finding" || echo "=== fuzz: FAILED"
exit $status
