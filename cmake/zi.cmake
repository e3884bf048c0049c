# One helper per kind of target, so that every target gets the same warnings,
# sanitizer options and test labels.
#
#   zi_library(NAME SOURCES ... [DEPS ...])
#       Static library zi_<NAME> with include root src/; the target libs_all
#       builds every one.
#   zi_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#       GoogleTest executable registered with ctest; default label "unit".
#   zi_bench(NAME SOURCES ... [DEPS ...])
#       Google Benchmark executable (never run by ctest).
#   zi_fuzz(NAME SOURCES ... [DEPS ...])
#       libFuzzer target (clang only, ZI_BUILD_FUZZ=ON); a run of
#       ZI_FUZZ_SECONDS is registered with ctest under the label "fuzz".

# -Wno-restrict: GCC 12 reports impossible memcpy overlaps inside
# std::string concatenation at -O2 and above (GCC bug 105651).
set(ZI_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
if(ZI_WERROR)
  list(APPEND ZI_WARNINGS -Werror)
endif()
# Clang checks the locking annotations (src/base/thread_annotations.h). A
# finding is an error even where ZI_WERROR is off (the fuzz build), since
# the fuzz build is the one that runs Clang over every library.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZI_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

set(ZI_SAN_FLAGS "")
if(ZI_BUILD_FUZZ)
  # Every library is instrumented for coverage-guided fuzzing and checked by
  # ASan + UBSan; only the fuzz targets link libFuzzer's main.
  set(ZI_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer)
elseif(ZI_SANITIZE STREQUAL "address")
  set(ZI_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer)
elseif(ZI_SANITIZE STREQUAL "thread")
  set(ZI_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZI_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZI_SANITIZE must be empty, address or thread, not '${ZI_SANITIZE}'")
endif()

# Test code is built for compile speed: the code under test keeps the
# build's optimisation (the libraries are what a release build checks), while
# the tests' own code, mostly GoogleTest macros and fixtures, costs a third
# less to compile at -O1 than at -O3 and runs just as well.
function(zi_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

function(_zi_common target)
  target_compile_options(${target} PRIVATE ${ZI_WARNINGS} ${ZI_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${ZI_SAN_FLAGS})
endfunction()

function(zi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zi_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zi_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zi_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_compile_options(zi_${name} PRIVATE ${ZI_WARNINGS})
  target_compile_options(zi_${name} PUBLIC ${ZI_SAN_FLAGS})
  target_link_options(zi_${name} PUBLIC ${ZI_SAN_FLAGS})
  # Every library, for builds that compile no test (the fuzz build, whose
  # Clang checks the locking annotations of all of src/).
  if(NOT TARGET libs_all)
    add_custom_target(libs_all)
  endif()
  add_dependencies(libs_all zi_${name})
endfunction()

function(zi_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  _zi_common(${name})
  zi_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  # A convenience target per label, so a sanitizer build can compile only the
  # tests it is going to run.
  foreach(label ${ARG_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
endfunction()

function(zi_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  _zi_common(${name})
endfunction()

function(zi_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${ZI_WARNINGS} ${ZI_SAN_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  # New inputs go to a working corpus in the build tree; the checked-in
  # seeds in the target's corpus/ directory are only read. A crashing input
  # is written beside the working corpus.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ZI_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/corpus/${name}-
                   ${work} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${name})
endfunction()
