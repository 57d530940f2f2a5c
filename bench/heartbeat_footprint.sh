#!/usr/bin/env bash
# The code an idle agent runs in one heartbeat, counted by callgrind in the idle benchmark (a 1 s
# heartbeat over TLS, the real llama.cpp tools): distinct 64-byte lines and 4 KiB pages per object
# file, and the agent's functions that take the most lines. Each of 30 one-second windows holds one
# heartbeat, and the figures are those of the median window. A window that also holds rarer work,
# such as the end of a claim's long poll (one in about 28 s), runs more lines; the largest shows how
# many.
#
# After each second of sleep these lines are out of the caches, so a heartbeat's CPU time follows
# how many it runs (each a wait on memory, each new page a page walk) far more than how many
# instructions. Unlike the idle benchmark's CPU figure, which moves by 10-20 % with the machine's
# neighbours, this count is the same from run to run: it shows what a change does in one run.
#
#   bench/heartbeat_footprint.sh [BUILD_DIR]   (a configured release build, default build/release,
#                                              which it brings up to date; needs valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
source bench/idle_callgrind.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
idle_under_callgrind "$build" "$work" 30 1 --dump-instr=yes

python3 - "$work"/callgrind.out.* <<'EOF'
import collections, sys
sys.path.insert(0, "bench")
from callgrind_rows import named_rows

def count(path):
    """The lines (address >> 6) that each object and each function ran in one dump."""
    # With --dump-instr each cost line starts with an instruction address, absolute or relative to
    # the previous one.
    lines = collections.defaultdict(set)
    by_function = collections.defaultdict(set)
    obj = fn = None
    address = 0
    call_site_next = False
    for key, name, row in named_rows(path):
        if key == "ob":
            obj = name.rsplit("/", 1)[-1]
            continue
        if key == "fn":
            fn = name
            continue
        if key == "calls":
            call_site_next = True  # the next cost line is the call's inclusive cost at the call site
            continue
        token = row.split(maxsplit=1)[0] if row.strip() else ""
        if token.startswith("0x"):
            address = int(token, 16)
        elif token[:1] in ("+", "-") and token[1:].isdigit():
            address += int(token)
        elif token != "*":
            continue
        if call_site_next:
            call_site_next = False
            continue
        lines[obj].add(address >> 6)
        by_function[(obj, fn)].add(address >> 6)
    return lines, by_function


windows = sorted((count(path) for path in sys.argv[1:]), key=lambda w: sum(len(s) for s in w[0].values()))
totals = [sum(len(s) for s in w[0].values()) for w in windows]
lines, by_function = windows[len(windows) // 2]

total = sum(len(s) for s in lines.values())
pages = {o: len({line >> 6 for line in s}) for o, s in lines.items()}
print(f"distinct code lines run in one idle heartbeat: {total} ({total * 64 // 1024} KiB), "
      f"in {sum(pages.values())} pages (the median of {len(totals)} one-second windows; "
      f"the least {totals[0]}, the most {totals[-1]})")
print(f"  {'object':<28}{'lines':>7}{'pages':>7}")
for o, s in sorted(lines.items(), key=lambda item: -len(item[1])):
    print(f"  {o:<28}{len(s):>7}{pages[o]:>7}")
print("the agent's functions with the most lines:")
agent = sorted(((len(s), f) for (o, f), s in by_function.items() if o.startswith("zarn-agent")), reverse=True)
for n, f in agent[:25]:
    print(f"  {n:>5}  {f[:150]}")
EOF
