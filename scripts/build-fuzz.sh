#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, in a build directory of their own, with
# the code under test instrumented too (clang 14 cannot compile coroutines under
# -fsanitize=function, hence -fno-sanitize=function).
#   scripts/build-fuzz.sh          optimised for fuzzing, in build/fuzz
#   scripts/build-fuzz.sh check    unoptimised, in build/fuzz-check: only shows that they build
#                                  (scripts/test.sh runs this; it takes half the time)
# Then run a target, e.g.  build/fuzz/tests/json_reader_fuzz -max_total_time=60
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "") dir=build/fuzz optimisation="-O1 -g" ;;
  check) dir=build/fuzz-check optimisation="-O0" ;;
  *) echo "usage: $0 [check]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DZARN_BUILD_FUZZ=ON -DZARN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$optimisation -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" >/dev/null
cmake --build "$dir" --target fuzz_targets
