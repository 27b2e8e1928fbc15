#!/usr/bin/env bash
# bench/compare.py in its smoke form, the build against itself: it must run to its end and write
# its table with every row, each with its figures.
#   bench_compare_test.sh BUILD TABLE
set -uo pipefail
build=$1 table=$2
rm -f "$table"
python3 "$(dirname "$0")/../../bench/compare.py" --smoke "$build" "$table" >/dev/null ||
  { echo "FAIL: bench/compare.py --smoke ended with status $?"; exit 1; }
[ -s "$table" ] || { echo "FAIL: bench/compare.py --smoke wrote no table to $table"; exit 1; }
failures=0
number='[0-9][0-9,.]*'
# The rows each table must have: a pattern and how many rows match it.
while IFS=: read -r count pattern; do
  found=$(grep -cE "^$pattern$" "$table")
  [ "$found" = "$count" ] || { echo "FAIL: $count rows like '$pattern' expected, $found found"; failures=$((failures + 1)); }
done <<ROWS
6:\| instructions \| (kept connection|a connection each), [^|]* \| $number \| $number \| $number \|
1:\| instructions \| CGI \| $number \| $number \| $number \|
2:\| system calls \| (kept connection|a connection each) \| $number \($number to $number\) \| $number \($number to $number\) \| $number \|
1:\| system calls \| CGI \| $number \| $number \| $number \|
1:\| minor faults \| CGI \| $number \| $number \| $number \|
1:\| peak RSS, KiB \| CGI \| $number \| $number \| $number \|
3:\| (the same build|this build|hand-written C) \| $number µs \| $number \|
6:\| (kept connection|a connection each) \| (1|16|64) \| $number \| $number \| $number \| $number µs \| $number µs \| 0 \|
ROWS
[ "$failures" -eq 0 ] || { cat "$table"; exit 1; }
echo "bench compare: the smoke run wrote every row"
