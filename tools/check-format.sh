#!/usr/bin/env bash
# Checks the format of the C++ lines a change touches, never of untouched
# code: clang-format-diff over `git diff -U0` against a base.
#   tools/check-format.sh          the base is the merge base with origin/main
#                                  (uncommitted changes included); on main
#                                  itself, the last commit's own lines, as
#                                  advice only (exit 0; QP_FORMAT_STRICT=1
#                                  makes it fail): code merged from a branch
#                                  was checked there; a merge commit, a root
#                                  commit or a shallow clone without the
#                                  parent: nothing to check
#   tools/check-format.sh REV      the base is REV (e.g. HEAD~3)
#   tools/check-format.sh -i ...   formats those lines in place instead
# Styles: .clang-format (Allman, 4 spaces) and convolution/.clang-format (K&R,
# 2 spaces) by folder; the K&R files outside convolution/ are listed below.
# Exit 1, printing the change that would fix them, when touched lines are off.
set -euo pipefail
cd "$(dirname "$0")/.."

inplace=()
if [ "${1:-}" = "-i" ]; then
  inplace=(-i)
  shift
fi

fmtdiff=$(command -v clang-format-diff || command -v clang-format-diff-14 || true)
if [ -z "$fmtdiff" ] || ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check-format: clang-format-diff or git not found, skipped"
  exit 0
fi

base=${1:-}
head=()
strict=1
if [ -z "$base" ]; then
  upstream=$(git merge-base HEAD origin/main 2>/dev/null || true)
  if [ -n "$upstream" ] && [ "$upstream" != "$(git rev-parse HEAD)" ]; then
    base=$upstream
  elif [ "$(git rev-list --parents -n 1 HEAD | wc -w)" -eq 2 ] && git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
    head=(HEAD)
    strict=${QP_FORMAT_STRICT:-0}
  else
    echo "check-format: no base to compare with (merge or root commit, or shallow clone), skipped"
    exit 0
  fi
fi

# K&R files outside convolution/.
kr_files=(tools/embed.cpp tools/zir_rooms.cpp bench/conv_fft_bench.cpp bench/conv_zita_bench.cpp
  bench/zir_load_bench.cpp)
kr_exclude=()
for f in "${kr_files[@]}"; do kr_exclude+=(":(exclude)$f"); done

# Lines a change only moves (the same text removed elsewhere in the diff, e.g.
# a file split in two) are not its own: they keep the form they had. What is
# left goes to clang-format-diff as the new side's line ranges.
new_lines_only() {
  python3 -c '
import re, sys
diff = sys.stdin.read().splitlines()
removed = {}
for line in diff:
    if line.startswith("-") and not line.startswith("---"):
        removed[line[1:]] = removed.get(line[1:], 0) + 1
name, at, run = None, 0, []
def flush():
    if name and run:
        print("@@ -0,0 +%d,%d @@" % (run[0], len(run)))
    run.clear()
for line in diff:
    if line.startswith("+++ "):
        flush()
        name = line[4:]
        print("+++ " + name)
    elif line.startswith("@@"):
        flush()
        at = int(re.match(r"@@ -\S+ \+(\d+)", line).group(1))
    elif line.startswith("+"):
        text = line[1:]
        if removed.get(text, 0) > 0:
            removed[text] -= 1
            flush()
        else:
            if run and run[-1] != at - 1:
                flush()
            run.append(at)
        at += 1
flush()
'
}

sources=('*.cpp' '*.h' '*.c' '*.hpp')
out=$(
  git diff -U0 --no-color "$base" "${head[@]}" -- "${sources[@]}" "${kr_exclude[@]}" | new_lines_only |
    "$fmtdiff" -p1 "${inplace[@]}"
  git diff -U0 --no-color "$base" "${head[@]}" -- "${kr_files[@]}" | new_lines_only |
    "$fmtdiff" -p1 -style=file:convolution/.clang-format "${inplace[@]}"
)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "check-format: touched lines are not formatted; tools/check-format.sh -i ${base} fixes them" >&2
  if [ "$strict" = 1 ]; then
    exit 1
  fi
  echo "check-format: advice only (the last commit on main)" >&2
  exit 0
fi
echo "check-format: touched lines against ${base} are formatted"
