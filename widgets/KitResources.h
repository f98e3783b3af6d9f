#pragma once
// The kit's embedded blocks (generated headers, one per group) and the one
// way widgets decode an image block.

#include "BinaryData_images.h"
#include "Kivo_BinaryData.h"
#include "Kivo_BinaryData2.h"
#include "Kivo_Fonts.h"

#include <juce_graphics/juce_graphics.h>

namespace Kivo {

// Decoded through juce::ImageCache, which keys by the data pointer, so
// widgets that take the same block share one image.
inline juce::Image imageFromBlock(const void* data, int size)
{
    if (data == nullptr || size <= 0)
        return {};
    return juce::ImageCache::getFromMemory(data, size);
}

inline juce::Image imageFromBlock(const unsigned char* data, int size)
{
    return imageFromBlock(static_cast<const void*>(data), size);
}

} // namespace Kivo
