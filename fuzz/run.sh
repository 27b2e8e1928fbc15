#!/usr/bin/env bash
# Runs every fuzz target for a while from its seed corpus, and prints what each reached.
#   fuzz/run.sh BUILD_DIR [SECONDS]     (default 10 seconds a target)
# The targets run side by side, as many at once as there are processors to run on, so that each
# has a processor of its own for its time. New inputs go to a scratch folder; the seeds in the
# tree stay as they are. Any crash leaves its input in BUILD_DIR/fuzz-crashes and fails the run.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
crashes=$build/fuzz-crashes
mkdir -p "$crashes"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
targets=(path_mask content_length page_producer request_cycle fcgi_connection fcgi_policies)

# fuzz TARGET: runs it, and writes what it reached to $scratch/TARGET.report; a failure there
# begins with "FAIL:".
fuzz() {
  local target=$1 log=$scratch/$1.log length=() result runs speed coverage corpus
  mkdir "$scratch/$target"
  # A connection's bounds (its pairs, their number, its body) lie far past libFuzzer's default
  # input length.
  [ "$target" = fcgi_connection ] && length=(-max_len=400000)
  "$build/fuzz/${target}_fuzz" "${length[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$crashes/${target}-" "$scratch/$target" "$here/corpus/$target" >"$log" 2>&1
  result=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  corpus=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)
  {
    echo "fuzz $target: ${runs:-?} runs, ${speed:-?} exec/s, ${coverage:-no coverage}, ${corpus:-}"
    if [ "$result" -ne 0 ]; then
      echo "FAIL: fuzz $target exited $result"
      grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    fi
  } >"$scratch/$target.report"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n; done
  fuzz "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  cat "$scratch/$target.report" 2>/dev/null || echo "FAIL: fuzz $target said nothing"
  grep -q '^FAIL:' "$scratch/$target.report" 2>/dev/null && status=1
  [ -f "$scratch/$target.report" ] || status=1
done
exit $status
