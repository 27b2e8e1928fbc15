#!/usr/bin/env bash
# Runs every fuzz target for a while from its seed corpus, and prints what each reached.
#   fuzz/run.sh BUILD_DIR [SECONDS]     (default 10 seconds a target)
# New inputs go to a scratch folder; the seeds in the tree stay as they are. Any crash leaves its
# input in BUILD_DIR/fuzz-crashes and fails the run.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
crashes=$build/fuzz-crashes
mkdir -p "$crashes"
status=0
for target in path_mask content_length page_producer request_cycle fcgi_connection fcgi_policies; do
  scratch=$(mktemp -d)
  log=$scratch/log
  # A connection's bounds (its pairs, their number, its body) lie far past libFuzzer's default
  # input length.
  length=()
  [ "$target" = fcgi_connection ] && length=(-max_len=400000)
  "$build/fuzz/${target}_fuzz" "${length[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$crashes/${target}-" "$scratch" "$here/corpus/$target" >"$log" 2>&1
  result=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  corpus=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)
  echo "fuzz $target: ${runs:-?} runs, ${speed:-?} exec/s, ${coverage:-no coverage}, ${corpus:-}"
  if [ "$result" -ne 0 ]; then
    echo "FAIL: fuzz $target exited $result"; grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
