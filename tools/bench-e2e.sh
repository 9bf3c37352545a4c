#!/usr/bin/env bash
# End to end against a plain re-encode: pelloran erasing a chat log from a
# recording, beside ffmpeg re-encoding the same file with the same encoder and
# settings and no filter, alternated, in one run. Clips (tools/bench-clip.py):
# a camera panning over a photo with a 400 x 170 log, as H.264 crf 20 4:2:0
# at 1080p and at 4K (pelloran's default output: H.264 crf 18 in the input's
# YUV), and as FFV1 bgr0 at 1080p (lossless output, FFV1 against FFV1).
# Prints a Markdown table: medians of wall time, CPU time (user + system) and
# peak memory, their ratios to ffmpeg's, and for the H.264 rows the PSNR of
# each output against the input outside the rectangle. On H.264, pelloran runs
# twice: each frame filled alone (--per-frame), and as by default, filled from
# the frames around, and with --rect auto: the search for the log first.
# Needs the ffmpeg command, python3-numpy and python3-pil, python3-skimage
# (bash tools/lossy-quality/install.sh), and a Release build in build/.
#   tools/bench-e2e.sh [RUNS] [FRAMES]      (PELLORAN=path times another build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
frames=${2:-300}
work=build/bench-e2e
mkdir -p "$work"
command -v ffmpeg >/dev/null || { echo "bench-e2e: needs the ffmpeg command (apt-get install ffmpeg)" >&2; exit 1; }
pelloran=${PELLORAN:-build/pelloran}
[[ -x $pelloran ]] || { echo "bench-e2e: build first (cmake --build build)" >&2; exit 1; }

# Runs a command; appends "wall cpu peak_kB" to the file $1.
measure() {
  local into=$1
  shift
  /usr/bin/time -o "$work/timing" -f "%e %U %S %M" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "bench-e2e: failed: $* ($(tail -1 "$work/stderr"))" >&2; exit 1; }
  read -r wall user system peak <"$work/timing"
  echo "$wall $(echo "$user + $system" | bc) $peak" >>"$into"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }

# PSNR of OUTPUT against INPUT outside the rectangle X,Y,W,H: the rectangle is
# blacked out in both, and the mean squared error scaled to the pixels outside.
psnr_outside() {
  local output=$1 input=$2 rect=$3
  IFS=, read -r x y w h <<<"$rect"
  local box="drawbox=x=$x:y=$y:w=$w:h=$h:color=black:t=fill"
  ffmpeg -v error -i "$output" -i "$input" -lavfi "[0]$box[a];[1]$box[b];[a][b]psnr=stats_file=$work/psnr.log" \
    -f null - 
  read -r width height < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height \
    -of csv=p=0 "$input" | tr , ' ')
  awk -v all="$((width * height))" -v box="$((w * h))" '
    { for (i = 1; i <= NF; i++) if ($i ~ /^mse_avg:/) { split($i, kv, ":"); sum += kv[2]; n++ } }
    END { mse = sum / n * all / (all - box); printf "%.2f", 10 * log(255 * 255 / mse) / log(10) }' "$work/psnr.log"
}

echo "| clip ($frames frames) | run | wall s | CPU s | peak MiB | × ffmpeg wall | × CPU | × memory | PSNR outside dB |"
echo "|---|---|--:|--:|--:|--:|--:|--:|--:|"
for kind in "h264 1920 1080" "h264 3840 2160" "ffv1 1920 1080"; do
  read -r codec width height <<<"$kind"
  clip=$work/clip-${height}p-$codec.mkv
  rect_file=$clip.rect
  if [[ ! -f $clip || ! -f $rect_file ]]; then
    /usr/bin/python3 tools/bench-clip.py "$clip" "$width" "$height" "$frames" "$codec" >"$rect_file"
  fi
  rect=$(cat "$rect_file")
  across=() auto=()
  if [[ $codec == h264 ]]; then
    ours=("$pelloran" --quiet --overwrite --per-frame --rect "$rect" "$clip" "$work/out-pelloran.mkv")
    across=("$pelloran" --quiet --overwrite --rect "$rect" "$clip" "$work/out-across.mkv")
    auto=("$pelloran" --quiet --overwrite --rect auto "$clip" "$work/out-auto.mkv")
    theirs=(ffmpeg -v error -y -i "$clip" -c:v libx264 -crf 18 -preset medium -c:a copy "$work/out-ffmpeg.mkv")
    name="${height}p H.264 crf 20 4:2:0"
  else
    ours=("$pelloran" --quiet --overwrite --rect "$rect" "$clip" "$work/out-pelloran.mkv")
    theirs=(ffmpeg -v error -y -i "$clip" -c:v ffv1 -pix_fmt bgr0 -c:a copy "$work/out-ffmpeg.mkv")
    name="${height}p FFV1 bgr0 (lossless out)"
  fi
  rm -f "$work/ours" "$work/theirs" "$work/across" "$work/auto"
  for ((run = 0; run < runs; run++)); do
    measure "$work/ours" "${ours[@]}"
    if ((${#across[@]})); then measure "$work/across" "${across[@]}"; fi
    if ((${#auto[@]})); then measure "$work/auto" "${auto[@]}"; fi
    measure "$work/theirs" "${theirs[@]}"
  done
  ours_psnr="" across_psnr="" theirs_psnr=""
  if [[ $codec == h264 ]]; then
    ours_psnr=$(psnr_outside "$work/out-pelloran.mkv" "$clip" "$rect")
    across_psnr=$(psnr_outside "$work/out-across.mkv" "$clip" "$rect")
    theirs_psnr=$(psnr_outside "$work/out-ffmpeg.mkv" "$clip" "$rect")
  fi
  tw=$(column_median "$work/theirs" 1) tc=$(column_median "$work/theirs" 2) tm=$(column_median "$work/theirs" 3)
  row() {  # name, file of runs, PSNR
    local w c m
    w=$(column_median "$2" 1) c=$(column_median "$2" 2) m=$(column_median "$2" 3)
    awk -v n="$name" -v r="$1" -v w="$w" -v c="$c" -v m="$m" -v tw="$tw" -v tc="$tc" -v tm="$tm" \
      -v p="$3" 'BEGIN { printf "| %s | %s | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %s |\n",
        n, r, w, c, m / 1024, w / tw, c / tc, m / tm, p }'
  }
  if [[ $codec == h264 ]]; then
    row "pelloran --per-frame" "$work/ours" "$ours_psnr"
    row "pelloran (default: across frames)" "$work/across" "$across_psnr"
    row "pelloran --rect auto (search, then as default)" "$work/auto" ""
  else
    row "pelloran" "$work/ours" ""
  fi
  row "ffmpeg re-encode" "$work/theirs" "$theirs_psnr"
done
