#!/usr/bin/env bash
# Installs what is missing, builds the agent and its tests, and runs every test with ctest.
#   scripts/test.sh            the debug build (what CI runs first)
#   scripts/test.sh asan       the same under AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
