# Processor bundles for the host's tests: ELF shared objects named the way
# the host looks for them (".bundle", any case), built from one source.
function(qp_test_bundle name file)
  cmake_parse_arguments(TB "" "" "DEFINITIONS" ${ARGN})
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/bundles/test_processor.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${TB_DEFINITIONS})
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(suffix ${file} EXT)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${stem} SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bundles)
  qp_target_defaults(${name})
  add_dependencies(host_tests ${name})
endfunction()

# 'RECD' records every call; 'UPPR' has the upper-case suffix; 'TWIN' is a
# second bundle of the type 'RECD'; the last two fail to load.
qp_test_bundle(qp_bundle_record Recorder.bundle DEFINITIONS TEST_BUNDLE_TAG="record")
qp_test_bundle(qp_bundle_upper Upper.BUNDLE DEFINITIONS TEST_BUNDLE_TYPE=0x55505052 TEST_BUNDLE_TAG="upper" TEST_BUNDLE_NO_HOOKS)
qp_test_bundle(qp_bundle_twin Twin.bundle DEFINITIONS TEST_BUNDLE_TAG="twin")
qp_test_bundle(qp_bundle_v4 Version4.bundle DEFINITIONS TEST_BUNDLE_VERSION=4 TEST_BUNDLE_TAG="v4")
qp_test_bundle(qp_bundle_noalloc NoAllocator.bundle DEFINITIONS TEST_BUNDLE_NO_ALLOCATOR TEST_BUNDLE_TAG="noalloc")
target_compile_definitions(host_tests PRIVATE QP_TEST_BUNDLE_DIR="${CMAKE_CURRENT_BINARY_DIR}/bundles")
