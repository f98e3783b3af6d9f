#include "FreshPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

void MapFreshPages(void* begin, std::size_t bytes) noexcept
{
#ifdef MADV_POPULATE_WRITE
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (begin == nullptr || page <= 0)
        return;
    const auto size = static_cast<std::uintptr_t>(page);
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + size - 1) / size * size;
    const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes) / size * size;
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)bytes;
#endif
}

std::unique_ptr<float[]> NewZeroedFloats(std::size_t n)
{
    std::unique_ptr<float[]> data(new float[n]);
    MapFreshPages(data.get(), n * sizeof(float));
    std::memset(data.get(), 0, n * sizeof(float));
    return data;
}
