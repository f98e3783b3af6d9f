#include "host/AudioEngine.h"
#include "lipc/lipc_sanitizers.h"

#include "host/GraphHost.h"
#include "host/HostPaths.h"
#include "host/HostSignals.h"
#include "lipc/lct_log.h"
#include "lipc/linux_denormals.h"
#include "lipc/lipc_thread_utils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace Q3D {

namespace {

constexpr std::int64_t kSkipMarker = -123456789;
// How many clients ahead a frame pass asks for the shared lines it reads.
constexpr std::size_t kClientsPrefetchAhead = 8;

// Whole milliseconds since `start` (steady clock, truncated).
std::int32_t elapsedMS(std::chrono::steady_clock::time_point start) noexcept
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<std::int32_t>(ns / 1000000);
}

// Block times older than the window's newest. The transport jumping back
// moves every client's times back for good; a client announcing times of
// another clock (or late ones) interleaves them with the others'. Such
// times reach the window only once kJumpConfirm distinct ones came with no
// newer time between them: until then each would shift the window, and the
// frame of a block between two of them would never be assembled.
class BackwardTimes
{
public:
    static constexpr int kJumpConfirm = 4;

    // True when t is held back from the window.
    bool holdsBack(std::int64_t t, const FrameWindow& window) noexcept
    {
        const std::int64_t newest = window.newest();
        if (newest == -1 || t >= newest || t == window.previous())
        {
            mRun = 0; // forward, or a repeat the window ignores anyway
            return false;
        }
        if (mRun > 0 && t == mLast)
            return true;
        mLast = t;
        if (++mRun < kJumpConfirm)
            return true;
        mRun = 0;
        return false;
    }

private:
    int mRun = 0;
    std::int64_t mLast = 0;
};

} // namespace

AudioEngine::AudioEngine(GraphHost& host)
    : mHost(host), mGraph([&host] { return host.sessionRecord(); }, host.sessionNames(), processorFolder())
{
    // Room for every ring of a full session's worth of clients, so a pass
    // never allocates.
    mTakenTimes.reserve(kTakenTimesCapacity);
    mOverflowLogged.reserve(1024);
}

AudioEngine::~AudioEngine()
{
    if (isRunning())
        stop();
}

void AudioEngine::start()
{
    Lct::Log(Lct::INFO, "start", "Audio process start requested...");
    if (!mProcessThread.joinable())
    {
        mProcessThread = startHostThread([this] { processLoop(); });
        if (!LIPC::setThreadHighPriority(&mProcessThread))
            throw StartError("thread priority"); // logged; the host ends with 1
    }
    if (!mDataUpdateThread.joinable())
    {
        mDataUpdateThread = startHostThread([this] { updateData(); });
        if (!LIPC::setThreadHighPriority(&mDataUpdateThread))
            throw StartError("thread priority");
    }
    if (!mOfflineParameterThread.joinable())
        mOfflineParameterThread = startHostThread([this] { offlineParameterLoop(); });
}

void AudioEngine::stop()
{
    Lct::Log(Lct::INFO, "stop", "Audio process stop requested...");
    mStop.fetch_add(1, std::memory_order_release);
    if (mProcessThread.joinable())
    {
        {
            std::lock_guard<std::mutex> hold(mHandOff);
            ++mPendingFrames;
        }
        mFrameReady.notify_one();
        mProcessThread.join();
    }
    if (mDataUpdateThread.joinable())
    {
        // The handle the thread waits on (the host keeps it open until the
        // thread is joined); its waits are bounded too, so a count some
        // client takes away first delays the stop by one period at most.
        {
            const EpochScope held(mHost.mHandleEpochs, HandleEpochs::engineStop);
            if (LIPC::SemaphoreHandle* wake = mHost.newAudioData())
                wake->post();
        }
        mDataUpdateThread.join();
    }
    if (mOfflineParameterThread.joinable())
        mOfflineParameterThread.join(); // sees the flag within one period
}

// --- "LIPC Process" ---------------------------------------------------------------

void AudioEngine::processLoop()
{
    Lct::Log(Lct::INFO, "processLoop", "Audio process thread started...");
    LIPC::setCurrentThreadName("LIPC Process");
    LIPC::denormalKill(nullptr);
    while (mStop.load(std::memory_order_acquire) == 0)
    {
        {
            std::unique_lock<std::mutex> hold(mHandOff);
            mFrameReady.wait(hold, [this] { return mPendingFrames > 0; });
            --mPendingFrames;
        }
        if (mStop.load(std::memory_order_acquire) != 0)
            break;
        if (!takeClearance())
        {
            Lct::Log(Lct::INFO, "processLoop", "Could not obtain audio processing clearance");
            giveBackFrame(); // retried at once, not dropped
            continue;
        }
        std::lock_guard<Clearance> held(mClearance, std::adopt_lock);
        try
        {
            mGraph.heldTime = mTracker.heldTime();
            mOverflowValue = overflowValueFor(mInputFrames.count(), mOutputFrames.count());
            mGraph.overflowValue = mOverflowValue;

            const auto started = std::chrono::steady_clock::now();
            mGraph.updateOfflineParameters();
            const std::int32_t duration = elapsedMS(started);
            if (duration > mMaxProcessingMS)
            {
                mMaxProcessingMS = duration;
                Lct::Log(Lct::INFO, "processLoop", "max updateOfflineParameters time = %ld   size %d  %d  ",
                         static_cast<long>(duration), mInputFrames.count(), mOutputFrames.count());
            }
            processFrame();
        }
        catch (const std::exception& e)
        {
            Lct::Log(Lct::ERRO, "processLoop", "%s", e.what());
        }
        catch (...)
        {
            Lct::Log(Lct::ERRO, "processLoop", "unknown exception");
        }
        mFramesProcessed.fetch_add(1, std::memory_order_acq_rel);
    }
    Lct::Log(Lct::INFO, "processLoop", "Audio process thread stopped...");
}

bool AudioEngine::takeClearance() { return mClearance.try_lock_for(std::chrono::milliseconds(kClearanceWaitMS)); }

void AudioEngine::giveBackFrame()
{
    {
        std::lock_guard<std::mutex> hold(mHandOff);
        ++mPendingFrames;
    }
    mFrameReady.notify_one();
}

void AudioEngine::processFrame()
{
    const bool hasInput = mInputFrames.pop(mInputFrame);
    const bool hasOutput = mOutputFrames.pop(mOutputFrame);
    const int inputCount = mInputFrames.count();
    const int outputCount = mOutputFrames.count();
    if (std::abs(inputCount - outputCount) >= 2)
    {
        std::printf("\n!!! processFrame :: queue popped , sizes %d  %d !!! \n", inputCount, outputCount);
        std::fflush(stdout);
    }
    if (!hasInput && !hasOutput)
    {
        Lct::Log(Lct::ERRO, "processFrame", "!!!!! processFrame but no input and output frames !!! ");
        return;
    }
    const std::int64_t blockTime = hasInput ? mInputFrame.blockTime : mOutputFrame.blockTime;
    if (mOverflowValue != 0)
        Lct::Log(Lct::ERRO, "processFrame", "!!!!! Shm Audio Slices overflow (%ld  %d  %d) at timestamp %lld !!!!!!",
                 static_cast<long>(mOverflowValue), inputCount, outputCount, static_cast<long long>(blockTime));

    if (hasInput)
        dropStaleSlices(mInputFrame.slices, mInputFrame.blockTime);
    if (hasOutput)
        dropStaleSlices(mOutputFrame.slices, mOutputFrame.blockTime);

    mGraph.frameBlockTime = blockTime;
    const auto started = std::chrono::steady_clock::now();
    mGraph.process(hasInput ? mInputFrame.slices : mNoSlices, hasOutput ? mOutputFrame.slices : mNoSlices);
    const std::int32_t duration = elapsedMS(started);
    if (duration > mMaxProcessingMS || mOverflowValue != 0)
    {
        mMaxProcessingMS = duration;
        Lct::Log(Lct::INFO, "processFrame", "timestamp %lld     max proc time = %ld   size %d  %d  ",
                 static_cast<long long>(blockTime), static_cast<long>(duration), mInputFrames.count(),
                 mOutputFrames.count());
    }
}

void AudioEngine::dropStaleSlices(SliceMap& slices, std::int64_t blockTime) noexcept
{
    // Under the clearance: registrations and unregistrations change the
    // table only while they hold it, so it can be read here without the map
    // lock.
    const ClientTable& clients = mHost.mClientTable;
    for (auto& [id, slice] : slices)
    {
        if (!slice.present())
            continue;
        bool stale = !clients.isCurrent(slice.slot, slice.generation);
        if (!stale)
        {
            // A frame that waited long (a backlog) may find the slice taken
            // over by a later block of its client: its samples are not this
            // frame's, and an answer written there would be played for the
            // later block.
            stale = !LIPC::stampServes(slice.header->blockTime(), blockTime);
        }
        if (stale)
        {
            slice = SliceRef{};
            mStaleSlices.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

// --- "LIPC Data Update" -------------------------------------------------------------

void AudioEngine::updateData()
{
    Lct::Log(Lct::INFO, "updateData", "Data update thread started...");
    LIPC::setCurrentThreadName("LIPC Data Update");
    FrameWindow window;
    BackwardTimes backwards;
    std::int64_t lastAssembled = FrameWindow::kNothing;
    // Wakes that brought no block time: counts posted without a block, or
    // written into the semaphore's file. Each such wake drains the count
    // (and looks once more, for a post that came just before the drain);
    // a run of them backs off, so nothing another party writes keeps this
    // real-time thread busy.
    int emptyWakes = 0;
    bool lookAgain = false;
    // The semaphore handles of the passes before are let go at the top of
    // each: the host closes a replaced one only after that.
    const EpochScope held(mHost.mHandleEpochs, HandleEpochs::dataUpdate);
    while (mStop.load(std::memory_order_acquire) == 0)
    {
        mHost.mHandleEpochs.enter(HandleEpochs::dataUpdate);
        // Looked up each pass: the host makes them again when another party
        // removed or shrank them.
        LIPC::SessionBuffer* session = mHost.sessionRecord();
        LIPC::SemaphoreHandle* newData = mHost.newAudioData();
        advanceHeartbeat(session);
        if (newData == nullptr || !newData->isOpen())
        {
            // Nothing to wait on: stay alive for stop() without spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kOfflineParameterPeriodMS));
            continue;
        }
        if (emptyWakes > kEmptyWakesBeforeBackOff)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            emptyWakes = 0;
        }
        const LIPC::WaitResult woken =
            lookAgain ? LIPC::WaitResult::taken : newData->timedTake(kOfflineParameterPeriodMS);
        lookAgain = false;
        if (woken == LIPC::WaitResult::timedOut)
            continue;
        if (woken != LIPC::WaitResult::taken)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a failing semaphore must not spin
            continue;
        }
        if (mStop.load(std::memory_order_acquire) != 0)
            break;
        try
        {
            // Every time announced since the last pass, in ascending order:
            // announcements of several clients interleave, and a ring that
            // held many must not move the window backwards.
            if (!takeBlockTimes(mTakenTimes))
            {
                ++emptyWakes;
                lookAgain = newData->drain() > 0;
                continue;
            }
            emptyWakes = 0;
            std::stable_sort(mTakenTimes.begin(), mTakenTimes.end());
            const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count();
            for (const TakenTime& taken : mTakenTimes)
            {
                const std::int64_t t = taken.t;
                // A time no DAW gives is ignored: the window's and the slice
                // lookup's arithmetic stay within range.
                if (t == kSkipMarker || !LIPC::isPlausibleBlockTime(t))
                    continue;
                const SharedClock::Verdict verdict =
                    mClock.judge(taken.slot, taken.generation, t, window.newest(), nowMs);
                if (verdict == SharedClock::Verdict::foreignFirst)
                    noteForeignClock(taken, window.newest());
                if (verdict != SharedClock::Verdict::accepted)
                    continue;
                mTracker.feed(t);
                if (backwards.holdsBack(t, window))
                    continue;
                const std::int64_t due = window.next(t);
                if (due == FrameWindow::kNothing)
                    continue;
                // Frames go out in block-time order: a due time at or below
                // the last frame's is a late announcement (its frame went
                // out already, or was passed over), unless the whole window
                // moved back with it (the transport jumped back).
                if (lastAssembled != FrameWindow::kNothing && due <= lastAssembled && window.newest() > lastAssembled)
                    continue;
                lastAssembled = due;
                assembleFrame(due);
            }
        }
        catch (const std::exception& e)
        {
            Lct::Log(Lct::ERRO, "updateData", "%s", e.what());
        }
    }
    Lct::Log(Lct::INFO, "updateData", "Data update thread stopped...");
}

void AudioEngine::noteForeignClock(const TakenTime& taken, std::int64_t reference)
{
    LIPC::ClientID id;
    {
        std::lock_guard<std::mutex> map(mHost.mClientsLock);
        const ClientTable& clients = mHost.mClientTable;
        if (clients.isCurrent(taken.slot, taken.generation))
            id = clients[taken.slot].id;
    }
    Lct::Log(Lct::WARN, "updateData",
             "block times of %.64s run on another clock (%lld, the session's at %lld): ignored", id.c_str(),
             static_cast<long long>(taken.t), static_cast<long long>(reference));
}

void AudioEngine::advanceHeartbeat(LIPC::SessionBuffer* session) noexcept
{
    if (session != nullptr)
        session->setHeartbeat(mHeartbeat.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool AudioEngine::takeBlockTimes(std::vector<TakenTime>& times)
{
    times.clear();
    // No wait on "ClientsCanRegisterMutex": the map lock is what guards the
    // map, and a registration holds it only while it changes it.
    std::lock_guard<std::mutex> map(mHost.mClientsLock);
    const ClientTable& clients = mHost.mClientTable;
    const std::vector<std::uint32_t>& order = clients.order();
    const std::size_t n = order.size();
    if (n == 0)
        return false;
    // Every ring is emptied, starting one client further each pass: a
    // client that keeps its ring full and posts often gets its own times
    // taken, never the others' turn.
    const std::size_t first = mNextRing++ % n;
    for (std::size_t k = 0; k < n && times.size() + LIPC::ClientBuffer::kRingSize <= times.capacity(); ++k)
    {
        const std::uint32_t s = order[(first + k) % n];
        const ClientSlot& c = clients[s];
        LIPC::ClientBuffer* record = c.client;
        if (record == nullptr)
            continue;
        // The indexes are the client's to write: checked before any sum.
        const int r = record->readIndex();
        const int w = record->writeIndex();
        const bool indexesHold =
            r >= 0 && r < LIPC::ClientBuffer::kRingSize && w >= 0 && w < LIPC::ClientBuffer::kRingSize;
        const bool full = indexesHold && (w + 1) % LIPC::ClientBuffer::kRingSize == r;
        std::int64_t t = 0;
        for (int i = 0; i < LIPC::ClientBuffer::kRingSize - 1 && record->popBlockTime(t); ++i)
            times.push_back(TakenTime{t, s, c.generation});
        if (full)
            noteRingOverflow(s, c);
    }
    return !times.empty();
}

void AudioEngine::noteRingOverflow(std::uint32_t slot, const ClientSlot& client)
{
    // Once per registration: a client that keeps its ring full says so
    // once, not with every block.
    if (slot >= mOverflowLogged.size())
        mOverflowLogged.resize(slot + 1, 0);
    if (mOverflowLogged[slot] == client.generation)
        return;
    mOverflowLogged[slot] = client.generation;
    Lct::Log(Lct::WARN, "updateData",
             "block-time ring of %.64s is full: its block times are dropped until the host reads them",
             client.id.c_str());
}

SliceRef AudioEngine::frameSlice(LIPC::SHMSlices* slices, std::size_t segmentSize, std::int64_t t, bool send,
                                 std::uint64_t generation) noexcept
{
    if (slices == nullptr || !LIPC::SHMSlices::acceptsSegmentSize(segmentSize))
        return {};
    const LIPC::SHMSliceBuffer* found = slices->getSliceWithTime(t);
    if (found == nullptr || (send && !found->isReady()))
        return {};
    return {slices, segmentSize, const_cast<LIPC::SHMSliceBuffer*>(found), generation};
}

void AudioEngine::fillSlicesLocked(Frame& frame, bool send)
{
    fillFramesLocked(send ? nullptr : &frame, send ? &frame : nullptr);
}

void AudioEngine::fillFramesLocked(Frame* output, Frame* input)
{
    std::lock_guard<std::mutex> map(mHost.mClientsLock);
    const ClientTable& clients = mHost.mClientTable;
    const std::vector<std::uint32_t>& order = clients.order();
    const std::size_t n = order.size();
    // Once per slot of the ring, then never again.
    if (output != nullptr)
        output->slices.reserve(n);
    if (input != nullptr)
        input->slices.reserve(n);
    // The slices of a client whose mode names them: its return slices for
    // the output frame, its send slices for the input frame.
    const auto wanted = [&](const ClientSlot& c, std::int32_t mode, bool send) -> LIPC::SHMSlices* {
        if (send)
            return input != nullptr && (mode & 1) != 0 ? c.send : nullptr;
        return output != nullptr && (mode & 2) != 0 ? c.ret : nullptr;
    };
    for (std::size_t i = 0; i < n; ++i)
    {
        // The lines read here were last written by the clients, on other
        // cores: asked for a few clients ahead they arrive together instead
        // of one after another.
        if (i + 2 * kClientsPrefetchAhead < n)
        {
            // The slot's pointers, which the next stage follows.
            const ClientSlot& a = clients[order[i + 2 * kClientsPrefetchAhead]];
            __builtin_prefetch(&a.client);
            __builtin_prefetch(&a.generation);
        }
        if (i + kClientsPrefetchAhead < n)
        {
            const ClientSlot& a = clients[order[i + kClientsPrefetchAhead]];
            if (a.client != nullptr)
                __builtin_prefetch(&a.client->mMode);
            if (input != nullptr && a.send != nullptr)
                __builtin_prefetch(a.send);
            if (output != nullptr && a.ret != nullptr)
                __builtin_prefetch(a.ret);
        }
        if (i + kClientsPrefetchAhead / 2 < n)
        {
            const ClientSlot& a = clients[order[i + kClientsPrefetchAhead / 2]];
            if (a.client != nullptr)
            {
                const std::int32_t mode = a.client->mMode;
                for (const bool send : {false, true})
                    if (const LIPC::SHMSlices* slices = wanted(a, mode, send))
                        __builtin_prefetch(&slices->mSlices[slices->currentSlice()].mBlockTime);
            }
        }
        const std::uint32_t s = order[i];
        const ClientSlot& c = clients[s];
        if (c.client == nullptr)
            continue;
        // Read once for both frames: a client's two entries follow the same
        // mode.
        const std::int32_t mode = c.client->mMode;
        for (const bool send : {false, true})
        {
            LIPC::SHMSlices* slices = wanted(c, mode, send);
            if (slices == nullptr)
                continue;
            Frame& frame = send ? *input : *output;
            SliceRef slice = frameSlice(slices, send ? c.sendSize : c.returnSize, frame.blockTime, send, c.generation);
            if (!slice.present())
                continue;
            slice.slot = s;
            frame.slices.insert(c.id, slice); // visited in ascending id order: an append
        }
    }
}

void AudioEngine::assembleFrame(std::int64_t blockTime)
{
    mAssembledOutput.blockTime = blockTime;
    mAssembledOutput.slices.clear();
    mAssembledInput.blockTime = blockTime;
    mAssembledInput.slices.clear();
    // One pass for both frames: each client's record and slices are reached
    // once per frame, not once per direction.
    fillFramesLocked(&mAssembledOutput, &mAssembledInput);
    const bool outputQueued = mOutputFrames.push(mAssembledOutput);
    const bool inputQueued = mInputFrames.push(mAssembledInput);
    (void)outputQueued;
    (void)inputQueued; // a full queue drops the frame; the sizes line tells

    const int inputCount = mInputFrames.count();
    const int outputCount = mOutputFrames.count();
    if (std::abs(inputCount - outputCount) >= 2)
    {
        std::printf("\n!!! updateData :: queue pushed , sizes %d  %d !!! \n", inputCount, outputCount);
        std::fflush(stdout);
    }
    // One unit per assembled frame, also for a refused push: the process
    // thread then finds nothing and says so.
    {
        std::lock_guard<std::mutex> hold(mHandOff);
        ++mPendingFrames;
    }
    mFrameReady.notify_one();
}

int AudioEngine::queueFrameForTest(Frame* input, Frame* output, bool wake)
{
    int refused = 0;
    if (output != nullptr && !mOutputFrames.push(*output))
        ++refused;
    if (input != nullptr && !mInputFrames.push(*input))
        ++refused;
    if (wake)
        wakeForTest(1);
    return refused;
}

void AudioEngine::wakeForTest(int n)
{
    {
        std::lock_guard<std::mutex> hold(mHandOff);
        mPendingFrames += static_cast<std::uint32_t>(n);
    }
    mFrameReady.notify_all();
}

Frame AudioEngine::assembleFrameForTest(std::int64_t t, bool send)
{
    Frame frame;
    assembleFrameForTest(frame, t, send);
    return frame;
}

void AudioEngine::assembleFrameForTest(Frame& frame, std::int64_t t, bool send)
{
    frame.blockTime = t;
    frame.slices.clear();
    fillSlicesLocked(frame, send);
}

void AudioEngine::assembleFramesForTest(Frame& input, Frame& output, std::int64_t t)
{
    input.blockTime = output.blockTime = t;
    input.slices.clear();
    output.slices.clear();
    fillFramesLocked(&output, &input);
}

// --- "LIPC updateOfflineParameter thread" --------------------------------------------

void AudioEngine::offlineParameterLoop()
{
    LIPC::setCurrentThreadName("LIPC updateOfflineParameter thread");
    // A fixed period, not a fixed pause: the heartbeat keeps its rate
    // whatever an update costs.
    auto next = std::chrono::steady_clock::now();
    while (mStop.load(std::memory_order_acquire) == 0)
    {
        if (mClearance.try_lock())
        {
            std::lock_guard<Clearance> held(mClearance, std::adopt_lock);
            try
            {
                mGraph.updateOfflineParameters();
            }
            catch (const std::exception& e)
            {
                Lct::Log(Lct::ERRO, "processLoop", "%s", e.what());
            }
            catch (...)
            {
                Lct::Log(Lct::ERRO, "processLoop", "unknown exception");
            }
        }
        advanceHeartbeat(mHost.sessionRecord()); // the session the host holds now
        next += std::chrono::milliseconds(kOfflineParameterPeriodMS);
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now; // after a stall, no burst of catch-up beats
        std::this_thread::sleep_until(next);
    }
}

} // namespace Q3D
