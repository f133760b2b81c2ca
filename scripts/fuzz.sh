#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time on its seed corpus, all at once:
#   scripts/fuzz.sh [seconds per target, default 25] [build dir, default build-fuzz]
# A crash, a sanitizer report or a time-out fails the run; the input that
# caused it is left in <build dir>/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-25}
dir=${2:-build-fuzz}

CC=clang CXX=clang++ ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=OFF \
  -DNIMBRA_FUZZ=ON -DNIMBRA_WERROR=ON
targets=(datagram app_downlink configuration console board_fetch)
declare -A max_len=([datagram]=16384 [app_downlink]=4096 [configuration]=8192 [console]=16384 [board_fetch]=8192)

rm -rf "$dir/artifacts" "$dir/found"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$dir/artifacts/$target" "$dir/found/$target"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions="$root/fuzz/ubsan.supp" \
    "$dir/fuzz/${target}_fuzzer" "$dir/found/$target" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$target]}" \
      -artifact_prefix="$dir/artifacts/$target/" -print_final_stats=1 > "$dir/artifacts/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $target: $(grep -E '^stat::number_of_executed_units' "$dir/artifacts/$target.log" | awk '{print $2}') runs, no fault"
  else
    failed=1
    echo "fuzz $target: FAULT"
    tail -n 60 "$dir/artifacts/$target.log"
    ls "$dir/artifacts/$target"
  fi
done
exit $failed
