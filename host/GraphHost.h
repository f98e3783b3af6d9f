#pragma once
// GraphHost: the host object. It owns the LIPC session: takes down a session
// that a killed host left behind, creates the session objects, serves
// registrations one at a time on the thread "LIPC Session", keeps the map of
// registered clients' segments, and at shutdown asks every live client to
// leave, takes their unregistrations and removes every session object.
//
// Beyond the plain server:
// - One host per session: an exclusive flock on the session's key file,
//   held for the host's life. A second host exits without touching anything,
//   naming why: the live host's process, another user's objects, or the
//   key-file folder (LIPC_ROOT) that is missing or not writable.
// - Start-up is all or nothing: a session object that cannot be created
//   ends the start (StartError) after removing what was made.
// - The registration lock cannot stay lost: a lock held 5 s with no request
//   in the header is given back, and a request whose handling throws still
//   gets its answer and the lock back.
// - Dead clients are reaped: once a second (also while requests come back
//   to back), a registered client whose creating process is gone is
//   unregistered and its segments, semaphores and request list are removed;
//   so are the segments of a client killed while it joined, found by the
//   key files' names.
//
// Threading: the constructor, stop() and the destructor belong to the main
// thread; every session object is created by the constructor and, after
// start, touched only by the session thread (the engine reads the session
// record until it is stopped, which happens before the session shuts down).
// The client map is guarded by its lock.

#include "host/AudioEngine.h"
#include "host/ClientTable.h"
#include "host/HandleEpochs.h"

#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_process.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace LIPC {

// The host's attachments of one registered client's segments (the client
// created them; the host only attaches and detaches).
struct ClientSHMBuffers
{
    std::unique_ptr<ShmManagedOpen<ClientBuffer>> mClientBuffer;
    std::unique_ptr<ShmManagedOpen<SHMSlices>> mSendSlices;
    std::unique_ptr<ShmManagedOpen<SHMSlices>> mReturnSlices;
    // Numbers the registrations of the host's life; frames carry it.
    std::uint64_t mGeneration = 0;
    // Its slot in the host's client table.
    std::uint32_t mSlot = UINT32_MAX;
    // The process that made its client buffer, pid and start, read as it
    // registered: a pid handed on to another process does not keep it.
    ProcessIdentity mCreator;
};

} // namespace LIPC

namespace Q3D {

// The host could not start; the reason is logged already.
class StartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Answers the request being served when it goes out of scope, however its
// handling ended: posts "RegistrationEndedSemaphore" (the client's wait
// ends), then "ClientsCanRegisterMutex" (the next client may write).
//
// The lock is posted once the answer was taken: the next holder clears the
// answer semaphore before it hands in its request (a count left by an answer
// nobody took must not answer it), and a lock given on before the answer
// was taken let the next holder clear an answer its client, woken late on a
// loaded machine, had yet to take (it waited its 2.5 s out and registered
// again). A client that gave up or died takes nothing: the lock goes on
// after kTakenWaitMS unless `requesterWaits` says the requester is still
// there, and after kRequesterWaitMS at the latest (longer than a client
// waits for its answer).
class RequestAnswer
{
public:
    static constexpr unsigned kTakenWaitMS = 50;
    static constexpr unsigned kRequesterWaitMS = 4000;

    // `realtime`: the serving thread runs at a real-time priority, where a
    // yield gives the CPU to nobody the answer waits for.
    RequestAnswer(LIPC::SemaphoreHandle& ended, LIPC::SemaphoreHandle& registrationLock, bool realtime = false,
                  std::function<bool()> requesterWaits = {}) noexcept
        : mEnded(ended),
          mRegistrationLock(registrationLock),
          mRealtime(realtime),
          mRequesterWaits(std::move(requesterWaits))
    {
    }
    ~RequestAnswer()
    {
        mEnded.post();
        awaitTaken(mEnded.count());
        mRegistrationLock.post();
    }
    RequestAnswer(const RequestAnswer&) = delete;
    RequestAnswer& operator=(const RequestAnswer&) = delete;

private:
    // Until the count falls below `posted` (someone took a count since): at
    // most kTakenWaitMS, or kRequesterWaitMS while the requester waits.
    void awaitTaken(int posted) noexcept;
    bool requesterWaits() const noexcept;

    LIPC::SemaphoreHandle& mEnded;
    LIPC::SemaphoreHandle& mRegistrationLock;
    bool mRealtime;
    std::function<bool()> mRequesterWaits;
};

// The exclusive flocks that make one host per session: on the lock file
// the prefix alone names beside the pool and the semaphores in /dev/shm
// (those names depend on the prefix only, whatever LIPC_ROOT says), then
// on the session's key file. The holder writes its process id into the lock
// file, so a refused host can name it. The lock file is removed as the lock
// goes.
class SessionLock
{
public:
    explicit SessionLock(const LIPC::SessionNames& names);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // "/dev/shm/<session name>_HOST.lock".
    static std::string prefixLockPath(const LIPC::SessionNames& names);

    // False when another process holds either lock or a file is unusable.
    bool owns() const noexcept { return mKeyFd != -1; }
    // True when another Q3DHost of ours holds one of them.
    bool takenByAnother() const noexcept { return mTaken; }
    // Why the locks could not be had, for the log: the live host (with its
    // process id when its lock file gives it), another user's objects, the
    // missing or unwritable key-file folder (LIPC_ROOT), or the file and
    // the system's reason.
    const std::string& failure() const noexcept { return mFailure; }

private:
    // Locks the lock file at mPrefixPath (made when missing); false and
    // mTaken or mFailure set when it cannot be had.
    bool lockPrefix();
    // Sets mFailure for a key file at `path` that could not be made or
    // opened (`error`: the errno of that step) and returns true. With
    // kNotTried, before any attempt, only a cause the folder or the file
    // shows counts; false when there is none.
    static constexpr int kNotTried = -1;
    bool keyFileFailed(const std::string& path, int error);
    // Sets mFailure for a file at `path` that another user owns; `holder`:
    // that user's host holding it, when known.
    void foreignFile(const std::string& path, uid_t owner, pid_t holder);

    std::string mPrefixPath;
    int mPrefixFd = -1;
    int mKeyFd = -1;
    bool mTaken = false;
    std::string mFailure;
};

class GraphHost
{
public:
    static constexpr unsigned kClientWaitMS = 3000;      // the answers at shutdown, and the stale-session pause
    static constexpr unsigned kIdleWaitMS = 1000;        // the session loop's wait between housekeeping passes
    static constexpr unsigned kRequestPollUS = 3000;     // how long the next request is looked for after one
    static constexpr int kStuckLockSeconds = 5;          // registration lock held without a request
    static constexpr int kStrayRepairMS = 100;           // repairs on stray wakes, at most this often
    static constexpr int kDamageLookMS = 100;            // the semaphores' words looked at while idle
    static constexpr int kAbandonedKeyFileSeconds = 5;   // a key file's age before it may count as abandoned

    // Builds and starts the whole host; returns with every thread running.
    // Throws StartError (logged, cleaned up) when the session cannot be made.
    GraphHost();
    ~GraphHost();

    GraphHost(const GraphHost&) = delete;
    GraphHost& operator=(const GraphHost&) = delete;

    // Stops the engine threads, then the session thread, which removes
    // every session object before it ends.
    void stop();

    // The program ends right after stop(): the clients' segments still
    // attached then are left to the process's exit to detach.
    void leaveAttachmentsToExit() noexcept { mAttachmentsEndWithProcess.store(true); }

    // True when a session segment could not be removed at shutdown (logged).
    bool removalFailed() const noexcept { return mRemovalFailed.load(); }

    // The session record for the engine; null before it exists.
    LIPC::SessionBuffer* sessionRecord() const noexcept;
    // "NewAudioDataAvailable" as the host opened it; null before the session
    // exists or when it could not be opened.
    LIPC::SemaphoreHandle* newAudioData() const noexcept { return mNewAudioDataLive.load(std::memory_order_acquire); }
    AudioEngine& engineForTest() noexcept { return mEngine; }
    // Runs a pass of repairs of the session objects on the session thread
    // now, as housekeeping does once a second (tests: thousands of repairs
    // in seconds); false when it did not run within `ms`.
    bool repairNowForTest(unsigned ms = 5000);
    // The session's object names (set before the engine is built).
    const LIPC::SessionNames& sessionNames() const noexcept { return mNames; }

private:
    // The engine's threads read the client map (under its lock) and the
    // registration lock handle.
    friend class AudioEngine;

    void start();
    void abortStart() noexcept;
    [[noreturn]] void failToCreate(const std::string& object, const char* reason = nullptr);

    void takeDownStaleSession();
    void createSession();

    void sessionLoop();
    // Looks for the next request for kRequestPollUS without sleeping (see
    // there); timedOut when none came, at once on a real-time session thread.
    LIPC::WaitResult pollForRequest();
    // Serves the request a wake announced; false when none was pending (or
    // only one written under a lock broken since).
    bool serveRequest();
    void handleRegistration(LIPC::SessionBuffer& session);
    // True when `id`'s unregistration was not handed in by that client: it
    // lives and its request list is still in the pool.
    bool unregistrationIsForeign(const LIPC::ClientID& id);
    void registerClient(const LIPC::ClientID& id);
    void unregisterClient(const LIPC::ClientID& id);
    void housekeeping(int& lockBusySeconds);
    void reapDeadClients();
    // Replaces the connection pool with a new one whose session list holds
    // `connections` (the graph's copy); false when it could not be built.
    bool rebuildPool(const std::list<LIPC::Connection>& connections) noexcept;
    void shutdownSession();
    // Opens the four session semaphores by the host's own names.
    void openSessionSemaphores();
    // Closes the handles (every thread has ended).
    void closeSessionSemaphores() noexcept;
    // The semaphores and the request list named by a client id.
    void removeClientObjects(const std::string& name);
    // Segments of clients killed while they joined (see the .cpp).
    void removeAbandonedSegments();
    void removeSessionObjects() noexcept;
    // Session objects another party removed, replaced or shrank under us
    // are made again, within a housekeeping pass (GraphHostRepair.cpp).
    void repairSessionObjects();
    // False when a session semaphore's word holds what no party posted (or
    // its page went): a repair is due.
    bool sessionSemaphoresPlausible() const noexcept;
    void repairSemaphores();
    // Closes the retired semaphores whose grace has passed.
    void releaseRetiredSemaphores() noexcept;
    void repairVersion();
    void repairSession();
    template <class Holder>
    void release(std::unique_ptr<Holder>& holder) noexcept;

    // Clears and posts "ClientMustDisconnect" of every live entry of
    // `session`; returns how many were told.
    // `hasBuffer`: true for an id whose client buffer the host has attached
    // already (no attach needed to know it is there).
    static int tellLiveClientsToDisconnect(const LIPC::SessionBuffer& session, const LIPC::SessionNames& names,
                                           const std::function<bool(const LIPC::ClientID&)>& hasBuffer = {});

    // Held for the host's whole life, released last (not session objects).
    // Taken before anything else: a refused host loads no bundle and
    // touches no session object.
    LIPC::SessionNames mNames;
    std::unique_ptr<SessionLock> mSessionLock;

    // 1-9: the session server's members.
    // The session semaphores, opened by the names the host derives from its
    // own session name (never by what the header's records hold by now);
    // threads wait on these handles and stop wakes them through the same
    // ones. Closed only once every thread has ended; the names are unlinked
    // with the other session objects.
    std::unique_ptr<LIPC::SemaphoreHandle> mRegistrationLock;                           // "ClientsCanRegisterMutex"
    std::unique_ptr<LIPC::SemaphoreHandle> mRegistrationWake;                           // "RegistrationSemaphore"
    std::unique_ptr<LIPC::SemaphoreHandle> mRegistrationEnded;                          // "RegistrationEndedSemaphore"
    std::unique_ptr<LIPC::SemaphoreHandle> mNewAudioData;                               // "NewAudioDataAvailable"
    std::vector<std::string> mSemaphoreNames; // full names of the four, to unlink
    // Ids that registered here: the stop removes what of their semaphores
    // is left (a client that left while /dev/shm was read-only could not).
    std::set<std::string> mSeenClientIds; // session thread only
    static constexpr std::size_t kMaxSeenClientIds = 4096;
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>> mSession;         // "LIPC_SESSION"
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::NoConnectBuffer>> mNoConnect;     // bars clients while it exists
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::VersionBuffer>> mVersion;         // "LIPC_VERSION"
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SHM_Panner_DAW_Values>> mDawValues; // "LIPC_SESSION_PANNER_DAW_VALS"
    std::thread mSessionThread;                                                          // "LIPC Session"
    std::atomic<bool> mSessionStop{false};
    std::map<LIPC::ClientID, LIPC::ClientSHMBuffers> mClients;                           // registered clients
    std::mutex mClientsLock;                                                             // guards mClients
    ClientTable mClientTable;                                                            // mClients, flat, for frames
    std::uint64_t mLastGeneration = 0;                                                   // session thread only
    // The last request ignored as written under a broken lock, said once.
    bool mFencedRequestLogged = false; // session thread only
    std::uint32_t mFencedRequestGeneration = 0;
    static constexpr unsigned kSweepEveryPasses = 3;                                     // orphaned connections
    unsigned mHousekeepingPasses = 0;                                                    // session thread only
    std::atomic<bool> mClientsLeft{false}; // freed heap to hand back at the next housekeeping
    std::unique_ptr<LIPC::ConnectionPool> mPool;                                         // connection pool and session list
    // 10: the engine.
    AudioEngine mEngine;

    // What the engine's threads and stop() read while the session thread
    // may replace it (repairSessionObjects); a replaced segment stays
    // attached, unused, until every thread has ended, a replaced semaphore
    // for its grace (below).
    std::atomic<LIPC::SessionBuffer*> mSessionLive{nullptr};
    std::atomic<LIPC::SemaphoreHandle*> mNewAudioDataLive{nullptr};
    std::atomic<LIPC::SemaphoreHandle*> mRegistrationWakeLive{nullptr};
    // A replaced semaphore is closed (its mapping and guard slot given back)
    // at the first pass after every other thread that may use one left it:
    // the engine's data thread says so as it begins each wait.
    struct RetiredSemaphore
    {
        std::unique_ptr<LIPC::SemaphoreHandle> handle;
        std::uint64_t retiredAt = 0; // the epoch
    };
    HandleEpochs mHandleEpochs;
    std::vector<RetiredSemaphore> mRetiredSemaphores; // session thread only
    std::atomic<unsigned> mRepairPassesAsked{0};      // repairNowForTest
    std::atomic<unsigned> mRepairPassesDone{0};
    // The session semaphores the last pass could not make again, logged once
    // each until they can (session thread only).
    std::set<std::string> mUnmadeSemaphores;
    std::vector<std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>>> mRetiredSessions;

    std::promise<void> mSessionReady;     // the session thread serves
    std::atomic<bool> mRemovalFailed{false}; // a segment stayed at shutdown
    std::atomic<bool> mAttachmentsEndWithProcess{false}; // see leaveAttachmentsToExit
    bool mSessionRealtime = false;                       // the session thread runs at a real-time priority
};

} // namespace Q3D
