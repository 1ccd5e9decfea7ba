# Sourced by tools/relay_cost.sh and tools/relay_mib_cost.sh, after they set
# `tool` to their name: a work directory that goes, with every process
# listed in `pids`, when the script exits, and a wait for a line of output.

# Run rather than sourced: says what it is, and does nothing else.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage="usage: source tools/relay_common.sh   (from tools/relay_cost.sh and tools/relay_mib_cost.sh; it runs nothing)"
  case "${1:-}" in
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
fi

work=$(mktemp -d "/tmp/$tool.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The line of `file` that starts with `prefix`, waited for up to 15 s.
wait_line() {
  local file=$1 prefix=$2 i
  for i in $(seq 150); do
    if grep -q "^$prefix" "$file" 2>/dev/null; then grep -m1 "^$prefix" "$file"; return 0; fi
    sleep 0.1
  done
  echo "$tool: no \"$prefix\" in $file" >&2
  cat "$file" >&2
  return 1
}
