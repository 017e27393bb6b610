#!/usr/bin/env bash
# screenshots.sh [BUILD_BIN] [OUT_DIR]: takes two screenshots of VeltrUpgrade in a real X window
# (Xvfb, an openbox frame): the status bar during a silent wait on COM1, and the cold boot dialog
# after an Ethernet search that found nothing. Needs root: everything runs in network namespaces
# of its own (an Ethernet search broadcasts), which are deleted at the end. The settings live in a
# scratch folder, so the user's own are left alone.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" && pwd)
out=$(mkdir -p "${2:-$here/../docs/screenshots}" && cd "${2:-$here/../docs/screenshots}" && pwd)

if [ "${SHOTS_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "screenshots.sh: needs root for its network namespaces" >&2; exit 1; }
  for tool in ip Xvfb openbox xdotool import convert; do
    command -v $tool >/dev/null || { echo "screenshots.sh: $tool is missing" >&2; exit 1; }
  done
  host=veltr-lab-shots-$$-h
  devices=veltr-lab-shots-$$-d
  cleanup() {
    ip netns del "$host" 2>/dev/null
    ip netns del "$devices" 2>/dev/null
  }
  trap cleanup EXIT INT TERM
  outside=$(stat -L -c %d:%i /proc/self/ns/net)
  ip netns add "$host" && ip netns add "$devices" &&
    ip link add vlab0 netns "$host" type veth peer name vlab1 netns "$devices" &&
    ip -n "$host" link set lo up &&
    ip -n "$host" address add 10.77.1.1/24 dev vlab0 &&
    ip -n "$host" link set vlab0 up &&
    ip -n "$host" route add default dev vlab0 &&
    ip -n "$devices" link set lo up &&
    ip -n "$devices" link set vlab1 up &&
    ip -n "$devices" route add default dev vlab1 || { echo "screenshots.sh: no lab" >&2; exit 1; }
  # in_lab.sh refuses unless this runs inside the lab's namespace with only lo and the veth end.
  SHOTS_INSIDE=1 ip netns exec "$host" "$here/../tests/netns/in_lab.sh" "$host" "$outside" \
    bash "$0" "$bin" "$out"
  exit $?
fi

work=$(mktemp -d)
mkdir -p "$work/package" "$work/config/VELTRANO" "$work/home"
chmod 700 "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/home
export QT_QPA_PLATFORM=xcb DISPLAY=:77
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

Xvfb :77 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1.5
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

# A KL1A package.
head -c 31146 /dev/urandom >"$work/package/pk1a1211.sop"
head -c 12000 /dev/urandom >"$work/package/uk1a1211.bin"
printf 'Build 13-12-10-A' >"$work/package/Build.txt"
printf '[KL1A]\nVersion=211\n' >"$work/package/VeltrUpgrade.ini"

settings() { # PORT COM1
  cat >"$work/config/VELTRANO/Upgrade.conf" <<EOF
[General]
DeviceType=0
Port=$1
Autoselect=0
SelectDialog=0
PackageFolder=$work/package

[SerialPorts]
COM1=$2
COM2=$work/none2
COM3=$work/none3
COM4=$work/none4
EOF
}
window() { timeout 20 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shot() { # WINDOW NAME: the window with its frame
  import -window "$1" -frame "$out/$2.png" 2>/dev/null || import -window "$1" "$out/$2.png"
  echo "screenshots.sh: $out/$2.png"
}
start() {
  "$bin/VeltrUpgrade" --package "$work/package" >"$work/app.log" 2>&1 &
  app=$!
  pids+=($app)
}
# A job in progress holds SIGTERM back until it ends; a screenshot need not wait for it.
stop() {
  kill "$app" 2>/dev/null
  for _ in $(seq 20); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$app" 2>/dev/null
  wait "$app" 2>/dev/null
}

# 1. A device on COM1 that keeps silent: the status bar names the wait and its attempt.
"$bin/veltr-devsim" --type KL1A --hw 101 --start dead --state "$work/device" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
settings 0 "$(head -n1 "$work/sim.out")"
start
main=$(window "^Veltrano Upgrade")
# The first long wait ends after about 20 s; the second attempt shows until about 36 s.
sleep "${SHOTS_WAIT:-26}"
shot "$main" veltrupgrade-silentwait
stop

# 2. An Ethernet search with no device on the lab's network: the cold boot dialog names Ethernet.
settings 33 "$work/none1"
start
for _ in $(seq 120); do
  dialog=$(xdotool search --onlyvisible --name "^Cold boot$" 2>/dev/null | head -n1)
  [ -n "$dialog" ] && break
  sleep 0.5
done
if [ -n "$dialog" ]; then
  sleep 1
  shot "$dialog" veltrupgrade-coldboot-ethernet
else
  echo "screenshots.sh: no cold boot dialog after the Ethernet search" >&2
fi
stop
