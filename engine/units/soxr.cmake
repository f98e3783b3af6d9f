# libsoxr: the embedded rooms are resampled to the rate the engine runs at
# (RoomResampler).
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(qp_units PRIVATE PkgConfig::SOXR)
