#!/usr/bin/env bash
# Checks a built dalvobrokercg.dll: exactly the three entry points are
# exported, and every imported DLL is a system library (nothing of the
# compiler's runtime, which is linked statically).
# It is stripped, with its symbols beside it in DLL.debug, and holds nothing
# of OpenSSL.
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
sections=$("$objdump" -h "$dll")
echo "$sections" | grep -q '\.rsrc' || { echo "FAIL $dll has no resources"; status=1; }
# What is shipped is stripped; its symbols lie beside it in the .debug file
# its debug link names.
if echo "$sections" | grep -q ' \.debug_'; then echo "FAIL $dll is not stripped"; status=1; fi
echo "$sections" | grep -q ' \.gnu_debuglink ' || { echo "FAIL $dll has no debug link"; status=1; }
"$objdump" -h "$dll.debug" 2>/dev/null | grep -q ' \.debug_info ' ||
  { echo "FAIL $dll.debug is missing or holds no debug sections"; status=1; }
# The gateway uses no TLS: nothing of OpenSSL is linked in.
if grep -q -a 'OpenSSL' "$dll"; then echo "FAIL $dll contains OpenSSL"; status=1; fi
[ $status -eq 0 ] && echo "ok $dll: 3 exports, stripped, no OpenSSL, system imports only ($(echo "$dump" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' '))"
exit $status
