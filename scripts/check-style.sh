#!/usr/bin/env bash
# check-style.sh [BASE] [BUILD]: checks the lines changed since BASE against the tree's format
# (.clang-format) and its static checks (.clang-tidy). BUILD is a configured and built folder whose
# compile_commands.json gives each source's flags (default build/). BASE defaults to STYLE_BASE, else
# to the first parent of HEAD: a landing is a merge, so its first parent is the tree before it; for a
# commit that is no merge, its parent. Fails, listing what it found, when a changed line is formatted
# otherwise or a check reports it; FIX=1 formats the changed lines in place.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${1:-${STYLE_BASE:-HEAD^1}}
build_dir=${2:-build}
if ! git rev-parse --verify -q "$base^{commit}" >/dev/null; then
  echo "check-style: no commit $base to compare with; nothing checked"
  exit 0
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "check-style: $build_dir/compile_commands.json is missing: configure and build $build_dir first" >&2
  exit 2
fi

status=0
# Format: only the changed lines of the tree's own C++ sources (a moved file counts its changed lines).
# FIX=1 formats those lines in place instead.
format_findings=""
while read -r file ranges; do
  [ -f "$file" ] || continue
  args=()
  for r in $ranges; do args+=("--lines=$r"); done
  if [ "${FIX:-0}" = "1" ]; then
    clang-format-14 -i "${args[@]}" "$file"
  elif ! out=$(clang-format-14 --dry-run --Werror "${args[@]}" "$file" 2>&1); then
    lines=$(printf '%s\n' "$out" | sed -n -E 's/^[^:]+:([0-9]+):[0-9]+: error: .*/\1/p' | sort -n -u | paste -s -d ' ')
    format_findings+="  $file: lines ${lines:-?}"$'\n'
  fi
done < <(scripts/changed-lines.py "$base")
if [ -n "$format_findings" ]; then
  echo "check-style: these changed lines are formatted otherwise (FIX=1 $0 $base formats them):"
  printf '%s' "$format_findings"
  status=1
else
  echo "check-style: format of the changed lines: clean"
fi

# Static checks: the changed lines of the changed sources that the build compiles (a header's lines are
# seen through the sources that include it when those change too).
mapfile -t sources < <(git diff --name-only -M --diff-filter=AMR "$base" -- '*.cc' |
  while read -r f; do grep -q "\"file\": \"[^\"]*/$f\"" "$build_dir/compile_commands.json" && echo "$f"; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-style: static checks: no changed source the build compiles"
else
  tidy_out=$(git diff -U0 -M "$base" -- "${sources[@]}" |
    clang-tidy-diff-14.py -clang-tidy-binary clang-tidy-14 -p1 -path "$build_dir" -j "$(nproc)" -quiet \
      -iregex '.*\.cc' 2>&1 || true)
  findings=$(printf '%s\n' "$tidy_out" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' |
    grep -v -E "^[^:]*/$build_dir/" || true)
  if [ -n "$findings" ]; then
    echo "check-style: static checks on the changed lines of ${#sources[@]} sources found:"
    printf '%s\n' "$tidy_out"
    status=1
  else
    echo "check-style: static checks on the changed lines of ${#sources[@]} sources: clean"
  fi
fi
exit $status
