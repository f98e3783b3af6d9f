#pragma once
// Drums and delay lines that set-up code allocates and zeroes in full: their
// pages are mapped in one pass first (SCONVOLUTION::map_fresh_pages), not
// faulted in one by one as the zeros are written. Control side only.

#include <cstddef>
#include <memory>

// n zeroed floats. Throws std::bad_alloc.
std::unique_ptr<float[]> NewZeroedFloats(std::size_t n);
