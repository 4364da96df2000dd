#!/usr/bin/env bash
# The demo: renders the bundled editor project (examples/demo/project.json: two clips with a
# cross-dissolve, a title, fades and background music) to demo.mp4 with the worker, on the
# software GPU when the machine has no hardware one, then says where the file is and what
# ffprobe sees in it. Run by `make demo` after the build.
set -euo pipefail

build_dir=$(realpath "${1:-build/dev}")
repo=$(cd "$(dirname "$0")/.." && pwd)
worker="$build_dir/framekiln/framekiln"
out="$build_dir/demo"
project="$repo/examples/demo/project.json"

if [ ! -x "$worker" ]; then
  echo "demo: $worker is missing — run 'make build' first" >&2
  exit 1
fi

echo "== Making the demo media with ffmpeg (into $out/media)"
rm -rf "$out"
mkdir -p "$out/media"
bash "$repo/examples/demo/make-media.sh" "$out/media"

# The project names its media by site paths ("/demo/dawn.mp4"): the worker finds them in the
# public folder. The editor's own environment file and title fonts are not part of this repository.
export PLOVIK_PUBLIC_DIR="$out/media"
export PLOVIK_NO_ENV_FILE=1
export PLOVIK_FONTS_DIR="$out/fonts"
export SPDLOG_LEVEL=${SPDLOG_LEVEL:-info}
mkdir -p "$PLOVIK_FONTS_DIR"

echo "== Looking for a GPU"
if probe=$("$worker" --probe-gpu 2>&1); then
  echo "hardware GPU found"
elif grep -q "software adapter" <<<"$probe"; then
  echo "no hardware GPU: rendering on the software GPU (Mesa lavapipe), which takes a while"
  export PLOVIK_ALLOW_SOFTWARE_GPU=1
else
  grep -v ' framekiln: font ' <<<"$probe" >&2
  echo "demo: no GPU can be used" >&2
  exit 1
fi

echo "== Rendering $project"
# The editor's title fonts are not installed here (titles use the built-in face): their one
# warning per font is left out of the log.
"$worker" --timeline "$project" --out "$out/demo.mp4" 2> >(grep --line-buffered -v ' framekiln: font ' >&2)
wait

# The file against the project: H.264 at the project's size and rate, AAC, the project's length,
# and the frames at the dissolve's middle and inside the title equal to stills of the same frames
# rendered on their own with --png (within the encoder's loss).
echo
echo "== Checking the file against the project"
min_psnr=30
check_frame() {
  local frame=$1 what=$2
  "$worker" --timeline "$project" --png "$out/still-$frame.png" --frame "$frame" 2>/dev/null
  ffmpeg -nostdin -v error -y -i "$out/demo.mp4" -vf "select=eq(n\,$frame)" -fps_mode passthrough \
    -frames:v 1 "$out/frame-$frame.png"
  local psnr
  psnr=$(ffmpeg -nostdin -hide_banner -i "$out/frame-$frame.png" -i "$out/still-$frame.png" \
    -lavfi "[0]format=rgb24[a];[1]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.inf]*\).*/\1/p')
  printf "frame %s (%s): PSNR %s dB against the still %s\n" "$frame" "$what" \
    "$(awk -v p="$psnr" 'BEGIN { if (p == "" || p == "inf") print p; else printf "%.1f", p }')" \
    "$out/still-$frame.png"
  if [ -z "$psnr" ] || ! awk -v p="$psnr" -v m="$min_psnr" 'BEGIN { exit !(p == "inf" || p + 0 >= m) }'; then
    echo "demo: frame $frame of the file does not match its still (PSNR ${psnr:-unknown}, want at least $min_psnr dB)" >&2
    return 1
  fi
}
ffprobe -v error -count_frames -show_entries format=duration:stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames \
  -of json "$out/demo.mp4" >"$out/probe.json"
python3 - "$project" "$out/probe.json" <<'PY'
import json, sys
project = json.load(open(sys.argv[1]))["project"]
probe = json.load(open(sys.argv[2]))
fps, width, height = project["fps"], project["width"], project["height"]
frames = max(c["timeline_start_frame"] + c["src_out_frame"] - c["src_in_frame"]
             for t in project["tracks"] for c in t["clips"])
streams = {s["codec_type"]: s for s in probe["streams"]}
video, audio = streams.get("video", {}), streams.get("audio", {})
duration = float(probe["format"]["duration"])
checks = [
    ("H.264 video", video.get("codec_name") == "h264", video.get("codec_name")),
    (f"{width}x{height}", (video.get("width"), video.get("height")) == (width, height),
     f'{video.get("width")}x{video.get("height")}'),
    (f"{fps} fps", video.get("r_frame_rate") == f"{fps}/1", video.get("r_frame_rate")),
    (f"{frames} frames", video.get("nb_read_frames") == str(frames), video.get("nb_read_frames")),
    ("AAC sound", audio.get("codec_name") == "aac", audio.get("codec_name")),
    (f"{frames / fps:.2f} s", abs(duration - frames / fps) < 0.05, f"{duration:.2f} s"),
]
failed = False
for what, ok, got in checks:
    print(f"{what}: {'ok' if ok else 'NO, the file has ' + str(got)}")
    failed |= not ok
sys.exit(1 if failed else 0)
PY
check_frame 150 "the dissolve's middle"
check_frame 60 "the title over the first clip"

echo
echo "== Done: $out/demo.mp4"
ffprobe -v error -show_entries format=duration,size:stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels \
  -of default=noprint_wrappers=1 "$out/demo.mp4"
