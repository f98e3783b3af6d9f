/*
 * Delays one channel through a ring of delay + 1 samples kept at the front of a buffer that
 * reserve sizes ahead of time. Each sample is written at the write index and read at the read
 * index, and the two start delay slots apart. setDelay reuses the buffer, so it never allocates.
 * The three delay overloads work on separate pointers, in place, or on one channel of a JUCE
 * buffer.
 */
#include "ChannelDelayer.h"

#include "convolution/sconv_memory.h"

#include <algorithm>

namespace Kivo {

ChannelDelayer::ChannelDelayer(int channel, int delay) : mChannel(channel)
{
    if (delay < 0)
        return;
    // With a delay of 2: three zeros, write index 2, read index 0. The first two outputs are
    // zeros, and input 0 comes out as output 2.
    mBuffer.assign(static_cast<size_t>(delay) + 1, 0.0f);
    mSize = delay + 1;
    mWriteIndex = delay;
}

void ChannelDelayer::reserve(int maxDelay)
{
    if (maxDelay < 0 || maxDelay + 1 <= static_cast<int>(mBuffer.size()))
        return;
    // The ring keeps its place at the front; what follows is zero. The
    // pages are mapped in one pass before the zeros are written.
    mBuffer.reserve(static_cast<size_t>(maxDelay) + 1);
    SCONVOLUTION::map_fresh_pages(mBuffer.data() + mBuffer.size(),
                                  (mBuffer.capacity() - mBuffer.size()) * sizeof(float));
    mBuffer.resize(static_cast<size_t>(maxDelay) + 1, 0.0f);
}

void ChannelDelayer::setDelay(int delay) noexcept
{
    if (delay < 0 || mBuffer.empty())
        return;
    // The delay is cut to the capacity, so the ring never reaches past the buffer. The equality
    // check keeps the history when the size would not change.
    delay = std::min(delay, capacity());
    if (delay + 1 == mSize)
        return;
    mSize = delay + 1;
    std::fill(mBuffer.begin(), mBuffer.begin() + mSize, 0.0f);
    mReadIndex = 0;
    mWriteIndex = delay;
}

void ChannelDelayer::delay(const float* in, float* out, int n) noexcept
{
    if (mSize <= 0 || in == nullptr || out == nullptr)
        return;
    float* ring = mBuffer.data();
    for (int i = 0; i < n; ++i)
    {
        // The sample is written before it is read, which is why a delay of 0 (size 1, both indexes
        // at 0) passes input straight through.
        ring[mWriteIndex] = in[i];
        out[i] = ring[mReadIndex];
        if (++mWriteIndex == mSize)
            mWriteIndex = 0;
        if (++mReadIndex == mSize)
            mReadIndex = 0;
    }
}

void ChannelDelayer::delay(float* io, int n) noexcept { delay(io, io, n); }

void ChannelDelayer::delay(juce::AudioBuffer<float>& buffer) noexcept
{
    if (mChannel < 0 || mChannel >= buffer.getNumChannels())
        return;
    // A channel index outside the buffer leaves the buffer untouched.
    delay(buffer.getWritePointer(mChannel), buffer.getNumSamples());
}

void ChannelDelayer::reset() noexcept
{
    // The whole buffer is zeroed, but the indexes stay where they are, so the ring keeps its
    // spacing.
    std::fill(mBuffer.begin(), mBuffer.end(), 0.0f);
}

} // namespace Kivo
