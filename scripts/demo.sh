#!/usr/bin/env bash
# Installs what is missing, configures, builds, and runs the main job: today's furthest end-to-end path.
#
# Today that is the command processor: ipu_cmdrunner starts on the simulated coprocessor link, ION
# allocator and coprocessor chip with its IPU (/dev/ipu; this machine has none of them), and a client (tools/cmdrunner_client)
# sends it two command batches over the link: initialise the IPU, take two DMA channels and their
# interrupts, allocate two buffers; then write 64 bytes into the first buffer, move them by DMA into
# a line buffer of the IPU and back out into the second buffer, wait for both transfers, read the
# second buffer and flush. The client prints every status and checks that the bytes that came back
# are the bytes it sent. Then the script stops the server with SIGTERM (exit status 0).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${DEMO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target ipu_cmdrunner cmdrunner_client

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

echo "== starting ipu_cmdrunner on port $port (run directory $run_dir)"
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
