# Sourced by the build scripts. ccache shares objects between checkouts in different folders (another
# clone, a work tree): paths under the tree are hashed relative to it, and the build folder's own path
# is left out of the hash.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
# A CI run starts with an empty cache and builds each configuration once, so there the cache would only
# take disk space beside the build folders.
if [ "${CI:-}" = "true" ]; then
  export CCACHE_DISABLE=${CCACHE_DISABLE:-1}
fi
# DEBUG_INFO=full|lines (VENDOR_DEBUG_INFO) for the test and fuzz builds: CI builds line tables only,
# which compile faster and keep every stack trace's files and lines; elsewhere full debug information.
if [ "${CI:-}" = "true" ]; then
  export DEBUG_INFO=${DEBUG_INFO:-lines}
fi
