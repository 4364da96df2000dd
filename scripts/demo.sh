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

echo
echo "== Done: $out/demo.mp4"
ffprobe -v error -show_entries format=duration,size:stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels \
  -of default=noprint_wrappers=1 "$out/demo.mp4"
