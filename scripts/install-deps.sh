#!/usr/bin/env bash
# Installs the Debian packages nimbra needs to build, run and test; skips what is present.
#   scripts/install-deps.sh [--arm [armel] [armhf]]
# With --arm it also installs what the 32-bit ARM builds need (scripts/install-arm-deps.sh)
# for the given targets, default both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake g++ make ninja-build pkg-config
  libsqlite3-dev sqlite3 libjsoncpp-dev rapidjson-dev
  libmosquittopp-dev libmosquitto-dev libcurl4-openssl-dev
  mosquitto mosquitto-clients
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography openssl
  iproute2 ccache valgrind
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--arm" ]; then
  shift
  "$root/scripts/install-arm-deps.sh" "$@"
fi
