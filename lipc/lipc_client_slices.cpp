// The client's half of the audio slice exchange: the block written into a
// send slice, the return slice reserved and announced, the host's answer for
// an earlier block played back.
//
// Everything here but clearReturnBuffers runs on the DAW's audio thread: no
// lock but the try-take of the slice access semaphore, no allocation, no
// log line. What the slices hold (headers, counts, offsets) is shared memory
// and is bounded before use: channel blocks come from
// SHMSlices::channelSamples, which checks the header against the segment.

#include "lipc/lipc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace LIPC {

namespace {

constexpr int kReturnPolls = 10;        // offline: at most 10 polls 1 ms apart
constexpr int kBlocksBehind = 4;        // the host's answer comes four blocks later

// The send slice for t: the one stamped t (or t +- 2), else the next one
// claimed and stamped. A claimed slice is marked not ready first, so the
// host never takes it for t before it holds t's samples.
SHMSliceBuffer& sendSliceFor(SHMSlices& slices, long long t) noexcept
{
    // found is one of slices' own, not const here (looked up by index, it
    // left the compiler a null path to warn of).
    if (const SHMSliceBuffer* found = slices.getSliceWithTime(t))
        return const_cast<SHMSliceBuffer&>(*found);
    const int next = (slices.currentSlice() + 1) % SHMSlices::kSliceCount;
    SHMSliceBuffer& slice = *slices.getSliceBuffer(next);
    slice.setReady(false);
    slice.setBlockTime(t);
    slices.setCurrentSlice(next);
    return slice;
}

// The next return slice, stamped t and not ready (the host raises the flag
// once it has written the answer).
SHMSliceBuffer& reserveReturnSlice(SHMSlices& slices, long long t, std::uint32_t frames) noexcept
{
    const int next = (slices.currentSlice() + 1) % SHMSlices::kSliceCount;
    SHMSliceBuffer& slice = *slices.getSliceBuffer(next);
    slice.setReady(false);
    slice.setBlockTime(t);
    slice.setFrameCount(frames);
    slices.setCurrentSlice(next);
    return slice;
}

void zeroChannels(float** channels, int count, int frames) noexcept
{
    if (channels == nullptr || frames <= 0)
        return;
    for (int c = 0; c < count; ++c)
        if (channels[c] != nullptr)
            std::memset(channels[c], 0, sizeof(float) * static_cast<std::size_t>(frames));
}

void zeroParameters(float* parameters, int count) noexcept
{
    if (parameters != nullptr && count > 0)
        std::memset(parameters, 0, sizeof(float) * static_cast<std::size_t>(count));
}

bool attached(const std::unique_ptr<ShmManagedCreateOpen<SHMSlices>>& holder) noexcept
{
    return holder != nullptr && holder->isAttached();
}

} // namespace

void Client::processLIPC(float** channels, int frames, int channelCount, int /*unused*/, long long blockTime,
                         const float* parameters, int parameterCount, float* returnParameters,
                         int returnParameterCount, bool waitForReturn) noexcept
{
    mProcessCount.fetch_add(1, std::memory_order_relaxed);
    const LiveSetReader live(*this);

    // The counts the caller passes are bounded here, once.
    const int sendParameters = parameters != nullptr ? std::clamp(parameterCount, 0, SHMSliceBuffer::kParameterCount) : 0;
    const int returnParams =
        returnParameters != nullptr ? std::clamp(returnParameterCount, 0, SHMSliceBuffer::kParameterCount) : 0;
    const int sendChannels = channels != nullptr ? std::clamp(channelCount, 0, int(live->mSendChannelCount)) : 0;
    // Outputs the caller provides: one per live return channel (the routing
    // is sized with it).
    const int outputs = static_cast<int>(std::min<std::size_t>(live->mReturnChannelCount, live->mOutputRouting.size()));

    const auto silence = [&] {
        zeroChannels(channels, outputs, frames);
        zeroParameters(returnParameters, returnParams);
    };

    // A block that does not fit a channel block is not sent, nor one whose
    // time no DAW gives (the answer's time below could not be formed).
    if (frames < 0 || frames > static_cast<int>(SHMChannel::kFrames) || !isPlausibleBlockTime(blockTime))
    {
        mRefusedBlockCount.fetch_add(1, std::memory_order_relaxed);
        silence();
        return;
    }
    if (!enterSlices())
    {
        silence();
        return;
    }
    // A take that reported success on a handle that is not what it seems
    // must still not reach segments that are not there.
    if (!attached(mSendSlices) || !attached(mReturnSlices))
    {
        exitSlices();
        silence();
        return;
    }
    const auto sampleBytes = sizeof(float) * static_cast<std::size_t>(frames);

    // Send: samples and parameters first, the ready flag last.
    SHMSlices& send = *mSendSlices->get();
    const std::size_t sendSize = mSendSlices->mSize;
    SHMSliceBuffer& out = sendSliceFor(send, blockTime);
    out.setFrameCount(static_cast<std::uint32_t>(frames));
    out.mClientType = mClientType;
    out.mClientID.setTo(live->mClientID.c_str());
    for (int c = 0; c < sendChannels; ++c)
    {
        float* block = send.channelSamples(out, static_cast<unsigned>(c), sendSize);
        if (block == nullptr)
            break; // past what the segment was laid out for
        if (channels[c] != nullptr && frames > 0)
            std::memcpy(block, channels[c], sampleBytes);
    }
    if (sendParameters > 0)
        std::memcpy(out.mParameters, parameters, sizeof(float) * static_cast<std::size_t>(sendParameters));
    out.setReady(true);

    // Return reservation, then the announcement (the host may answer as soon
    // as the block is announced, so the reservation comes first).
    SHMSlices& ret = *mReturnSlices->get();
    const std::size_t returnSize = mReturnSlices->mSize;
    SHMSliceBuffer& reserved = reserveReturnSlice(ret, blockTime, static_cast<std::uint32_t>(frames));
    reserved.mClientType = mClientType;
    reserved.mClientID.setTo(live->mClientID.c_str());

    const int mode = std::atomic_ref<int>(mMode).load(std::memory_order_relaxed);
    if ((mode & (eClientModeReturn | eClientModeProcessed)) != 0)
        announce(blockTime);

    // The host's answer for the block four blocks back.
    const long long answered = blockTime - static_cast<long long>(kBlocksBehind) * frames;
    const SHMSliceBuffer* found = ret.getSliceWithTime(answered);
    for (int poll = 0; waitForReturn && poll < kReturnPolls && (found == nullptr || !found->isReady()); ++poll)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        found = ret.getSliceWithTime(answered);
    }

    if (found == nullptr)
    {
        silence();
    }
    else
    {
        const bool ready = found->isReady(); // acquire: the answer is complete
        const int slice = ret.sliceIndexOf(*found);
        for (int i = 0; i < outputs && channels != nullptr; ++i)
        {
            float* dst = channels[i];
            if (dst == nullptr || frames == 0)
                continue;
            const int r = live->mOutputRouting[static_cast<std::size_t>(i)];
            const float* src = ready && r >= 0 ? ret.channelSamples(slice, static_cast<unsigned>(r), returnSize) : nullptr;
            if (src != nullptr)
                std::memcpy(dst, src, sampleBytes);
            else
                std::memset(dst, 0, sampleBytes); // not answered, routed to nothing or past the slices
        }
        if (returnParams > 0)
            std::memcpy(returnParameters, found->mParameters, sizeof(float) * static_cast<std::size_t>(returnParams));
    }
    exitSlices();
}

void Client::announce(long long blockTime) noexcept
{
    if (mClientBuffer == nullptr || !mClientBuffer->isAttached())
        return;
    // A full ring drops the block time; the host catches up with the next.
    if (mClientBuffer->get()->pushBlockTime(blockTime) && mSessionBufferNewAudioDataAvailableSemaphore != nullptr)
        mSessionBufferNewAudioDataAvailableSemaphore->release();
}

SHMSliceBuffer* Client::prepareSendBuffer(long long blockTime, unsigned short /*unused*/, unsigned int frames) noexcept
{
    if (!attached(mSendSlices))
        return nullptr;
    SHMSliceBuffer& slice = sendSliceFor(*mSendSlices->get(), blockTime);
    slice.setFrameCount(frames);
    slice.setReady(true);
    return &slice;
}

SHMSliceBuffer* Client::prepareReturnBuffer(long long blockTime, unsigned short /*unused*/, unsigned int frames) noexcept
{
    if (!attached(mReturnSlices))
        return nullptr;
    return &reserveReturnSlice(*mReturnSlices->get(), blockTime, frames);
}

void Client::signalBufferAvailable(long long blockTime) noexcept
{
    announce(blockTime);
}

void Client::clearReturnBuffers()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load() || !attached(mReturnSlices))
        return;
    mReturnSlices->get()->clear(mReturnSlices->mSize);
}

} // namespace LIPC
