# Shared settings for our own targets: warnings, sanitizers, the library and
# test conventions every folder follows.

set(QP_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)

# The undefined-behaviour checks left out of a sanitizer tree
# (QP_SANITIZE_SKIP): null and alignment, inserted at every load and store,
# stop nothing the hardware and the address sanitizer do not (a null
# dereference faults and the address sanitizer reports it with its stack;
# x86-64 takes a misaligned scalar access, and our vector kernels' aligned
# loads fault on one); vptr checks every member access of a polymorphic
# class, where our downcasts are dynamic_cast. Side by side, the engine
# units' tests took 20 % less CPU time without the three (7 % without null
# and alignment alone).
set(QP_SANITIZE_SKIP "alignment,null,vptr" CACHE STRING "Undefined-behaviour checks left out when QP_SANITIZE has undefined")
if(QP_SANITIZE)
  set(QP_SAN_FLAGS -fsanitize=${QP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(QP_SANITIZE MATCHES "undefined" AND QP_SANITIZE_SKIP)
    list(APPEND QP_SAN_FLAGS -fno-sanitize=${QP_SANITIZE_SKIP})
  endif()
else()
  set(QP_SAN_FLAGS)
endif()

# Floating point as GCC does it in ISO C++ mode: no multiply-add fused
# behind the code's back (clang fuses within an expression by default), so
# the vector paths keep the scalar paths' bits under either compiler.
set(QP_FP_FLAGS $<$<CXX_COMPILER_ID:Clang>:-ffp-contract=off>)

# Applies our warnings and the sanitizer flags to one of our own targets.
function(qp_target_defaults target)
  target_compile_options(${target} PRIVATE ${QP_WARNINGS} ${QP_FP_FLAGS} ${QP_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${QP_SAN_FLAGS})
endfunction()

# Test programs in an optimised tree are compiled at -O1 (empty: the tree's
# own level): what they measure runs in our libraries, the plug-in binaries
# and the real processes, all built as users get them. GCC's -O3 on the test
# files, mostly GoogleTest's and JUCE's inline code, took 183 s of a 2-core
# build against 139 s at -O1, more than the few tests that compute in their
# own bodies win back.
set(QP_TEST_OPT -O1 CACHE STRING "Optimisation of the test programs in Release and RelWithDebInfo trees")
# CI's trees compile the test programs that mostly wait at
# QP_WAITING_TEST_OPT (-O0 there, tools/test.sh): most of a test program's
# one source is GoogleTest's, JUCE's and Boost's inline code, which -O1
# compiled in 2.3 to 2.8 times as long under the address sanitizer (1.5 times
# with GCC), while what the program waits for runs in the libraries, the
# plug-in and real processes. A program whose own code computes
# (sample-by-sample references, long signal checks) is marked COMPUTES and
# keeps the level above: at -O0 the engine units' tests took 2.4 times the CPU
# time under the address sanitizer and the convolution tests twice.
set(QP_WAITING_TEST_OPT "" CACHE STRING "Optimisation of the test programs not marked COMPUTES (empty: as the others)")
function(_qp_test_optimisation target computes)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:${QP_TEST_OPT}>)
  if(QP_WAITING_TEST_OPT AND NOT computes)
    target_compile_options(${target} PRIVATE ${QP_WAITING_TEST_OPT})
  endif()
endfunction()

# Our libraries compile their files in unity batches too: most of what one
# of their files costs is reading JUCE's headers and compiling the inline
# code they pull in, once per file. File-local helpers (anonymous
# namespaces, statics, macros, using directives) then meet those of the
# files batched with them, so they must not share a name with a different
# meaning (tools/check-unity.py checks the libraries' folders too). A batch
# of 0 is the whole library: in a cold build on 2 cores every source shares
# the cores anyway, and each further batch reads and compiles the same
# headers again.
option(QP_UNITY_LIBS "Compile each of our libraries' files in unity batches" ON)
set(QP_UNITY_LIB_BATCH 0 CACHE STRING "Library files per unity source (0: all of them)")

# Compiles target's files in unity sources of batch files each when the
# option (its name) is on. GCC warns of a type from an anonymous namespace
# once its file is included into another, which is all a unity source does.
function(_qp_unity target option batch)
  if(NOT ${option})
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# qp_library(name [DEPS ...] [SOURCE_DIRS ...]): a static library of every
# .cpp in the folder (tests/ excluded) and in each SOURCE_DIRS folder, whose
# headers are found by bare name from the library and everything linking it,
# linked to DEPS.
function(qp_library name)
  cmake_parse_arguments(QL "" "" "DEPS;SOURCE_DIRS" ${ARGN})
  set(globs)
  foreach(dir IN ITEMS ${CMAKE_CURRENT_SOURCE_DIR} ${QL_SOURCE_DIRS})
    list(APPEND globs ${dir}/*.cpp ${dir}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    # A folder whose sources have not landed yet still gives a linkable library.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs})
  _qp_unity(${name} QP_UNITY_LIBS ${QP_UNITY_LIB_BATCH})
  set_property(GLOBAL APPEND PROPERTY QP_LIBRARY_TARGETS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${QL_SOURCE_DIRS} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${QL_DEPS} Threads::Threads)
  qp_target_defaults(${name})
  if(QP_SANITIZE)
    target_compile_options(${name} INTERFACE ${QP_SAN_FLAGS})
    target_link_options(${name} INTERFACE ${QP_SAN_FLAGS})
  endif()
endfunction()

# The CTest label of a folder's tests: its name, or QP_LABEL where a parent
# folder sets one for all its subfolders.
function(_qp_test_label out)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(QP_LABEL)
    set(folder ${QP_LABEL})
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# Registers a GoogleTest program with CTest, in `shards` parts (GoogleTest's
# own sharding) when above 1: a program whose tests mostly wait on real
# processes then spreads over CTest's jobs instead of being the one that
# everything else waits for. The parts start first (a fresh tree has no
# timings of its own for CTest to order by).
function(_qp_add_gtest name shards label timeout workdir env)
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout})
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(shard_env ${env} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i})
    add_test(NAME ${name}_${n}of${shards} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name}_${n}of${shards} PROPERTIES LABELS ${label} TIMEOUT ${timeout} COST 1000
      ENVIRONMENT "${shard_env}")
  endforeach()
endfunction()

# Unity sources for the test programs: a program's test files are compiled
# as one source (or a few at a time), so JUCE's and GoogleTest's headers and
# the inline code they pull in are read and compiled once per batch, not
# once per file. Helpers in a test file's anonymous namespace then meet those of
# the files batched with it: names that differ in meaning must differ. A
# batch of 0 (the default) makes the whole program one source.
option(QP_UNITY_TESTS "Compile each test program's files in unity batches" ON)
set(QP_UNITY_BATCH 0 CACHE STRING "Test files per unity source (0: all of them)")

# A tree without sanitizers beside the sanitizer trees (as in CI) can leave
# the test programs to them: they run the same tests with more checks, and
# building and running them again cost a third of a cold run on 2 cores.
# With QP_RELEASE_UNIT_TESTS off such a tree builds only the programs marked
# RELEASE, whose verdicts need it: allocation and lock counts (which the
# sanitizers' own hooks switch off), the host's timing rows, the plug-in's
# formats. Developers' trees build everything.
option(QP_RELEASE_UNIT_TESTS "Without sanitizers, also build the test programs the sanitizer trees run" ON)
if(NOT QP_SANITIZE AND NOT QP_RELEASE_UNIT_TESTS)
  set(_qp_left_to_sanitizers TRUE)
else()
  set(_qp_left_to_sanitizers FALSE)
endif()

# qp_tests(name [DEPS ...] [SHARDS n] [RELEASE] [COMPUTES]): one GoogleTest
# executable of every tests/*.cpp, registered with CTest (label: see
# _qp_test_label), in n parts if given. RELEASE: built whatever
# QP_RELEASE_UNIT_TESTS says. COMPUTES: see QP_WAITING_TEST_OPT.
function(qp_tests name)
  cmake_parse_arguments(QT "RELEASE;COMPUTES" "SHARDS" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs OR _qp_left_to_sanitizers AND NOT QT_RELEASE)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${QT_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  qp_target_defaults(${name})
  _qp_test_optimisation(${name} "${QT_COMPUTES}")
  _qp_unity(${name} QP_UNITY_TESTS ${QP_UNITY_BATCH})
  set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS ${name})
  _qp_test_label(folder)
  _qp_add_gtest(${name} "${QT_SHARDS}" ${folder} 900 ${CMAKE_CURRENT_BINARY_DIR}
    "QP_SOURCE_DIR=${CMAKE_SOURCE_DIR};QP_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# qp_test_program(name SOURCES ... DEPS ... [TIMEOUT s] [SHARDS n] [ENVIRONMENT ...] [RELEASE] [COMPUTES]):
# a GoogleTest executable of its own, for tests that cannot share the
# folder's binary (e.g. they replace the global operator new to count
# allocations). Registered with CTest under the folder's label (see
# _qp_test_label). Several sources compile in unity batches, as a folder's
# test program does (their folder is checked by tools/check-unity.py): the
# host's hostile tests took 64 s of CPU as four files at -O1, 22 s as one.
function(qp_test_program name)
  cmake_parse_arguments(QP "RELEASE;COMPUTES" "TIMEOUT;SHARDS" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if(_qp_left_to_sanitizers AND NOT QP_RELEASE)
    return()
  endif()
  if(NOT QP_TIMEOUT)
    set(QP_TIMEOUT 120)
  endif()
  add_executable(${name} ${QP_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${QP_DEPS} GTest::gtest GTest::gtest_main)
  qp_target_defaults(${name})
  _qp_test_optimisation(${name} "${QP_COMPUTES}")
  list(LENGTH QP_SOURCES n)
  if(n GREATER 1)
    _qp_unity(${name} QP_UNITY_TESTS ${QP_UNITY_BATCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS ${name})
  _qp_test_label(folder)
  _qp_add_gtest(${name} "${QP_SHARDS}" ${folder} ${QP_TIMEOUT} ${CMAKE_CURRENT_BINARY_DIR} "${QP_ENVIRONMENT}")
endfunction()

# Every *.cmake fragment beside the calling CMakeLists.txt is included, so that
# separate generators, fuzzers and benchmarks each keep a file of their own.
macro(qp_include_fragments)
  file(GLOB _qp_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _qp_fragments)
  foreach(_f IN LISTS _qp_fragments)
    include(${_f})
  endforeach()
endmacro()

# Fuzz builds (clang): our libraries carry coverage and the sanitizers, every
# fuzz target is a libFuzzer executable registered as a CTest test (label
# fuzz) that runs for QP_FUZZ_SECONDS.
set(QP_FUZZ_SECONDS 60 CACHE STRING "How long each fuzzer runs under CTest")
if(QP_FUZZ)
  set(QP_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()

# qp_fuzzer(name SOURCES ... DEPS ...)
function(qp_fuzzer name)
  if(NOT QP_FUZZ)
    return()
  endif()
  cmake_parse_arguments(QF "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${QF_SOURCES})
  target_link_libraries(${name} PRIVATE ${QF_DEPS})
  target_compile_options(${name} PRIVATE ${QP_WARNINGS} -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_property(GLOBAL APPEND PROPERTY QP_FUZZ_TARGETS ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${QP_FUZZ_SECONDS} -print_final_stats=1 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# Precompiled headers: JUCE's module headers and GoogleTest's are most of
# what a file of our tests costs to compile, and of an unoptimised file of
# our libraries. Test programs get them in every tree unless they compile in
# unity batches (the default); libraries only in the sanitizer trees, so in
# the release tree a library file that misses an include still fails. A target gets a header of its own once it has at least
# QP_PCH_MIN_FILES sources (JUCE's only if it links JUCE, through
# qp_juce_headers); a file with options of its own (e.g. -O2) goes without.
option(QP_PCH "Precompile JUCE's and GoogleTest's headers for our tests (and libraries in sanitizer trees)" ON)
set(QP_PCH_MIN_FILES 4 CACHE STRING "Fewest sources for which a target gets precompiled headers")

# Whether target links JUCE's headers, directly or through its libraries.
function(_qp_links_juce target out)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "qp_juce_headers")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(t STREQUAL target)
      get_target_property(own ${t} LINK_LIBRARIES)
      list(APPEND links ${own})
    endif()
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET ${l})
        list(APPEND pending ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Called once every folder has been read (links made late included).
function(qp_precompile_headers)
  if(NOT QP_PCH)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY QP_LIBRARY_TARGETS)
  get_property(tests GLOBAL PROPERTY QP_TEST_TARGETS)
  if(NOT QP_SANITIZE)
    set(libs)
  endif()
  foreach(t IN LISTS libs tests)
    # A program compiled in unity batches reads the headers once per batch
    # already; a header of its own would cost more than it saves.
    get_target_property(unity ${t} UNITY_BUILD)
    if(unity)
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.cpp$")
    list(LENGTH srcs n)
    if(n LESS QP_PCH_MIN_FILES)
      continue()
    endif()
    # A file with options of its own (e.g. -O2 in a Debug tree) cannot read
    # a header precompiled without them: clang refuses, GCC reads it as text.
    foreach(src IN LISTS srcs)
      get_source_file_property(own ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(own)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    _qp_links_juce(${t} juce)
    if(juce)
      target_precompile_headers(${t} PRIVATE <juce_gui_basics/juce_gui_basics.h>
        <juce_audio_processors/juce_audio_processors.h>)
    endif()
    if(t IN_LIST tests)
      target_precompile_headers(${t} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endforeach()
endfunction()
