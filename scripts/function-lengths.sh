#!/bin/sh
# Lists the longest functions of the product code, longest first: lines, file:line, name.
#   scripts/function-lengths.sh [LIMIT]   only functions longer than LIMIT lines (default 80),
#                                        exit status 1 when there is one
#   scripts/function-lengths.sh --all     every function, longest first
# Needs Universal Ctags (Debian: universal-ctags) for the end line of each function.
set -eu
cd "$(dirname "$0")/.."
limit=80
if [ "${1:-}" = "--all" ]; then
  limit=0
elif [ -n "${1:-}" ]; then
  limit=$1
fi
folders="app base cli devsim engine fleet history jobhistory package protocol serialupdater transport"
# shellcheck disable=SC2086
ctags -x --_xformat='%N	%F	%n	%{end}' --kinds-C++=f --languages=C++ --language-force=C++ -R $folders |
  awk -F '\t' -v limit="$limit" '$4 != "" { n = $4 - $3 + 1; if (n > limit) printf "%5d  %s:%s  %s\n", n, $2, $3, $1 }' |
  sort -rn > "${TMPDIR:-/tmp}/function-lengths.$$"
cat "${TMPDIR:-/tmp}/function-lengths.$$"
found=$(wc -l < "${TMPDIR:-/tmp}/function-lengths.$$")
rm -f "${TMPDIR:-/tmp}/function-lengths.$$"
[ "$limit" -eq 0 ] || [ "$found" -eq 0 ]
