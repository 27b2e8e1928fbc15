#!/usr/bin/env bash
# Measures the memory a wapdeck.cgi FastCGI responder holds at its bounds (per connection, per
# process, with and without its memory budget) and writes the memory section of bench/RESULTS.md.
# Given a commit, that commit's build is measured beside this one. About a minute.
#   bench/memory.sh [COMMIT]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" python3
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target wapdeck_cgi >/dev/null
if [ $# -gt 0 ]; then
  . bench/before.sh
  build_before "$1" wapdeck_cgi
  python3 bench/memory.py build "$BEFORE_BUILD" "$1"
else
  python3 bench/memory.py build
fi
