#!/usr/bin/env bash
# The plain configure of README on a machine with build-essential and cmake alone: the optional
# parts whose packages are missing are left out, each with one line naming its Debian package,
# and stop the configuration with that line when asked for. GoogleTest and libfcgi are hidden
# from CMake here rather than removed from the machine.
#   prerequisites_test.sh SOURCE_DIR
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
source=$1
scratch
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_IGNORE_PREFIX_PATH=/usr)
tests_line='-- Tests left out: they need libgtest-dev (apt-get install libgtest-dev)'
bench_line='-- Benchmarks left out: they need libfcgi-dev (apt-get install libfcgi-dev)'

# name|options|exit status|lines the output must hold, "&" between them
cases=(
  "plain|${hidden[*]}|0|$tests_line&$bench_line"
  "tests asked for|${hidden[*]} -DBUILD_TESTING=ON|1|Tests (-DBUILD_TESTING=ON) need libgtest-dev: apt-get install"
  "benchmarks asked for|${hidden[*]} -DBUILD_TESTING=OFF -DWAPDECK_BENCH=ON|1|Benchmarks (-DWAPDECK_BENCH=ON) need libfcgi-dev: apt-get install"
  "both turned off|${hidden[*]} -DBUILD_TESTING=OFF -DWAPDECK_BENCH=OFF|0|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name options status lines <<<"$case"
  rm -rf "$dir/build"
  # shellcheck disable=SC2086  # the options are words
  cmake -S "$source" -B "$dir/build" $options >"$dir/out" 2>&1
  got=$?
  [ "$got" = "$status" ] || fail "$name: cmake exited $got, not $status: $(tail -5 "$dir/out")"
  IFS='&' read -ra wanted <<<"$lines"
  for line in "${wanted[@]}"; do
    grep -qF -- "$line" "$dir/out" || fail "$name: no line '$line' in: $(grep -v '^-- \(Check\|Detect\)' "$dir/out")"
  done
  # A part turned off says nothing.
  [ -z "$lines" ] && grep -q 'left out' "$dir/out" && fail "$name: a part turned off still said: $(grep 'left out' "$dir/out")"
  echo "prerequisites, $name: exit $got as expected"
done
checks_passed "prerequisites: all checks passed"
