#!/usr/bin/env bash
# screenshots.sh [BUILD_BIN] [OUT_DIR]: takes screenshots of VeltrUpgrade in a real X window
# (Xvfb, an openbox frame): the status bar during a silent wait on COM1, the help page, an upload
# under way, the cold boot dialog after an Ethernet search that found nothing, the box when no
# port would open, the page after leaving upgrade mode, a second window beside one at work on
# COM1, a device gone part way through an upgrade, and the fleet window with
# the simulated devices of the lab's network listed (the versions the history recorded, before
# Start), part way through upgrading them, and after a rollout in waves that stopped (held rows). Needs root: everything runs in network namespaces of
# its own (an Ethernet search broadcasts), which are deleted at the end. The settings live in a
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
  # The pid first: a lab test running meanwhile removes the lab namespaces whose pid has ended.
  host=veltr-lab-$$-shots-h
  devices=veltr-lab-$$-shots-d
  cleanup() {
    ip netns del "$host" 2>/dev/null
    ip netns del "$devices" 2>/dev/null
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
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
  # The fleet's devices: six on the lab's subnet, one outside it that the listing cannot take.
  for address in 10.77.1.10 10.77.1.11 10.77.1.12 10.77.1.13 10.77.1.14 10.77.1.15; do
    ip -n "$devices" address add "$address/24" dev vlab1 || exit 1
  done
  ip -n "$devices" address add 10.77.2.5/24 dev vlab1 || exit 1
  # in_lab.sh refuses unless this runs inside the lab's namespace with only lo and the veth end.
  SHOTS_INSIDE=1 SHOTS_DEVICES=$devices ip netns exec "$host" "$here/../tests/netns/in_lab.sh" "$host" "$outside" \
    bash "$0" "$bin" "$out"
  exit $?
fi

work=$(mktemp -d)
mkdir -p "$work/package" "$work/config/VELTRANO" "$work/home"
chmod 700 "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/home
# The device locks (and the window places) of this run are its own, away from other runs.
mkdir -p "$work/locks"
export VELTR_LOCK_DIR=$work/locks
# SHOTS_DISPLAY: another X display number, when :77 is taken. SHOTS_SCREEN: the screen's size
# (a laptop's 1024x768, say); SHOTS_SUFFIX goes at the end of every picture's name ("-1024").
export QT_QPA_PLATFORM=xcb DISPLAY=${SHOTS_DISPLAY:-:77}
screen=${SHOTS_SCREEN:-1280x800}
suffix=${SHOTS_SUFFIX:-}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
# A signal ends the script (the clean-up runs on the way out) rather than going on after it.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Xvfb "$DISPLAY" -screen 0 "${screen}x24" -nolisten tcp >/dev/null 2>&1 &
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

settings() { # PORT COM1 [AUTOSELECT]
  cat >"$work/config/VELTRANO/Upgrade.conf" <<EOF
[General]
DeviceType=0
Port=$1
Autoselect=${3:-0}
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
device() { # NAME OPTIONS...: a simulated device on a pseudo-terminal, the settings' COM1 on it
  local name=$1
  shift
  "$bin/veltr-devsim" --strict "$@" --state "$work/$name" >"$work/$name.out" 2>&1 &
  sim=$!
  pids+=($sim)
  for _ in $(seq 50); do [ -s "$work/$name.out" ] && break; sleep 0.1; done
  settings 0 "$(head -n1 "$work/$name.out")"
}
shot() { # WINDOW NAME: the window with its frame
  import -window "$1" -frame "$out/$2$suffix.png" 2>/dev/null ||
    import -window "$1" "$out/$2$suffix.png"
  echo "screenshots.sh: $out/$2$suffix.png"
}
screen_shot() { # NAME: the whole screen, for windows side by side or a box over its window
  import -window root "$out/$1$suffix.png"
  echo "screenshots.sh: $out/$1$suffix.png"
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

# SHOTS_ONLY=fleet takes the fleet window alone.
if [ -z "${SHOTS_ONLY:-}" ]; then
  # 1. A device on COM1 that keeps silent: the status bar names the wait and its attempt.
  device device1 --type KL1A --hw 101 --start dead
  start
  main=$(window "^Veltrano Upgrade")
  # The first long wait ends after about 20 s; the second attempt shows until about 36 s.
  sleep "${SHOTS_WAIT:-26}"
  shot "$main" veltrupgrade-silentwait
  # The help page, opened beside the window (F1).
  xdotool windowactivate --sync "$main" key F1
  help=$(window "^Veltrano Upgrade Help$")
  if [ -n "$help" ]; then
    sleep 1
    shot "$help" veltrupgrade-help
  else
    echo "screenshots.sh: no help page" >&2
    failed=1
  fi
  stop

  # 2. An upload under way: the status bar tells the step, the blocks and the package folder.
  device device2 --type KL1A --hw 101 --page-time 60
  # The job the last program was stopped in is in the history; its warning is not this picture's.
  rm -rf "$HOME/.local/state/veltrano"
  start
  main=$(window "^Veltrano Upgrade - ")
  if [ -n "$main" ]; then
    # F4 does nothing until the connection job has ended, a moment after the caption names the
    # device; the question it asks has the keyboard (its caption is the tool bar's too, so the
    # key goes to whatever window has the focus).
    sleep 2
    xdotool windowactivate --sync "$main" key F4
    sleep 1.5
    xdotool key Return
    sleep "${SHOTS_UPLOAD_WAIT:-4}"
    shot "$main" veltrupgrade-upgrade
  else
    echo "screenshots.sh: no device connected for the upload" >&2
    failed=1
  fi
  stop

  # 3. An Ethernet search with no device on the lab's network: the cold boot dialog names Ethernet.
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
    failed=1
  fi
  stop
fi

# SHOTS_ONLY=window takes the windows below alone.
if [ -z "${SHOTS_ONLY:-}" ] || [ "${SHOTS_ONLY:-}" = window ]; then
  # 4a. Not one COM port opens (the USB-serial adapter unplugged): the box names each port's
  # reason and offers no cold boot.
  settings 0 "$work/none1" 1
  start
  main=$(window "^Veltrano Upgrade")
  box=$(window "^Upgrade$")
  if [ -n "$box" ]; then
    sleep 1
    screen_shot veltrupgrade-noport
  else
    echo "screenshots.sh: no box after a search where no port opened" >&2
    failed=1
  fi
  stop

  # 4b. F2 has taken the device out of upgrade mode: the page says it was connected.
  device device4b --type KL1A --hw 101 --uploader 110
  start
  main=$(window "^Veltrano Upgrade - ")
  if [ -n "$main" ]; then
    sleep 2
    xdotool windowactivate --sync "$main" key F2
    sleep 2
    shot "$main" veltrupgrade-leftupgrade
  else
    echo "screenshots.sh: no device connected to leave upgrade mode" >&2
    failed=1
  fi
  stop

  # 4. A second window while the first works on the device of COM1: it opens offset from the
  # first and names the run that holds the port instead of offering the cold boot.
  device device4 --type KL1A --hw 101 --uploader 110
  start
  first=$app
  main=$(window "^Veltrano Upgrade - ")
  start
  held=$(window "^Upgrade$")
  if [ -n "$held" ]; then
    sleep 1
    screen_shot veltrupgrade-heldport
  else
    echo "screenshots.sh: no message in the second window" >&2
    failed=1
  fi
  stop
  app=$first
  stop

  # 5. The device goes away part way through an upgrade: the page, the caption and the status
  # bar say it is no longer connected.
  device device5 --type KL1A --hw 101 --uploader 110 --page-time 20
  start
  main=$(window "^Veltrano Upgrade - ")
  sleep 1
  xdotool windowactivate --sync "$main" key F4
  question=$(window "^Upgrade$")
  [ -n "$question" ] && xdotool windowactivate --sync "$question" key Return
  sleep 3
  kill -KILL "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  for _ in $(seq 40); do
    failure=$(xdotool search --onlyvisible --name "^Upgrade$" 2>/dev/null | head -n1)
    [ -n "$failure" ] && break
    sleep 0.5
  done
  [ -n "$failure" ] && xdotool windowactivate --sync "$failure" key Return
  offer=$(window "^Cold boot$")
  if [ -n "$offer" ]; then
    sleep 1
    shot "$offer" veltrupgrade-gone-coldboot
    screen_shot veltrupgrade-gone-screen
    xdotool windowactivate --sync "$offer" key Escape
    sleep 1
    # Raised, so that the window has painted where the dialog was.
    xdotool windowactivate --sync "$main"
    sleep 1.5
    shot "$main" veltrupgrade-disconnected
  else
    echo "screenshots.sh: no cold boot offer after the device went away" >&2
    failed=1
  fi
  stop
fi
[ "${SHOTS_ONLY:-}" = window ] && exit "${failed:-0}"

# 6. The fleet window part way through a run: devices whose flash writes each page at its own
# pace, one that falls silent part way, one outside the subnet that the listing cannot take.
fleet=$work/fleet
mkdir -p "$fleet"
head -c 235820 /dev/urandom >"$fleet/ppl11213.sop"
head -c 20000 /dev/urandom >"$fleet/upl11213.bin"
head -c 1024 /dev/urandom >"$fleet/upl1etu1101.bin"
printf 'Build 26-12-10-E' >"$fleet/Build.txt"
printf '[PL1-TP]\nVersion=213\n' >"$fleet/VeltrUpgrade.ini"
sim() { # ADDRESS SERIAL VERSION [OPTIONS...]: a device in the lab's device namespace
  local address=$1 serial=$2 version=$3
  shift 3
  ip netns exec "$SHOTS_DEVICES" "$bin/veltr-devsim" --strict --udp "$address" --type PL1-TP \
    --serial "$serial" --logic-version "$version" --processor-version "$version" \
    --state "$work/sim-$address" "$@" >/dev/null 2>&1 &
  pids+=($!)
}
sim 10.77.1.10 A-01-0010 209 --page-time 14
sim 10.77.1.11 A-01-0011 209 --page-time 20
sim 10.77.1.12 A-01-0012 209 --page-time 2
sim 10.77.1.13 A-01-0013 209 --page-time 6 --silent-after-pages 120
sim 10.77.1.14 A-01-0014 209 --page-time 25
sim 10.77.1.15 A-01-0015 213 --page-time 11
sim 10.77.2.5 A-01-0020 209
sleep 1
# Devices seen before: the history knows their versions, which the window shows before Start.
rm -rf "$HOME/.local/state/veltrano"
for address in 10.77.1.10 10.77.1.11 10.77.1.12 10.77.1.15; do
  (cd "$fleet" && "$bin/veltr" info --port Ethernet --address "$address" --device-type PL1-TP \
    --yes >/dev/null 2>&1)
done
settings 33 "$work/none1"
sed -i "s|^PackageFolder=.*|PackageFolder=$fleet|" "$work/config/VELTRANO/Upgrade.conf"
"$bin/VeltrUpgrade" --package "$fleet" >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
main=$(window "^Veltrano Upgrade")
# The start-up search finds several devices and asks which: none, here.
found=$(window "^Found devices$")
[ -n "$found" ] && xdotool windowactivate --sync "$found" key Escape
fleetwin=
for _ in 1 2 3; do
  sleep 1
  xdotool windowactivate --sync "$main" key alt+u
  sleep 0.5
  xdotool key a
  fleetwin=$(timeout 5 xdotool search --sync --onlyvisible --name "^Upgrade all devices$" 2>/dev/null |
    head -n1)
  [ -n "$fleetwin" ] && break
  xdotool key Escape
done
if [ -n "$fleetwin" ]; then
  sleep "${SHOTS_LISTING:-4}"
  shot "$fleetwin" fleet-before-start
  xdotool windowactivate --sync "$fleetwin" key alt+s
  question=$(window "^Upgrade$")
  [ -n "$question" ] && xdotool windowactivate --sync "$question" key Return
  sleep "${SHOTS_FLEET_WAIT:-8}"
  shot "$fleetwin" fleet
  # Where it opened: beside the main window, or over it on a screen without room for both.
  screen_shot fleet-screen
else
  echo "screenshots.sh: no fleet window" >&2
  failed=1
fi
stop

# 7. The fleet window after a rollout that stopped: waves "1,2", the canary came back, a device of
# the second wave still runs the upgrade code, and the device left is held. The window's test plays
# that run through the window's observer and saves the window as it shows it.
tests=$bin/../tests/app/app_window_tests
if [ -n "$suffix" ]; then
  : # drawn offscreen: the same picture whatever the screen
elif [ -x "$tests" ]; then
  rm -f "$out/fleet-held.png"
  VELTR_FLEET_HELD_SHOT=$out/fleet-held.png "$tests" \
    --gtest_filter=FleetRolloutTest.WavesShowInTheStatusAndHeldRowsStandOutWithTheirReason \
    >"$work/held.log" 2>&1
  if [ -s "$out/fleet-held.png" ]; then
    echo "screenshots.sh: $out/fleet-held.png"
  else
    echo "screenshots.sh: no fleet window with held rows" >&2
    failed=1
  fi
else
  echo "screenshots.sh: $tests is not built: no fleet window with held rows" >&2
  failed=1
fi
# stop ended the program mid-run; the status says whether every window came.
exit "${failed:-0}"
