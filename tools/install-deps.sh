#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
tools=$(dirname "$0")
packages=(build-essential cmake pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev)
# The pelloran command: PNG through libpng, video through FFmpeg's libraries.
packages+=(libpng-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)
# The tests of its lossy-input stage encode lossy material with the ffmpeg command.
packages+=(ffmpeg)
# With --windows: mingw-w64 cross compilers with posix threads (GoogleTest needs
# std::mutex), GoogleTest's source to build for the target, and 64-bit Wine; for the
# 32-bit tests, qemu-i386 and 32-bit Wine, without recommends (a console Wine is all
# they use; the 64-bit wineserver serves it).
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 googletest wine wine64)
windows32_packages=(qemu-user wine32:i386)
windows=false
case "${1:-}" in
  "") ;;
  --windows) windows=true packages+=("${windows_packages[@]}") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac
# Hardening: libFuzzer (clang's runtime), memcheck, and setpriv for the tests
# whose runs must not have root's permissions.
packages+=(clang libclang-rt-14-dev valgrind util-linux)

not_installed() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      echo "$package"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
missing32=()
if $windows; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  mapfile -t missing32 < <(not_installed "${windows32_packages[@]}")
fi
if ((${#missing[@]} + ${#missing32[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  if ((${#missing[@]})); then apt-get install -y -q "${missing[@]}"; fi
  if ((${#missing32[@]})); then apt-get install -y -q --no-install-recommends "${missing32[@]}"; fi
fi

if $windows && ! reason=$(bash "$tools/register-qemu-i386.sh" 2>&1); then
  echo "install-deps: cannot register qemu-i386 with binfmt_misc here (${reason%%$'\n'*})," \
    "so the 32-bit Windows tests report themselves skipped; to run them, run" \
    "'bash tools/register-qemu-i386.sh' as root where the kernel allows it (a container's host)" >&2
fi
