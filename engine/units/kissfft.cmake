# The advanced centre unit's real FFT: Debian's float build of KissFFT.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(qp_units PUBLIC PkgConfig::KISSFFT)
