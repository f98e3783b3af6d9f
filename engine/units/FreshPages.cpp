/*
 * Allocates n floats with new[], has SCONVOLUTION::map_fresh_pages prepare their pages, then
 * zeroes every byte.
 */
#include "FreshPages.h"

#include "convolution/sconv_memory.h"

#include <cstring>

std::unique_ptr<float[]> NewZeroedFloats(std::size_t n)
{
    std::unique_ptr<float[]> data(new float[n]);
    SCONVOLUTION::map_fresh_pages(data.get(), n * sizeof(float));
    std::memset(data.get(), 0, n * sizeof(float));
    return data;
}
