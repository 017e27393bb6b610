#!/usr/bin/env bash
# Makes the Wine prefix the Windows build's tests run in, once: headless, without the Mono and
# Gecko installers, COM1 a link inside the prefix that a test points at a simulator
# ($PREFIX/veltr-com1), COM2 to COM4 at names where nothing is, so that no test reaches this
# machine's own serial ports. A first start of Wine that fails is retried once from scratch.
#   scripts/wine-prefix.sh PREFIX
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
[ -e "$prefix/.veltr-ready" ] && exit 0

make_prefix() {
  rm -rf "$prefix"
  mkdir -p "$prefix"
  timeout 300 wine wineboot -i && timeout 120 wineserver -w || return 1
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$prefix/veltr-com1" /f &&
    for n in 2 3 4; do
      wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$prefix/veltr-com$n" /f ||
        return 1
    done
  timeout 120 wineserver -w
}

log=$prefix.log
if ! make_prefix >"$log" 2>&1; then
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  echo "wine-prefix: the first start of Wine failed; trying once more" >&2
  if ! make_prefix >"$log" 2>&1; then
    echo "wine-prefix: cannot make a Wine prefix in $prefix; Wine said:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
fi
touch "$prefix/.veltr-ready"
