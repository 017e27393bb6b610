#!/usr/bin/env bash
# fleet_demo_test.sh BIN_DIR: scripts/fleet-demo.sh leaves no simulator behind, whether it runs to
# its end, is stopped by a signal to the script alone while the fleet works, or by Ctrl-C (a
# SIGINT to its whole process group). Each run's simulators are told apart by the demo's scratch
# folder, made under a TMPDIR of this test's own. Exit 77 (skipped) without root or `ip netns`.
set -u
bin=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$0")/../../scripts" && pwd)/fleet-demo.sh
[ "$(id -u)" = 0 ] || { echo "needs root for the lab's network namespaces"; exit 77; }
ip netns list >/dev/null 2>&1 || { echo "no ip netns here"; exit 77; }

top=$(mktemp -d)
failed=0
left() { # FOLDER: pids of simulators whose command line names FOLDER
  pgrep -f -- "veltr-devsim .*$1" || true
}
cleanup() {
  local pids
  pids=$(left "$top")
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  rm -rf "$top"
}
trap cleanup EXIT

# CASE SIGNAL TARGET: runs the demo with two devices in a process group of its own; with a signal,
# sends it once the simulators answer (to the script's pid, or to its whole group), then checks
# that the demo ended and that none of its simulators is left.
run_case() {
  local name=$1 signal=$2 target=$3
  local tmp=$top/$name
  mkdir -p "$tmp"
  TMPDIR=$tmp VELTR_BIN_DIR=$bin setsid "$demo" 2 --jobs 1 >"$tmp.out" 2>&1 &
  local pid=$!
  if [ "$signal" != none ]; then
    # Both simulators up and the upgrade begun: the demo prints its banner after the simulators.
    for _ in $(seq 200); do
      grep -q "simulated PL1-TP units" "$tmp.out" 2>/dev/null && break
      sleep 0.05
    done
    sleep 1
    if [ "$target" = group ]; then kill -s "$signal" -- "-$pid"; else kill -s "$signal" "$pid"; fi
  fi
  local status=0
  for _ in $(seq 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name: the demo did not end within 120 s"
    kill -9 -- "-$pid" 2>/dev/null
    failed=1
  fi
  wait "$pid" || status=$?
  local pids
  pids=$(left "$tmp")
  if [ -n "$pids" ]; then
    echo "$name: simulators left after the demo ended (exit $status): $(echo $pids)"
    ps -o pid,ppid,args -p "$(echo $pids | tr ' ' ,)"
    failed=1
  elif [ "$signal" = none ] && [ "$status" != 0 ]; then
    echo "$name: the demo failed (exit $status):"
    cat "$tmp.out"
    failed=1
  else
    echo "$name: exit $status, no simulator left"
  fi
}

run_case to-the-end none script
run_case term-to-script TERM script
run_case ctrl-c INT group
exit "$failed"
