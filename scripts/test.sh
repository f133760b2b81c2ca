#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in four stages: the
# plain build first (the benchmarks are built there, not run; the last
# version's nimbra is built beside it for the pair tests), then the unit
# tests and fennel's tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the board library also with float-cast-overflow,
# and its tests once more built by clang), then each
# fuzz target for a short bounded time (scripts/fuzz.sh), then the 32-bit ARM
# builds (the armel unit tests under emulation; this adds the armel and armhf
# dpkg architectures and installs the cross compilers and qemu). Every stage
# runs even when an earlier one failed; the output ends with one line per
# stage, and the exit status is 1 when any stage failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh

jobs=$(nproc)

host_tests() {
  ./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=ON -DNIMBRA_BENCH=ON -DNIMBRA_WERROR=ON
  # The pair tests that run a node of the last version beside one of this.
  NIMBRA_LAST_VERSION_BINARY=$(./scripts/build-last-version.sh)
  export NIMBRA_LAST_VERSION_BINARY
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
}

# The black-box tests stay out of the sanitizer stage, except fennel's: its
# test build (the board library on the simulated board) is sanitized as well.
# The board's tests (fennel's with them) run a second time built by clang,
# whose undefined-behaviour group also checks enum and bool loads; only they
# are built there, which takes a minute or two.
sanitizer_tests() {
  ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_TESTS=ON -DNIMBRA_SANITIZE=ON -DNIMBRA_WERROR=ON
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE blackbox
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -R '^BlackBoxFennel\.'
  CC=clang CXX=clang++ cmake -S . -B build-clang-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_TESTS=ON \
    -DNIMBRA_SANITIZE=ON -DNIMBRA_WERROR=ON > /dev/null
  cmake --build build-clang-asan -j "$jobs" --target test_board test_board_spidev test_fennel
  ctest --test-dir build-clang-asan/board --output-on-failure -j "$jobs" --timeout 600
}

fuzz_targets() { ./scripts/fuzz.sh 25; }

arm_builds() { ./scripts/arm.sh; }

summary=()
failed=0
# run_stage <title> <function>: runs the stage in a subshell that stops at its
# first failing command, and notes its outcome and time.
run_stage() {
  local title=$1 stage=$2 start=$SECONDS status outcome
  set +e
  (set -e; "$stage")
  status=$?
  set -e
  outcome=passed
  if [ "$status" -ne 0 ]; then
    outcome="failed (status $status)"
    failed=1
  fi
  local seconds=$((SECONDS - start))
  summary+=("$(printf '%-32s %-20s %3dm%02ds' "$title" "$outcome" $((seconds / 60)) $((seconds % 60)))")
}

# Prints the stage lines once (also when the run is cut short).
print_summary() {
  trap - EXIT
  [ ${#summary[@]} -gt 0 ] || return 0
  echo
  echo "== test.sh summary"
  printf '%s\n' "${summary[@]}"
}
trap print_summary EXIT

run_stage "host build and tests" host_tests
run_stage "sanitizer tests" sanitizer_tests
run_stage "fuzz targets" fuzz_targets
run_stage "ARM builds and armel tests" arm_builds

print_summary
exit "$failed"
