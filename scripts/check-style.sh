#!/usr/bin/env bash
# check-style.sh [BASE] [BUILD]: checks the lines changed since BASE against the tree's format
# (.clang-format) and its static checks (.clang-tidy). BUILD is a configured and built folder whose
# compile_commands.json gives each source's flags (default build/). BASE defaults to STYLE_BASE, else
# to the first parent of HEAD: a landing is a merge, so its first parent is the tree before it; for a
# commit that is no merge, its parent. Fails, listing what it found, when a changed line is formatted
# otherwise or a check reports it; `git clang-format BASE` formats the changed lines in place.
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
# Format: only the changed lines of the tree's own C++ sources.
format_diff=$(git clang-format-14 --binary clang-format-14 --extensions cc,h --diff "$base" -- . 2>&1 || true)
case "$format_diff" in
  "" | *"no modified files to format"* | *"did not modify any files"*)
    echo "check-style: format of the changed lines: clean" ;;
  *)
    echo "check-style: these changed lines are formatted otherwise (git clang-format $base mends them):"
    printf '%s\n' "$format_diff"
    status=1 ;;
esac

# Static checks: the changed lines of the changed sources that the build compiles (a header's lines are
# seen through the sources that include it when those change too).
mapfile -t sources < <(git diff --name-only --diff-filter=AM "$base" -- '*.cc' |
  while read -r f; do grep -q "\"file\": \"[^\"]*/$f\"" "$build_dir/compile_commands.json" && echo "$f"; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-style: static checks: no changed source the build compiles"
else
  tidy_out=$(git diff -U0 "$base" -- "${sources[@]}" |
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
