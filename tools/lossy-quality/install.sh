#!/usr/bin/env bash
# Installs the Debian 12 packages measure.py needs (run as root): Python with
# NumPy, Pillow, scikit-image (its photos) and OpenCV (the oracle's inpainting),
# the ffmpeg command with libx264 and libx265, and the fonts the log is drawn in.
set -euo pipefail
packages=(python3 python3-numpy python3-pil python3-skimage python3-opencv ffmpeg
  fonts-dejavu-core fonts-liberation2 fonts-noto-core fonts-ipafont-gothic)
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
