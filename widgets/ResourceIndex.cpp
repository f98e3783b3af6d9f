#include "ResourceIndex.h"

#include <cstring>

namespace Kivo::ResourceIndex {

const char* find(const Entry* entries, int count, const char* name, int& size) noexcept
{
    size = 0;
    if (name == nullptr || *name == 0)
        return nullptr;
    const std::int32_t h = hashName(name);
    for (int i = 0; i < count; ++i)
    {
        // The hash alone is not enough: "Aa" and "BB" share one.
        if (entries[i].hash == h && std::strcmp(entries[i].name, name) == 0)
        {
            size = entries[i].size;
            return reinterpret_cast<const char*>(entries[i].data);
        }
    }
    return nullptr;
}

} // namespace Kivo::ResourceIndex
