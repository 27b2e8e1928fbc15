#!/usr/bin/env bash
# Measures wapdeck.cgi per request against hand-written programs that give the same answer, as
# whole processes and under lighttpd, and writes bench/RESULTS.md.
#   bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" gnuplot-nox libgtest-dev hyperfine wrk strace lighttpd curl python3
cmake -S . -B build -DBUILD_TESTING=ON -DWAPDECK_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
python3 bench/measure.py build
python3 bench/plot.py
