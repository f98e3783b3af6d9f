#pragma once
// The host's processing engine: turns the clients' per-block signals into
// frames and runs the client graph over them.
//
// "LIPC Data Update" wakes on every "NewAudioDataAvailable", takes one
// announced block time, and once a block time is complete (two newer
// distinct ones announced) assembles its frame from the clients' send and
// return slices and queues it. "LIPC Process" takes each queued frame under
// the processing clearance, propagates offline parameters and runs the
// graph. "LIPC updateOfflineParameter thread" propagates offline parameters
// every 100 ms. The data-update and offline-parameter threads advance the
// session heartbeat, by which clients tell that the host is alive.
//
// Beyond the plain engine:
// - A queued frame never reaches a detached segment: each slice carries its
//   client's registration number, and the process thread (under the
//   clearance, which every registration holds) leaves out slices of a
//   client that left or registered again since, and slices its client has
//   since stamped with a later block.
// - Frame assembly never waits on "ClientsCanRegisterMutex": its passes run
//   under the client-map lock, which is what guards the map, so clients
//   joining and leaving back to back do not hold frames up.
// - Every pass empties every client's block-time ring (starting one client
//   further each time) and takes the times in ascending order, so a client
//   that keeps its ring full and posts often cannot starve the others; a
//   full ring is logged once per registration (WARN "updateData").
// - Frames are assembled in block-time order: a time announced late (its
//   frame went out already) assembles nothing, unless the window moved
//   back with it (a jump of the transport).
// - An exception escaping the graph is logged (ERRO "processLoop") and the
//   next frame goes on.
//
// Threading: start() and stop() belong to the GraphHost's constructing and
// stopping thread. The clearance serialises every call into the graph. The
// data-update thread is the only producer and the process thread the only
// consumer of both frame queues.

#include "host/Clearance.h"
#include "host/ClientGraph.h"
#include "host/ClientTable.h"
#include "host/FrameTiming.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Q3D {

class GraphHost;

class AudioEngine
{
public:
    static constexpr int kOfflineParameterPeriodMS = 100;
    // Wakes in a row without a block time before "LIPC Data Update" pauses
    // for a millisecond (one or two per block are normal: one count per
    // client's post, every ring emptied at the first).
    static constexpr int kEmptyWakesBeforeBackOff = 8;
    static constexpr int kClearanceWaitMS = 100;

    explicit AudioEngine(GraphHost& host);
    // Stops the threads if the owner has not.
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Throws StartError when a frame thread cannot be raised (logged).
    void start();
    void stop();
    bool isRunning() const noexcept
    {
        return mProcessThread.joinable() || mDataUpdateThread.joinable() || mOfflineParameterThread.joinable();
    }

    ClientGraph& graph() noexcept { return mGraph; }
    Clearance& clearance() noexcept { return mClearance; }

    // The slice of `slices` (a segment of `segmentSize` bytes) for block
    // time t: from the current slice backwards, the first stamped t, t - 2
    // or t + 2. A send slice counts only when that slice is ready. Absent
    // (not present()) otherwise.
    static SliceRef frameSlice(LIPC::SHMSlices* slices, std::size_t segmentSize, std::int64_t t, bool send,
                               std::uint64_t generation) noexcept;

    // --- inspection and test hooks ------------------------------------------------
    std::int64_t heldTime() const noexcept { return mTracker.heldTime(); }
    std::uint64_t framesProcessed() const noexcept { return mFramesProcessed.load(std::memory_order_acquire); }
    // Queues a frame as the data-update thread would (either part may be
    // null: that queue gets nothing). Only while no client announces block
    // times, as the queues have one producer. Returns the pushes refused.
    // Without `wake` the process thread is not told (see wakeForTest).
    int queueFrameForTest(Frame* input, Frame* output, bool wake = true);
    // Tells the process thread of n frames queued without waking it.
    void wakeForTest(int n);
    // The frame the data-update thread would assemble for block time t from
    // the registered clients' send (or return) slices.
    Frame assembleFrameForTest(std::int64_t t, bool send);
    // The same into `frame`, whose capacity it keeps (as the engine's own
    // frames do).
    void assembleFrameForTest(Frame& frame, std::int64_t t, bool send);
    // Both frames of block time t in the data-update thread's single pass
    // (the output frame's return slices, the input frame's send slices).
    void assembleFramesForTest(Frame& input, Frame& output, std::int64_t t);
    // Slice entries of queued frames left out because their client left or
    // registered again after the frame was assembled, or the slice was
    // taken over by a later block.
    std::uint64_t staleSlicesSkipped() const noexcept { return mStaleSlices.load(std::memory_order_acquire); }
    int inputFrameCount() const noexcept { return mInputFrames.count(); }
    int outputFrameCount() const noexcept { return mOutputFrames.count(); }

private:
    void processLoop();
    void processFrame();
    void updateData();
    void offlineParameterLoop();

    // Empties the clients' block-time rings into `times` (unordered);
    // false when no ring had one.
    // One announced time and the registration that announced it.
    struct TakenTime
    {
        std::int64_t t;
        std::uint32_t slot;
        std::uint64_t generation;
        bool operator<(const TakenTime& o) const noexcept { return t < o.t; }
    };
    bool takeBlockTimes(std::vector<TakenTime>& times);
    void noteRingOverflow(std::uint32_t slot, const ClientSlot& client);
    // Logs, once per registration, a client whose block times run on another clock.
    void noteForeignClock(const TakenTime& taken, std::int64_t reference);
    void assembleFrame(std::int64_t blockTime);
    // The slices of the frame's block time, under the client-map lock.
    void fillSlicesLocked(Frame& frame, bool send);
    // The same for both frames (either may be null) in one pass over the
    // clients, each client's mode read once.
    void fillFramesLocked(Frame* output, Frame* input);
    // Empties the entries of clients that left or registered again since
    // the frame was assembled, and of slices since stamped with another
    // block time.
    void dropStaleSlices(SliceMap& slices, std::int64_t blockTime) noexcept;
    void giveBackFrame();
    // Waits at most 100 ms for the processing clearance.
    bool takeClearance();

    GraphHost& mHost;                       // session segment, client map, registration lock
    std::thread mProcessThread;             // "LIPC Process"
    std::thread mDataUpdateThread;          // "LIPC Data Update"
    std::thread mOfflineParameterThread;    // "LIPC updateOfflineParameter thread"
    std::atomic<std::uint32_t> mStop{0};    // 0 while running; stop() adds 1
    ClientGraph mGraph;
    FrameQueue mInputFrames;                // send slices
    FrameQueue mOutputFrames;               // return slices
    std::mutex mHandOff;                    // guards mPendingFrames
    std::condition_variable mFrameReady;
    std::uint32_t mPendingFrames = 0;
    Clearance mClearance;                   // processing clearance (priority-inheriting)
    TimestampTracker mTracker;              // written by "LIPC Data Update"
    std::int32_t mMaxProcessingMS = 0;      // "LIPC Process" only
    std::int32_t mOverflowValue = 0;        // set before each frame

    // The process thread's frames (their maps swap through the queues).
    Frame mInputFrame;
    Frame mOutputFrame;
    const SliceMap mNoSlices;
    // The data-update thread's frames being assembled.
    Frame mAssembledInput;
    Frame mAssembledOutput;
    // The data-update thread's: times taken in one pass, the ring its next
    // pass starts at, and the registration whose full ring each slot logged.
    static constexpr std::size_t kTakenTimesCapacity = 1024 * LIPC::ClientBuffer::kRingSize;
    std::vector<TakenTime> mTakenTimes;
    SharedClock mClock;
    std::size_t mNextRing = 0;
    std::vector<std::uint64_t> mOverflowLogged;
    std::atomic<std::uint64_t> mFramesProcessed{0};
    // The session heartbeat as the host counts it: written over whatever a
    // client put there.
    std::atomic<std::uint64_t> mHeartbeat{0};
    void advanceHeartbeat(LIPC::SessionBuffer* session) noexcept;
    std::atomic<std::uint64_t> mStaleSlices{0};
};

} // namespace Q3D
