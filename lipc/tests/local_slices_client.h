#pragma once
// A LIPC client that makes its own segments and opens its slices the way a
// registration does, without a host: its send and return slices, client
// buffer, slice access semaphore and a private "NewAudioDataAvailable"
// stand-in. The test plays the
// host on the segments directly. Segments may be laid out for other channel
// counts than the live set names, as they are for a moment after an edit.

#include "lipc/lipc_client.h"
#include "shm_test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lipctest {

class LocalSlicesClient : public LIPC::Client
{
public:
    LocalSlicesClient(int mode, int sendCount, int returnCount) : LIPC::Client(LIPC::fourCC("QPRO"), "slices")
    {
        isolatedRoot();
        configSetMode(LIPC::eClientMode(mode));
        configBeginEdit();
        configSetClientID(uniqueName("slices").c_str());
        configSetIOChannelCount(sendCount, returnCount);
        configEndEdit();
    }
    ~LocalSlicesClient() override { detach(); }

    // Creates the segments (send and return slices laid out for the given
    // channel counts) and opens the slices to the audio thread.
    bool attach(std::uint16_t sendLayout, std::uint16_t returnLayout)
    {
        const std::string id = configGetClientID();
        mClientBuffer = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::ClientBuffer>>(id.c_str());
        mSendSlices = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>(
            (id + "-send").c_str(), LIPC::SHMSlices::sizeOfStruct(sendLayout));
        mReturnSlices = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>(
            (id + "-return").c_str(), LIPC::SHMSlices::sizeOfStruct(returnLayout));
        if (!mClientBuffer->isAttached() || !mSendSlices->isAttached() || !mReturnSlices->isAttached())
            return false;
        if (!mSendSlices->get()->allocateChannelCount(sendLayout, mSendSlices->mSize)
            || !mReturnSlices->get()->allocateChannelCount(returnLayout, mReturnSlices->mSize))
            return false;
        mNewAudioRecord = std::make_unique<LIPC::Semaphore>((id + "NewAudio").c_str(), 0);
        mSessionBufferNewAudioDataAvailableSemaphore = std::make_unique<LIPC::SemaphoreHandle>(*mNewAudioRecord);
        mHostSide = std::make_unique<LIPC::SemaphoreHandle>(*mNewAudioRecord);
        // A registration names the slice access semaphore once the id is
        // final, and opens the slices with it.
        nameSliceAccessSemaphore(id);
        mConnected.store(true);
        mSHMSliceBufferAccessMutex.load()->post();
        return true;
    }

    // Closes the slices as a leave does, then removes the segments.
    void detach()
    {
        if (!mConnected.load())
            return;
        mSHMSliceBufferAccessMutex.load()->tryTake();
        mConnected.store(false);
        dropSliceAccessSemaphore(); // as a leave does: no name left behind
        mSessionBufferNewAudioDataAvailableSemaphore.reset();
        mHostSide.reset();
        mNewAudioRecord.reset();
        mReturnSlices.reset();
        mSendSlices.reset();
        mClientBuffer.reset();
    }

    // The release of a leave (or a failed attempt), as the connection
    // thread runs it.
    void leave() { deleteManagedPtrs(); }

    // The connection thread's side of the slice access semaphore.
    bool holdSlices() { return mSHMSliceBufferAccessMutex.load()->tryTake() == LIPC::WaitResult::taken; }
    void releaseSlices() { mSHMSliceBufferAccessMutex.load()->post(); }

    void setRouting(const std::vector<int>& routing)
    {
        configBeginEdit();
        std::vector<int>& r = configGetOutputRouting();
        for (std::size_t i = 0; i < r.size() && i < routing.size(); ++i)
            r[i] = routing[i];
        configEndEdit();
    }

    LIPC::SHMSlices& sendSlices() { return *mSendSlices->get(); }
    LIPC::SHMSlices& returnSlices() { return *mReturnSlices->get(); }
    std::size_t sendSize() const { return mSendSlices->mSize; }
    std::size_t returnSize() const { return mReturnSlices->mSize; }
    LIPC::ClientBuffer& clientBuffer() { return *mClientBuffer->get(); }
    int processCount() const { return mProcessCount.load(); }

    // Posts of "NewAudioDataAvailable" since the last call.
    int takeAnnouncements() { return mHostSide->clear(); }

    // The host's answer for block time t: the return slice stamped t gets
    // `value + c` in channel c (each sample) and parameter i = value + i,
    // then its ready flag when `ready`. False when no slice is stamped t.
    bool answer(long long t, float value, bool ready = true)
    {
        LIPC::SHMSlices& ret = returnSlices();
        const LIPC::SHMSliceBuffer* found = ret.getSliceWithTime(t);
        if (found == nullptr)
            return false;
        const int slice = ret.sliceIndexOf(*found);
        for (unsigned c = 0;; ++c)
        {
            float* block = ret.channelSamples(slice, c, returnSize());
            if (block == nullptr)
                break;
            for (int i = 0; i < LIPC::SHMChannel::kFrames; ++i)
                block[i] = value + float(c);
        }
        LIPC::SHMSliceBuffer* header = ret.getSliceBuffer(slice);
        for (int i = 0; i < LIPC::SHMSliceBuffer::kParameterCount; ++i)
            header->mParameters[i] = value + float(i);
        header->setReady(ready);
        return true;
    }

private:
    std::unique_ptr<LIPC::Semaphore> mNewAudioRecord;
    std::unique_ptr<LIPC::SemaphoreHandle> mHostSide;
};

// Caller-side channel buffers: `count` channels of `frames` samples, channel
// c filled with fill + c.
struct Channels
{
    Channels(int count, int frames, float fill) : data(std::size_t(count), std::vector<float>(std::size_t(frames)))
    {
        for (int c = 0; c < count; ++c)
        {
            std::fill(data[std::size_t(c)].begin(), data[std::size_t(c)].end(), fill + float(c));
            pointers.push_back(data[std::size_t(c)].data());
        }
    }
    float** get() { return pointers.data(); }
    // True when every sample of channel c equals v.
    bool all(int c, float v) const
    {
        for (float x : data[std::size_t(c)])
            if (x != v)
                return false;
        return true;
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

} // namespace lipctest
