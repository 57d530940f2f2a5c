#!/usr/bin/env bash
# Installs what is missing, builds the agent and its tests, and runs every test with ctest.
#   scripts/test.sh            under AddressSanitizer and UBSan (what CI runs)
#   scripts/test.sh debug      a plain debug build
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
