#!/usr/bin/env python3
"""The include-and-call graph of engine/control and engine/processor.

A file points at each header it includes; a header points at the source
files that implement it (a .cpp that includes it and whose name starts with
the header's or that defines members of a class the header declares, or a
file that derives from an interface the header declares). The
largest strongly connected component is the loop a change in one of its
files can reach back through. Usage: engine-graph.py [--check] [source root]

--check fails (exit 1) when a loop holds files of both folders beyond an
interface and its implementation: the processor calls the control model,
and the model reaches the processor only through an interface whose
implementation never calls it back.
"""
import os
import re
import sys

args = sys.argv[1:]
check = "--check" in args
args = [a for a in args if a != "--check"]
root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
folders = ["engine/control", "engine/processor"]
files = {}
folder_of = {}
for folder in folders:
    for name in sorted(os.listdir(os.path.join(root, folder))):
        if name.endswith((".h", ".cpp")):
            with open(os.path.join(root, folder, name), encoding="utf-8") as f:
                files[name] = f.read()
            folder_of[name] = folder

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
interface = re.compile(r"^(?:class|struct)\s+(I[A-Z]\w*)\b[^;\n]*$", re.M)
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


classes = re.compile(r"^(?:class|struct)\s+([A-Z]\w*)\b[^;\n]*$", re.M)
declares = {name: set(classes.findall(text)) for name, text in files.items() if name.endswith(".h")}
for name in [n for n in files if n.endswith(".cpp")]:
    for header in reached(name):
        defines = any(re.search(r"^[A-Za-z][^;(\n]*\b" + c + r"::~?\w+\s*\(", files[name], re.M) for c in declares[header])
        if name.startswith(header[:-2]) or defines:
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
if check:
    # An interface and its implementation form a loop of their own (the
    # header points at the class that derives from it, which includes it):
    # what is left of a loop without the interface's header and sources must
    # lie in one folder. Only a header that declares interfaces alone counts.
    interfaces = {h for h in declared.values() if all(c in declared for c in declares[h])}

    def beyond_interfaces(comp):
        return [n for n in comp if not any(n.startswith(i[:-2]) for i in interfaces)]

    mixed = [comp for comp in comps if len({folder_of[n] for n in beyond_interfaces(comp)}) > 1]
    for comp in mixed:
        print(f"control and processor in one loop: {' '.join(comp)}")
    sys.exit(1 if mixed else 0)
