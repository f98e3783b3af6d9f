#!/usr/bin/env python3
"""The include-and-call graph of engine/control and engine/processor.

A file points at each header it includes; a header points at the source
files that implement it (a .cpp that includes it and whose name starts with
the header's, or that derives from an interface the header declares). The
largest strongly connected component is the loop a change in one of its
files can reach back through. Usage: engine-graph.py [source root]
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
folders = ["engine/control", "engine/processor"]
files = {}
for folder in folders:
    for name in sorted(os.listdir(os.path.join(root, folder))):
        if name.endswith((".h", ".cpp")):
            with open(os.path.join(root, folder, name), encoding="utf-8") as f:
                files[name] = f.read()

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
interface = re.compile(r"^(?:class|struct)\s+(I[A-Z]\w*)\b", re.M)
derives = re.compile(r"(?:class|struct)\s+[\w:]+(?:\s+final)?\s*:\s*(?:public\s+)?([\w:]+)")

edges = {name: set() for name in files}
declared = {}
for name, text in files.items():
    if name.endswith(".h"):
        for m in interface.finditer(text):
            declared[m.group(1)] = name
for name, text in files.items():
    for m in include.finditer(text):
        target = os.path.basename(m.group(1))
        if target in files:
            edges[name].add(target)


def reached(name):
    seen, todo = set(), [name]
    while todo:
        for w in edges[todo.pop()]:
            if w.endswith(".h") and w not in seen:
                seen.add(w)
                todo.append(w)
    return seen


for name in [n for n in files if n.endswith(".cpp")]:
    for header in reached(name):
        if name.startswith(header[:-2]):
            edges[header].add(name)
for name, text in files.items():
    for m in derives.finditer(text):
        base = m.group(1).split("::")[-1]
        if base in declared and declared[base] != name:
            edges[declared[base]].add(name)

# Tarjan's strongly connected components.
index, low, stack, on, comps = {}, {}, [], set(), []
sys.setrecursionlimit(10000)


def visit(v):
    index[v] = low[v] = len(index)
    stack.append(v)
    on.add(v)
    for w in edges[v]:
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop()
            on.discard(w)
            comp.append(w)
            if w == v:
                break
        comps.append(sorted(comp))


for v in sorted(edges):
    if v not in index:
        visit(v)
comps.sort(key=len, reverse=True)
print(f"{len(files)} files, {sum(len(e) for e in edges.values())} edges")
for comp in comps:
    if len(comp) > 1:
        print(f"loop of {len(comp)}: {' '.join(comp)}")
print(f"largest loop: {len(comps[0]) if comps and len(comps[0]) > 1 else 0} files")
