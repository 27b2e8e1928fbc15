#!/usr/bin/env bash
# Measures wapdeck.cgi as a FastCGI responder under nginx and lighttpd beside the static file, CGI
# and hand-written responders, and writes the FastCGI section of bench/RESULTS.md. About 15
# minutes with the defaults; a short form: bench/fastcgi.sh 1 1
#   bench/fastcgi.sh [ROUNDS [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" gnuplot-nox wrk curl nginx lighttpd fcgiwrap util-linux python3
cmake -S . -B build -DWAPDECK_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
python3 bench/fastcgi.py build "$@"
python3 bench/plot.py
