#!/usr/bin/env bash
# Smart exports against plain ones, in one run, on a 1080p30 source of SECONDS (default 20),
# tagged BT.709, a closed GOP every second, with AAC sound.
#
#   bench/export-smart.sh [BUILD_DIR] [SECONDS]
#
#   (a) the untouched clip: the smart export against the plain one (PLOVIK_SMART_RENDER=0), goal
#       at most 0.1x its wall time; and the smart export's driver stages from "plan" to "mux"
#       against `ffmpeg -i src -c:v copy -c:a aac -movflags +faststart`, goal at most 2x;
#   (b) the same clip with a 2 s title in the middle: goal at most (rendered share + 0.1) x the
#       plain export's wall time, the share taken from the plan's log line.
# For (b) it also prints how long the assembly went on after the last frame was rendered
# ("drain" + "mux"): the encoder flushes its fragments only at keyframes.
set -euo pipefail

build=$(realpath "${1:-build/dev}")
seconds=${2:-20}
worker="$build/framekiln/framekiln"
work="$build/bench/export-smart"
[ -x "$worker" ] || { echo "missing $worker: build first" >&2; exit 1; }
mkdir -p "$work/media"
frames=$((seconds * 30))

ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
src="$work/media/src-$seconds.mp4"
if [ ! -f "$src" ]; then
  echo "making a ${seconds}s 1080p30 source..."
  # Drawn small and enlarged, so it encodes fast; the noise keeps its bitrate near the target.
  "${ff[@]}" -f lavfi -i "testsrc2=size=480x270:rate=30:duration=$seconds" \
    -f lavfi -i "sine=f=220:d=$seconds" \
    -vf "scale=1920:1080:flags=neighbor,noise=alls=6:allf=t" -c:v libx264 -preset veryfast \
    -b:v 8M -maxrate 12M -bufsize 16M -x264-params "keyint=30:min-keyint=30:scenecut=0" \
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

# wall LOG CMD...: runs CMD with standard error to LOG and prints its wall time in seconds.
wall() {
  local log=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" 2>"$log" >/dev/null || { echo "failed: $* (see $log)" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.2f}')"
}

# The seconds of the stages from "plan" to "mux" in a worker log's "stages:" line.
plan_to_mux() {
  python3 - "$1" <<'PY'
import re, sys
line = [l for l in open(sys.argv[1]) if "stages:" in l][-1]
stages = re.findall(r"(\w+) ([\d.]+)s", line.split("stages:")[1].split("|")[0])
names = [n for n, _ in stages]
first, last = names.index("plan"), len(names) - 1 - names[::-1].index("mux")
print(f"{sum(float(s) for _, s in stages[first:last + 1]):.2f}")
PY
}
stage() {  # LOG NAME: the seconds of one stage (0 when absent)
  python3 - "$1" "$2" <<'PY'
import re, sys
line = [l for l in open(sys.argv[1]) if "stages:" in l][-1]
print(sum(float(s) for n, s in re.findall(r"(\w+) ([\d.]+)s", line) if n == sys.argv[2]))
PY
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "source: 1920x1080 30 fps, $frames frames, keyframe every 30, AAC"

rm -f "$work"/*.mp4
a_smart=$(wall "$work/a-smart.log" "$worker" --timeline "$work/untouched.json" --out "$work/a-smart.mp4")
a_plain=$(PLOVIK_SMART_RENDER=0 wall "$work/a-plain.log" "$worker" --timeline "$work/untouched.json" --out "$work/a-plain.mp4")
a_copy=$(wall "$work/a-copy.log" ffmpeg -nostdin -y -i "$src" -c:v copy -c:a aac -movflags +faststart "$work/a-copy.mp4")
a_stages=$(plan_to_mux "$work/a-smart.log")
grep -o "smart render: [0-9]* of [0-9]* frames copied.*" "$work/a-smart.log" | sed 's/^/  (a) /'

b_smart=$(wall "$work/b-smart.log" "$worker" --timeline "$work/title.json" --out "$work/b-smart.mp4")
b_plain=$(PLOVIK_SMART_RENDER=0 wall "$work/b-plain.log" "$worker" --timeline "$work/title.json" --out "$work/b-plain.mp4")
b_plan=$(grep -o "smart render: [0-9]* of [0-9]* frames copied, [0-9]* rendered.*" "$work/b-smart.log")
echo "  (b) $b_plan"
b_rendered=$(sed -E 's/.* of ([0-9]+) frames copied, ([0-9]+) rendered.*/\2 \1/' <<<"$b_plan")
b_trail=$(python3 -c "print(f'{$(stage "$work/b-smart.log" drain) + $(stage "$work/b-smart.log" mux):.2f}')")

python3 - "$a_smart" "$a_plain" "$a_copy" "$a_stages" "$b_smart" "$b_plain" $b_rendered "$b_trail" <<'PY'
import sys
a_smart, a_plain, a_copy, a_stages, b_smart, b_plain = map(float, sys.argv[1:7])
rendered, total = int(sys.argv[7]), int(sys.argv[8])
trail = float(sys.argv[9])
share = rendered / total
def verdict(ok): return "met" if ok else "MISSED"
print(f"(a) untouched  smart {a_smart:6.2f} s   plain {a_plain:6.2f} s   smart / plain = "
      f"{a_smart / a_plain:.3f} (goal at most 0.10: {verdict(a_smart <= 0.1 * a_plain)})")
print(f"    plan..mux {a_stages:6.2f} s   ffmpeg copy + aac {a_copy:6.2f} s   ratio "
      f"{a_stages / a_copy:.2f} (goal at most 2: {verdict(a_stages <= 2 * a_copy)})")
print(f"(b) 2 s title  smart {b_smart:6.2f} s   plain {b_plain:6.2f} s   smart / plain = "
      f"{b_smart / b_plain:.3f} (goal at most {share:.3f} + 0.1 = {share + 0.1:.3f}: "
      f"{verdict(b_smart <= (share + 0.1) * b_plain)})")
print(f"    the assembly after the last rendered frame (drain + mux): {trail:.2f} s")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
