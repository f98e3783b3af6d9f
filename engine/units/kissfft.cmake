# KissFFT (Debian's float build): the reference real FFT that the advanced
# centre's transforms are held to in the tests. The unit itself runs on the
# convolution engine's FFT.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
if(TARGET engine_units_tests)
  target_link_libraries(engine_units_tests PRIVATE PkgConfig::KISSFFT)
endif()
