#pragma once
// Fresh memory that set-up code writes in full (drums, the processor's
// buffers) gets its pages mapped in one pass first: written a page at a
// time, each page takes a fault of its own, and those faults were most of
// what building a unit cost. Control side only, never the audio thread.

#include <cstddef>
#include <memory>

// Maps the whole pages inside [begin, begin + bytes) for writing. Does
// nothing where the system cannot; the writes then fault them in as before.
void MapFreshPages(void* begin, std::size_t bytes) noexcept;

// n zeroed floats, their pages mapped in one pass. Throws std::bad_alloc.
std::unique_ptr<float[]> NewZeroedFloats(std::size_t n);
