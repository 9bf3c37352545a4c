#!/usr/bin/env bash
# On a fresh Debian 12 machine, as root: installs what the build needs, builds
# everything, makes the sample picture and clip, erases their text, and says
# where the results are.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"${JOBS:-$(nproc)}"

sample_dir="$(pwd)/build/sample"
mkdir -p "$sample_dir"
rect="$(build/pelloran_sample "$sample_dir")"
build/pelloran --rect "$rect" --overwrite "$sample_dir/sample.png" "$sample_dir/sample-erased.png"
build/pelloran --rect "$rect" --overwrite --preview "$sample_dir/sample.png" \
  "$sample_dir/sample-preview.png"
build/pelloran --rect "$rect" --overwrite "$sample_dir/sample.mkv" "$sample_dir/sample-erased.mkv"

cat <<DONE

Erased the sample's text with --rect $rect:
  picture  $sample_dir/sample.png -> $sample_dir/sample-erased.png
  preview  $sample_dir/sample-preview.png (the rectangle as --preview shows it)
  clip     $sample_dir/sample.mkv -> $sample_dir/sample-erased.mkv
DONE
