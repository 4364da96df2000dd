#!/usr/bin/env bash
# Runs every fuzz target for a bounded time under AFL++, in parallel and at low priority, seeded
# from the test documents and the seeds kept here, then prints each target's figures.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]     (default: every target)
#
# Runs go to BUILD_DIR/runs/<target>; a run that is started again resumes from its queue.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR SECONDS [TARGET ...]}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [TARGET ...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(timeline cube lower bitstream)

# Seeds: the documents the tests read, the bitstream seeds made from small encoded files, plus the
# small hand-made ones in fuzz/seeds.
seed_dir() {
  local target=$1 dir=$build/seeds/$1
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$here"/seeds/"$target"/* "$dir"/ 2>/dev/null || true
  case $target in
    timeline) cp "$root"/framekiln/tests/data/lower/*.expected.json "$dir"/ ;;
    lower) find "$root"/framekiln/tests/data/lower -name '*.json' ! -name '*.expected.json' -exec cp {} "$dir"/ \; ;;
    bitstream) bash "$here"/bitstream_seeds.sh "$dir" >&2 ;;
  esac
  # Earlier findings stay seeds, so a fixed fault keeps being exercised.
  cp "$here"/regressions/"$target"-* "$dir"/ 2>/dev/null || true
  echo "$dir"
}

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
# ASan and UBSan report through abort so AFL++ sees a crash.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
  seeds=$(seed_dir "$t")
  out=$build/runs/$t
  mkdir -p "$out"
  input=$seeds
  [ -d "$out/default/queue" ] && input=-  # resume
  dict=(-x "$here/json.dict")
  [ "$t" = bitstream ] && dict=()  # binary input: JSON tokens would only waste mutations
  nice -n 15 afl-fuzz -i "$input" -o "$out" -V "$seconds" -m none -t 2000 "${dict[@]}" \
    -- "$build/fuzz/fuzz_$t" >"$out/afl.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

for t in "${targets[@]}"; do
  stats=$build/runs/$t/default/fuzzer_stats
  if [ ! -f "$stats" ]; then echo "$t: no statistics (see $build/runs/$t/afl.log)"; status=1; continue; fi
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  echo "$t: $(get execs_done) executions in $(get run_time) s, $(get edges_found) edges" \
       "($(get bitmap_cvg) of the map), corpus $(get corpus_count), crashes $(get saved_crashes)," \
       "hangs $(get saved_hangs)"
done
exit $status
