# Whether 32-bit x86 programs run natively here: one probe for the scripts
# that build and run the i386 forms (tools/test.sh, tools/fuzz.sh,
# tools/windows/test_windows.sh). Sourced, not run. probe32 sets
#   PROBE32       native    the kernel runs 32-bit programs itself
#                 emulated  they start, but under an emulator (qemu-i386
#                           registered with binfmt_misc, say): not native
#                 refused   the kernel does not start them
#                 unknown   no 32-bit program could be built to ask
#   PROBE32_NOTE  one line saying what was found, for the scripts' output
#   PROBE32_EMU   the user-mode emulator to run 32-bit programs through
#                 (qemu-i386's path), empty when there is none
#
# A 32-bit program that starts is not taken for a native one. The probe
# starts a 32-bit program and, while it runs, looks at what the kernel is
# executing in its process (/proc/PID/exe): the program itself when the
# kernel runs it, the interpreter when binfmt_misc hands it to one (qemu's
# user mode), whatever the registration's flags. Where /proc cannot tell,
# the program's own answer decides: it prints the machine name uname(2)
# gives it, which a native run shares with this script's uname -m (x86_64
# on a 64-bit kernel, i686 on a 32-bit one or under setarch), while qemu
# answers for the processor it emulates (i686). The registrations listed
# under /proc/sys/fs/binfmt_misc decide nothing (the directory may be
# unmounted in a container while the host's registration applies); they
# only name the emulator in the note.
probe32() {
  local dir cc out="" exe="" self host reg
  PROBE32=unknown PROBE32_NOTE="" PROBE32_EMU=$(command -v qemu-i386 || command -v qemu-i386-static || true)
  dir=$(mktemp -d) || { PROBE32_NOTE="no temporary directory for the 32-bit probe"; return 0; }
  cat >"$dir/p.c" <<'PROBE'
#include <stdio.h>
#include <sys/utsname.h>
/* Prints the machine name it is given, then runs until its input ends. */
int main(void) {
    struct utsname u;
    if (uname(&u) != 0) return 1;
    printf("%s\n", u.machine);
    fflush(stdout);
    while (getchar() != EOF) {
    }
    return 0;
}
PROBE
  for cc in gcc clang; do
    command -v $cc >/dev/null && $cc -m32 "$dir/p.c" -o "$dir/p" >/dev/null 2>&1 && break
  done
  host=$(uname -m)
  if [ ! -x "$dir/p" ]; then
    PROBE32_NOTE="no 32-bit program could be built to probe with (gcc -m32 and clang -m32 failed: g++-multilib missing?)"
    rm -rf "$dir"
    return 0
  fi
  self=$(readlink -f "$dir/p")
  # The program's input is a pipe this shell holds open, so that it stays
  # alive, blocked on its input, while its process is looked at.
  local fd pid i
  mkfifo "$dir/in"
  "$self" <"$dir/in" >"$dir/out" 2>/dev/null &
  pid=$!
  exec {fd}>"$dir/in"
  for ((i = 0; i < 600; i++)); do
    [ -s "$dir/out" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  out=$(head -n 1 "$dir/out" 2>/dev/null)
  [ -n "$out" ] && exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
  exec {fd}>&-
  wait "$pid" 2>/dev/null
  if [ -z "$out" ]; then
    PROBE32=refused
    PROBE32_NOTE="this kernel does not run 32-bit programs"
  elif [ -n "$exe" ] && [ "$exe" = "$self" ]; then
    PROBE32=native
    PROBE32_NOTE="this kernel runs 32-bit programs natively"
  elif [ -z "$exe" ] && [ "$out" = "$host" ]; then
    PROBE32=native
    PROBE32_NOTE="this kernel runs 32-bit programs natively (told the machine is '$out', as this script is)"
  else
    PROBE32=emulated
    reg=""
    if [ -d /proc/sys/fs/binfmt_misc ]; then
      reg=$(grep -l "^interpreter .*qemu-i386" /proc/sys/fs/binfmt_misc/* 2>/dev/null | head -1)
      [ -n "$reg" ] && reg=", registered with binfmt_misc as '$(basename "$reg")'"
    fi
    PROBE32_NOTE="32-bit programs start here, but under an emulator (${exe:-one that says the machine is '$out', not '$host'}$reg); the kernel does not run them natively"
  fi
  rm -rf "$dir"
  return 0
}

# Run rather than sourced: prints what the probe finds.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage() {
    cat <<'USAGE'
usage: tools/probe32.sh
Says whether this kernel runs 32-bit x86 programs natively, under an
emulator, or not at all (the probe tools/test.sh, tools/fuzz.sh and
tools/windows/test_windows.sh source). Prints the finding and the note.
USAGE
  }
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) usage >&2; exit 2 ;;
  esac
  probe32
  echo "$PROBE32: $PROBE32_NOTE"
fi
