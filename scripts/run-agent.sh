#!/usr/bin/env bash
# Installs what is missing, builds the release agent and runs it with the given arguments
# (default: `help`, the overview of its commands).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zarn-agent >/dev/null
if [ "$#" -eq 0 ]; then set -- help; fi
exec build/release/zarn-agent "$@"
