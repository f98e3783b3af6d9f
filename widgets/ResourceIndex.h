#pragma once
// Name indexes over the embedded blocks. Nothing in the plug-in calls them
// (every user names its blocks directly); they answer a block and its byte
// count for an identifier's text, or null and 0.
//
// The generated tables (widgets/uiassets.cmake) hold each identifier with its
// hash, its data and its size. A lookup matches the hash first and then the
// whole name, so a different name that happens to share an identifier's hash
// finds nothing.

#include <cstdint>

namespace BinaryData {
// The 41 blocks of the group: images, the typeface and the engine's rooms,
// presets and tap tables.
const char* getNamedResource(const char* name, int& size);
} // namespace BinaryData

namespace Kivo::BinaryData {
// The 40 named kit images (not the 1x/2x pairs).
const char* getNamedResource(const char* name, int& size);
} // namespace Kivo::BinaryData

namespace Kivo::BinaryData2 {
// The first 30 blocks of the group.
const char* getNamedResource(const char* name, int& size);
} // namespace Kivo::BinaryData2

namespace Kivo::ResourceIndex {

struct Entry
{
    const char* name;          // identifier
    std::int32_t hash;         // hashName(name)
    const unsigned char* data; // the block
    int size;                  // its byte count
};

// h = 31 h + byte over the name's bytes taken as signed 8-bit values,
// wrapping modulo 2^32.
constexpr std::int32_t hashName(const char* name) noexcept
{
    std::uint32_t h = 0;
    for (; *name != 0; ++name)
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*name)));
    return static_cast<std::int32_t>(h);
}

// The entry whose hash and name both match; null and size 0 for a null or
// empty name or one the table does not hold.
const char* find(const Entry* entries, int count, const char* name, int& size) noexcept;

} // namespace Kivo::ResourceIndex
