# Benchmark of the convolution engine's FFT against FFTW and KissFFT.
pkg_check_modules(CONV_FFTW3F IMPORTED_TARGET fftw3f)
pkg_check_modules(CONV_KISSFFT IMPORTED_TARGET kissfft-float)
if(CONV_FFTW3F_FOUND AND CONV_KISSFFT_FOUND)
  add_executable(conv_fft_bench conv_fft_bench.cpp)
  target_link_libraries(conv_fft_bench PRIVATE convolution PkgConfig::CONV_FFTW3F PkgConfig::CONV_KISSFFT)
  qp_target_defaults(conv_fft_bench)
endif()
