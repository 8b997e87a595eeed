#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release (in build-release/) and runs them all:
# the coprocessor link's payloads, the command round trip and batch throughput to the real
# ipu_cmdrunner, the compiler's text reader, vISA phase pipeline and assembler, the crash-log key tool, the quantised
# convolution and LSTM kernels of the OCR networks, the exposure motion estimate, and the
# white-balance grid-sample classification, frame screening and whole frame, and the exposure
# plug-in's input translation, and one OCR request through the NNAPI road (application, nnapi_driverd,
# link, netrund) on the CPU and the IPU paths. Each benchmark of the system's
# path runs beside its baseline (the plainest way this machine does the same work) in the same
# run, and the script ends with a table of the ratios. The machines are shared and noisy: only
# ratios of one run are compared, and each figure is the best of BENCH_REPETITIONS runs (default 3).
#
# Arguments are passed to every benchmark program (for example --benchmark_filter=link).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh

./scripts/install-deps.sh

build_dir=${BENCH_BUILD_DIR:-build-release}
repetitions=${BENCH_REPETITIONS:-3}
programs=(link_bench command_bench text_reader_bench compiler_bench assembler_bench keytool_bench quantized_conv_bench
          quantized_lstm_bench motion_estimation_bench awb_classify_bench awb_screening_bench
          awb_frame_bench aec_input_bench ocr_road_bench)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" -j "$(nproc)" --target "${programs[@]}"

out_dir=$(mktemp -d)
trap 'rm -rf "$out_dir"' EXIT

status=0
for program in "${programs[@]}"; do
  echo
  echo "== $program"
  "$build_dir/bench/$program" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true "$@" \
    | tee "$out_dir/$program.txt" || status=1
done

echo
echo "== ratios of this run (best of $repetitions runs each; above 1 the system's path is slower)"
echo
echo "| benchmark | baseline | system | baseline time | ratio | runs |"
echo "|---|---|---|---|---|---|"
for program in "${programs[@]}"; do
  grep -E '^\| ' "$out_dir/$program.txt" | grep -v '^| benchmark |' || true
done
exit "$status"
