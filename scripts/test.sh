#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit, component and black-box
# tests, then each fuzz target for a few seconds (built with clang in
# build-fuzz/), then the real-ZFS suite in a throw-away guest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs" -LE zfsvm

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzzers
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz

ctest --test-dir build --output-on-failure -L zfsvm
