#!/usr/bin/env bash
# Checks a built dalvobrokercg.dll: exactly the three entry points are
# exported, and every imported DLL is a system library (nothing of the
# compiler's runtime, which is linked statically).
#   tools/windows/check_dll.sh OBJDUMP DLL
set -uo pipefail
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll") || { echo "cannot read $dll"; exit 1; }
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' kpx1_setLogFunc kpx1_startClientProxy kpx1_stopClientProxy)
status=0
if [ "$exports" != "$want" ]; then
  echo "FAIL $dll exports:"; echo "$exports"; status=1
fi
allowed='^(KERNEL32|msvcrt|WS2_32|ADVAPI32|USER32|SHELL32|ole32|PSAPI|GDI32|CRYPT32|bcrypt)\.dll$'
while read -r name; do
  if ! [[ $name =~ $allowed ]]; then echo "FAIL $dll imports $name"; status=1; fi
done < <(echo "$dump" | sed -n 's/^\tDLL Name: //p')
"$objdump" -h "$dll" | grep -q '\.rsrc' || { echo "FAIL $dll has no resources"; status=1; }
[ $status -eq 0 ] && echo "ok $dll: 3 exports, system imports only ($(echo "$dump" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' '))"
exit $status
