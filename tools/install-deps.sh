#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
packages=(build-essential cmake pkg-config binutils libgtest-dev libgmock-dev)
# The pelloran command: PNG through libpng, video through FFmpeg's libraries.
packages+=(libpng-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)
# Hardening: libFuzzer (clang's runtime), memcheck, and setpriv for the tests
# whose runs must not have root's permissions.
packages+=(clang libclang-rt-14-dev valgrind util-linux)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
