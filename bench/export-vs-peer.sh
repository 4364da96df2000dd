#!/usr/bin/env bash
# Our worker on the anchor projects editor/T1-T4 timed in the same rounds as the peer renderer's
# f1, f2, f3 and f5 (and the transcode c1 the ratios are taken against), through the shared
# anchors' run-anchors.sh. Compare w1/f1, w2/f2, w3/f3, w4/f5 in its "÷ c1" column, and w1/d1
# (the same decode -> NV12 pipe -> x264 work with nothing else: T1's floor). Every frame
# is rendered (PLOVIK_SMART_RENDER=0), so the renderer is what is compared.
#   bench/export-vs-peer.sh build/dev/framekiln/framekiln            # all cores
#   bench/export-vs-peer.sh build/dev/framekiln/framekiln --cpus 0,1 # a 2-core machine
#   STARTUP=1 bench/export-vs-peer.sh build/dev/framekiln/framekiln  # the first 5 frames of T1
# Env: REPS (rounds, default 2; 5 with STARTUP), JOBS (which of T1-T4, default "1 2 3 4"),
# ANCHORS (the peer's anchors, default c1,d1,f1,f2,f3,f5), ANCHORS_DIR (default the shared anchors
# folder), BENCH_DIR, BASE (a second framekiln, timed as b1-b4 in the same rounds: before and
# after a change). STARTUP=1 times a 5-frame export of T1 instead (s1, and t1 for BASE) beside the
# peer's same 5 frames (p1), with the stream copy e2 as the round's reference: compare s1/p1 and
# t1/p1 in a second table whose last column is each one's speed over the peer's in the same round
# (1 / 1.3 = 0.77 is "at most 1.3 times the peer's time").
set -euo pipefail
fk=$(realpath "${1:?usage: export-vs-peer.sh path/to/framekiln [--cpus LIST]}")
shift
repo=$(cd "$(dirname "$0")/.." && pwd)
anchors=${ANCHORS_DIR:-$repo/../../shared/anchors}
[[ -d $anchors/editor ]] || anchors=/work/shared/anchors
env_of() {
  echo "env PLOVIK_SMART_RENDER=0 PLOVIK_ALLOW_SOFTWARE_GPU=1 PLOVIK_NO_ENV_FILE=1 PLOVIK_MEDIA_DIR={F} APP_BASE_URL=http://127.0.0.1:9 SPDLOG_LEVEL=warn"
}
E=()
if [[ ${STARTUP:-0} == 1 ]]; then
  doc=$anchors/editor/T1-one-clip.json
  for w in s:"$fk" ${BASE:+t:"$(realpath "$BASE")"}; do
    E+=(--extra "${w%%:*}1:5:$(env_of) ${w#*:} --timeline $doc --out {O}/${w%%:*}1.mp4 --out-frame 5")
  done
  E+=(--extra "p1:5:melt -quiet -profile atsc_1080p_30 {F}/clipA_1080p30_h264.mp4 out=4 -consumer avformat:{O}/p1.mp4 vcodec=libx264 preset=medium vb=8M acodec=aac ab=192k ar=48000 channels=2 real_time=-1")
  ANCHORS=${ANCHORS:-e2}
  REPS=${REPS:-5}
else
  for t in 1:600:T1-one-clip 2:1170:T2-dissolve 3:1170:T3-dissolve-title 4:600:T4-pip4; do
    IFS=: read -r i n f <<<"$t"
    [[ " ${JOBS:-1 2 3 4} " == *" $i "* ]] || continue
    for w in w:"$fk" ${BASE:+b:"$(realpath "$BASE")"}; do
      E+=(--extra "${w%%:*}$i:$n:$(env_of) ${w#*:} --timeline $anchors/editor/$f.json --out {O}/${w%%:*}$i.mp4")
    done
  done
fi
echo "# uptime: $(uptime)"
cd "$anchors"
ANCHORS=${ANCHORS:-c1,d1,f1,f2,f3,f5} REPS=${REPS:-2} ./run-anchors.sh "$@" "${E[@]}" | tee /dev/stderr |
  sed -n 's/.* runs=\([^ ]*\.jsonl\).*/\1/p' >"${TMPDIR:-/tmp}/export-vs-peer.$$"
runs=$(cat "${TMPDIR:-/tmp}/export-vs-peer.$$")
rm -f "${TMPDIR:-/tmp}/export-vs-peer.$$"
if [[ ${STARTUP:-0} == 1 && -n $runs ]]; then
  echo "# the same rounds against the peer's 5 frames (p1)"
  python3 "$anchors/bench.py" --summary "$runs" --ref p1
fi
