#!/usr/bin/env bash
# Installs what is missing, configures, builds everything and runs every test with ctest.
#   SANITIZE=1       builds in build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer;
#   SANITIZE=thread  builds in build-tsan/ with ThreadSanitizer, against an Abseil built with it
#                    (scripts/tsan-deps.sh, cached outside the tree);
#   FULL=1 (and CI=true, as CI sets it) runs the plain suite, the format and static checks of the lines
#                    changed since STYLE_BASE (scripts/check-style.sh), both sanitizer modes, then every
#                    fuzz target for FUZZ_SECONDS seconds (default 30) through scripts/fuzz.sh;
#   DEBUG_INFO=lines builds with line tables only (the default), full with all debug information;
#   TESTS=fast       runs the tests without the label "long" (the fast loop; ctest -LE long);
#   CTEST_ARGS="..." passes more arguments to ctest (for example -R netrund).
# Every build uses ccache (scripts/ccache-env.sh); each step ends with its time and the share of its
# compilations the cache served. The tests' temporary files go to a folder of the run (TMPDIR and
# TEST_TMPDIR), removed when the run ends.
# Any failing test, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${SANITIZE:-0}
full=${FULL:-0}
if [ "${CI:-}" = "true" ] && [ -z "${FULL:-}" ]; then
  full=1
fi

. scripts/ccache-env.sh

step() {
  local name=$1
  shift
  local start=$SECONDS counts
  counts=$(ccache_counts)
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s; $(ccache_report "$counts")"
  df -h . | tail -n 1
}

# After a step of the full run has passed, its build folder is no longer needed; under CI each is removed
# then, so that the four builds never take disk space together (KEEP_BUILDS=1 keeps them).
drop_build() {
  if [ "${CI:-}" = "true" ] && [ "${KEEP_BUILDS:-0}" != "1" ]; then
    rm -rf "$1"
  fi
}

if [ "$full" = "1" ] && [ "$sanitize" = "0" ]; then
  total=$SECONDS
  total_counts=$(ccache_counts)
  step "suite" env FULL=0 SANITIZE=0 "$0"
  step "format and static checks of the changed lines" ./scripts/check-style.sh "${STYLE_BASE:-HEAD^1}" build
  drop_build build
  step "suite under AddressSanitizer and UndefinedBehaviorSanitizer" env FULL=0 SANITIZE=1 "$0"
  drop_build build-sanitize
  step "suite under ThreadSanitizer" env FULL=0 SANITIZE=thread "$0"
  drop_build build-tsan
  step "fuzz targets" ./scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  drop_build build-fuzz
  df -h . | tail -n 1
  echo "=== all: $((SECONDS - total)) s; $(ccache_report "$total_counts")"
  exit 0
fi

./scripts/install-deps.sh

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVENDOR_DEBUG_INFO=${DEBUG_INFO}")
case "$sanitize" in
  0) ;;
  1)
    build_dir=build-sanitize
    cmake_args+=(-DVENDOR_SANITIZE=ON)
    # Allocation-failure paths are tested: a huge request returns null as it would without ASan.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  thread)
    build_dir=build-tsan
    absl_prefix=$(./scripts/tsan-deps.sh | tail -n 1)
    # absl_DIR too: a cached one would keep an earlier build of Abseil.
    cmake_args+=(-DVENDOR_SANITIZE=thread "-DCMAKE_PREFIX_PATH=$absl_prefix" "-Dabsl_DIR=$absl_prefix/lib/cmake/absl")
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1}
    ;;
  *)
    echo "SANITIZE must be 0, 1 or thread" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
cmake -S . -B "$build_dir" "${cmake_args[@]}"
build_start=$SECONDS
cmake --build "$build_dir" -j "$jobs" -- -l "$((jobs + 4))"
echo "build: $((SECONDS - build_start)) s"

# The tests' temporary files (GoogleTest's death tests and captured output, the tests' own folders) go
# to one folder of this run, removed when it ends. Its name is short: the HIDL stand-in's sockets live
# in folders below it, and a socket's path has at most 107 bytes.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/t.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp TEST_TMPDIR=$run_tmp
ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$jobs")
if [ "${TESTS:-all}" = "fast" ]; then
  ctest_args+=(-LE long)
fi
read -r -a extra_ctest_args <<<"${CTEST_ARGS:-}"
tests_start=$SECONDS
ctest "${ctest_args[@]}" "${extra_ctest_args[@]}"
echo "tests: $((SECONDS - tests_start)) s"
