#!/usr/bin/env bash
# Writes cmake/hot_text.order: the agent's functions that an idle agent runs (heartbeats and the
# ends of claim long polls), as callgrind saw them over 30 s of the idle benchmark (a 1 s heartbeat
# over TLS, the real llama.cpp tools). The release build links the agent with lld and lays these
# functions out first, side by side: after each second of sleep a heartbeat's code is out of the
# caches and the TLB, and packed together it spans far fewer pages than spread over the whole
# binary. Names the list no longer matches are skipped at link time, so a stale list costs only
# speed; run this again after changes to the heartbeat path.
#
#   bench/hot_text_order.sh [BUILD_DIR]   (a configured release build, default build/release,
#                                         which it brings up to date; needs valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=cmake/hot_text.order
source bench/idle_callgrind.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
idle_under_callgrind "$build" "$work" 1 30 --demangle=no

python3 - "$work"/callgrind.out.1 "$out" <<'EOF'
import re, sys
sys.path.insert(0, "bench")
from callgrind_rows import named_rows

# A function row ("fn=") belongs to the object of the last "ob=" row. Code without a symbol shows
# as an address, and valgrind's own frames as "(below main)": neither is a name the linker knows.
functions, obj = set(), ""
for key, name, _ in named_rows(sys.argv[1]):
    if key == "ob":
        obj = name.rsplit("/", 1)[-1]
    elif key == "fn" and obj == "zarn-agent" and re.fullmatch(r"[A-Za-z_][\w.$]*", name):
        functions.add(name)

with open(sys.argv[2], "w") as f:
    # Sorted by name: callgrind's own order changes from run to run, the set hardly at all.
    f.write("# The agent's functions an idle agent runs, by name; written by bench/hot_text_order.sh,\n")
    f.write("# read by the release link (lld --symbol-ordering-file).\n")
    f.write("\n".join(sorted(functions)) + "\n")
print(f"{sys.argv[2]}: {len(functions)} functions")
EOF
