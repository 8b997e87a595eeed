#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for the given number of seconds
# (default 60), several side by side (FUZZ_JOBS), starting from its seed corpus in fuzz/corpus/<target>/.
#   ./scripts/fuzz.sh [seconds] [target-name...]
# A crash, leak, timeout or out-of-memory ends the run with a failure; the input is kept in
# build-fuzz/findings/<target>/ and the fuzzer's output in build-fuzz/findings/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh

seconds=${1:-60}
shift || true

./scripts/install-deps.sh

build_dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVENDOR_FUZZ=ON "-DVENDOR_DEBUG_INFO=${DEBUG_INFO}"
cmake --build "$build_dir" -j "$(nproc)" --target fuzzers -- -l "$(($(nproc) + 4))"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

findings=$build_dir/findings
mkdir -p "$findings"
# The targets' temporary files go to a folder of this run, removed when it ends.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/f.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp TEST_TMPDIR=$run_tmp

# Runs one target and leaves its one-line result in $findings/<name>.result ("ok ..." or "FAILED ...").
run_target() {
  local binary=$1 corpus=$2 name
  name=$(basename "$binary")
  # The fuzzer adds what it finds to a work corpus in the build folder; the tree keeps the seeds.
  local work=$build_dir/corpus/$name
  mkdir -p "$work" "$findings/$name"
  local start=$SECONDS
  if "$binary" "$work" "$corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/$name/" >"$findings/$name.log" 2>&1; then
    echo "ok fuzz $name: clean after $((SECONDS - start)) s ($(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$findings/$name.log" | grep -o '[0-9]*$') runs)" \
      >"$findings/$name.result"
  else
    echo "FAILED fuzz $name: FAILED, see $findings/$name.log and $findings/$name/" >"$findings/$name.result"
  fi
}

# Targets run side by side, FUZZ_JOBS at a time (default half the cores, at most 6: each may use up to
# the 4 GiB rss limit).
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
if [ -z "${FUZZ_JOBS:-}" ] && [ "$jobs" -gt 6 ]; then jobs=6; fi
[ "$jobs" -ge 1 ] || jobs=1
names=()
running=0
while read -r binary corpus; do
  [ -n "$binary" ] || continue
  name=$(basename "$binary")
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  rm -f "$findings/$name.result"
  names+=("$name")
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$binary" "$corpus" &
  running=$((running + 1))
done <"$build_dir/fuzz/targets.txt"
wait

failed=()
for name in "${names[@]}"; do
  result=$(cat "$findings/$name.result" 2>/dev/null || echo "FAILED fuzz $name: no result, see $findings/$name.log")
  case "$result" in
    ok\ *) echo "${result#ok }" ;;
    *)
      echo "${result#FAILED }" >&2
      grep -a -E '^(==[0-9]+== ?ERROR|SUMMARY|.*runtime error|.*Check failed)' "$findings/$name.log" 2>/dev/null | head -n 5 >&2 || true
      failed+=("$name")
      ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
