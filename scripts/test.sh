#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build first
# (the benchmarks are built there, not run), then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz target for a short bounded time (scripts/fuzz.sh), then the
# 32-bit ARM builds (the armel unit tests under emulation).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh

jobs=$(nproc)
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=ON -DNIMBRA_BENCH=ON -DNIMBRA_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_TESTS=ON -DNIMBRA_SANITIZE=ON -DNIMBRA_WERROR=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE blackbox

./scripts/fuzz.sh 25

./scripts/arm.sh
