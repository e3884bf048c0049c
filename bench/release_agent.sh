# shellcheck shell=bash
# Sourced by the benchmark scripts that run the agent binary: sets `agent` to
# the binary named by the variable given (ZI_FOOTPRINT_AGENT, ZI_SOAK_AGENT),
# or builds the release agent with the shared compiler cache and uses that.
#   release_agent VAR_NAME JOBS   (with `root` the checkout's top directory)
release_agent() {
  agent=${!1:-}
  if [[ -n "$agent" ]]; then
    if [[ ! -x "$agent" ]]; then
      echo "$1=$agent: not an executable file" >&2
      exit 2
    fi
    return
  fi
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= >/dev/null
  cmake --build "$root/build/release" -j "$2" --target zi-zadez-ovurevo >/dev/null
  agent="$root/build/release/src/agent/zi-zadez-ovurevo"
}
