#!/usr/bin/env bash
# The one test command: installs dependencies, then checks the formatting and
# configures, builds and tests four variants, each in its own build directory
# under build/, cheapest failures first:
#   format   clang-format 16 --dry-run -Werror over every C and C++ file
#   release  -O3 (test code -O1), warnings as errors, every test (unit,
#            integration, e2e, the layer check)
#   tsan     ThreadSanitizer, the concurrency tests (label "concurrency")
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, unit tests
#   fuzz     clang 16 with libFuzzer + ASan + UBSan, every fuzz target for
#            ZI_FUZZ_SECONDS (default 60) seconds; also compiles every library
#            so that clang's -Wthread-safety checks all of src/
# The sanitizer builds compile at -O1 with line tables only (-g1): the
# sanitizers find the same faults there, stack traces keep their file and
# line, and the build takes about 40% less time than at -O2 with full debug
# information.
# Any failure stops the run with a non-zero exit. The last line adds up the
# tests of every variant that ran: "total: N passed, 0 failed".
#
# ZI_TEST_VARIANTS="format release tsan asan fuzz" (the default) picks
# variants; extra arguments are passed to every ctest call (for example
# -R Chan).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

variants=${ZI_TEST_VARIANTS:-"format release tsan asan fuzz"}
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

# Sanitizer builds: see the top of this file.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# Runs ctest in a build directory and adds its counts to the totals.
passed=0
failed=0
run_ctest() { # dir, ctest args...
  local dir=$1 out status
  shift
  out=$(mktemp)
  set +e
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  rm -f "$out"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$status"
}

# Every C and C++ file of the tree as clang-format 16 would write it.
format_check() {
  local files
  mapfile -t files < <(git -C "$root" ls-files '*.h' '*.cpp' '*.c')
  if ! clang-format-16 --dry-run -Werror "${files[@]/#/$root/}"; then
    echo "formatting: run clang-format-16 -i on the files above" >&2
    return 1
  fi
  echo "formatting: ${#files[@]} files as clang-format-16 writes them"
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
    format)
      echo "== formatting"
      format_check
      continue
      ;;
    release)
      echo "== release build: every test"
      configure "$dir" -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE=
      cmake --build "$dir" -j "$jobs"
      run_ctest "$dir" -j "$jobs" "$@"
      ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build: unit tests"
      configure "$dir" "${sanitizer_flags[@]}" -DZI_SANITIZE=address -DZI_BUILD_BENCH=OFF
      cmake --build "$dir" -j "$jobs" --target tests_unit
      run_ctest "$dir" -j "$jobs" -L unit "$@"
      ;;
    tsan)
      echo "== ThreadSanitizer build: concurrency tests"
      configure "$dir" "${sanitizer_flags[@]}" -DZI_SANITIZE=thread -DZI_BUILD_BENCH=OFF
      cmake --build "$dir" -j "$jobs" --target tests_concurrency
      run_ctest "$dir" -j "$jobs" -L concurrency "$@"
      ;;
    fuzz)
      echo "== libFuzzer build: every fuzz target for ${ZI_FUZZ_SECONDS:-60} s"
      # clang 16 implements what libstdc++ 12's <expected> needs but still
      # announces the older concepts level, which hides std::expected.
      CC=clang-16 CXX=clang++-16 CXXFLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-unknown-warning-option" \
        configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
        -DZI_BUILD_FUZZ=ON -DZI_WERROR=OFF -DZI_BUILD_BENCH=OFF -DZI_FUZZ_SECONDS="${ZI_FUZZ_SECONDS:-60}"
      # Every library first, not only those the fuzz targets link: this is
      # the build whose Clang checks the locking annotations (-Wthread-safety).
      cmake --build "$dir" -j "$jobs" --target libs_all
      cmake --build "$dir" -j "$jobs" --target fuzz_all
      # One target at a time: each already keeps a core busy.
      if ! run_ctest "$dir" -L fuzz "$@"; then
        fuzz_report "$dir"
        exit 1
      fi
      ;;
    *)
      echo "unknown test variant '$v' (expected format, release, tsan, asan or fuzz)" >&2
      exit 2
      ;;
  esac
done

echo "total: $passed passed, $failed failed"
