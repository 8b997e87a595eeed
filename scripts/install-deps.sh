#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need that is not yet installed.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libabsl-dev libprotobuf-dev protobuf-compiler
  android-liblog-dev
  libssl-dev zlib1g-dev libpng-dev
  flex bison
  tzdata
  libfarmhash-dev
  libgemmlowp-dev
  libopencv-core-dev libopencv-imgproc-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev lld
  clang-format-14 clang-tidy-14
  dpkg-dev patch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
