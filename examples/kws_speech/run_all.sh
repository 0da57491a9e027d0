#!/usr/bin/env bash
# The example's steps one after another, each timed; every step resumes
# where it stopped. DATA goes to ./data (or $KWS_DATA).
#   bash run_all.sh [--processes N]
set -euo pipefail
cd "$(dirname "$0")"
py=/usr/bin/python3
step() {
  local start=$SECONDS
  "$py" "$@"
  echo "run_all: $1 took $((SECONDS - start)) s"
}
total=$SECONDS
step make_data.py "$@"
step features.py "$@"
if "$py" -c 'import torch' 2>/dev/null; then
  step train.py
else
  echo "run_all: torch is not installed (apt-get install python3-torch): training skipped"
  exit 0
fi
step evaluate_kws.py "$@"
echo "run_all: all steps in $((SECONDS - total)) s"
