#!/usr/bin/env bash
# Runs a Windows program under Wine through Wine's own start program, which
# waits for it and ends with its exit code:
#   WINE_LOADER=/usr/lib/wine/wine64 tools/windows/wine_wait.sh PROGRAM.exe ARGS...
# A program that ends itself at once while another of its threads is
# blocked (in a read of standard input, say) sometimes leaves the loader's
# own status at 137 (killed by SIGKILL), whatever code the program gave;
# start.exe, whose one thread just waits, ends with that code every time. Standard input and output pass through (/b: no console of
# its own); /unix takes the program's Unix path.
exec "${WINE_LOADER:?}" start /wait /b /unix "$@"
