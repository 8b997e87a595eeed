# Sourced by the build scripts. ccache shares objects between checkouts in different folders (another
# clone, a work tree, CI's fresh clone on the machine where the change was made): paths under the tree
# are hashed relative to it, and the build folder's own path is left out of the hash. CI uses the cache
# like any other build: it runs where the developer's builds have filled it, and with an empty cache it
# only fills it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The cache's bound: 10 GiB (the four configurations of one tree take some 2), and never more than a
# quarter of the disk space free where the cache lives, so that it cannot fill the disk.
if [ -z "${CCACHE_MAXSIZE:-}" ]; then
  ccache_dir=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
  ccache_probe=$ccache_dir
  while [ ! -d "$ccache_probe" ] && [ "$ccache_probe" != / ]; do ccache_probe=$(dirname "$ccache_probe"); done
  ccache_free_mib=$(df -Pm "$ccache_probe" 2>/dev/null | awk 'NR == 2 { print $4 }')
  ccache_max_mib=10240
  if [ -n "$ccache_free_mib" ] && [ $((ccache_free_mib / 4)) -lt "$ccache_max_mib" ]; then
    ccache_max_mib=$((ccache_free_mib / 4))
  fi
  export CCACHE_MAXSIZE=${ccache_max_mib}Mi
  unset ccache_dir ccache_probe ccache_free_mib ccache_max_mib
fi
# DEBUG_INFO=full|lines (VENDOR_DEBUG_INFO) for the test and fuzz builds: line tables only by default
# (they compile faster and keep every stack trace's files and lines), so that a developer's builds and
# CI's hash alike and share the cache; DEBUG_INFO=full for all debug information.
export DEBUG_INFO=${DEBUG_INFO:-lines}

# ccache_counts: "<hits> <misses>" of the cache's statistics so far (0 0 without ccache).
ccache_counts() {
  if ! command -v ccache >/dev/null 2>&1; then
    echo "0 0"
    return
  fi
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}

# ccache_report BEFORE: one line with the compilations since the counts BEFORE ("<hits> <misses>")
# and the share the cache served.
ccache_report() {
  local before_hits before_misses now_hits now_misses hits misses
  read -r before_hits before_misses <<<"$1"
  read -r now_hits now_misses <<<"$(ccache_counts)"
  hits=$((now_hits - before_hits))
  misses=$((now_misses - before_misses))
  if [ $((hits + misses)) -eq 0 ]; then
    echo "ccache: no compilation"
  else
    echo "ccache: $hits of $((hits + misses)) compilations from the cache ($((100 * hits / (hits + misses)))%)"
  fi
}
