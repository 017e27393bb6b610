#!/usr/bin/env bash
# fleet-demo.sh [DEVICES] [VELTR OPTIONS...]: a fleet upgrade, end to end: DEVICES (8 unless told)
# simulated PL1-TP front-of-house units, each at an Ethernet address of its own, each writing its
# flash pages at a real device's pace (4 ms a page), all upgraded at once by
# `veltr upgrade --all --port Ethernet`, on this terminal. Needs root: the discovery broadcasts, so
# everything runs in two network namespaces of its own joined by a veth pair (no other interface,
# no way off the machine), deleted at the end with every simulator it started, also when the demo is
# interrupted. The device history is left alone unless VELTR OPTIONS hold --history FILE.
# VELTR_BIN_DIR=DIR takes veltr and veltr-devsim from DIR instead of building them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
count=${1:-8}
shift || true
[ "$(id -u)" = 0 ] || { echo "fleet-demo.sh: needs root for its network namespaces" >&2; exit 1; }
[ "$count" -ge 1 ] && [ "$count" -le 128 ] || { echo "fleet-demo.sh: 1 to 128 devices" >&2; exit 1; }
if [ -n "${VELTR_BIN_DIR:-}" ]; then
  bin=$(cd "$VELTR_BIN_DIR" && pwd)
else
  cmake --preset default >/dev/null
  cmake --build --preset default --target veltr veltr-devsim >/dev/null
  bin=$root/build/bin
fi

work=$(mktemp -d)
host=veltr-lab-demo-$$-h
devices=veltr-lab-demo-$$-d
sims=()
cleanup() {
  # Each pid is the simulator's own (see start_in_lab): killed, then waited for, so none outlives
  # the namespaces and the state folders removed below.
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$devices" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

outside=$(stat -L -c %d:%i /proc/self/ns/net)
ip netns add "$host"
ip netns add "$devices"
ip link add vlab0 netns "$host" type veth peer name vlab1 netns "$devices"
ip -n "$host" link set lo up
ip -n "$host" address add 10.77.1.1/24 dev vlab0
ip -n "$host" link set vlab0 up
ip -n "$host" route add default dev vlab0
ip -n "$devices" link set lo up
ip -n "$devices" link set vlab1 up
ip -n "$devices" route add default dev vlab1
# in_lab.sh runs a program only inside the named lab namespace, never in this one.
in_lab() {
  local ns=$1
  shift
  ip netns exec "$ns" "$root/tests/netns/in_lab.sh" "$ns" "$outside" "$@"
}
# The same in the background, the program's pid added to sims. `ip netns exec` and in_lab.sh both
# exec what they run, so the pid of this background command is the program's own; a background
# call of in_lab would give the pid of a subshell, and killing that leaves the program running.
start_in_lab() {
  local ns=$1
  shift
  ip netns exec "$ns" "$root/tests/netns/in_lab.sh" "$ns" "$outside" "$@" &
  sims+=($!)
}

# A PL1-TP package at version 2.13: logic and processor images, the Ethernet upgrade code.
mkdir -p "$work/package"
head -c 235820 /dev/urandom >"$work/package/ppl11213.sop"
head -c 20000 /dev/urandom >"$work/package/upl11213.bin"
head -c 1024 /dev/urandom >"$work/package/upl1etu1101.bin"
printf 'Demo build %s' "$(date +%y-%m-%d)" >"$work/package/Build.txt"
printf '[PL1-TP]\nVersion=213\n' >"$work/package/VeltrUpgrade.ini"

for ((n = 0; n < count; n++)); do
  address=10.77.1.$((10 + n))
  ip -n "$devices" address add "$address/24" dev vlab1
  start_in_lab "$devices" "$bin/veltr-devsim" --udp "$address" --type PL1-TP \
    --serial "$(printf 'A-01-%04d' $((10 + n)))" --logic-version 211 --processor-version 211 \
    --page-time 4 --strict --state "$work/device$n" >"$work/sim$n.out" 2>&1
done
for ((n = 0; n < count; n++)); do
  for _ in $(seq 100); do [ -s "$work/sim$n.out" ] && break; sleep 0.05; done
done
echo "$count simulated PL1-TP units at 10.77.1.10 and on, running 2.11/2.11; the package holds 2.13"
echo

# The user's device history is left alone unless a --history FILE is given.
history=--no-history
for arg in "$@"; do
  case "$arg" in --history | --history=*) history= ;; esac
done
status=0
in_lab "$host" "$bin/veltr" upgrade --all --yes --port Ethernet --device-type PL1-TP \
  --package "$work/package" $history "$@" || status=$?
exit "$status"
