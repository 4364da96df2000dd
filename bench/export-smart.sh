#!/usr/bin/env bash
# Smart exports against their yardsticks, whole wall times with start-up, in alternated rounds, on
# a 1080p30 source of SECONDS (default 20) with AAC sound, tagged BT.709, a closed GOP every 2 s.
#
#   bench/export-smart.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
#   (a) the untouched clip: the smart export against
#       `ffmpeg -i src -c:v copy -c:a aac -movflags +faststart`, goal at most 2x;
#   (b) the same clip with a 2 s title in the middle: the smart export against the plain export
#       of the same timeline (PLOVIK_SMART_RENDER=0), goal at most (rendered share + 0.1) x, the
#       share taken from the plan's log line.
# Each round (ROUNDS, default 3) runs every command once, the yardstick first in every other
# round; the ratios are taken within each round and their medians printed, with the median walls.
# For the last round it also prints the smart exports' stages ("stages:" of the worker's log).
set -euo pipefail
source "$(dirname "$0")/rounds.sh"

build=$(realpath "${1:-build/dev}")
seconds=${2:-20}
rounds=${3:-3}
worker="$build/framekiln/framekiln"
work="$build/bench/export-smart"
[ -x "$worker" ] || { echo "missing $worker: build first" >&2; exit 1; }
mkdir -p "$work/media"
frames=$((seconds * 30))

ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
src="$work/media/src-$seconds-gop60.mp4"
if [ ! -f "$src" ]; then
  echo "making a ${seconds}s 1080p30 source..."
  # Drawn small and enlarged, so it encodes fast; the noise keeps its bitrate near the target.
  "${ff[@]}" -f lavfi -i "testsrc2=size=480x270:rate=30:duration=$seconds" \
    -f lavfi -i "sine=f=220:d=$seconds" \
    -vf "scale=1920:1080:flags=neighbor,noise=alls=6:allf=t" -c:v libx264 -preset veryfast \
    -b:v 8M -maxrate 12M -bufsize 16M -x264-params "keyint=60:min-keyint=60:scenecut=0" \
    -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv \
    -c:a aac -b:a 192k -ac 2 -ar 48000 "$src.tmp.mp4"
  mv "$src.tmp.mp4" "$src"
fi
name=$(basename "$src")

clip_tracks() {
  cat <<JSON
  {"id": "v", "kind": "Video", "clips": [
    {"id": "a", "src_url": "/$name", "src_in_frame": 0, "src_out_frame": $frames, "timeline_start_frame": 0}],
   "transitions": []},
  {"id": "s", "kind": "Audio", "clips": [
    {"id": "sound", "src_url": "/$name", "src_in_frame": 0, "src_out_frame": $frames, "timeline_start_frame": 0}],
   "transitions": []}
JSON
}
cat > "$work/untouched.json" <<JSON
{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [
$(clip_tracks)]}}
JSON
# Off the GOP grid, as a title usually is: the plan renders the GOPs it touches.
title_start=$((frames / 2 - 30))
cat > "$work/title.json" <<JSON
{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [
$(clip_tracks),
  {"id": "t", "kind": "Video", "clips": [
    {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": 60,
     "timeline_start_frame": $title_start, "text": {"content": "Smart bench", "font_size": 120, "bold": true}}],
   "transitions": []}]}}
JSON

export PLOVIK_PUBLIC_DIR="$work/media"
export PLOVIK_NO_ENV_FILE=1
export PLOVIK_FONTS_DIR="$work/no-fonts"
export APP_BASE_URL=http://127.0.0.1:9
export PLOVIK_ALLOW_SOFTWARE_GPU=1
export SPDLOG_LEVEL=info
mkdir -p "$PLOVIK_FONTS_DIR"

a_smart() { wall "$work/a-smart.log" "$worker" --timeline "$work/untouched.json" --out "$work/a-smart.mp4"; }
a_copy() {
  wall "$work/a-copy.log" ffmpeg -nostdin -y -i "$src" -c:v copy -c:a aac -movflags +faststart \
    "$work/a-copy.mp4"
}
b_smart() { wall "$work/b-smart.log" "$worker" --timeline "$work/title.json" --out "$work/b-smart.mp4"; }
b_plain() {
  PLOVIK_SMART_RENDER=0 wall "$work/b-plain.log" "$worker" --timeline "$work/title.json" \
    --out "$work/b-plain.mp4"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "source: 1920x1080 30 fps, $frames frames, keyframe every 60, AAC; $rounds rounds"
rm -f "$work"/*.mp4
rows=()
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    as=$(a_smart); ac=$(a_copy); bs=$(b_smart); bp=$(b_plain)
  else
    ac=$(a_copy); as=$(a_smart); bp=$(b_plain); bs=$(b_smart)
  fi
  printf '  round %d: (a) smart %6.2f s  ffmpeg copy %6.2f s   (b) smart %6.2f s  plain %6.2f s\n' \
    "$r" "$as" "$ac" "$bs" "$bp"
  rows+=("$as $ac $bs $bp")
done

grep -o "smart render: [0-9]* of [0-9]* frames copied.*" "$work/a-smart.log" | sed 's/^/  (a) /'
b_plan=$(grep -o "smart render: [0-9]* of [0-9]* frames copied, [0-9]* rendered.*" "$work/b-smart.log")
echo "  (b) $b_plan"
b_rendered=$(sed -E 's/.* of ([0-9]+) frames copied, ([0-9]+) rendered.*/\2 \1/' <<<"$b_plan")
for x in a b; do
  grep -o "stages:.*" "$work/$x-smart.log" | tail -1 | sed "s/^/  ($x) smart /" || true
done

python3 - $b_rendered "${rows[@]}" <<'PY'
import statistics, sys
rendered, total = int(sys.argv[1]), int(sys.argv[2])
rows = [tuple(map(float, r.split())) for r in sys.argv[3:]]
share = rendered / total
med = lambda xs: statistics.median(xs)
a_ratio = med([r[0] / r[1] for r in rows])
b_ratio = med([r[2] / r[3] for r in rows])
def verdict(ok): return "met" if ok else "MISSED"
print(f"(a) untouched: smart {med([r[0] for r in rows]):6.2f} s   ffmpeg -c:v copy -c:a aac "
      f"{med([r[1] for r in rows]):6.2f} s   smart / ffmpeg = {a_ratio:.2f} "
      f"(goal at most 2: {verdict(a_ratio <= 2)})")
print(f"(b) 2 s title: smart {med([r[2] for r in rows]):6.2f} s   plain {med([r[3] for r in rows]):6.2f} s"
      f"   smart / plain = {b_ratio:.3f} (goal at most {share:.3f} + 0.1 = {share + 0.1:.3f}: "
      f"{verdict(b_ratio <= share + 0.1)})")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
