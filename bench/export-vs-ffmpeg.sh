#!/usr/bin/env bash
# The plain export against its two halves, in one run, on two 1080p30 projects of SECONDS
# (default 20): one clip, and two clips with a cross-dissolve and a title over music.
#
#   bench/export-vs-ffmpeg.sh [BUILD_DIR] [SECONDS]
#
# For each project:
#   (a) the export: `framekiln --timeline P --out a.mp4`;
#   (b) render only: the same job's frame pump into `cat > /dev/null` (bench/export/export_parts);
#   (c) encode only: the export's own `ffmpeg` encoder command fed the same raw frames (as the
#       pump sends them, NV12 here) from a file, with the same mixdown.
# It prints the wall times, the CPU seconds of (b) and (c), the limit
# L = max(b, c, (CPU b + CPU c) / cores) and a / L: render (lavapipe included) and encoder share
# the cores, so the export can overlap them but not beat their summed work. For (a) also the
# worker's peak resident memory and its CPU seconds against those of its `ffmpeg` children.
set -euo pipefail

build=$(realpath "${1:-build/dev}")
seconds=${2:-20}
worker="$build/framekiln/framekiln"
parts="$build/bench/export/export_parts"
work="$build/bench/export/run"
for f in "$worker" "$parts"; do
  [ -x "$f" ] || { echo "missing $f: build first (make build)" >&2; exit 1; }
done
mkdir -p "$work/media"
cores=$(nproc)
frames=$((seconds * 30))

# ---- Sources: two 1080p30 H.264 clips a little longer than needed, and music -------------------
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
len=$((seconds + 2))
if [ ! -f "$work/media/$len.done" ]; then
  echo "making ${len}s 1080p30 sources..."
  "${ff[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$len" -c:v libx264 \
    -preset veryfast -b:v 12M -pix_fmt yuv420p "$work/media/a.mp4"
  "${ff[@]}" -f lavfi -i "gradients=size=1920x1080:rate=30:duration=$len:speed=0.05:n=4,noise=alls=12:allf=t" \
    -c:v libx264 -preset veryfast -b:v 12M -pix_fmt yuv420p "$work/media/b.mp4"
  "${ff[@]}" -f lavfi -i "sine=f=220:d=$len" -f lavfi -i "sine=f=330:d=$len" \
    -filter_complex "amix=inputs=2,aformat=sample_rates=48000:channel_layouts=stereo" "$work/media/music.wav"
  touch "$work/media/$len.done"
fi

half=$((frames / 2))
title_frames=$((frames > 90 ? frames - 60 : 30))
cat > "$work/one.json" <<JSON
{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [
  {"id": "v", "kind": "Video", "clips": [
    {"id": "a", "src_url": "/a.mp4", "src_in_frame": 0, "src_out_frame": $frames, "timeline_start_frame": 0}],
   "transitions": []}]}}
JSON
cat > "$work/two.json" <<JSON
{"project": {"schema_version": 1, "fps": 30, "width": 1920, "height": 1080, "tracks": [
  {"id": "v", "kind": "Video", "clips": [
    {"id": "a", "src_url": "/a.mp4", "src_in_frame": 0, "src_out_frame": $half, "timeline_start_frame": 0},
    {"id": "b", "src_url": "/b.mp4", "src_in_frame": 30, "src_out_frame": $((30 + frames - half)),
     "timeline_start_frame": $half}],
   "transitions": [{"after_clip_id": "a", "kind": "CrossDissolve", "duration_frames": 30}]},
  {"id": "t", "kind": "Video", "clips": [
    {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": $title_frames,
     "timeline_start_frame": 30, "text": {"content": "Export bench", "font_size": 120, "bold": true}}],
   "transitions": []},
  {"id": "m", "kind": "Audio", "clips": [
    {"id": "music", "src_url": "/music.wav", "src_in_frame": 0, "src_out_frame": $frames, "timeline_start_frame": 0}],
   "transitions": []}]}}
JSON

export PLOVIK_PUBLIC_DIR="$work/media"
export PLOVIK_NO_ENV_FILE=1
export PLOVIK_FONTS_DIR="$work/no-fonts"
export APP_BASE_URL=http://127.0.0.1:9
export PLOVIK_ALLOW_SOFTWARE_GPU=1
# The plain path is what this measures (its untagged sources would not be copied anyway).
export PLOVIK_SMART_RENDER=0
export SPDLOG_LEVEL=${SPDLOG_LEVEL:-info}
mkdir -p "$PLOVIK_FONTS_DIR"

# Every ffmpeg the worker starts goes through this wrapper, which adds the child's CPU seconds
# to a log.
cat > "$work/ffmpeg-cpu" <<'SH'
#!/usr/bin/env bash
ffmpeg "$@"
rc=$?
times >> "$FK_CHILD_CPU"  # no pipe: a subshell would have waited for nobody
exit $rc
SH
chmod +x "$work/ffmpeg-cpu"

# measure LABEL STDIN_FILE CMD...: runs CMD (standard error to LABEL.log) and prints
# "wall cpu peak_rss_mb exit": CPU of the process and every child it waited for, and the largest
# resident memory of the process itself (polled).
measure() {
  python3 - "$@" <<'PY'
import os, sys, time, subprocess
label, stdin_path, *cmd = sys.argv[1:]
log = open(label + ".log", "w")
stdin = open(stdin_path, "rb") if stdin_path != "-" else subprocess.DEVNULL
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=log)
peak = 0
while True:
    try:
        with open(f"/proc/{p.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    time.sleep(0.05)
wall = time.monotonic() - t0
print(f"{wall:.2f} {ru.ru_utime + ru.ru_stime:.2f} {peak / 1024:.0f} {os.waitstatus_to_exitcode(status)}")
PY
}

# The CPU seconds in a log of `times` lines ("0m1.234s 0m0.567s").
child_cpu() {
  python3 - "$1" <<'PY'
import re, sys
total = 0.0
for line in open(sys.argv[1]):
    for m, s in re.findall(r"(\d+)m([\d.]+)s", line):
        total += int(m) * 60 + float(s)
print(f"{total:.2f}")
PY
}

echo "machine: $cores cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in one two; do
  project="$work/$name.json"
  rm -f "$work"/*.mp4 "$work"/*.wav "$work/frames.raw" "$work/$name.children"

  # (a) the export
  export FK_CHILD_CPU="$work/$name.children"
  : > "$FK_CHILD_CPU"
  read -r a_wall a_cpu a_rss a_rc < <(FFMPEG_BIN="$work/ffmpeg-cpu" measure "$work/$name-a" - \
    "$worker" --timeline "$project" --out "$work/$name-a.mp4")
  [ "$a_rc" = 0 ] || { echo "(a) failed: see $work/$name-a.log" >&2; exit 1; }
  a_children=$(child_cpu "$FK_CHILD_CPU")

  # (b) render only
  read -r b_wall b_cpu _ b_rc < <(measure "$work/$name-b" - "$parts" "$project" render 'cat > /dev/null')
  [ "$b_rc" = 0 ] || { echo "(b) failed: see $work/$name-b.log" >&2; exit 1; }

  # (c) encode only: the same frames from a file, the export's own encoder command
  read -r _ _ _ f_rc < <(measure "$work/$name-frames" - "$parts" "$project" render "cat > '$work/frames.raw'")
  [ "$f_rc" = 0 ] || { echo "frames failed: see $work/$name-frames.log" >&2; exit 1; }
  mapfile -t encoder < <("$parts" "$project" encoder "$work/$name-c.mp4" "$work/$name-c.wav" 2>"$work/$name-cmd.log")
  read -r c_wall c_cpu _ c_rc < <(measure "$work/$name-c" "$work/frames.raw" "${encoder[@]}")
  [ "$c_rc" = 0 ] || { echo "(c) failed: see $work/$name-c.log" >&2; exit 1; }
  rm -f "$work/frames.raw"

  python3 - "$name" "$frames" "$cores" "$a_wall" "$a_cpu" "$a_rss" "$a_children" "$b_wall" "$b_cpu" "$c_wall" "$c_cpu" <<'PY'
import sys
name, frames, cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
a_wall, a_cpu, a_rss, a_children, b_wall, b_cpu, c_wall, c_cpu = map(float, sys.argv[4:])
title = {"one": "one clip", "two": "two clips, cross-dissolve, title, music"}[name]
limit = max(b_wall, c_wall, (b_cpu + c_cpu) / cores)
print(f"\n{title}: 1920x1080 30 fps, {frames} frames")
print(f"  (a) export        wall {a_wall:7.1f} s   cpu {a_cpu:7.1f} s  "
      f"(worker {a_cpu - a_children:.1f} s, ffmpeg children {a_children:.1f} s)   "
      f"worker peak RSS {a_rss:.0f} MB")
print(f"  (b) render only   wall {b_wall:7.1f} s   cpu {b_cpu:7.1f} s")
print(f"  (c) encode only   wall {c_wall:7.1f} s   cpu {c_cpu:7.1f} s")
print(f"  L = max(b, c, (cpu b + cpu c) / {cores}) = {limit:.1f} s    a / L = {a_wall / limit:.2f} "
      f"(goal at most 1.10)    peak RSS goal at most 1536 MB")
PY
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
