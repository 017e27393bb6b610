#!/usr/bin/env bash
# wine_upload_bench.sh: upload_bench's PXR(-TP) firmware upgrade (922 logic and 1001 processor page
# frames at 115200 baud, veltr-devsim pacing every byte as a real UART would) run by veltr.exe under
# Wine, and by the Linux veltr for comparison, both measured the same way from outside: the upload
# from the first page frame's line ("Uploading 1 block of") to "Firmware upgrade succeeded.",
# against the time the page frames need on the wire (261 bytes out, 4 back, 10 bits a byte).
#   bench/wine_upload_bench.sh [BUILD_DIR [WINDOWS_BUILD_DIR]]   (default build, build-windows)
# Uses the Windows build's Wine prefix (ctest --preset windows makes it). Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
windows=${2:-build-windows}
prefix=$PWD/$windows/wine-prefix
scripts/wine-prefix.sh "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

work=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/package"
head -c 235820 /dev/urandom >"$work/package/ppxr1213.sop"
head -c 256000 /dev/urandom >"$work/package/upxr1213.bin"
printf 'Bench build' >"$work/package/Build.txt"
printf '[PXR(-TP)]\nVersion=213\n' >"$work/package/VeltrUpgrade.ini"
zpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# One run of the command against a fresh device; its wall time in seconds goes to $work/NAME.time.
run() {
  local name=$1 link=$2
  shift 2
  rm -rf "$work/$name"
  mkdir -p "$work/$name"
  "$build/bin/veltr-devsim" --type 'PXR(-TP)' --hw 101 --uploader 108 --wire-speed --start program \
    --state "$work/$name" ${link:+--link "$link"} >"$work/$name.sim" &
  sim=$!
  for _ in $(seq 100); do [ -s "$work/$name.sim" ] && break; sleep 0.05; done
  local tty
  tty=$(head -n 1 "$work/$name.sim")
  local start=$EPOCHREALTIME
  "$@" "$tty" >"$work/$name.out" 2>"$work/$name.err" || true
  echo "$start $EPOCHREALTIME" >"$work/$name.time"
  kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  sim=
}

report() {
  local file=$1 name=$2
  tr -d '\r' <"$work/$file.out" | awk -v name="$name" -v times="$(cat "$work/$file.time")" \
    -v connect="$(cat "$work/$file-info.time")" '
    / Uploading [0-9]+ block of [0-9]+ \.\.\. Done/ { frames += $2 }
    /Firmware upgrade succeeded\./ { done = 1 }
    END {
      if (!done) { printf "%s: the upgrade did not succeed\n", name; exit 1 }
      split(times, t, " "); split(connect, c, " ")
      upload = (t[2] - t[1]) - (c[2] - c[1])
      wire = frames * 265 * 10 / 115200
      printf "%-22s %5d page frames  wire %7.3f s  upload %7.3f s  (run %.3f s, info %.3f s)  wall / wire %.3f\n",
             name, frames, wire, upload, t[2] - t[1], c[2] - c[1], upload / wire
    }' || { cat "$work/$file.out" "$work/$file.err" >&2; return 1; }
}

windows_veltr() {
  wine "$windows/bin/veltr.exe" "$command" --yes --device-type 'PXR(-TP)' --no-autoselect --port COM1 \
    --package "$(zpath "$work/package")" --ini "$(zpath "$work/package/VeltrUpgrade.ini")"
}
linux_veltr() {
  "$build/bin/veltr" "$command" --yes --device-type 'PXR(-TP)' --no-autoselect --port COM1 \
    --no-history --package "$work/package" --ini "$work/package/VeltrUpgrade.ini" \
    --serial "COM1=$1"
}

echo "wine_upload_bench: PXR(-TP) at 115200 baud against veltr-devsim --wire-speed"
for side in windows linux; do
  link=
  [ "$side" = windows ] && link=$prefix/veltr-com1
  command=info run "$side-info" "$link" "${side}_veltr"
  command=upgrade run "$side" "$link" "${side}_veltr"
done
report windows "veltr.exe under Wine"
report linux "veltr (Linux)"
