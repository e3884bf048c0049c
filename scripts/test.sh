#!/usr/bin/env bash
# The one test command: installs dependencies, then configures, builds and tests
# three variants, each in its own build directory under build/:
#   release  -O2, warnings as errors, every test (unit, integration, e2e)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, unit tests
#   tsan     ThreadSanitizer, the concurrency tests (label "concurrency")
#   fuzz     clang 16 with libFuzzer + ASan + UBSan, every fuzz target for
#            ZI_FUZZ_SECONDS (default 60) seconds; also compiles every library
#            so that clang's -Wthread-safety checks all of src/
# Any failure stops the run with a non-zero exit. The last lines printed are
# the ctest summary of the release build, which covers every test.
#
# ZI_TEST_VARIANTS="release asan tsan" (the default) picks variants;
# extra arguments are passed to every ctest call (for example -R Chan).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

variants=${ZI_TEST_VARIANTS:-"asan tsan fuzz release"}
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so a fresh clone in another folder (CI)
# still hits the cache that earlier builds filled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

# A fuzzer's find is only useful if it can be replayed: CI shows just the end
# of the output, so repeat the sanitizer's verdict and the input (base64) last.
fuzz_report() { # build dir
  local dir=$1 f
  echo "== fuzz findings (replay: base64 -d > crash; <target> crash)"
  grep -hE '^(==[0-9]+==ERROR|SUMMARY|    #[0-9] |[^ ]*(Test|ERROR|Deadly|out-of-memory|timeout))' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | grep -v 'in fuzzer::' | head -n 40 || true
  for f in $(find "$dir/fuzz" -name '*-crash-*' -o -name '*-leak-*' -o -name '*-oom-*' \
      -o -name '*-timeout-*' -o -name '*-slow-unit-*' | head -n 5); do
    echo "-- $(basename "$f") ($(stat -c %s "$f") bytes)"
    head -c 3000 "$f" | base64 -w 0
    echo
  done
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
    fuzz)
      echo "== libFuzzer build: every fuzz target for ${ZI_FUZZ_SECONDS:-60} s"
      # clang 16 implements what libstdc++ 12's <expected> needs but still
      # announces the older concepts level, which hides std::expected.
      CC=clang-16 CXX=clang++-16 CXXFLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-unknown-warning-option" \
        configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZI_BUILD_FUZZ=ON -DZI_WERROR=OFF -DZI_BUILD_BENCH=OFF -DZI_FUZZ_SECONDS="${ZI_FUZZ_SECONDS:-60}"
      # Every library first, not only those the fuzz targets link: this is
      # the build whose Clang checks the locking annotations (-Wthread-safety).
      cmake --build "$dir" -j "$jobs" --target libs_all
      cmake --build "$dir" -j "$jobs" --target fuzz_all
      # One target at a time: each already keeps a core busy.
      if ! (cd "$dir" && ctest --output-on-failure -L fuzz "$@"); then
        fuzz_report "$dir"
        exit 1
      fi
      ;;
    *)
      echo "unknown test variant '$v' (expected release, asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
done
