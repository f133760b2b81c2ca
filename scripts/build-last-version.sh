#!/usr/bin/env bash
# Builds the nimbra of the last version, for the tests that pair a node of
# each version, into build-last/ (kept while the commit stays the same) and
# prints the program's path. Prints nothing when this clone lacks that commit
# (a shallow clone): those tests are then skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=2e25987bbfb97ac32506404d5c91322f4a7cbd44
dir=$root/build-last
if ! git -C "$root" cat-file -e "$commit^{commit}" 2> /dev/null; then
  echo "The last version ($commit) is not in this clone: the tests that pair it with this one are skipped." >&2
  exit 0
fi
if [ ! -x "$dir/build/nimbra" ] || [ "$(cat "$dir/commit" 2> /dev/null)" != "$commit" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/source"
  git -C "$root" archive "$commit" | tar -x -C "$dir/source"
  launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  { cmake -S "$dir/source" -B "$dir/build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$dir/build" -j "${NIMBRA_JOBS:-$(nproc)}" --target nimbra; } > "$dir/build.log" 2>&1 ||
    { tail -20 "$dir/build.log" >&2; exit 1; }
  echo "$commit" > "$dir/commit"
fi
echo "$dir/build/nimbra"
