#!/usr/bin/env python3
"""Checks that the folders of src/ and core/ include each other only downward.

Reads every `#include "src/..."` and `#include "core/..."` line under src/ and core/, builds the
graph of folders, and fails when
  - two folders include each other, directly or through others (a cycle), or
  - a folder includes one that ARCHITECTURE.md's layer list does not place below it, or
  - a folder is missing from that list.

The layer list is the fenced block after the heading "## Layers" in ARCHITECTURE.md: one line per
layer, top first; a line holds one or more folders (separated by spaces or commas) that must not
include each other, optionally followed by "#" and a comment.

Usage: scripts/check-layers.py [repository root]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:src|core)/[A-Za-z0-9_]+)/')


def folder_of(path: pathlib.Path, root: pathlib.Path) -> str | None:
    parts = path.relative_to(root).parts
    if len(parts) < 3:  # src/main.cpp stands above every folder
        return None
    return f"{parts[0]}/{parts[1]}"


def read_graph(root: pathlib.Path) -> dict[str, dict[str, list[str]]]:
    graph: dict[str, dict[str, list[str]]] = {}
    for top in ("core", "src"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".inc") or not path.is_file():
                continue
            folder = folder_of(path, root)
            if folder is None:
                continue
            edges = graph.setdefault(folder, {})
            for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
                m = INCLUDE.match(line)
                if m and m.group(1) != folder:
                    edges.setdefault(m.group(1), []).append(str(path.relative_to(root)))
    return graph


def read_layers(root: pathlib.Path) -> list[list[str]] | None:
    doc = root / "ARCHITECTURE.md"
    if not doc.is_file():
        return None
    text = doc.read_text(encoding="utf-8")
    m = re.search(r"^## Layers\s*$.*?^```[^\n]*\n(.*?)^```", text, re.S | re.M)
    if not m:
        return None
    layers = []
    for line in m.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            layers.append([name for name in re.split(r"[,\s]+", line) if name])
    return layers


def find_cycle(graph: dict[str, dict[str, list[str]]]) -> list[str] | None:
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    graph = read_graph(root)
    failures = []

    cycle = find_cycle(graph)
    if cycle:
        steps = []
        for a, b in zip(cycle, cycle[1:]):
            steps.append(f"  {a} -> {b}   ({graph[a][b][0]})")
        failures.append("folders include each other in a cycle:\n" + "\n".join(steps))

    layers = read_layers(root)
    if layers is None:
        failures.append("ARCHITECTURE.md has no fenced layer list under '## Layers'")
    else:
        rank = {}
        for index, layer in enumerate(layers):
            for name in layer:
                rank[name] = len(layers) - index  # higher number = higher layer
        for folder in sorted(graph):
            if folder not in rank:
                failures.append(f"{folder} is not placed in ARCHITECTURE.md's layer list")
                continue
            for target, files in sorted(graph[folder].items()):
                if target not in rank:
                    continue  # reported above when it holds sources
                if rank[target] >= rank[folder]:
                    failures.append(f"{folder} includes {target}, which is not below it ({files[0]})")

    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(graph)} folders; every include points down the layers")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
