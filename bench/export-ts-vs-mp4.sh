#!/usr/bin/env bash
# A 10-clip export cut from one 1080p30 MPEG-TS file against the same export from the same
# pictures remuxed into MP4 (stream copy: the MP4 has a keyframe index, the TS has none), whole
# wall times with start-up, in alternated rounds. Every frame is rendered (PLOVIK_SMART_RENDER=0).
# The clips (1 s each) jump forwards and back through the file, so each one seeks. Goal: the TS
# export takes at most 1.3 times the MP4 one.
#
#   bench/export-ts-vs-mp4.sh [BUILD_DIR] [ROUNDS] [SECONDS] [GOP]
#
# SECONDS (default 60) is the source's length, GOP (default 60) its keyframe interval. Each round
# (ROUNDS, default 5) runs both exports once, the MP4 one first in every other round; the ratio is
# taken within each round and the medians and ranges printed.
set -euo pipefail
source "$(dirname "$0")/rounds.sh"

build=$(realpath "${1:-build/dev}")
rounds=${2:-5}
seconds=${3:-60}
gop=${4:-60}
worker="$build/framekiln/framekiln"
work="$build/bench/export-ts-vs-mp4"
[ -x "$worker" ] || { echo "missing $worker: build first" >&2; exit 1; }
mkdir -p "$work/media"

ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
ts="$work/media/src-$seconds-gop$gop.ts"
mp4="$work/media/src-$seconds-gop$gop.mp4"
if [ ! -f "$ts" ]; then
  echo "making a ${seconds}s 1080p30 transport stream..."
  # Drawn small and enlarged, so it encodes fast; the noise keeps its bitrate near a camera's.
  "${ff[@]}" -f lavfi -i "testsrc2=size=480x270:rate=30:duration=$seconds" \
    -f lavfi -i "sine=f=220:d=$seconds" \
    -vf "scale=1920:1080:flags=neighbor,noise=alls=6:allf=t" -c:v libx264 -preset veryfast \
    -b:v 12M -maxrate 16M -bufsize 16M -x264-params "keyint=$gop:min-keyint=$gop" \
    -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 -ar 48000 "$ts.tmp.ts"
  mv "$ts.tmp.ts" "$ts"
fi
if [ ! -f "$mp4" ]; then
  "${ff[@]}" -i "$ts" -c copy "$mp4.tmp.mp4"
  mv "$mp4.tmp.mp4" "$mp4"
fi

frames=$((seconds * 30))
# 10 clips of 30 frames from all over the file, out of order (each starts mid-group).
timeline() {
  local name=$1 at=0 sep=""
  printf '{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [\n'
  printf '  {"id": "v", "kind": "Video", "clips": ['
  for part in 7 2 9 4 0 8 1 6 3 5; do
    local in=$((part * frames / 10 + gop / 2 + 7))
    printf '%s\n    {"id": "c%d", "src_url": "/%s", "src_in_frame": %d, "src_out_frame": %d, "timeline_start_frame": %d, "embedded_audio": true}' \
      "$sep" "$part" "$name" "$in" $((in + 30)) "$at"
    at=$((at + 30))
    sep=","
  done
  printf '], "transitions": []}]}}\n'
}
timeline "$(basename "$ts")" >"$work/ts.json"
timeline "$(basename "$mp4")" >"$work/mp4.json"

bench_env "$work/media"

run_ts() { wall "$work/ts.log" "$worker" --timeline "$work/ts.json" --out "$work/ts.mp4"; }
run_mp4() { wall "$work/mp4.log" "$worker" --timeline "$work/mp4.json" --out "$work/mp4.mp4"; }

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "source: 1920x1080 30 fps, $frames frames, keyframe every $gop, AAC; 10 clips of 30 frames; $rounds rounds"
alternate_rounds TS run_ts run_mp4 "$rounds" 1.3
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
