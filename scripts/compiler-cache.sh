# Sourced by the build scripts: compile through ccache when it is installed
# (scripts/setup.sh installs it), so that a rebuild after a small change, or a
# fresh clone of the same sources, recompiles only what changed. Paths are
# hashed relative to the checkout, so clones in other directories share it.
# Takes effect when a build directory is first configured.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
