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

# The servers and the parsers that face the network, again under
# AddressSanitizer and UndefinedBehaviorSanitizer: malformed input, clients
# that vanish and shut-downs must neither crash nor leak.
asan_tests=(httpserv_test mcp_test mcp_wire_test json_test audit_test)
cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=ON >/dev/null
cmake --build build-asan --target "${asan_tests[@]}"
ctest --test-dir build-asan --output-on-failure -j "$jobs" \
  -R "^($(IFS='|'; echo "${asan_tests[*]}"))\$"

ctest --test-dir build --output-on-failure -j "$jobs"
