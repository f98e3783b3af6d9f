# The allocation-counting test replaces the global operator new, so it gets an
# executable of its own instead of joining the folder's test binary.
qp_test_program(conv_alloc_tests SOURCES tests/alloc/conv_alloc_test.cpp
  DEPS convolution TIMEOUT 300 RELEASE)

# The same tests on the 4-wide kernels alone, where the CPU would pick the
# 8-wide ones.
if(TARGET convolution_tests)
  add_test(NAME convolution_tests_sse COMMAND convolution_tests --gtest_brief=1
           --gtest_filter=Fft*:ConvEngine*:ConvStages*)
  set_tests_properties(convolution_tests_sse PROPERTIES LABELS convolution TIMEOUT 300
    ENVIRONMENT "QP_CONV_NO_AVX=1")
endif()
add_test(NAME conv_alloc_tests_sse COMMAND conv_alloc_tests --gtest_brief=1)
set_tests_properties(conv_alloc_tests_sse PROPERTIES LABELS convolution TIMEOUT 300
  ENVIRONMENT "QP_CONV_NO_AVX=1")

# The same tests on the 8-wide kernels alone, where the CPU would pick the
# 16-wide ones (whose bits the tests compare with these).
if(TARGET convolution_tests)
  add_test(NAME convolution_tests_avx2 COMMAND convolution_tests --gtest_brief=1
           --gtest_filter=Fft*:ConvEngine*:ConvStages*)
  set_tests_properties(convolution_tests_avx2 PROPERTIES LABELS convolution TIMEOUT 300
    ENVIRONMENT "QP_CONV_NO_AVX512=1")
endif()
