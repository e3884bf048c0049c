#!/usr/bin/env bash
# The one test command: installs dependencies, then configures, builds and tests
# three variants, each in its own build directory under build/:
#   release  -O2, warnings as errors, every test (unit, integration, e2e)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, unit tests
#   tsan     ThreadSanitizer, the concurrency tests (label "concurrency")
# Any failure stops the run with a non-zero exit. The last lines printed are
# the ctest summary of the release build, which covers every test.
#
# ZI_TEST_VARIANTS="release asan tsan" (the default) picks variants;
# extra arguments are passed to every ctest call (for example -R Chan).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

variants=${ZI_TEST_VARIANTS:-"asan tsan release"}
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

for v in $variants; do
  dir="$root/build/$v"
  case "$v" in
    release)
      echo "== release build: every test"
      configure "$dir" -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE=
      cmake --build "$dir" -j "$jobs"
      (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
      ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build: unit tests"
      configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZI_SANITIZE=address -DZI_BUILD_BENCH=OFF
      cmake --build "$dir" -j "$jobs" --target tests_unit
      (cd "$dir" && ctest --output-on-failure -j "$jobs" -L unit "$@")
      ;;
    tsan)
      echo "== ThreadSanitizer build: concurrency tests"
      configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZI_SANITIZE=thread -DZI_BUILD_BENCH=OFF
      cmake --build "$dir" -j "$jobs" --target tests_concurrency
      (cd "$dir" && ctest --output-on-failure -j "$jobs" -L concurrency "$@")
      ;;
    *)
      echo "unknown test variant '$v' (expected release, asan or tsan)" >&2
      exit 2
      ;;
  esac
done
