#!/usr/bin/env bash
# Installs what the 32-bit ARM builds need on the build machine: Debian's cross
# compilers for the given targets (armel, armhf; default both), the user-mode
# emulator that runs the target's tests, and the targets as dpkg architectures
# so that their library packages can be downloaded. Skips what is present.
#   scripts/install-arm-deps.sh [armel] [armhf]
set -euo pipefail

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(armel armhf)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(qemu-user file)
for arch in "${targets[@]}"; do
  case "$arch" in
    armel|armhf) packages+=("crossbuild-essential-$arch") ;;
    *) echo "unknown target architecture: $arch" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

added=0
for arch in "${targets[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    added=1
  fi
done

# The package lists of a newly added architecture come with the next update.
needs_update=$added
for arch in "${targets[@]}"; do
  apt-cache show "libc6:$arch" > /dev/null 2>&1 || needs_update=1
done
[ ${#missing[@]} -gt 0 ] && needs_update=1
[ "$needs_update" -eq 0 ] && exit 0

$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
