#!/usr/bin/env bash
# Installs the Debian packages nimbra needs to build, run and test; skips what is present.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  libsqlite3-dev sqlite3 libjsoncpp-dev rapidjson-dev
  libmosquittopp-dev libmosquitto-dev libcurl4-openssl-dev
  mosquitto mosquitto-clients
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
