#!/usr/bin/env bash
# Installs what is missing, configures, builds, and runs the main job: today's furthest end-to-end path.
#
# Today that is a coprocessor-style program on the base library: it parses its command line (the
# program's own flags; the base library's own settings, such as flag files, carry no flag name in
# these programs), runs its start-up initializers and logs to the Android log and standard error; then the
# same program is given a bad command line and ends with the flag parser's report and status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=build
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target coprocessor_demo

demo="$build_dir/tools/coprocessor_demo"

echo "== coprocessor_demo with its flags, a verbose module and two arguments"
"$demo" first-argument --repeat=3 --greeting="demo run" --verbose_modules=coprocessor_demo=1 \
  second-argument

echo
echo "== coprocessor_demo with an unknown flag and a flag missing its value"
status=0
"$demo" --no_such_flag=1 --greeting || status=$?
echo "exit status: $status (the parser's report ends the program with 1)"
[ "$status" -eq 1 ]
