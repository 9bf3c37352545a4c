#!/usr/bin/env bash
# Time of the search (--find) on a long clip as screen recorders write it: a
# 10-minute 1080p H.264 clip (x264 ultrafast, 4:2:0, a keyframe every 10 s)
# of a noisy moving test pattern with the sample's chat log pasted in at
# (40, 860). Needs the ffmpeg command and a Release build in build/.
#   tools/bench-find.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
work=build/bench-find
mkdir -p "$work"
command -v ffmpeg >/dev/null || { echo "bench-find: needs the ffmpeg command (apt-get install ffmpeg)" >&2; exit 1; }
[[ -x build/pelloran && -x build/pelloran_sample ]] || { echo "bench-find: build first (cmake --build build)" >&2; exit 1; }
build/pelloran_sample "$work" >/dev/null
clip=$work/clip-10min-1080p.mp4
if [[ ! -f $clip ]]; then
  ffmpeg -v error -f lavfi -i "testsrc2=s=1920x1080:r=30" -i "$work/sample.png" -t 600 \
    -filter_complex "[0]noise=alls=12:allf=t+u,format=rgb24[bg];[bg][1]overlay=40:860:format=rgb,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" \
    -c:v libx264 -preset ultrafast -g 300 -keyint_min 300 -sc_threshold 0 \
    -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
fi
echo "| run | wall s | CPU s |"
echo "|---|---|---|"
for ((run = 1; run <= runs; run++)); do
  /usr/bin/time -o "$work/timing" -f "%e %U %S" build/pelloran --quiet --find "$clip" \
    >"$work/areas" 2>"$work/stderr" || { echo "bench-find: --find failed: $(tail -1 "$work/stderr")" >&2; exit 1; }
  read -r wall user system <"$work/timing"
  awk -v w="$wall" -v u="$user" -v s="$system" -v a="$(tr '\n' ' ' <"$work/areas")" \
    'BEGIN { printf "| --find (%s) | %.2f | %.2f |\n", a, w, u + s }'
done
