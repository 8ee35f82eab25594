# Shared build settings and the three helpers every module uses:
#   tal_add_test(NAME SOURCES ... LIBS ...)     GoogleTest executable registered with CTest
#   tal_add_fuzzer(NAME SOURCES ... LIBS ...)   libFuzzer target (TAL_FUZZ) or a corpus replayer test
#   tal_add_bench(NAME SOURCES ... LIBS ...)    Google Benchmark executable
#   tal_add_subdirectories()                    adds every child folder that has a CMakeLists.txt

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)

set(TAL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports paths through libstdc++ (std::variant, std::vector, std::string, std::optional)
  # that cannot run; the Debug build keeps these warnings and the sanitizer build checks the faults for real.
  foreach(w null-dereference restrict array-bounds stringop-overflow stringop-overread maybe-uninitialized)
    list(APPEND TAL_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-${w}>)
  endforeach()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 only exposes std::expected when the compiler announces C++20 concepts in full;
  # clang 16 implements what <expected> needs but still reports the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(TAL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every target compiles its sources in batches (one translation unit per eight files): the headers and
# template instantiations that files of one module share are then parsed and generated once per batch,
# which roughly halves the sanitizer build. TAL_UNITY=OFF compiles file by file, e.g. to check that each
# file includes what it uses.
option(TAL_UNITY "Compile each target's sources in batches" ON)
if(TAL_UNITY AND NOT TAL_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# Keeps files out of their target's batches, compiled on their own: files whose file-local helpers share a
# name with another file's of the same target. DIR is relative to the source root. Called from
# cmake/compile_alone.cmake, once every module has been added.
function(tal_compile_alone dir)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/${dir}/)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Applies the project's warnings to a target of ours (not to third-party code).
function(tal_warnings target)
  target_compile_options(${target} PRIVATE ${TAL_WARNINGS})
endfunction()

# mold links the many sanitizer-instrumented test programs several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" TAL_HAVE_MOLD)
if(TAL_HAVE_MOLD AND NOT TAL_FUZZ)
  add_link_options(-fuse-ld=mold)
endif()

# The GoogleTest headers cost more to parse than most test files themselves: every test program
# reuses one precompiled copy of them (g++ only; clang's fuzz build parses them as usual).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAL_FUZZ)
  file(WRITE ${CMAKE_BINARY_DIR}/tal_test_pch.cpp "// precompiled test headers\n")
  add_library(tal_test_pch STATIC ${CMAKE_BINARY_DIR}/tal_test_pch.cpp)
  tal_warnings(tal_test_pch)
  target_link_libraries(tal_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(tal_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <thread> <vector>)
  set(TAL_TEST_PCH ON)
endif()

function(tal_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tal_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(TAL_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM tal_test_pch)
  endif()
  # Tests find shared vectors and their own fixtures through these.
  target_compile_definitions(${name} PRIVATE
    TAL_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
    TAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# A fuzz target defines LLVMFuzzerTestOneInput. With TAL_FUZZ it links libFuzzer (run with
# `make fuzz`); otherwise it links a small replayer and, when corpus/NAME/ exists beside it,
# a test replays every file there so that past findings stay fixed.
function(tal_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  tal_warnings(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(TAL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TAL_FUZZERS ${name})
  else()
    target_link_libraries(${name} PRIVATE tal_fuzz_replay)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(EXISTS ${corpus})
      add_test(NAME ${name}_replay COMMAND ${name} ${corpus})
    endif()
  endif()
  set_property(TARGET ${name} PROPERTY TAL_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
endfunction()

function(tal_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  tal_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE TAL_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
                                             TAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

macro(tal_add_subdirectories)
  file(GLOB _tal_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tal_children)
  foreach(_tal_child IN LISTS _tal_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_tal_child}/CMakeLists.txt)
      add_subdirectory(${_tal_child})
    endif()
  endforeach()
endmacro()
