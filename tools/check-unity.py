#!/usr/bin/env python3
"""Checks that a folder's test files can share a unity source.

A test program (every tests/*.cpp of a folder) compiles its files as one
source (or a few at a time: QP_UNITY_BATCH), so every pair of them is
checked. Each file keeps its code in a namespace named after the file
(`namespace graph_test` in graph_test.cpp), so one file's helpers cannot
hide another's. What a namespace cannot hold still reaches the files batched
after it, and is checked here:
- a file without its own namespace;
- a macro, or a name declared at file scope (a global operator replacement
  and what it needs), that another file of the folder also uses: the first
  file's declaration would silently hide a header's name there;
- a using directive at file scope, other than for a namespace of the test
  headers (or literals): the file puts it inside its own namespace instead.

Our libraries compile their files in unity batches too, without a namespace
per file. Their file-local names (in an anonymous namespace, `static` at
namespace scope, macros) reach the files batched after them, so for each
library this checks:
- a file-local name that another file of the library declares at namespace
  scope too (file-locally, in a named namespace or by a using-declaration):
  the same signature fails the build only when the two files happen to share
  a batch, another one silently joins the overload set;
- a macro that another file of the library uses or defines.

Prints each clash as `name: declared in A, used in B` (or the directive, or
the file) and exits 1 on any.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["lipc", "convolution", "host", "engine", "widgets", "editor", "plugin"]
# Test programs of their own made of several files: folder, subfolder, files.
PROGRAMS = [("host", "tests/hostile", "hostile_*_test.cpp"), ("plugin", "tests/vst3host", "*_test.cpp")]

# Each library's folders (cmake: qp_library and its SOURCE_DIRS).
LIBRARIES = [["lipc"], ["convolution"], ["host"], ["engine/tables"], ["engine/units"], ["engine/control"],
             ["engine/processor", "editor"], ["widgets"]]

SKIP = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P", "main", "operator", "namespace",
        "return", "if", "for", "while", "switch", "new", "delete"}

# An alias declared the same way in two files names the same thing in both.
ALIAS = re.compile(r"^(?:using\s+\w+|namespace\s+\w+)\s*=")

DECL = [
    re.compile(r"^#define\s+(\w+)"),
    re.compile(r"^(?:template\s*<.*>\s*)?(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)"),
    re.compile(r"^using\s+(\w+)\s*="),
    # A function or variable: a type, then the name, then ( = { [ or ;
    re.compile(r"^(?:(?:static|inline|constexpr|const|extern|thread_local|volatile)\s+)*"
               r"(?:template\s*<[^>]*>\s*)?[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](\w+)\s*(?:\(|=|\{|\[|;)"),
]


def strip(text):
    """The text without comments, string and character literals."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)


def file_scope(text):
    """The lines outside every named namespace (a namespace's own opening line
    excluded)."""
    named_depth = []  # brace depth at which each open named namespace began
    depth = 0
    for line in text.splitlines():
        m = re.match(r"^\s*namespace\s+([\w:]+)\s*\{?", line)
        if m and not line.rstrip().endswith(";"):
            named_depth.append(depth)
        elif not named_depth:
            yield line
        depth += line.count("{") - line.count("}")
        while named_depth and depth <= named_depth[-1] and "}" in line:
            named_depth.pop()


def directives(text):
    """The namespaces named by using directives at file scope."""
    return [u.group(1) for u in (re.match(r"^using\s+namespace\s+([\w:]+)\s*;", line) for line in file_scope(text)) if u]


def declared(text):
    """Names declared at column 0 at file scope, each with the line that
    declares it."""
    names = {}
    for line in file_scope(text):
        if line[:1] in ("", " ", "\t", "}", "{") or line.startswith("using namespace"):
            continue
        for pattern in DECL:
            d = pattern.match(line)
            if d and d.group(1) not in SKIP:
                names.setdefault(d.group(1), line.strip())
                break
    return names


def file_local(text):
    """Names a library file keeps to itself: declared at column 0 in an
    anonymous namespace or with `static`, and macros, each with its line."""
    names = {}
    depth = 0
    anonymous = []  # brace depth at which each open anonymous namespace began
    for line in text.splitlines():
        if re.match(r"^\s*namespace\s*(\{|$)", line):
            anonymous.append(depth)
        elif line[:1] not in ("", " ", "\t", "}", "{") and not line.startswith("using namespace") and (
            (anonymous and depth == anonymous[-1] + 1) or line.startswith(("static ", "#define"))
        ):
            for pattern in DECL:
                d = pattern.match(line)
                if d and d.group(1) not in SKIP:
                    names.setdefault(d.group(1), line.strip())
                    break
        depth += line.count("{") - line.count("}")
        while anonymous and depth <= anonymous[-1] and "}" in line:
            anonymous.pop()
    return names


def namespace_scope(text):
    """Names declared at column 0 (in any namespace), using-declarations
    included."""
    names = set()
    for line in text.splitlines():
        if line[:1] in ("", " ", "\t", "}", "{") or line.startswith("using namespace"):
            continue
        u = re.match(r"^using\s+[\w:]+::(\w+)\s*;", line)
        if u:
            names.add(u.group(1))
            continue
        for pattern in DECL:
            d = pattern.match(line)
            if d and d.group(1) not in SKIP:
                names.add(d.group(1))
                break
    return names


def library_clashes():
    """File-local names two files of one library share, and macros one file
    defines and another uses."""
    clashes = []
    for folders in LIBRARIES:
        files = sorted(f for folder in folders for f in (ROOT / folder).glob("*.cpp"))
        texts = {f: strip(f.read_text()) for f in files}
        tokens = {f: set(re.findall(r"\b[A-Za-z_]\w*\b", t)) for f, t in texts.items()}
        local = {f: file_local(t) for f, t in texts.items()}
        scope = {f: namespace_scope(t) for f, t in texts.items()}
        for a in files:
            for name, line in sorted(local[a].items()):
                for b in files:
                    if b != a and (name in scope[b] or (line.startswith("#define") and name in tokens[b])):
                        clashes.append(f"{name}: file-local in {a.relative_to(ROOT)}, also in {b.relative_to(ROOT)}")
    return clashes


def main():
    clashes = library_clashes()
    # The test namespaces that test headers declare.
    own = set()
    for folder in FOLDERS:
        for h in (ROOT / folder).rglob("tests/**/*.h"):
            own |= set(re.findall(r"^namespace\s+([\w:]+)", h.read_text(), flags=re.M))
    # Folders of a program of its own with several test files (qp_test_program
    # compiles those in unity batches too), and which of their files it holds.
    programs = [(ROOT / folder / sub, pattern) for folder, sub, pattern in PROGRAMS]
    for folder in FOLDERS:
        for tests, pattern in [(t, "*.cpp") for t in sorted((ROOT / folder).rglob("tests"))] + [
            p for p in programs if p[0].is_relative_to(ROOT / folder)
        ]:
            files = sorted(tests.glob(pattern))
            if len(files) < 2:
                continue
            texts = {f: strip(f.read_text()) for f in files}
            tokens = {f: set(re.findall(r"\b[A-Za-z_]\w*\b", t)) for f, t in texts.items()}
            decls = {f: declared(t) for f, t in texts.items()}
            # Aliases the folder's test headers declare, by the same line.
            shared = set()
            for h in tests.glob("*.h"):
                shared |= {line.strip() for line in strip(h.read_text()).splitlines() if ALIAS.match(line.strip())}
            for a in files:
                own_ns = re.sub(r"\W", "_", a.stem)
                if not re.search(rf"^namespace {own_ns}\b", texts[a], flags=re.M):
                    clashes.append(f"{a.relative_to(ROOT)}: no namespace {own_ns} around its code")
                for ns in directives(texts[a]):
                    if ns not in own and not ns.endswith("literals"):
                        clashes.append(f"using namespace {ns}: at file scope in {a.relative_to(ROOT)}")
                for name, line in sorted(decls[a].items()):
                    for b in files:
                        if b == a or name not in tokens[b]:
                            continue
                        if ALIAS.match(line) and (decls[b].get(name) == line or line in shared):
                            continue
                        clashes.append(f"{name}: declared in {a.relative_to(ROOT)}, used in {b.relative_to(ROOT)}")
    for c in clashes:
        print(c)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
