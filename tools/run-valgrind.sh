#!/usr/bin/env bash
# Runs the built pelloran on the sample clip (video with audio, through the
# whole decode, filter and encode pipeline) and on the sample picture under
# valgrind's memcheck: exact, through the lossy stage, and --find.
# Fails on any invalid access, use of uninitialised memory, or definite or
# indirect leak; memory FFmpeg's libraries keep until exit ("still reachable")
# is allowed.
#   tools/run-valgrind.sh [BUILD_DIR]   (default: build, a Release build without sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for program in pelloran pelloran_sample Pelloran.auf; do
  [[ -e $build/$program ]] || {
    echo "run-valgrind.sh: $build/$program missing; build first" >&2
    exit 1
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rect=$("$build/pelloran_sample" "$work")

preload=()
if ! grep -qw rdtscp /proc/cpuinfo && ldd "$build/pelloran" | grep -q libhwy; then
  c++ -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/hwy_timer_shim.so" \
    tools/valgrind/hwy_timer_shim.cpp
  preload=(env LD_PRELOAD="$work/hwy_timer_shim.so")
fi

memcheck() {
  local output=$1
  shift
  echo "valgrind: pelloran $*"
  local status=0
  "${preload[@]}" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --log-file="$work/memcheck.log" "$build/pelloran" "$@" || status=$?
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|still reachable" "$work/memcheck.log" ||
    true
  if ((status != 0)) || [[ ! -s $output ]]; then
    cat "$work/memcheck.log" >&2
    echo "run-valgrind.sh: memcheck found errors or pelloran failed (status $status)" >&2
    exit 1
  fi
}

memcheck "$work/erased.mkv" --quiet --rect "$rect" "$work/sample.mkv" "$work/erased.mkv"
memcheck "$work/erased.png" --quiet --rect "$rect" "$work/sample.png" "$work/erased.png"
# The lossy-input stage around the module's call, on the picture and on every
# frame of the clip.
memcheck "$work/tolerant.png" --quiet --tolerant --rect "$rect" "$work/sample.png" "$work/tolerant.png"
memcheck "$work/tolerant.mkv" --quiet --tolerant --rect "$rect" "$work/sample.mkv" "$work/tolerant.mkv"
# The search for the text over the clip's frames, exact and through the
# stage, with the picture of what it found.
memcheck "$work/found.png" --quiet --find "$work/sample.mkv" "$work/found.png"
memcheck "$work/found-tolerant.png" --quiet --find --tolerant "$work/sample.mkv" \
  "$work/found-tolerant.png"
# A lossy recording as one is written by default: its frames kept in their
# YUV, the areas turned into RGB and back, filled across frames.
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -i "$work/sample.mkv" -pix_fmt yuv420p -c:v libx264 -crf 20 -c:a copy \
    "$work/recording.mkv"
  memcheck "$work/recording-erased.mkv" --quiet --rect "$rect" "$work/recording.mkv" \
    "$work/recording-erased.mkv"
fi
