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
