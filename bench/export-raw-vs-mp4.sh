#!/usr/bin/env bash
# A reversed clip (frames 350-450) exported from a raw 1080p30 H.264 stream in groups of 250 (as
# CCTV recorders and dashcams export it: no index, no timestamps) against the same clip from the
# stream in MP4 (the same packets: a keyframe index and timestamps), whole wall times with
# start-up, in alternated rounds. Every frame is rendered (PLOVIK_SMART_RENDER=0). Each frame of a
# reversed clip seeks back to the keyframe before it. Goal: the raw export takes at most 1.5 times
# the MP4 one.
#
#   bench/export-raw-vs-mp4.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# SECONDS (default 20) is the source's length. Each round (ROUNDS, default 5) runs both exports
# once, the MP4 one first in every other round; the ratio is taken within each round and the
# medians and ranges printed.
set -euo pipefail
source "$(dirname "$0")/rounds.sh"

build=$(realpath "${1:-build/dev}")
rounds=${2:-5}
seconds=${3:-20}
worker="$build/framekiln/framekiln"
work="$build/bench/export-raw-vs-mp4"
[ -x "$worker" ] || { echo "missing $worker: build first" >&2; exit 1; }
mkdir -p "$work/media"

ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
raw="$work/media/src-$seconds.h264"
mp4="$work/media/src-$seconds.mp4"
if [ ! -f "$mp4" ]; then
  echo "making a ${seconds}s 1080p30 H.264 stream..."
  # Drawn small and enlarged, so it encodes fast; the noise keeps its bitrate near a camera's.
  "${ff[@]}" -f lavfi -i "testsrc2=size=480x270:rate=30:duration=$seconds" \
    -vf "scale=1920:1080:flags=neighbor,noise=alls=6:allf=t" -c:v libx264 -preset veryfast \
    -b:v 12M -maxrate 16M -bufsize 16M -x264-params "keyint=250:min-keyint=250:scenecut=0" \
    -pix_fmt yuv420p "$mp4.tmp.mp4"
  mv "$mp4.tmp.mp4" "$mp4"
fi
# The raw stream is the MP4's packets as they are (ffmpeg's remux of a raw stream with B-frames
# into MP4 invents timestamps that lose pictures).
if [ ! -f "$raw" ]; then
  "${ff[@]}" -i "$mp4" -c copy -f h264 "$raw.tmp"
  mv "$raw.tmp" "$raw"
fi

timeline() {
  printf '{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [\n'
  printf '  {"id": "v", "kind": "Video", "clips": [{"id": "c", "src_url": "/%s", "src_in_frame": 350, "src_out_frame": 450, "timeline_start_frame": 0, "reverse": true}], "transitions": []}]}}\n' "$1"
}
timeline "$(basename "$raw")" >"$work/raw.json"
timeline "$(basename "$mp4")" >"$work/mp4.json"

bench_env "$work/media"

run_raw() { wall "$work/raw.log" "$worker" --timeline "$work/raw.json" --out "$work/raw.mp4"; }
run_mp4() { wall "$work/mp4.log" "$worker" --timeline "$work/mp4.json" --out "$work/mp4.mp4"; }

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "source: 1920x1080 30 fps, $((seconds * 30)) frames, keyframe every 250; frames 350-450 reversed; $rounds rounds"
alternate_rounds raw run_raw run_mp4 "$rounds" 1.5
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
