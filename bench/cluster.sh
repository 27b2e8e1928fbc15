#!/usr/bin/env bash
# The cluster of tests/integration/cluster.sh with longer faults, then bench/cluster_rounds.sh
# while it stands: the scale rounds, their section of bench/RESULTS.md, the answers over time in
# bench/plots/cluster-timeline.tsv, and the plots. About eight minutes, as root (it makes network
# namespaces).
#   bench/cluster.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" gnuplot-nox
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
bash tests/integration/cluster.sh --bench bench/cluster_rounds.sh build/wapdeck.cgi
python3 bench/plot.py
