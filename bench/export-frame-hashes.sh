#!/usr/bin/env bash
# Frame hashes of small exports through the real worker: the anchor projects T1-T4 (around their
# dissolve and windows) and the demo project, each at 384x216. Two builds that print the same
# lines give the same exported pictures byte for byte (x264 at a fixed thread count is
# deterministic; the decoded frames are hashed, so container metadata does not matter). x264 picks
# its thread count from the cores the process may use, so compare lines printed under the same
# number of cores (the first line says how many; pin with taskset).
#   bench/export-frame-hashes.sh build/dev/framekiln/framekiln > hashes.txt
# Env: BENCH_DIR (the anchors' fixtures, default ${TMPDIR:-/tmp}/anchors-bench), ANCHORS_DIR.
set -euo pipefail
fk=$(realpath "${1:?usage: export-frame-hashes.sh path/to/framekiln}")
repo=$(cd "$(dirname "$0")/.." && pwd)
anchors=${ANCHORS_DIR:-$repo/../../shared/anchors}
[[ -d $anchors/editor ]] || anchors=/work/shared/anchors
fixtures=${BENCH_DIR:-${TMPDIR:-/tmp}/anchors-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every frame rendered: the plain path is what these measure.
export PLOVIK_SMART_RENDER=0
export PLOVIK_ALLOW_SOFTWARE_GPU=1 PLOVIK_NO_ENV_FILE=1 APP_BASE_URL=http://127.0.0.1:9 SPDLOG_LEVEL=error

echo "cores=$(nproc)"

hash_of() {  # name, then the worker's arguments
  local name=$1
  shift
  "$fk" "$@" --width 384 --height 216 --out "$work/$name.mp4" >/dev/null 2>"$work/$name.log" ||
    { echo "$name: export failed" >&2; cat "$work/$name.log" >&2; exit 1; }
  local frames sum
  frames=$(ffmpeg -v error -i "$work/$name.mp4" -map 0:v -f framemd5 - | grep -vc '^#')
  sum=$(ffmpeg -v error -i "$work/$name.mp4" -map 0:v -f framemd5 - | grep -v '^#' | md5sum | cut -c1-32)
  echo "$name frames=$frames video=$sum"
}

if [[ -s $fixtures/clipA_1080p30_h264.mp4 ]]; then
  export PLOVIK_MEDIA_DIR=$fixtures
  hash_of T1 --timeline "$anchors/editor/T1-one-clip.json" --in-frame 0 --out-frame 45
  hash_of T2 --timeline "$anchors/editor/T2-dissolve.json" --in-frame 560 --out-frame 610
  hash_of T3 --timeline "$anchors/editor/T3-dissolve-title.json" --in-frame 560 --out-frame 610
  hash_of T4 --timeline "$anchors/editor/T4-pip4.json" --in-frame 0 --out-frame 45
else
  echo "no fixtures in $fixtures (make them with $anchors/make-fixtures.sh): T1-T4 left out" >&2
fi
# The demo media are made once and kept: two makings of them differ in their bytes.
demo_media=$fixtures/demo-media
if [[ ! -s $demo_media/.done ]]; then
  mkdir -p "$demo_media"
  bash "$repo/examples/demo/make-media.sh" "$demo_media" >/dev/null 2>&1
  echo ok >"$demo_media/.done"
fi
mkdir -p "$work/fonts"
PLOVIK_PUBLIC_DIR=$demo_media PLOVIK_FONTS_DIR=$work/fonts hash_of demo --timeline "$repo/examples/demo/project.json"
