#!/usr/bin/env bash
# The example's steps one after another, each timed; every step resumes
# where it stopped. DATA goes to ./data (or $KWS_DATA).
#   bash run_all.sh [--processes N] [--threads N]
# --processes: worker processes of synthesis, features and evaluation;
# --threads: PyTorch's training threads. Both default to min(4, cores), so
# that a shared machine stays usable.
set -euo pipefail
cd "$(dirname "$0")"
py=/usr/bin/python3
cores=$(nproc 2>/dev/null || echo 2)
processes=$(( cores < 4 ? cores : 4 ))
threads=$processes
while [ $# -gt 0 ]; do
  case "$1" in
    --processes) processes="$2"; shift 2 ;;
    --processes=*) processes="${1#*=}"; shift ;;
    --threads) threads="$2"; shift 2 ;;
    --threads=*) threads="${1#*=}"; shift ;;
    *) echo "run_all: unknown option $1 (--processes N, --threads N)" >&2; exit 2 ;;
  esac
done
step() {
  local start=$SECONDS
  "$py" "$@"
  echo "run_all: $1 took $((SECONDS - start)) s"
}
total=$SECONDS
step make_data.py --processes "$processes"
step features.py --processes "$processes"
if "$py" -c 'import torch' 2>/dev/null; then
  step train.py --threads "$threads"
else
  echo "run_all: torch is not installed (apt-get install python3-torch): training skipped"
  exit 0
fi
step evaluate_kws.py --processes "$processes"
echo "run_all: all steps in $((SECONDS - total)) s"
