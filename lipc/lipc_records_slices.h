#pragma once
// "<client id>-send" and "<client id>-return": six slice headers followed by
// the channel blocks (3656 + 24576 x channels bytes).
//
// Hand-over: the writer of a slice fills its samples, parameters, block time
// and frame count, then sets the ready flag with a release store; a reader
// that sees the flag set (acquire load) sees the data. The current slice
// index is published the same way.
//
// Everything a header says about where its channel blocks are (count,
// offset) and how many frames they hold is checked against the segment's
// size before a sample is touched, so a damaged or hostile header cannot
// move a reader or writer outside the segment.

#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_shm.h"

#include <cstddef>
#include <cstdint>

namespace LIPC {

// Block times are DAW positions in samples: 2^53 of them last thousands of
// years at any rate. A time beyond that, which only a damaged or hostile
// writer stamps, matches nothing and is ignored, and within it every sum
// the block-time arithmetic forms stays far from overflow.
inline constexpr std::int64_t kMaxPlausibleBlockTime = std::int64_t{1} << 53;

constexpr bool isPlausibleBlockTime(std::int64_t t) noexcept
{
    return t >= -kMaxPlausibleBlockTime && t <= kMaxPlausibleBlockTime;
}

// A slice stamped `stamp` serves block time t when it is stamped t, t - 2 or
// t + 2 (hosts round odd positions); never for a t outside the window.
constexpr bool stampServes(std::int64_t stamp, std::int64_t t) noexcept
{
    return isPlausibleBlockTime(t) && (stamp == t || stamp == t - 2 || stamp == t + 2);
}

// One channel of one slice: 1024 floats.
struct SHMChannel
{
    static constexpr int kFrames = 1024;

    SHMChannel() noexcept { clear(); }
    void clear() noexcept;

    float mSamples[kFrames];
};
static_assert(std::is_standard_layout_v<SHMChannel> && sizeof(SHMChannel) == 4096);

// One slice header (608 bytes).
struct SHMSliceBuffer
{
    static constexpr int kParameterCount = 128;
    static constexpr std::uint32_t kMaxFrames = SHMChannel::kFrames;

    SHMSliceBuffer() noexcept;

    void clearParameters() noexcept;
    void configure(std::uint16_t channels, std::int32_t channelOffset) noexcept;

    bool isReady() const noexcept;
    void setReady(bool ready) noexcept;
    std::int64_t blockTime() const noexcept;
    void setBlockTime(std::int64_t t) noexcept;
    // The frame count, at most 1024.
    std::uint32_t frameCount() const noexcept;
    void setFrameCount(std::uint32_t frames) noexcept;

    std::int32_t mClientType;               // client type of the writer
    ClientID mClientID;                     // id of the writer
    char mPadding0[3];
    std::int64_t mBlockTime;                // samples (the DAW's block position)
    std::uint16_t mChannelCount;            // channel blocks of this slice
    char mPadding1[2];
    std::uint32_t mFrameCount;              // valid frames per channel (<= 1024)
    std::uint8_t mReady;                    // 1: holds data for mBlockTime
    char mPadding2[3];
    float mParameters[kParameterCount];     // per-block parameters
    std::int32_t mChannelOffset;            // bytes from this header to its channel 0
};

static_assert(std::is_standard_layout_v<SHMSliceBuffer>);
static_assert(sizeof(SHMSliceBuffer) == 608 && alignof(SHMSliceBuffer) == 8);
static_assert(offsetof(SHMSliceBuffer, mClientType) == 0);
static_assert(offsetof(SHMSliceBuffer, mClientID) == 4);
static_assert(offsetof(SHMSliceBuffer, mBlockTime) == 72);
static_assert(offsetof(SHMSliceBuffer, mChannelCount) == 80);
static_assert(offsetof(SHMSliceBuffer, mFrameCount) == 84);
static_assert(offsetof(SHMSliceBuffer, mReady) == 88);
static_assert(offsetof(SHMSliceBuffer, mParameters) == 92);
static_assert(offsetof(SHMSliceBuffer, mChannelOffset) == 604);

struct SHMSlices
{
    static constexpr int kSliceCount = 6;
    static constexpr std::size_t kHeaderBytes = 3656;
    static constexpr std::size_t kChannelBytes = sizeof(SHMChannel);
    // More channels than any client of this system sends; bounds the
    // segments a host accepts.
    static constexpr std::uint16_t kMaxChannels = 256;

    static constexpr const char* kSendSuffix = "-send";
    static constexpr const char* kReturnSuffix = "-return";
    // Named by their client's id: the key file goes with the segment.
    static constexpr bool kKeyFileGoesWithSegment = true;

    // 3656 + 24576 x channels.
    static constexpr std::size_t sizeOfStruct(std::uint16_t channels) noexcept
    {
        return kHeaderBytes + static_cast<std::size_t>(kSliceCount) * kChannelBytes * channels;
    }
    static bool acceptsSegmentSize(std::size_t size) noexcept;
    // A client id followed by "-send" or "-return".
    static bool acceptsName(const char* name) noexcept;
    // Channels per slice of a segment of that size (the size accepted).
    static std::uint16_t channelsForSize(std::size_t size) noexcept;

    // Current slice 0, all six headers as their constructor leaves them; the
    // name is not stored.
    explicit SHMSlices(const char* name) noexcept;

    // Lays out every slice with `channels` blocks and zeroes them. False
    // (nothing changed) when the segment is too small for them.
    bool allocateChannelCount(std::uint16_t channels, std::size_t segmentSize) noexcept;

    // True when every header still says what allocateChannelCount(channels)
    // wrote: its channel count and its channel offset.
    bool layoutHolds(std::uint16_t channels) const noexcept;

    // Header i (0 to 5), null otherwise.
    SHMSliceBuffer* getSliceBuffer(int i) noexcept;
    const SHMSliceBuffer* getSliceBuffer(int i) const noexcept;
    // Starting at the current slice and stepping backwards over the six
    // headers: the first stamped t, t - 2 or t + 2; null when none is, and
    // for a t outside the plausible window.
    const SHMSliceBuffer* getSliceWithTime(long long t) const noexcept;

    // Samples of channel c of slice i, or null when c is not below both the
    // header's count and the segment's channel count, or the header's offset
    // does not place the block wholly inside a segment of `segmentSize` bytes.
    float* channelSamples(int slice, unsigned channel, std::size_t segmentSize) noexcept;
    const float* channelSamples(int slice, unsigned channel, std::size_t segmentSize) const noexcept;
    // The same for a header of this segment (null for any other header).
    float* channelSamples(const SHMSliceBuffer& header, unsigned channel, std::size_t segmentSize) noexcept;
    // Index 0 to 5 of a header of this segment, -1 for any other.
    int sliceIndexOf(const SHMSliceBuffer& header) const noexcept;

    // Zeroes the channel blocks of one slice.
    void clearSamples(int slice, std::size_t segmentSize) noexcept;

    // Zeroes the parameters and the channel blocks of all six slices.
    void clear(std::size_t segmentSize) noexcept;

    // 0 to 5; a stored value out of range reads as 0.
    int currentSlice() const noexcept;
    void setCurrentSlice(int i) noexcept;

    std::int32_t mCurrentSlice;             // slice written last
    std::uint16_t mReserved;                // 0, unused
    char mPadding[2];
    SHMSliceBuffer mSlices[kSliceCount];
};

static_assert(std::is_standard_layout_v<SHMSlices>);
static_assert(sizeof(SHMSlices) == 3656 && alignof(SHMSlices) == 8);
static_assert(offsetof(SHMSlices, mCurrentSlice) == 0);
static_assert(offsetof(SHMSlices, mReserved) == 4);
static_assert(offsetof(SHMSlices, mSlices) == 8);
static_assert(SHMSlices::sizeOfStruct(16) == 3656 + 16 * 24576);

} // namespace LIPC
