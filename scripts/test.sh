#!/usr/bin/env bash
# Sets up, builds and runs every test: each fuzz target for a few seconds
# (built with clang in build-fuzz/), then the unit, component, black-box and
# real-ZFS tests (the last in a throw-away guest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_FUZZ_SECONDS=5 >/dev/null
cmake --build build-fuzz --target fuzzers
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz

ctest --test-dir build --output-on-failure -j "$jobs"
