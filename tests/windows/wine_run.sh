#!/usr/bin/env bash
# Runs a Windows test program under Wine in the tests' prefix (made on first use, one maker at a
# time), with Wine's own messages kept out of the output.
#   wine_run.sh PREFIX PROGRAM [ARGUMENT...]
set -euo pipefail
prefix=$1
shift
here=$(dirname "$0")
flock "$prefix.lock" "$here/../../scripts/wine-prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
exec wine "$@"
