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
# after a change).
# STARTUP=1 times a 5-frame export of T1 instead, at all cores and on 2 (--cpus 0,1; CPU_SETS
# overrides the list, "all" meaning no limit): s1 is ours with an empty cache folder each round
# (cold: no compiled shaders, no pipeline cache), s2 ours with the cache an earlier run left
# (warm), p1 the peer's same 5 frames, with the stream copy e2 as the round's reference (t1, t2:
# the same for BASE). A table per core count compares them with p1: its last column is each one's
# speed over the peer's in the same round (1 / 1.3 = 0.77 is "at most 1.3 times the peer's
# time"). After each table, one cold and one warm run print their start-up timeline (the
# worker's milestones: GPU bring-up, shaders, sound, encoder probes, first decoded frame, first
# frame into the encoder, in seconds since the process started) and their stages.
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
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/export-vs-peer.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # Cold: the cache folder is emptied before every run (through sh: bench.py runs no shell).
  # Warm: one run fills the cache folder before the rounds.
  for w in s:"$fk" ${BASE:+t:"$(realpath "$BASE")"}; do
    n=${w%%:*} bin=${w#*:}
    E+=(--extra "${n}1:5:sh -c 'rm -rf $scratch/cold-$n && exec env XDG_CACHE_HOME=$scratch/cold-$n $(env_of | sed 's/^env //') $bin --timeline $doc --out {O}/${n}1.mp4 --out-frame 5'")
    E+=(--extra "${n}2:5:$(env_of) XDG_CACHE_HOME=$scratch/warm-$n $bin --timeline $doc --out {O}/${n}2.mp4 --out-frame 5")
  done
  E+=(--extra "p1:5:melt -quiet -profile atsc_1080p_30 {F}/clipA_1080p30_h264.mp4 out=4 -consumer avformat:{O}/p1.mp4 vcodec=libx264 preset=medium vb=8M acodec=aac ab=192k ar=48000 channels=2 real_time=-1")
  ANCHORS=${ANCHORS:-e2}
  REPS=${REPS:-5}
fi
if [[ ${STARTUP:-0} != 1 ]]; then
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
bench_dir=${BENCH_DIR:-${TMPDIR:-/tmp}/anchors-bench}

# One run of ours with the start-up's milestones and stages shown: $1 the label, $2 the cache
# folder, $3 the framekiln, then taskset's arguments if any.
timeline() {
  local label=$1 cache=$2 bin=$3
  shift 3
  echo "## $label"
  ${1+taskset -c "$1"} env XDG_CACHE_HOME="$cache" PLOVIK_SMART_RENDER=0 PLOVIK_ALLOW_SOFTWARE_GPU=1 \
    PLOVIK_NO_ENV_FILE=1 PLOVIK_MEDIA_DIR="$bench_dir" APP_BASE_URL=http://127.0.0.1:9 \
    SPDLOG_LEVEL=framekiln::timing=debug,framekiln::encode=info,warn \
    "$bin" --timeline "$doc" --out "$scratch/timeline.mp4" --out-frame 5 2>&1 |
    sed -n 's/.*milestone: \(.*\)/  \1/p; s/.*\(stages: .*\)/  \1/p'
}

if [[ ${STARTUP:-0} == 1 ]]; then
  sets=${CPU_SETS:-all 0,1}
  for a in "$@"; do [[ $a == --cpus ]] && sets=given; done
  [[ $sets == given ]] && sets=$(printf '%s\n' "$@" | sed -n '/^--cpus$/{n;p}')
  # The fixtures first (run-anchors.sh makes any that are missing), then the warm caches.
  for set in $sets; do
    args=()
    [[ $set != all ]] && args=(--cpus "$set")
    for w in s:"$fk" ${BASE:+t:"$(realpath "$BASE")"}; do
      n=${w%%:*} bin=${w#*:}
      [[ -d $bench_dir ]] && timeline "warming $n's cache" "$scratch/warm-$n" "$bin" >/dev/null || true
    done
    echo "# start-up, cores: $set"
    # Shown on the inherited standard error: `tee /dev/stderr` would open that file afresh, and
    # when both streams go to one file (`> log 2>&1`) the open truncates it, taking every table
    # printed so far with it.
    ANCHORS=$ANCHORS REPS=$REPS ./run-anchors.sh "${args[@]}" "${E[@]}" | tee "$scratch/anchors.out" >&2
    runs=$(sed -n 's/.* runs=\([^ ]*\.jsonl\).*/\1/p' "$scratch/anchors.out")
    if [[ -n $runs ]]; then
      echo "# start-up at cores $set: s1 ours cold, s2 ours warm, p1 the peer (last column: speed over p1's)"
      python3 "$anchors/bench.py" --summary "$runs" --ref p1
    fi
    cpu=()
    [[ $set != all ]] && cpu=("$set")
    for w in s:"$fk" ${BASE:+t:"$(realpath "$BASE")"}; do
      n=${w%%:*} bin=${w#*:}
      rm -rf "$scratch/cold-$n"
      timeline "${n}: cold, cores $set" "$scratch/cold-$n" "$bin" "${cpu[@]}"
      timeline "${n}: warm, cores $set" "$scratch/warm-$n" "$bin" "${cpu[@]}"
    done
  done
  exit 0
fi

ANCHORS=${ANCHORS:-c1,d1,f1,f2,f3,f5} REPS=${REPS:-2} ./run-anchors.sh "$@" "${E[@]}"
