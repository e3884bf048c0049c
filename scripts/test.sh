#!/usr/bin/env bash
# The one test command: installs dependencies, then configures, builds and tests
# three variants, each in its own build directory under build/:
#   release  -O2, warnings as errors, every test (unit, integration, e2e)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, unit tests
#   tsan     ThreadSanitizer, the concurrency tests (label "concurrency")
#   fuzz     clang 16 + libFuzzer + ASan/UBSan, every fuzz target for
#            ZI_FUZZ_SECONDS (default 30) seconds, seeded from fuzz/<dir>/corpus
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
    fuzz)
      secs=${ZI_FUZZ_SECONDS:-30}
      echo "== libFuzzer build (clang 16, ASan + UBSan): each fuzz target for ${secs}s"
      # Clang 16 implements what libstdc++ 12's <expected> needs but still
      # announces concepts as 201907, which hides <expected>; say 202002. GCC-only
      # warning switches of the shared flags are ignored.
      configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZI_SANITIZE=address -DZI_BUILD_BENCH=OFF \
        -DZI_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -U__cpp_concepts -D__cpp_concepts=202002L -Wno-unknown-warning-option"
      targets=$(cd "$dir" && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: *//p')
      if [ -z "$targets" ]; then echo "no fuzz targets"; continue; fi
      # shellcheck disable=SC2086
      cmake --build "$dir" -j "$jobs" --target $targets
      for t in $targets; do
        bin=$(find "$dir/fuzz" -type f -executable -name "$t" | head -n 1)
        seeds="$root/fuzz/$(basename "$(dirname "$bin")")/corpus"
        corpora=("$dir/corpus/$t")
        [ -d "$seeds" ] && corpora+=("$seeds")
        mkdir -p "$dir/corpus/$t"
        log="$dir/corpus/$t.log"
        echo "-- $t"
        if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
             -artifact_prefix="$dir/corpus/$t-" "${corpora[@]}" >"$log" 2>&1; then
          cat "$log"
          echo "fuzz target $t failed; the input is under $dir/corpus/" >&2
          exit 1
        fi
        grep -E '^(Done|stat::number_of_executed_units)' "$log" || tail -n 3 "$log"
      done
      ;;
    *)
      echo "unknown test variant '$v' (expected release, asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
done
