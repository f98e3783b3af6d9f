# The allocation-counting test replaces the global operator new, so it gets an
# executable of its own instead of joining the folder's test binary.
qp_test_program(conv_alloc_tests SOURCES tests/alloc/conv_alloc_test.cpp
  DEPS convolution TIMEOUT 300 RELEASE)

# The same tests on narrower kernels alone, where the CPU would pick wider
# ones: 4-wide where it has 8-wide (sse), 8-wide where it has 16-wide (avx2,
# whose bits the tests compare with the 16-wide ones').
add_test(NAME conv_alloc_tests_sse COMMAND conv_alloc_tests --gtest_brief=1)
set_tests_properties(conv_alloc_tests_sse PROPERTIES LABELS convolution TIMEOUT 300
  ENVIRONMENT "QP_CONV_NO_AVX=1")
if(TARGET convolution_tests)
  foreach(_qp_kernels IN ITEMS "sse;QP_CONV_NO_AVX" "avx2;QP_CONV_NO_AVX512")
    list(GET _qp_kernels 0 _qp_name)
    list(GET _qp_kernels 1 _qp_switch)
    add_test(NAME convolution_tests_${_qp_name} COMMAND convolution_tests --gtest_brief=1
             --gtest_filter=Fft*:ConvEngine*:ConvStages*)
    set_tests_properties(convolution_tests_${_qp_name} PROPERTIES LABELS convolution TIMEOUT 300
      ENVIRONMENT "${_qp_switch}=1")
  endforeach()
endif()
