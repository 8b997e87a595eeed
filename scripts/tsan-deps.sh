#!/usr/bin/env bash
# Builds Debian's own Abseil source package, of the installed version, with ThreadSanitizer into a cache
# folder outside the tree, once per version, and prints the install prefix on its last line.
# Debian's binary Abseil is built without ThreadSanitizer: its mutexes hand off through futexes the
# sanitizer cannot see, so a TSan build linked against it reports races that are not there.
# Abseil 20220623 makes a waiting thread's identity inside the mutex's slow paths, where the sanitizer
# sees no order between the identity's first writes and the post of the thread that wakes it:
# scripts/tsan/abseil-wait-identity.patch releases the new identity to the sanitizer and acquires it
# before the post (the sanitizer build only).
# VENDOR_TSAN_CACHE names the cache folder (default /var/cache/vendor-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${VENDOR_TSAN_CACHE:-/var/cache/vendor-tsan}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

version=$(dpkg-query -W -f='${Version}' libabsl-dev)
# Patches for the sanitizer build only (scripts/tsan/abseil-*.patch) are part of the cache key.
patches=(scripts/tsan/abseil-*.patch)
patch_key=$(cat "${patches[@]}" | sha256sum | cut -c1-12)
prefix=$cache/abseil-$version-$patch_key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# apt-get source needs a deb-src line for the release this machine runs.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME}")
src_list=/etc/apt/sources.list.d/vendor-deb-src.sources
if ! apt-cache showsrc abseil 2>/dev/null | grep -qx "Version: $version"; then
  if [ ! -f "$src_list" ]; then
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${codename} ${codename}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: ${codename}-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  "${sudo_cmd[@]}" apt-get update -q >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Building Abseil $version with ThreadSanitizer into $prefix" >&2
(cd "$work" && apt-get source -q "abseil=$version" >&2)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'abseil-*' | head -n 1)
for p in "${patches[@]}"; do
  patch -d "$src" -p1 --no-backup-if-mismatch <"$p" >&2
done
# The same options as Debian's shared build, plus the sanitizer.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_STANDARD=17 -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >&2
cmake --build "$work/build" -j "$(nproc)" >&2
"${sudo_cmd[@]}" cmake --install "$work/build" >&2
"${sudo_cmd[@]}" touch "$prefix/.complete"
echo "$prefix"
