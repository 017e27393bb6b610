#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60) on its seed corpus in fuzz/corpus/<target>
# and on the corpus earlier runs grew, one after the other (JOBS at a time, default 1), and prints
# per target the executions, the coverage at the end (edges "cov" and features "ft"), how far into
# the run (by executions) each last rose, and the findings. New inputs the fuzzer finds go to
# $VELTR_FUZZ_CORPUS/<target> (default ~/.cache/veltr-fuzz, outside the repository), which is
# kept and grows from run to run; the seeds in the repository stay as they are. Crashes, leaks,
# time-outs and broken properties go to build-fuzz/findings/<target>/. Exits 1 when any target
# found something.
#   scripts/fuzz.sh [SECONDS] [JOBS]
# A long campaign: scripts/fuzz.sh 3600 2 overnight, again as often as wanted; each run starts where
# the last one left its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
corpus_root=${VELTR_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/veltr-fuzz}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
targets=$(sed -n '/^set(VELTR_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | grep -o '[a-z_]*_fuzz')

run_one() {
  local target=$1
  local work=$corpus_root/$target
  local findings=build-fuzz/findings/$target
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  # A crash ends the run with a non-zero status; the count of files in findings tells.
  build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$target" >"build-fuzz/findings/$target.log" 2>&1 || true
}

mkdir -p build-fuzz/findings
running=0
for target in $targets; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

found=0
printf '%-24s %12s %8s %6s %9s %6s %9s %9s\n' target executions exec/s cov rose-at ft rose-at findings
for target in $targets; do
  log=build-fuzz/findings/$target.log
  findings=build-fuzz/findings/$target
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  # The coverage at the end, and where in the run (by executions) edges and features last rose:
  # a late rise means the coverage was still growing.
  read -r cov cov_rise ft ft_rise < <(awk '
    /^#[0-9]+/ {
      n = substr($1, 2) + 0
      for (i = 1; i <= NF; i++) {
        if ($i == "cov:") c = $(i + 1) + 0
        if ($i == "ft:") f = $(i + 1) + 0
      }
      if (c > cov) { cov = c; cn = n }
      if (f > ft) { ft = f; fn = n }
      total = n
    }
    END {
      if (total == 0) total = 1
      printf "%d %d%% %d %d%%\n", cov, 100 * cn / total, ft, 100 * fn / total
    }' "$log")
  count=$(find "$findings" -type f | wc -l)
  printf '%-24s %12s %8s %6s %9s %6s %9s %9s\n' "$target" "${runs:-0}" "${rate:-0}" "$cov" \
    "$cov_rise" "$ft" "$ft_rise" "$count"
  if [ "$count" -ne 0 ]; then
    found=1
    find "$findings" -type f | sed 's/^/    /'
    grep -m3 -E 'ERROR|SUMMARY|property broken' "$log" | sed 's/^/    /' || true
  fi
done
exit $found
