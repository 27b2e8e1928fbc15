#!/usr/bin/env bash
# Measures what a request costs wapdeck.cgi in this build and in COMMIT's: instructions by
# callgrind, system calls by strace, and short wrk runs through nginx; writes the compare section
# of bench/RESULTS.md. About three minutes with the defaults.
#   bench/compare.sh COMMIT [ROUNDS [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" libgtest-dev valgrind strace wrk curl nginx \
  util-linux python3
cmake -S . -B build -DWAPDECK_BENCH=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
. bench/before.sh
build_before "$1" wapdeck_cgi wapdeck_unconfined
python3 bench/compare.py build "${2:-5}" "${3:-2}" "$BEFORE_BUILD" "$1"
