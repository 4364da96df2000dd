#!/usr/bin/env bash
# Our worker on the anchor projects editor/T1-T4 timed in the same rounds as the peer renderer's
# f1, f2, f3 and f5 (and the transcode c1 the ratios are taken against), through the shared
# anchors' run-anchors.sh. Compare w1/f1, w2/f2, w3/f3, w4/f5 in its "÷ c1" column.
#   bench/export-vs-peer.sh build/dev/framekiln/framekiln            # all cores
#   bench/export-vs-peer.sh build/dev/framekiln/framekiln --cpus 0,1 # a 2-core machine
# Env: REPS (rounds, default 2), JOBS (which of T1-T4, default "1 2 3 4"), ANCHORS (the peer's
# anchors, default c1,f1,f2,f3,f5), ANCHORS_DIR (default the shared anchors folder), BENCH_DIR,
# BASE (a second framekiln, timed as b1-b4 in the same rounds: before and after a change).
set -euo pipefail
fk=$(realpath "${1:?usage: export-vs-peer.sh path/to/framekiln [--cpus LIST]}")
shift
repo=$(cd "$(dirname "$0")/.." && pwd)
anchors=${ANCHORS_DIR:-$repo/../../shared/anchors}
[[ -d $anchors/editor ]] || anchors=/work/shared/anchors
E=()
for t in 1:600:T1-one-clip 2:1170:T2-dissolve 3:1170:T3-dissolve-title 4:600:T4-pip4; do
  IFS=: read -r i n f <<<"$t"
  [[ " ${JOBS:-1 2 3 4} " == *" $i "* ]] || continue
  for w in w:"$fk" ${BASE:+b:"$(realpath "$BASE")"}; do
    E+=(--extra "${w%%:*}$i:$n:env PLOVIK_ALLOW_SOFTWARE_GPU=1 PLOVIK_SMART_RENDER=0 PLOVIK_NO_ENV_FILE=1 PLOVIK_MEDIA_DIR={F} APP_BASE_URL=http://127.0.0.1:9 SPDLOG_LEVEL=warn ${w#*:} --timeline $anchors/editor/$f.json --out {O}/${w%%:*}$i.mp4")
  done
done
echo "# uptime: $(uptime)"
cd "$anchors"
ANCHORS=${ANCHORS:-c1,f1,f2,f3,f5} REPS=${REPS:-2} ./run-anchors.sh "$@" "${E[@]}"
