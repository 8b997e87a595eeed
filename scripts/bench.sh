#!/usr/bin/env bash
# Installs what is missing, builds every benchmark program under bench/ in Release (in build-release/)
# and runs them one after another, then prints one table of every ratio of the run.
#
# Each benchmark of the system's path runs beside its baseline (the plainest way this machine does the
# same work) in the same program run; every program prints its own ratio rows, and the closing table
# gathers them all, naming the program, the system's path, its baseline and, where a ratio has one,
# the goal and whether this run met it. The machines are shared and noisy: only ratios of one run are
# compared, and each figure is the best of BENCH_REPETITIONS runs (default 3).
#
#   ./scripts/bench.sh [--full] [program...] [-- benchmark arguments...]
#     --full      the programs that take long run their full sizes too (the IPU OCR networks with the
#                 installed model data); by default they run their smaller sizes
#     program     run only these programs (default: every program under bench/)
#     arguments   after --, passed to every program (for example --benchmark_filter=link)
#   BENCH_TABLE=file  also writes the closing table to that file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh

full=0
selected=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1 ;;
    --) shift; extra=("$@"); break ;;
    -*) extra+=("$1") ;;
    *) selected+=("$1") ;;
  esac
  shift
done

./scripts/install-deps.sh

build_dir=${BENCH_BUILD_DIR:-build-release}
repetitions=${BENCH_REPETITIONS:-3}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The build writes the list of benchmark programs (bench/programs.txt) when it configures bench/.
mapfile -t programs < "$build_dir/bench/programs.txt"
if [ ${#selected[@]} -gt 0 ]; then
  for p in "${selected[@]}"; do
    if ! printf '%s\n' "${programs[@]}" | grep -qx "$p"; then
      echo "no benchmark program $p under bench/ (there are: ${programs[*]})" >&2
      exit 2
    fi
  done
  programs=("${selected[@]}")
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${programs[@]}"

# The arguments of a program's default run, and of its full one.
program_args() {
  local program=$1
  case "$program" in
    ocr_ipu_bench) [ "$full" = 1 ] || echo "--benchmark_filter=-installed_model" ;;
    ocr_road_bench) [ "$full" = 1 ] && echo "--installed_models" ;;
  esac
  return 0
}

out_dir=$(mktemp -d)
trap 'rm -rf "$out_dir"' EXIT

status=0
failed=()
total=$SECONDS
for program in "${programs[@]}"; do
  echo
  echo "== $program"
  start=$SECONDS
  read -r -a own_args <<<"$(program_args "$program")"
  if ! "$build_dir/bench/$program" --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
      "${own_args[@]}" "${extra[@]}" | tee "$out_dir/$program.txt"; then
    status=1
    failed+=("$program")
  fi
  echo "== $program: $((SECONDS - start)) s"
done

table() {
  echo "Every ratio of this run (best of $repetitions runs each; a ratio above 1 means the system's path is"
  echo "slower than its baseline; the goal, where a ratio has one, is the most it may be):"
  echo
  echo "| program | benchmark (the system's path) | baseline | system | baseline time | ratio | goal | runs |"
  echo "|---|---|---|---|---|---|---|---|"
  for program in "${programs[@]}"; do
    grep -E '^\| ' "$out_dir/$program.txt" | grep -v -E '^\|( benchmark |-)' | sed "s/^| /| $program | /" || true
  done
}

echo
table | tee "${BENCH_TABLE:-/dev/null}"
echo
echo "${#programs[@]} programs in $((SECONDS - total)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmark programs that failed: ${failed[*]}" >&2
fi
exit "$status"
