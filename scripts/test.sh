#!/usr/bin/env bash
# Installs what is missing, builds the llama.cpp tools and the tiny test model, builds the agent
# and its tests, checks that the fuzz targets build, and runs every test with ctest.
#   scripts/test.sh            a plain debug build (what CI runs: with the llama.cpp build it fits
#                              CI's time on two cores, which the sanitizer build does not)
#   scripts/test.sh asan       under AddressSanitizer and UBSan
# The tests that drive the real llama.cpp tools and the tiny model skip when these are not configured.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

bash scripts/install-deps.sh
llama_bin="$(bash scripts/build-llama-tools.sh)"
# The model sits beside the tools it was made for, keyed by the same source commit.
llama_root="$(dirname "$(dirname "$llama_bin")")"
test_model="$llama_root/tiny-test-model.gguf"
if [ ! -f "$test_model" ]; then
  partial="$(mktemp "$test_model.XXXXXX")"
  /usr/bin/python3 scripts/make-test-model.py "$llama_root/src" "$partial"
  mv "$partial" "$test_model"
fi

cmake --preset "$preset" -DZARN_LLAMA_BIN_DIR="$llama_bin" -DZARN_TEST_MODEL="$test_model" >/dev/null
cmake --build --preset "$preset"
bash scripts/build-fuzz.sh check
ctest --preset "$preset" -j "$(nproc)"
