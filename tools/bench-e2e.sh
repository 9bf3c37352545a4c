#!/usr/bin/env bash
# End-to-end frame rate on a 1080p FFV1 clip with a chat log burnt in:
# pelloran against ffmpeg decoding and re-encoding the same clip without a
# filter, and with -vf delogo on the same box; then the same clip in H.264
# 4:2:0, with the lossy stage and without it. Needs the ffmpeg command
# (apt-get install ffmpeg) and a Release build in build/.
#   tools/bench-e2e.sh [FRAMES]
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-240}
work=build/bench-e2e
mkdir -p "$work"
command -v ffmpeg >/dev/null || { echo "bench-e2e: needs the ffmpeg command (apt-get install ffmpeg)" >&2; exit 1; }
[[ -x build/pelloran && -x build/pelloran_sample ]] || { echo "bench-e2e: build first (cmake --build build)" >&2; exit 1; }

# The clip: a noisy moving test pattern with the sample's chat log pasted in at (40, 860).
build/pelloran_sample "$work" >/dev/null
clip=$work/clip-1080p.mkv
if [[ ! -f $clip ]]; then
  ffmpeg -v error -f lavfi -i "testsrc2=s=1920x1080:r=30" -i "$work/sample.png" -frames:v "$frames" \
    -filter_complex "[0]noise=alls=12:allf=t+u,format=rgb24[bg];[bg][1]overlay=40:860:format=rgb,format=bgr0" \
    -c:v ffv1 -pix_fmt bgr0 "$clip"
fi
box=(40 860 400 170)
# The same clip as a screen recorder writes it: H.264 crf 18, 4:2:0, BT.709 limited.
lossy=$work/clip-1080p-h264.mkv
if [[ ! -f $lossy ]]; then
  ffmpeg -v error -i "$clip" -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p \
    -c:v libx264 -crf 18 -colorspace bt709 -color_primaries bt709 -color_trc bt709 \
    -color_range tv "$lossy"
fi

# Prints: name, wall seconds, CPU seconds (user + system), frames per second of wall time.
measure() {
  local name=$1
  shift
  /usr/bin/time -o "$work/timing" -f "%e %U %S" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "bench-e2e: $name failed: $(tail -1 "$work/stderr")" >&2; exit 1; }
  read -r wall user system <"$work/timing"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$system" -v f="$frames" \
    'BEGIN { printf "| %s | %.2f | %.2f | %.1f |\n", n, w, u + s, f / w }'
}

echo "| run ($frames frames, 1920x1080 FFV1 bgr0) | wall s | CPU s | fps |"
echo "|---|---|---|---|"
measure "pelloran, ${box[2]}x${box[3]} box" build/pelloran --quiet --overwrite \
  --rect "${box[0]},${box[1]},${box[2]},${box[3]}" "$clip" "$work/out-pelloran.mkv"
measure "pelloran, whole frame" build/pelloran --quiet --overwrite --rect 0,0,1920,1080 \
  "$clip" "$work/out-pelloran-whole.mkv"
measure "ffmpeg decode + encode, 1 thread" ffmpeg -v error -y -threads 1 -i "$clip" \
  -threads 1 -filter_threads 1 -c:v ffv1 -pix_fmt bgr0 "$work/out-ffmpeg.mkv"
measure "ffmpeg -vf delogo, same box, 1 thread" ffmpeg -v error -y -threads 1 -i "$clip" \
  -threads 1 -filter_threads 1 -vf "delogo=x=${box[0]}:y=${box[1]}:w=${box[2]}:h=${box[3]}" \
  -c:v ffv1 -pix_fmt bgr0 "$work/out-delogo.mkv"
measure "ffmpeg decode + encode, default threads" ffmpeg -v error -y -i "$clip" \
  -c:v ffv1 -pix_fmt bgr0 "$work/out-ffmpeg-mt.mkv"
measure "pelloran, H.264 input, lossy stage, same box" build/pelloran --quiet --overwrite \
  --rect "${box[0]},${box[1]},${box[2]},${box[3]}" "$lossy" "$work/out-pelloran-lossy.mkv"
measure "pelloran, H.264 input, --exact, same box" build/pelloran --quiet --overwrite --exact \
  --rect "${box[0]},${box[1]},${box[2]},${box[3]}" "$lossy" "$work/out-pelloran-exact.mkv"
measure "ffmpeg H.264 decode + FFV1 encode, default threads" ffmpeg -v error -y -i "$lossy" \
  -c:v ffv1 -pix_fmt bgr0 "$work/out-ffmpeg-lossy.mkv"
