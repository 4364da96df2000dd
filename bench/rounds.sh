# Sourced by the export benchmarks: their clock, and the alternated rounds of those that time one
# export against another.

# The worker's environment for a benchmark whose media lie in $1.
bench_env() {
  export PLOVIK_PUBLIC_DIR="$1"
  export PLOVIK_NO_ENV_FILE=1
  export APP_BASE_URL=http://127.0.0.1:9
  export PLOVIK_ALLOW_SOFTWARE_GPU=1
  export PLOVIK_SMART_RENDER=0
  export SPDLOG_LEVEL=warn
}

# wall LOG CMD...: runs CMD with standard error to LOG and prints its wall time in seconds.
wall() {
  local log=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" 2>"$log" >/dev/null || { echo "failed: $* (see $log)" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}

# alternate_rounds LABEL RUN_A RUN_MP4 ROUNDS GOAL: a warm-up of RUN_A (page cache, shader cache),
# then ROUNDS rounds of both, the MP4 one first in every other round; the ratio is taken within
# each round and the medians and ranges printed against GOAL (LABEL / MP4 at most).
alternate_rounds() {
  local label=$1 run_a=$2 run_mp4=$3 rounds=$4 goal=$5
  local r t m rows=()
  "$run_a" >/dev/null
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
      t=$("$run_a"); m=$("$run_mp4")
    else
      m=$("$run_mp4"); t=$("$run_a")
    fi
    printf '  round %d: %s %6.2f s  MP4 %6.2f s\n' "$r" "$label" "$t" "$m"
    rows+=("$t $m")
  done
  python3 - "$label" "$goal" "${rows[@]}" <<'PY'
import statistics, sys
label, goal = sys.argv[1], float(sys.argv[2])
rows = [tuple(map(float, r.split())) for r in sys.argv[3:]]
def span(xs): return f"{statistics.median(xs):6.2f} ({min(xs):.2f}-{max(xs):.2f})"
ratios = [t / m for t, m in rows]
r = statistics.median(ratios)
print(f"{label} {span([t for t, _ in rows])} s   MP4 {span([m for _, m in rows])} s   "
      f"{label} / MP4 = {r:.3f} ({min(ratios):.3f}-{max(ratios):.3f}) "
      f"(goal at most {goal:g}: {'met' if r <= goal else 'MISSED'})")
PY
}
