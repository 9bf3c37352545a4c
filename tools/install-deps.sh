#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
packages=(build-essential cmake pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev)
# The pelloran command: PNG through libpng, video through FFmpeg's libraries.
packages+=(libpng-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)
# The tests of its lossy-input stage encode lossy material with the ffmpeg command.
packages+=(ffmpeg)
# With --windows: mingw-w64 cross compilers with posix threads (GoogleTest needs
# std::mutex), GoogleTest's source to build for the target, and 64-bit Wine.
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 googletest wine wine64)
case "${1:-}" in
  "") ;;
  --windows) packages+=("${windows_packages[@]}") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac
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
