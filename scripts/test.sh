#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, the address and undefined behaviour
# sanitizer build (leak checking on), then the thread sanitizer build of the engine, the
# end-to-end tests and the desktop program's job tests (window and whole flows, offscreen), and
# a short run of every fuzz target on its seed corpus, and last the Windows build: veltr.exe
# and the unit tests cross-built with MinGW-w64 and run under Wine, and veltr.exe against the
# simulator beside the Linux veltr. `scripts/test.sh windows` (or any list of the phases default,
# asan, tsan, fuzz, windows) runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# Most tests spend their time waiting on a simulated device's line pacing and time-outs, not on
# the processor: twice as many at once as there are cores keeps the machine busy.
test_jobs=$((2 * jobs))
start=$SECONDS
phase() { echo "=== $* (at $((SECONDS - start)) s)"; }
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=(default asan tsan fuzz windows)
for name in "${phases[@]}"; do
  case "$name" in
    default | asan | tsan)
      phase "build: $name"
      cmake --preset "$name" >/dev/null
      cmake --build --preset "$name" -j "$jobs"
      phase "test: $name"
      ctest --preset "$name" -j "$test_jobs"
      ;;
    fuzz)
      phase "fuzz: each target ${VELTR_FUZZ_SECONDS:-5} s on its corpus"
      scripts/fuzz.sh "${VELTR_FUZZ_SECONDS:-5}"
      ;;
    windows)
      phase "build: windows"
      cmake --preset windows >/dev/null
      cmake --build --preset windows -j "$jobs"
      phase "test: windows (under Wine)"
      ctest --preset windows -j "$test_jobs"
      cmake --build build-windows --target windows_zip >/dev/null
      zip=build-windows/veltrano-upgrade-$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win64.zip
      # The listing first: grep -q would leave unzip writing into a closed pipe (pipefail).
      listing=$(unzip -l "$zip")
      for file in veltr.exe README-Windows.txt VeltrUpgrade.ini; do
        grep -q "/$file\$" <<<"$listing" || { echo "$zip lacks $file" >&2; exit 1; }
      done
      # veltr.exe against the simulator, beside the Linux veltr: what the default build has, and
      # the test that runs both.
      cmake --preset default -DVELTR_WINDOWS_EXE="$PWD/build-windows/bin/veltr.exe" >/dev/null
      cmake --build build --target wine_e2e_tests wine_lab_tests -j "$jobs"
      ctest --test-dir build -L wine --output-on-failure
      ;;
    *)
      echo "unknown phase $name (default, asan, tsan, fuzz, windows)" >&2
      exit 64
      ;;
  esac
done
phase "all done"
