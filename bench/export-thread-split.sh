#!/usr/bin/env bash
# Export wall time of the anchor projects T1 and T4 (frames 0 to FRAMES) under several splits of the
# cores between the software GPU's threads, x264 and the decoders, the settings alternated within
# each round so that the machine's load falls on all of them alike. Compare medians per setting.
#   bench/export-thread-split.sh build/dev/framekiln/framekiln "default:" "lp4:LP_NUM_THREADS=4" \
#     "x264-4:X264_THREADS=4"
# A setting is name:VAR=value ...; X264_THREADS=N gives the encoder "-threads N" through a
# wrapper of ffmpeg. Env: REPS (rounds, default 3), FRAMES (default 120), ANCHORS_DIR, BENCH_DIR.
set -euo pipefail
fk=$(realpath "${1:?usage: export-thread-split.sh path/to/framekiln name:VAR=value ...}")
shift
repo=$(cd "$(dirname "$0")/.." && pwd)
anchors=${ANCHORS_DIR:-$repo/../../shared/anchors}
[[ -d $anchors/editor ]] || anchors=/work/shared/anchors
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/ffmpeg" <<'WRAP'
#!/usr/bin/env bash
# -threads is an output option: it goes just before the output, the last argument.
a=("$@"); n=${#a[@]}
if [[ -n ${X264_THREADS:-} && $n -gt 1 ]]; then exec ffmpeg "${a[@]:0:n-1}" -threads "$X264_THREADS" "${a[n-1]}"; fi
exec ffmpeg "$@"
WRAP
chmod +x "$work/ffmpeg"
# Every frame rendered: the plain path is what these measure.
export PLOVIK_SMART_RENDER=0
export PLOVIK_ALLOW_SOFTWARE_GPU=1 PLOVIK_NO_ENV_FILE=1 APP_BASE_URL=http://127.0.0.1:9 SPDLOG_LEVEL=error
export PLOVIK_MEDIA_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}/anchors-bench} FFMPEG_BIN=$work/ffmpeg
frames=${FRAMES:-120}
echo "# uptime: $(uptime)"
for r in $(seq "${REPS:-3}"); do
  for setting in "$@"; do
    name=${setting%%:*}
    read -ra vars <<<"${setting#*:}"
    for t in T1:T1-one-clip T4:T4-pip4; do
      s=$(date +%s.%N)
      env "${vars[@]}" "$fk" --timeline "$anchors/editor/${t#*:}.json" --in-frame 0 \
        --out-frame "$frames" --out "$work/out.mp4" >/dev/null 2>"$work/log" ||
        { echo "$name ${t%%:*}: export failed" >&2; cat "$work/log" >&2; exit 1; }
      e=$(date +%s.%N)
      awk -v r="$r" -v n="$name" -v t="${t%%:*}" -v s="$s" -v e="$e" -v f="$frames" \
        'BEGIN { printf "%s %s %s %.2f s %.2f fps\n", r, n, t, e - s, f / (e - s) }'
    done
  done
  echo "# round $r load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
