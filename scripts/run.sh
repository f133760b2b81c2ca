#!/usr/bin/env bash
# Installs what is missing, builds nimbra and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=OFF
exec ./build/nimbra --version
