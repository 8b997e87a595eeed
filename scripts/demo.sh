#!/usr/bin/env bash
# Installs what is missing, configures, builds, and runs the main job: today's furthest end-to-end path.
#
# First the command processor, then the main job, a pipeline compiled and run through the host API
# on the simulated IPU with its output pixels checked (ipu_blur_demo), and then the other pieces (a
# short sensor-hub session, one ConfirmationUI prompt, one fingerprint enrolment with two
# authentications... see below). ipu_cmdrunner starts on the simulated coprocessor link, ION
# allocator and coprocessor chip with its IPU (/dev/ipu; this machine has none of them), and a client (tools/cmdrunner_client)
# sends it two command batches over the link: initialise the IPU, take two DMA channels and their
# interrupts, allocate two buffers; then write 64 bytes into the first buffer, move them by DMA into
# a line buffer of the IPU and back out into the second buffer, wait for both transfers, read the
# second buffer and flush. The client prints every status and checks that the bytes that came back
# are the bytes it sent. Then the script stops the server with SIGTERM (exit status 0).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh

./scripts/install-deps.sh

build_dir=${DEMO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVENDOR_DEBUG_INFO=${DEBUG_INFO}"
# Everything the demo runs is built first, so that the steps' times below are the running alone.
cmake --build "$build_dir" -j "$(nproc)" --target ipu_cmdrunner cmdrunner_client kelm_demo kelm_debug_simd \
  trusted_appd confirmationui_service confirmationui_client fingerprint_service fingerprint_client \
  stats_service ipu_blur_demo awb_scene_run com.tuned.stats.awb com.vellor.3atuning.k9t3_imx363 netrund \
  netrund_with_test_engines netrund_end_to_end_test cpu_ocr_demo ocr_cpu_models nn_managerd nnapi_driverd \
  nnapi_client netrund_with_test_ipu ocr_ipu_model_data warping_scenario_run com.vellor.node.warping \
  eis_scenario com.vellor.node.eis pcg_demo
demo_start=$SECONDS

# section TITLE: ends the previous step with its time and starts the next one.
section_title=
section_start=$SECONDS
section() {
  if [ -n "$section_title" ]; then
    echo "-- $section_title: $((SECONDS - section_start)) s"
  fi
  section_title=$1
  section_start=$SECONDS
  echo
  echo "== $1"
}

server="$build_dir/ipu/command/processor/ipu_cmdrunner"
client="$build_dir/tools/cmdrunner_client"
port=13

# The link's run directory: the server and the client find each other there.
run_dir=$(mktemp -d)
export OSKELCOMM_RUN_DIR="$run_dir"
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

section "starting ipu_cmdrunner on port $port (run directory $run_dir)"
"$server" --oskel_comm_port="$port" 2> "$run_dir/ipu_cmdrunner.log" &
server_pid=$!

echo
echo "== cmdrunner_client: tools/cmdrunner_client/dma_round_trip.batches"
"$client" --port="$port" tools/cmdrunner_client/dma_round_trip.batches

echo
echo "== stopping ipu_cmdrunner with SIGTERM"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "ipu_cmdrunner exit status: $status"

echo
echo "== what ipu_cmdrunner logged"
grep -E '^[IWEF][0-9]{4} ' "$run_dir/ipu_cmdrunner.log" || true
[ "$status" -eq 0 ]

# The main job: a pipeline through the host API on the simulated IPU. ipu_blur_demo acquires the
# device, builds a graph of a 3x3 box blur and a pointwise stage ((sum >> 3) + 5) between a 128 x 96
# DRAM input and output, compiles it with the real compiler and assembler (UlxCompileGraph), creates
# device buffers and a job, runs it with UlxExecuteJob (DMA in, two stencil processors executing the
# compiled machine code, DMA out) and checks every output pixel against the same pipeline computed
# on the host and against the functional model's run of the compiled programs, printing both checks.
section "Host API job on the simulated IPU: UlxCompileGraph and UlxExecuteJob, pixels checked"
mkdir -p "$build_dir/demo"
blur_status=0
"$build_dir/tools/ipu_blur_demo" 2> "$build_dir/demo/ipu_blur_demo.log" || blur_status=$?
echo "ipu_blur_demo exit status: $blur_status"
[ "$blur_status" -eq 0 ]

# A short sensor-hub session: libkelm (in kelm_demo) against the simulated kelm_debug service
# (kelm_debug_simd), with the log capture switched on; files and properties under a temporary root.
section "sensor hub: kelm_demo against kelm_debug_simd"
kelm_dir=$(mktemp -d)
mkdir -p "$kelm_dir/root/data/vendor/sensors/log" "$kelm_dir/props" "$kelm_dir/run"
printf 1 > "$kelm_dir/props/persist.vendor.debug.kelm.logger"
export VENDOR_PATH_ROOT="$kelm_dir/root" VENDOR_PROPERTY_ROOT="$kelm_dir/props" VENDOR_QMI_RUN_DIR="$kelm_dir/run"
"$build_dir/platform/qmi/kelm_debug_simd" --run-dir "$kelm_dir/run" &
simd_pid=$!
kelm_status=0
"$build_dir/sensors/kelm/kelm_demo" 2> "$kelm_dir/kelm.log" || kelm_status=$?
kill -TERM "$simd_pid" 2>/dev/null || true
wait "$simd_pid" 2>/dev/null || true
echo
echo "== what libkelm logged"
cat "$kelm_dir/kelm.log"
echo
echo "== what libkelm wrote: data/vendor/sensors/log/sensor_log.txt"
cat "$kelm_dir/root/data/vendor/sensors/log/sensor_log.txt"
echo "== data/vendor/sensors/cal.txt"
cat "$kelm_dir/root/data/vendor/sensors/cal.txt"
rm -rf "$kelm_dir"
echo "kelm_demo exit status: $kelm_status"
[ "$kelm_status" -eq 0 ]

# One ConfirmationUI prompt: confirmationui_service with trusted_appd (the simulated keymaster and
# ConfirmationUI applications); confirmationui_client asks for a confirmation over HIDL, taps the
# prompt's confirm button on the service's simulated touch screen and checks the confirmation token
# with the keymaster's key. Each piece has its own run directory under a temporary folder.
section "ConfirmationUI: confirmationui_client against confirmationui_service and trusted_appd"
cui_dir=$(mktemp -d)
mkdir -m 700 "$cui_dir/ta" "$cui_dir/hidl" "$cui_dir/props" "$cui_dir/input"
export VENDOR_TA_RUN_DIR="$cui_dir/ta" VENDOR_HIDL_RUN_DIR="$cui_dir/hidl" VENDOR_PROPERTY_ROOT="$cui_dir/props" \
  VENDOR_INPUT_DEVICE_DIR="$cui_dir/input"
"$build_dir/platform/trusted_appd" 2> "$cui_dir/trusted_appd.log" &
ta_pid=$!
for _ in $(seq 100); do [ -S "$cui_dir/ta/trusted_appd.sock" ] && break; sleep 0.05; done
"$build_dir/security/confirmationui/confirmationui_service" 2> "$cui_dir/service.log" &
cui_pid=$!
cui_status=0
"$build_dir/security/confirmationui/confirmationui_client" || cui_status=$?
kill -TERM "$cui_pid" "$ta_pid" 2>/dev/null || true
wait "$cui_pid" "$ta_pid" 2>/dev/null || true
echo
echo "== what confirmationui_service logged (the prompt's road)"
grep -E 'installed HMAC key|grace period|waking up|Transition to Interactive|Fetching Result|Result yields' \
  "$cui_dir/service.log" || true
rm -rf "$cui_dir"
echo "confirmationui_client exit status: $cui_status"
[ "$cui_status" -eq 0 ]

# One fingerprint enrolment and two authentications: fingerprint_service with trusted_appd (the
# simulated fingerprint and keymaster applications) and the statistics stand-in; fingerprint_client
# sets its callback and an active group, places a simulated finger on the service's sensor through its
# control socket, enrols it, authenticates with it (accepted, with a token) and with an unknown
# finger (rejected), printing every callback.
section "Fingerprint: fingerprint_client against fingerprint_service, trusted_appd and stats_service"
fp_dir=$(mktemp -d)
mkdir -m 700 "$fp_dir/ta" "$fp_dir/hidl" "$fp_dir/props" "$fp_dir/root" "$fp_dir/store"
export VENDOR_TA_RUN_DIR="$fp_dir/ta" VENDOR_HIDL_RUN_DIR="$fp_dir/hidl" VENDOR_PROPERTY_ROOT="$fp_dir/props" \
  VENDOR_PATH_ROOT="$fp_dir/root"
"$build_dir/platform/trusted_appd" 2> "$fp_dir/trusted_appd.log" &
ta_pid=$!
for _ in $(seq 100); do [ -S "$fp_dir/ta/trusted_appd.sock" ] && break; sleep 0.05; done
"$build_dir/platform/stats/stats_service" "$fp_dir/stats.txt" 2> "$fp_dir/stats.log" &
stats_pid=$!
"$build_dir/security/fingerprint/fingerprint_service" 2> "$fp_dir/service.log" &
fp_pid=$!
fp_status=0
"$build_dir/security/fingerprint/fingerprint_client" "$fp_dir/store" || fp_status=$?
kill -TERM "$fp_pid" "$stats_pid" "$ta_pid" 2>/dev/null || true
wait "$fp_pid" "$stats_pid" "$ta_pid" 2>/dev/null || true
echo
echo "== what fingerprint_service logged (the interrupt waits of its tasks, the cancelled authentication)"
cat "$fp_dir/service.log"
rm -rf "$fp_dir"
echo "fingerprint_client exit status: $fp_status"
[ "$fp_status" -eq 0 ]

# The white-balance plug-in's scene run: awb_scene_run loads com.tuned.stats.awb and the imx363
# tuning library by file name into the camera host stand-in, shows one camera a colour chart on a grey
# wall (lens shading, sensor noise) under each of the tuning's 16 lights at a bright and a dim level
# and prints per light the gains, the colour temperature against the light's and the angular error
# of the gains in degrees, with their mean and largest; then it drives the camera through daylight,
# tungsten, fluorescent, a mixed scene (30 % tungsten in a D50 room) and a flash sequence (pre-flash
# frames, then the capture at two flash strengths), asking for the debug blob on every frame. It
# prints each scene's decision (host illuminant number), gains and colour temperature, and fails
# when a frame's blob disagrees with that frame's outputs.
section "White balance: awb_scene_run through com.tuned.stats.awb"
awb_dir=$(mktemp -d)
mkdir "$awb_dir/props"
awb_status=0
VENDOR_PROPERTY_ROOT="$awb_dir/props" "$build_dir/camera/stats/awb/awb_scene_run" \
  "$build_dir/camera/stats/awb/com.tuned.stats.awb.so" \
  "$build_dir/camera/support/tuning/com.vellor.3atuning.k9t3_imx363.so" 2> "$awb_dir/plugin.log" || awb_status=$?
rm -rf "$awb_dir"
echo "awb_scene_run exit status: $awb_status"
[ "$awb_status" -eq 0 ]

# The NN server: netrund_end_to_end_test starts netrund (and its build with the test engines) as a
# child process on the simulated link, ION and IPU, and drives it over link service 5 with the NN
# server protocol: models prepared with and without pools (refused OEM numbers answered), requests
# executed with several input pools and output pools sent back, models destroyed, a second client
# session, and bad input answered while the server keeps serving.
section "NN server: netrund driven over the link"
nn_status=0
"$build_dir/ml/netrund/netrund_end_to_end_test" 2> /dev/null | grep -E '^\[ *(RUN|OK|FAILED|PASSED) *\]' || nn_status=$?
echo "netrund_end_to_end_test exit status: $nn_status"
[ "$nn_status" -eq 0 ]

# CPU OCR through the NN server: cpu_ocr_demo starts netrund as a child process on the simulated
# link with OCR_OPERATION_CPU_MODEL_DIR at the build's model directory (the generated settings
# files), prepares the CPU detector (OEM 10001) and the Latin recognizer (10000) with synthesised
# weights pools, sends one request to each and prints the detector grid and the recognizer's best
# class per step.
section "CPU OCR: netrund serving the detector and the Latin recognizer"
ocr_status=0
"$build_dir/ml/netrund/cpu_ocr_demo" "$build_dir/ml/netrund/netrund" "$build_dir/data/ocr_cpu_models" \
  2> /dev/null || ocr_status=$?
echo "cpu_ocr_demo exit status: $ocr_status"
[ "$ocr_status" -eq 0 ]

# The NNAPI device: nn_managerd and nnapi_driverd run in their own folders (HIDL run directory,
# simulated link, properties); tools/nnapi_client, an application process, gets the device
# "tessarel", prepares the CPU detector (OEM 10001) and the Latin recognizer (10000) with synthesised
# weights files, executes each once on synthesised images and text lines and prints the outputs. The
# driver starts netrund through the manager on the first prepare; netrund ends once the last model is
# released, then the driver and the manager are stopped with SIGTERM, each end printed.
section "NNAPI: nnapi_client through nnapi_driverd and nn_managerd"

# Runs the function named $2 in a subshell with nn_managerd and nnapi_driverd started in their own
# folders under $1 (HIDL run directory, simulated link, properties), the manager starting the NN
# server $NN_MANAGERD_NETRUND for the driver; every process is stopped when it returns.
with_nn_road() {
  local nn_dir=$1 body=$2
  mkdir -p "$nn_dir/hidl" "$nn_dir/link" "$nn_dir/props"
  (
    export VENDOR_HIDL_RUN_DIR="$nn_dir/hidl" OSKELCOMM_RUN_DIR="$nn_dir/link" VENDOR_PROPERTY_ROOT="$nn_dir/props"
    export OCR_OPERATION_CPU_MODEL_DIR="$build_dir/data/ocr_cpu_models"
    "$build_dir/platform/nn_manager/nn_managerd" 2> "$nn_dir/nn_managerd.log" &
    manager_pid=$!
    "$build_dir/nn/driver/nnapi_driverd" 2> "$nn_dir/nnapi_driverd.log" &
    driver_pid=$!
    # The server the manager started ends once the driver has released the last model; then the
    # driver and the manager are stopped with SIGTERM. Each process's end is printed.
    stop_nn() {
      local netrund_pid status
      netrund_pid=$(cat "$nn_dir/props/vendor.nn_manager.child_pid" 2>/dev/null || true)
      if [ -n "$netrund_pid" ] && [ "$netrund_pid" != 0 ]; then
        for _ in $(seq 50); do
          kill -0 "$netrund_pid" 2>/dev/null || break
          sleep 0.1
        done
        if kill -0 "$netrund_pid" 2>/dev/null; then
          kill -KILL "$netrund_pid" 2>/dev/null || true
          echo "netrund ($netrund_pid): still running after the client ended, stopped with SIGKILL"
        else
          echo "netrund ($netrund_pid): ended"
        fi
      fi
      kill -TERM "$driver_pid" "$manager_pid" 2>/dev/null || true
      status=0
      wait "$driver_pid" 2>/dev/null || status=$?
      echo "nnapi_driverd exit status: $status (stopped with SIGTERM)"
      status=0
      wait "$manager_pid" 2>/dev/null || status=$?
      echo "nn_managerd exit status: $status (stopped with SIGTERM)"
    }
    trap stop_nn EXIT
    "$body" "$nn_dir"
  )
}

cpu_road() {
  local nn_dir=$1 client="$build_dir/tools/nnapi_client"
  "$client" synth-weights KernletRpnDetectorGraySpaceToDepthMiniQuantized 1 "$nn_dir/detector.weights" 2> /dev/null
  "$client" synth-bytes 131072 5 "$nn_dir/images" 2> /dev/null
  echo "-- detector, 2 images of 256 x 256 (rows: grid cells of image 0, 7 channels)"
  "$client" --oem=10001 --weights="$nn_dir/detector.weights" --input=1 --input=2x256x256:"$nn_dir/images" \
    --output=2x16x16x7 2> /dev/null
  "$client" synth-weights KernletLatinConvQuant 2 "$nn_dir/latin_conv.weights" 2> /dev/null
  "$client" synth-weights KernletLatinLstmQuant 3 "$nn_dir/latin_lstm.weights" 2> /dev/null
  "$client" synth-bytes 8064 4 "$nn_dir/lines" 2> /dev/null
  echo "-- Latin recognizer, 3 text lines of 112 x 24 (rows: steps x lines, first 32 of 304 classes)"
  "$client" --oem=10000 --weights="$nn_dir/latin_conv.weights" --weights="$nn_dir/latin_lstm.weights" \
    --input=1 --input=1 --input=3x112x24:"$nn_dir/lines" --output=28x3x304 2> /dev/null
}

nn_dir=$(mktemp -d)
nnapi_status=0
NN_MANAGERD_NETRUND="$build_dir/ml/netrund/netrund" with_nn_road "$nn_dir" cpu_road || nnapi_status=$?
rm -rf "$nn_dir"
echo "nnapi_client exit status: $nnapi_status"
[ "$nnapi_status" -eq 0 ]

# The IPU text detector and Latin recognizer through the same road, beside the CPU ones:
# ocr_ipu_model_data writes the IPU detector's model directory and precompiled graphs from the
# synthesised detector weights of seed 1, and the Latin recognizer's from the front-end weights of
# seed 2 and the LSTM weights of seed 3; the same weights go as OEM 10001's and OEM 10000's pools.
# The manager starts netrund's test build whose simulated IPU reports itself as an emulation
# (netrund_with_test_ipu, NETRUND_TEST_IPU_EMULATION=1), so the host API waits minutes for a launch
# rather than the device's second. nnapi_client renders a text-like page from a seed, runs it
# through OEM 10001 and OEM 2 (the IPU programs on the simulated IPU), prints both grids' strongest
# cells and fails unless the two outputs are byte-identical; then it runs 8 synthesised text lines
# through OEM 10000 and OEM 3 (one launch of the front end, one of the LSTM network's 28 steps),
# prints each line's best class per step from both paths and fails unless the IPU's 32 values per
# step and line are the summaries of the CPU's scores (the 16 best classes and their scores).
section "NNAPI: one page through the CPU (OEM 10001) and IPU (OEM 2) text detectors, then 8 text lines"
echo "   through the CPU (OEM 10000) and IPU (OEM 3) Latin recognizers, on the simulated IPU"

ipu_road() {
  local nn_dir=$1 client="$build_dir/tools/nnapi_client" road_status=0 status=0
  "$client" synth-weights KernletRpnDetectorGraySpaceToDepthMiniQuantized 1 "$nn_dir/detector.weights" 2> /dev/null
  "$client" compare-detectors "$nn_dir/detector.weights" 7 2> /dev/null || status=$?
  echo "nnapi_client compare-detectors exit status: $status"
  [ "$status" -eq 0 ] || road_status=1
  echo
  "$client" synth-weights KernletLatinConvQuant 2 "$nn_dir/latin_conv.weights" 2> /dev/null
  "$client" synth-weights KernletLatinLstmQuant 3 "$nn_dir/latin_lstm.weights" 2> /dev/null
  status=0
  "$client" compare-recognizers "$nn_dir/latin_conv.weights" "$nn_dir/latin_lstm.weights" 9 2> /dev/null || status=$?
  echo "nnapi_client compare-recognizers exit status: $status"
  [ "$status" -eq 0 ] || road_status=1
  return "$road_status"
}

nn_dir=$(mktemp -d)
ipu_status=0
NN_MANAGERD_NETRUND="$build_dir/ml/netrund/netrund_with_test_ipu" NETRUND_TEST_IPU_EMULATION=1 \
  OCR_OPERATION_IPU_MODEL_DIR="$build_dir/data/ocr_ipu_models" \
  ML_IPU_PRECOMPILED_GRAPH_PATH="$build_dir/data/ocr_ipu_pcgs" \
  with_nn_road "$nn_dir" ipu_road || ipu_status=$?
rm -rf "$nn_dir"
echo "IPU road exit status: $ipu_status"
[ "$ipu_status" -eq 0 ]

# The warping node: warping_scenario_run loads com.vellor.node.warping into the node host with its
# warp stage and runs eight 640 x 480 NV12 frames of a shaking scene (the gyro and pipeline-library
# stand-ins compute each frame's grid and crop from the shake). It prints per frame the published crop,
# the realtime grid's corners and the shake left after the grid, and how much consecutive input and
# output frames differ; the first and last input and output frames go to $build_dir/demo/ as PPM
# images.
section "Warping node: warping_scenario_run through com.vellor.node.warping and the warp stage"
warp_dir=$(mktemp -d)
mkdir -p "$build_dir/demo"
warp_status=0
VENDOR_PROPERTY_ROOT="$warp_dir" "$build_dir/camera/nodes/warping_scenario_run" \
  "$build_dir/camera/nodes/com.vellor.node.warping.so" "$build_dir/demo" 2> "$warp_dir/node.log" || warp_status=$?
rm -rf "$warp_dir"
echo "warping_scenario_run exit status: $warp_status"
[ "$warp_status" -eq 0 ]

# Stabilisation node: eis_scenario loads the stabilisation plug-in on the camera host's node host
# with the computing stand-ins of the pipeline and motion libraries (a synthetic hand-shake served
# by the gyro at 500 Hz; grids that counter-rotate within the 0.1 crop margin) and runs one second
# of 30 fps frames through the node's passes, first without look-ahead, then with the fence checker
# holding each frame's last pass; it prints per frame the exposure start, the gyro sample count, the
# published crop and the look-ahead grid's centre, and what was left after stream-off and destroy.
section "Stabilisation node: 30 fps frames through the plug-in on the node host"
eis_status=0
"$build_dir/camera/nodes/eis_scenario" "$build_dir/camera/nodes/com.vellor.node.eis.so" 30 2> /dev/null || eis_status=$?
echo "eis_scenario exit status: $eis_status"
[ "$eis_status" -eq 0 ]

# Precompiled graphs: pcg_demo compiles a two-kernel pipeline with runtime striping for the simulated
# IPU (UlxCompileGraph), saves it as a precompiled graph into $build_dir/demo/pcg/brighten/ with its
# content-addressed binaries (UlxSaveCompiledGraph) and lists the files, then preloads that folder on
# a fresh device (UlxPreloadPrecompiledGraphs), serves a request of the stored sizes and a smaller
# one (UlxCreateCompiledGraph) and runs a job of each (UlxExecuteJob, the simulated IPU executing the
# loaded programs stripe by stripe), checking every output pixel.
section "Precompiled graphs: compile, save, preload, serve and run on the simulated IPU"
mkdir -p "$build_dir/demo/pcg"
pcg_status=0
"$build_dir/tools/pcg_demo" "$build_dir/demo/pcg" 2> "$build_dir/demo/pcg_demo.log" || pcg_status=$?
echo "pcg_demo exit status: $pcg_status"
[ "$pcg_status" -eq 0 ]
echo "-- $section_title: $((SECONDS - section_start)) s"
echo
echo "== the demo's steps took $((SECONDS - demo_start)) s in all (after the build)"
