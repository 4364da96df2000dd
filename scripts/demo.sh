#!/usr/bin/env bash
# The demo: what the system can show so far. It grows with the worker.
set -euo pipefail
build_dir=${1:-build/dev}
echo "Plovik native part built in $build_dir."
echo "The demo arrives with the first export (a local render of a timeline to an MP4 file)."
