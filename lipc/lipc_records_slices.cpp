/*
 * Implements the slice segment declared alongside: the six headers at the start, then the channel
 * blocks each header finds through a byte offset from itself. Fields another process may write at
 * the same time are read and written only through atomic_ref, with release on the writer's ready
 * flag and current slice and acquire on their reads. allocateChannelCount must lay out the slices
 * before any sample is reachable: a header built by its constructor holds channel count 0, so
 * channelSamples gives null for it. Every sample lookup recomputes the block's position from the
 * header's offset and rejects any position outside the segment.
 */
#include "lipc/lipc_records_slices.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace LIPC {

namespace {

// atomic_ref takes a non-const reference; the load itself writes nothing.
template <class T>
T loadShared(const T& field, std::memory_order order) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <class T>
void storeShared(T& field, T value, std::memory_order order) noexcept
{
    std::atomic_ref<T>(field).store(value, order);
}

// The name must be longer than the suffix, so the stem keeps at least one character: "a-send"
// gives stem 1, while "-send" alone is refused. `stem` is set only on success.
bool endsWith(const char* name, std::size_t length, const char* suffix, std::size_t& stem) noexcept
{
    const std::size_t n = std::strlen(suffix);
    if (length <= n || std::memcmp(name + length - n, suffix, n) != 0)
        return false;
    stem = length - n;
    return true;
}

} // namespace

void SHMChannel::clear() noexcept
{
    std::memset(mSamples, 0, sizeof mSamples);
}

SHMSliceBuffer::SHMSliceBuffer() noexcept
{
    // All zero, so the channel count reads 0 and no channel block is reachable until configure()
    // runs.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

void SHMSliceBuffer::clearParameters() noexcept
{
    std::memset(mParameters, 0, sizeof mParameters);
}

void SHMSliceBuffer::configure(std::uint16_t channels, std::int32_t channelOffset) noexcept
{
    mChannelCount = channels;
    mChannelOffset = channelOffset;
}

bool SHMSliceBuffer::isReady() const noexcept
{
    return loadShared(mReady, std::memory_order_acquire) != 0;
}

void SHMSliceBuffer::setReady(bool ready) noexcept
{
    storeShared<std::uint8_t>(mReady, ready ? 1 : 0, std::memory_order_release);
}

std::int64_t SHMSliceBuffer::blockTime() const noexcept
{
    return loadShared(mBlockTime, std::memory_order_relaxed);
}

void SHMSliceBuffer::setBlockTime(std::int64_t t) noexcept
{
    storeShared(mBlockTime, t, std::memory_order_relaxed);
}

std::uint32_t SHMSliceBuffer::frameCount() const noexcept
{
    const std::uint32_t frames = loadShared(mFrameCount, std::memory_order_relaxed);
    // A writer in another process may store any value: 5000 reads as 1024.
    return frames < kMaxFrames ? frames : kMaxFrames;
}

void SHMSliceBuffer::setFrameCount(std::uint32_t frames) noexcept
{
    storeShared(mFrameCount, frames < kMaxFrames ? frames : kMaxFrames, std::memory_order_relaxed);
}

bool SHMSlices::acceptsSegmentSize(std::size_t size) noexcept
{
    // A size of exactly 3656 passes with zero channels. For 2 channels, 3656 + 49152 = 52808, and
    // 49152 / 24576 = 2 with no remainder.
    if (size < kHeaderBytes)
        return false;
    const std::size_t perChannel = kSliceCount * kChannelBytes;
    return (size - kHeaderBytes) % perChannel == 0 && (size - kHeaderBytes) / perChannel <= kMaxChannels;
}

std::uint16_t SHMSlices::channelsForSize(std::size_t size) noexcept
{
    if (!acceptsSegmentSize(size))
        return 0;
    return static_cast<std::uint16_t>((size - kHeaderBytes) / (kSliceCount * kChannelBytes));
}

bool SHMSlices::acceptsName(const char* name) noexcept
{
    if (name == nullptr)
        return false;
    // Reading up to one character past the limit tells an overlong name from one exactly at it.
    const std::size_t length = ::strnlen(name, kMaxObjectNameLength + 1);
    if (length > kMaxObjectNameLength)
        return false;
    std::size_t stem = 0;
    if (!endsWith(name, length, kSendSuffix, stem) && !endsWith(name, length, kReturnSuffix, stem))
        return false;
    char id[kMaxClientIdLength + 1] = {};
    // Checked before the copy, so the zeroed buffer always keeps its terminator.
    if (stem > kMaxClientIdLength)
        return false;
    std::memcpy(id, name, stem);
    return isValidClientId(id);
}

SHMSlices::SHMSlices(const char*) noexcept
{
    mCurrentSlice = 0;
    mReserved = 0;
    mPadding[0] = mPadding[1] = 0;
}

bool SHMSlices::allocateChannelCount(std::uint16_t channels, std::size_t segmentSize) noexcept
{
    if (sizeOfStruct(channels) > segmentSize)
        return false;
    for (int i = 0; i < kSliceCount; ++i)
    {
        // For 2 channels, slice 1 starts at 3656 + 8192 = 11848 and its header sits at 8 + 608 =
        // 616, so the stored offset is 11232.
        const std::size_t first = kHeaderBytes + static_cast<std::size_t>(i) * channels * kChannelBytes;
        const std::size_t header = offsetof(SHMSlices, mSlices) + static_cast<std::size_t>(i) * sizeof(SHMSliceBuffer);
        mSlices[i].configure(channels, static_cast<std::int32_t>(first - header));
        std::memset(reinterpret_cast<char*>(this) + first, 0, channels * kChannelBytes);
    }
    return true;
}

bool SHMSlices::layoutHolds(std::uint16_t channels) const noexcept
{
    for (int i = 0; i < kSliceCount; ++i)
    {
        const std::size_t first = kHeaderBytes + static_cast<std::size_t>(i) * channels * kChannelBytes;
        const std::size_t header = offsetof(SHMSlices, mSlices) + static_cast<std::size_t>(i) * sizeof(SHMSliceBuffer);
        const SHMSliceBuffer& s = mSlices[i];
        // Written by the client once per registration, by others perhaps at any time.
        const auto count = std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(s.mChannelCount));
        const auto offset = std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(s.mChannelOffset));
        // Relaxed loads: any mismatch in count or offset fails the check.
        if (count.load(std::memory_order_relaxed) != channels
            || offset.load(std::memory_order_relaxed) != static_cast<std::int32_t>(first - header))
            return false;
    }
    return true;
}

SHMSliceBuffer* SHMSlices::getSliceBuffer(int i) noexcept
{
    return (i >= 0 && i < kSliceCount) ? &mSlices[i] : nullptr;
}

const SHMSliceBuffer* SHMSlices::getSliceBuffer(int i) const noexcept
{
    return (i >= 0 && i < kSliceCount) ? &mSlices[i] : nullptr;
}

const SHMSliceBuffer* SHMSlices::getSliceWithTime(long long t) const noexcept
{
    if (!isPlausibleBlockTime(t))
        return nullptr;
    int i = currentSlice();
    for (int step = 0; step < kSliceCount; ++step)
    {
        if (stampServes(mSlices[i].blockTime(), t))
            return &mSlices[i];
        // Steps backwards and wraps from 0 to 5. From current slice 1 the order is 1, 0, 5, 4, 3,
        // 2, so each header is seen once.
        i = (i == 0) ? kSliceCount - 1 : i - 1;
    }
    return nullptr;
}

const float* SHMSlices::channelSamples(int slice, unsigned channel, std::size_t segmentSize) const noexcept
{
    if (slice < 0 || slice >= kSliceCount)
        return nullptr;
    const SHMSliceBuffer& header = mSlices[slice];
    // The header's count may be damaged, so the count the segment's size allows bounds it as well.
    if (channel >= header.mChannelCount || channel >= channelsForSize(segmentSize))
        return nullptr;
    // Header position plus its offset plus one block per channel. Slice 1, channel 1, offset 11232
    // gives 616 + 11232 + 4096 = 15944, and its end at 20040 fits in 52808. The position must lie
    // past the headers, be float-aligned and end inside the segment.
    const long long position = static_cast<long long>(offsetof(SHMSlices, mSlices) + slice * sizeof(SHMSliceBuffer))
                               + header.mChannelOffset + static_cast<long long>(channel) * static_cast<long long>(kChannelBytes);
    if (position < static_cast<long long>(kHeaderBytes) || position % alignof(float) != 0
        || position + static_cast<long long>(kChannelBytes) > static_cast<long long>(segmentSize))
        return nullptr;
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(this) + position);
}

float* SHMSlices::channelSamples(int slice, unsigned channel, std::size_t segmentSize) noexcept
{
    // Shares every bounds check with the const overload.
    return const_cast<float*>(static_cast<const SHMSlices*>(this)->channelSamples(slice, channel, segmentSize));
}

int SHMSlices::sliceIndexOf(const SHMSliceBuffer& header) const noexcept
{
    for (int i = 0; i < kSliceCount; ++i)
        if (&mSlices[i] == &header)
            return i;
    return -1;
}

float* SHMSlices::channelSamples(const SHMSliceBuffer& header, unsigned channel, std::size_t segmentSize) noexcept
{
    // A foreign header gives -1, which channelSamples turns into null.
    return channelSamples(sliceIndexOf(header), channel, segmentSize);
}

void SHMSlices::clearSamples(int slice, std::size_t segmentSize) noexcept
{
    if (slice < 0 || slice >= kSliceCount)
        return;
    // channelSamples repeats its own checks for each channel, so a bad offset skips that block
    // only.
    const unsigned channels = std::min<unsigned>(mSlices[slice].mChannelCount, channelsForSize(segmentSize));
    for (unsigned c = 0; c < channels; ++c)
        if (float* samples = channelSamples(slice, c, segmentSize))
            std::memset(samples, 0, kChannelBytes);
}

void SHMSlices::clear(std::size_t segmentSize) noexcept
{
    for (int i = 0; i < kSliceCount; ++i)
    {
        // The ready flag, block time and frame count are left as they are.
        mSlices[i].clearParameters();
        clearSamples(i, segmentSize);
    }
}

int SHMSlices::currentSlice() const noexcept
{
    const std::int32_t i = loadShared(mCurrentSlice, std::memory_order_acquire);
    // A damaged stored index reads as 0, never outside the six slices.
    return (i >= 0 && i < kSliceCount) ? i : 0;
}

void SHMSlices::setCurrentSlice(int i) noexcept
{
    // The store is clamped the same way as the read.
    storeShared<std::int32_t>(mCurrentSlice, (i >= 0 && i < kSliceCount) ? i : 0, std::memory_order_release);
}

} // namespace LIPC
