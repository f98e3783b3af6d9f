// LIPC::Client's session thread, "LIPC Client AutoConnect": everything here
// runs on it. One pass every 100 to 500 ms: while disconnected, an attempt to
// join (version, session, the registration handed to the host and its answer
// awaited); while connected, the pass's checks (heartbeat, disconnect
// request, registration altered by another party), the keep-alive and the
// offline parameters taken over from the session. A stop, a vanished host or
// an altered registration leaves. The functions named WithoutLock run with
// the client mutex held; every wait on the host is bounded.

#include "lipc/lipc_client.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_client_detail.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_process.h"
#include "lipc/lipc_sanitizers.h"
#include "lipc/lipc_thread_utils.h"

#include <algorithm>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace LIPC {

namespace {

using namespace ClientDetail; // the helpers the client's two files share

constexpr int kDisconnectedPassMS = 100;
constexpr int kRegistrationWaitMS = 2500;
constexpr int kUnregistrationWaitMS = 1500;
constexpr int kLeaveLockWaitMS = 3000;
// A stop leaves within 2 s even when the host no longer answers: both of
// its waits are bounded by these (the host reaps what a missed answer left).
constexpr int kStopLockWaitMS = 800;
constexpr int kStopUnregistrationWaitMS = 800;
constexpr int kAnswerSliceMS = 50;
// How long a request's answer is looked for before the wait blocks.
constexpr int kAnswerSpinUS = 3000;
// A heartbeat that moves backwards or this far forwards in one pass was
// written by someone else: the host's own beats never do.
constexpr std::uint64_t kHeartbeatJump = std::uint64_t{1} << 32;
constexpr int kHeartbeatUnchangedPasses = 10; // the 11th unchanged pass leaves
constexpr int kSliceAccessTries = 50;
// How long an attempt waits for a registration lock that queries of other
// clients hold for a moment; a registration in progress holds it far longer.
constexpr unsigned kRegistrationLockTryMS = 20;
// How long a queued client (one that found the lock busy before) blocks on
// it in a pass; a stop still ends within 2 s.
constexpr unsigned kQueuedLockWaitMS = 300;

inline void cpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A client buffer whose creating process has ended belongs to no live
// client, however young its keep-alive stamp (a killed client's is up to a
// pass old); so does one whose creator's pid now names a younger process.
bool creatorIsGone(int shmId)
{
    shmid_ds ds{};
    if (shmId == -1 || ::shmctl(shmId, IPC_STAT, &ds) == -1 || ds.shm_cpid <= 0)
        return false;
    return processIsGoneSince(ds.shm_cpid, ds.shm_ctime);
}

// Maps in every page of a fresh attachment of the session before the
// registration lock is taken: the first walk of the entries would otherwise
// fault in some 370 pages one by one, milliseconds that every client queued
// behind the lock waits through. Touched page by page, not populated in one
// call: that holds the process's mapping lock throughout, and a client of
// the same process that holds the registration lock waits on it to map its
// segments.
void populate(const ShmManaged& segment) noexcept
{
    if (segment.mAddress == nullptr)
        return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const volatile char* bytes = static_cast<const volatile char*>(segment.mAddress);
    for (std::size_t at = 0; at < segment.mSize; at += page)
        (void)bytes[at];
}

// The session's segment as the clients of this process share it: one
// attachment, populated once, for as long as one of them holds it and the
// session's name still names that segment. Each attachment of its own cost a
// client some 370 page faults and kept as many page-table entries warm, paid
// again by each of a thousand clients (or a DAW's many instances) at once.
std::shared_ptr<ShmManagedOpen<SessionBuffer>> attachSession(const std::string& name)
{
    using Attached = ShmManagedOpen<SessionBuffer>;
#ifdef QP_TSAN
    // Each client attaches on its own under ThreadSanitizer. The records are
    // read while other parties write them, by design (every read bounded and
    // checked), as across processes; in one shared mapping the sanitizer
    // would report each such read as a race between this process's threads.
    auto own = std::make_shared<Attached>(name.c_str());
    if (own->isAttached())
        populate(*own);
    return own;
#else
    // Live as long as the process: a client thread may still attach while
    // the process ends.
    static auto* mutex = new std::mutex();
    static auto* attached = new std::map<std::string, std::weak_ptr<Attached>>();
    const std::lock_guard<std::mutex> lock(*mutex);
    std::weak_ptr<Attached>& slot = (*attached)[name];
    if (std::shared_ptr<Attached> held = slot.lock(); held != nullptr && held->isAttached())
    {
        // Removed, or another segment under the name since (a host that
        // stopped, another that took its place): a fresh attachment.
        shmid_ds ds{};
        const int key = existingShmKey(name.c_str());
        if (key != -1 && ::shmget(key, 0, 0) == held->mShmId && ::shmctl(held->mShmId, IPC_STAT, &ds) == 0
            && (ds.shm_perm.mode & SHM_DEST) == 0)
            return held;
    }
    auto fresh = std::make_shared<Attached>(name.c_str());
    if (fresh->isAttached())
    {
        populate(*fresh);
        slot = fresh;
    }
    return fresh;
#endif
}

// The clients of a process share the session's attachment: one walk every
// kTouchEveryMS keeps its pages at hand for all of them (twenty queued
// clients of a process walked it some 70 times a second).
constexpr int kTouchEveryMS = 50;

// Reads a byte of every entry's id: the walks under the registration lock
// (our entry, a free one, the names) then find their pages at hand. Pages a
// process has not touched for a while can cost microseconds each to reach
// again on a virtual machine; the entries span some 370 of them, and every
// client queued behind the lock waited through those milliseconds.
void touchEntries(const SessionBuffer& session) noexcept
{
    static std::atomic<const SessionBuffer*> touched{nullptr};
    static std::atomic<std::int64_t> touchedAtMS{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (touched.load() == &session && now - touchedAtMS.load() < kTouchEveryMS)
        return;
    touched.store(&session);
    touchedAtMS.store(now);
    for (int i = 0; i < SessionBuffer::kClientCount; ++i)
        (void)*static_cast<const volatile char*>(session.getClientEntry(i)->mClientID.mText);
}

} // namespace

namespace {

// A handle of the session's that reaches the party it is meant to: open,
// its page intact, and still the semaphore under its name (the host makes
// one again that another party removed, replaced or shrank).
bool reaches(const SemaphoreHandle* h) noexcept
{
    return h != nullptr && h->isOpen() && !h->damaged() && h->stillNamed();
}

} // namespace

bool Client::queuedSessionHolds() const
{
    // The host that made it removed it (it stopped, or another took its
    // place), or made one of its semaphores again: what we hold of it is
    // dead.
    if (!mSessionBuffer->isAttached() || !reaches(mSessionBufferClientsCanRegisterSemaphore.get())
        || !reaches(mSessionBufferRegistrationSemaphore.get())
        || !reaches(mSessionBufferRegistrationEndedSemaphore.get())
        || !reaches(mSessionBufferNewAudioDataAvailableSemaphore.get()))
        return false;
    shmid_ds ds{};
    return ::shmctl(mSessionBuffer->mShmId, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) == 0;
}

bool Client::poolLeftToHost() const
{
    if (!mPoolFoundCorrupt)
        return false;
    try
    {
        // Read as it stands (our parties never edit a pool in place); logged
        // once where a problem is found.
        const PoolSnapshot pool = readPool(mNames.pool(), mNames.connectionList());
        if (!pool.unsound.empty())
            return true;
    }
    catch (const PoolCorrupt&)
    {
        return true;
    }
    catch (const std::exception&)
    {
        // No pool to read: the attempt itself finds out.
    }
    mPoolFoundCorrupt = false;
    return false;
}

void Client::autoConnectExec()
{
    setCurrentThreadName("LIPC Client AutoConnect");
    // A registration passes the session's lock from client to host and on
    // to the next client, each woken in turn: on a loaded machine every
    // late wake-up held up all the clients queued behind it.
    requestShortTimeSlices();
    for (int waited = 0; waited < mStartDelayMS && !mStopRequested.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    try
    {
        while (!mStopRequested.load())
        {
            lock.lock();
            // What calls left while the mutex was busy: a registration
            // goes with the newest edit set.
            applyLeftWithoutLock();
            Semaphore::retryFailedUnlinks(); // what a read-only /dev/shm kept us from removing
            if (!mConnected.load())
                tryConnectWithoutLock();
            if (mConnected.load())
                keepAliveWithoutLock();
            const bool connected = mConnected.load();
            // What calls left while we held it (setters, an edit's end)
            // goes into the entry and live now, not a pass later.
            applyLeftWithoutLock();
            lock.unlock();
            applyLeftWhileFree();

            if (connected)
            {
                std::queue<std::pair<unsigned, float>> changes = syncOfflineParameters();
                if (!changes.empty())
                    offlineParameterChanged(std::move(changes), mOfflineParameters);
            }
            onLIPCConnectionTick();

            SemaphoreHandle* mustDisconnect = connected ? mClientMustDisconnectSemaphore.get() : nullptr;
            if (mustDisconnect == nullptr)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kDisconnectedPassMS));
            }
            else if (mTimedWaiter.timed_wait(*mustDisconnect, mAutoConnectLoopDurationMS.load(), "ClientMustDisconnect") == 1)
            {
                // Seen by the next pass's check (or by the stop path).
                mustDisconnect->clear();
                mustDisconnect->post();
            }
        }
        lock.lock();
        if (mConnected.load())
            disconnectWithoutLock();
        else
            deleteManagedPtrs(); // a session held while queued
        Semaphore::retryFailedUnlinks();
        lock.unlock();
    }
    catch (const std::exception& e)
    {
        if (lock.owns_lock())
            lock.unlock();
        mConnected.store(false);
        Lct::Log(Lct::ERRO, "autoConnectExec", "%s", e.what());
    }
    catch (...)
    {
        if (lock.owns_lock())
            lock.unlock();
        mConnected.store(false);
        Lct::Log(Lct::ERRO, "autoConnectExec", "unknown exception");
    }
}

void Client::keepAliveWithoutLock()
{
    if (mClientBuffer == nullptr || !mClientBuffer->isAttached() || mSessionBuffer == nullptr || !mSessionBuffer->isAttached())
    {
        disconnectWithoutLock();
        return;
    }
    const std::uint64_t heartbeat = mSessionBuffer->get()->heartbeat();
    // A beat that jumps is not the host's (it rewrites its own within
    // 100 ms): it counts as no beat.
    const bool jumped = heartbeat < mLastHeartbeat || heartbeat - mLastHeartbeat > kHeartbeatJump;
    if (!jumped && heartbeat != mLastHeartbeat)
    {
        mLastHeartbeat = heartbeat;
        mHeartbeatUnchangedCount = 0;
    }
    else if (mHeartbeatUnchangedCount++ >= kHeartbeatUnchangedPasses)
    {
        disconnectWithoutLock(); // the host stopped without telling us
        return;
    }
    if (mClientMustDisconnectSemaphore != nullptr && mClientMustDisconnectSemaphore->tryTake() == WaitResult::taken)
    {
        mClientMustDisconnectSemaphore->clear();
        disconnectWithoutLock();
        return;
    }
    if (const char* altered = registrationAltered())
    {
        // Someone else wrote over what we registered (or handed in our
        // unregistration): leave and register again on the next pass.
        Lct::Log(Lct::WARN, "keepAlive", "registration of %s altered by another party (%s): registering again",
                 mConnectedClientID.c_str(), altered);
        disconnectWithoutLock();
        return;
    }
    mClientBuffer->get()->keepAlive();
}

const char* Client::registrationAltered() const
{
    // A semaphore whose file another party shrank reaches nobody now; one
    // removed or replaced (and made again by its owner) no longer reaches
    // the others; one never opened reaches nobody at all.
    for (const SemaphoreHandle* h :
         {mSessionBufferNewAudioDataAvailableSemaphore.get(), mSessionBufferRegistrationEndedSemaphore.get(),
          mSessionBufferRegistrationSemaphore.get(), mSessionBufferClientsCanRegisterSemaphore.get(),
          mClientMustDisconnectSemaphore.get(), mSHMSliceBufferAccessHandle.get()})
    {
        if (h == nullptr || !h->isOpen())
            return "a semaphore not open";
        if (h->damaged())
            return "a semaphore's file shrunk";
        if (!h->stillNamed())
            return "a semaphore removed or replaced";
    }
    const SessionBuffer& session = *mSessionBuffer->get();
    const ClientEntry* entry = session.getClientEntry(mConnectedClientID.c_str());
    if (entry == nullptr)
        return "entry gone";
    const auto load = [](const std::int32_t& v) {
        return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(v)).load(std::memory_order_relaxed);
    };
    const int mode = std::atomic_ref<int>(const_cast<int&>(mMode)).load(std::memory_order_relaxed);
    if (load(entry->mMode) != mode)
        return "entry mode";
    const ClientBuffer& buffer = *mClientBuffer->get();
    if (!(buffer.mClientID == mConnectedClientID.c_str()) || load(buffer.mMode) != mode)
        return "client buffer";
    const int r = buffer.readIndex(), w = buffer.writeIndex();
    if (r < 0 || r >= ClientBuffer::kRingSize || w < 0 || w >= ClientBuffer::kRingSize)
        return "block-time ring";
    if (mSendSlices != nullptr && mSendSlices->isAttached()
        && !mSendSlices->get()->layoutHolds(mRegisteredSendChannels))
        return "send slices";
    if (mReturnSlices != nullptr && mReturnSlices->isAttached()
        && !mReturnSlices->get()->layoutHolds(mRegisteredReturnChannels))
        return "return slices";
    return nullptr;
}

bool Client::awaitAnswer(SemaphoreHandle& ended, int ms, const SessionBuffer& session, const ClientID& id,
                         std::uint32_t generation)
{
    // A count is ours only while the header shows our request served: two
    // clients that a write into the lock let in wait on one semaphore, and
    // the one that took the other's answer counted itself registered while
    // the other waited for nothing. Another's count goes back to its owner.
    bool gaveBack = false;
    const auto ours = [&] {
        if (session.servedRequestOf(id, generation))
            return true;
        ended.post();
        gaveBack = true;
        return false;
    };
    // The host answers within a millisecond or two, as a rule. Looked for
    // that long while we still run, the answer costs no wake-up: on a busy
    // machine a woken client ran some 5 ms late, and every client queued
    // behind the lock waited through that too (the host gives the lock on
    // once the answer is taken).
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kAnswerSpinUS);
    do
    {
        const WaitResult r = ended.tryTake();
        if (r == WaitResult::failed)
            return false;
        if (r == WaitResult::taken)
        {
            if (ours())
                return true;
            break;
        }
        for (int i = 0; i < 64; ++i)
            cpuRelax();
    } while (std::chrono::steady_clock::now() < spinUntil);
    for (int waited = 0; waited < ms;)
    {
        if (mStopRequested.load() && waited >= kStopUnregistrationWaitMS)
            return false;
        // The host serves no request of a lock it broke since (made again,
        // or silent too long); one it served before shows as ours.
        if (session.lockGeneration() != generation && !session.servedRequestOf(id, generation))
            return false;
        if (gaveBack)
        {
            // Its owner's turn to take it.
            gaveBack = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waited += 1;
            continue;
        }
        const int slice = std::min(kAnswerSliceMS, ms - waited);
        const WaitResult r = ended.timedTake(static_cast<unsigned>(slice));
        if (r == WaitResult::taken && ours())
            return true;
        if (r == WaitResult::failed)
            return false;
        if (r == WaitResult::timedOut)
            waited += slice;
    }
    return false;
}

namespace {

// The owner of the System V segment `shmId` as the kernel lists it (a
// segment of another user cannot be inspected with IPC_STAT); -1 unknown.
long segmentOwner(int shmId)
{
    std::FILE* f = std::fopen("/proc/sysvipc/shm", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long owner = -1;
    (void)std::fgets(line, sizeof line, f); // the header
    while (owner == -1 && std::fgets(line, sizeof line, f) != nullptr)
    {
        long key = 0, id = 0, size = 0, cpid = 0, lpid = 0, nattch = 0, uid = -1;
        unsigned long perms = 0;
        if (std::sscanf(line, "%ld %ld %lo %ld %ld %ld %ld %ld", &key, &id, &perms, &size, &cpid, &lpid, &nattch, &uid)
                == 8
            && id == shmId)
            owner = uid;
    }
    std::fclose(f);
    return owner;
}

} // namespace

std::string Client::squattedObject(const std::string& id) const
{
    for (const char* suffix : {"", SHMSlices::kSendSuffix, SHMSlices::kReturnSuffix})
    {
        const std::string name = id + suffix;
        const int key = presentShmKey(name.c_str()); // a probe: no key file made
        const int shmId = key == -1 ? -1 : ::shmget(key, 0, 0);
        if (shmId == -1 && errno != EACCES)
            continue;
        long owner = -1;
        int found = shmId;
        if (shmId == -1)
        {
            // Not even visible to us: find it by its key.
            std::FILE* f = std::fopen("/proc/sysvipc/shm", "r");
            char line[512];
            if (f != nullptr)
            {
                (void)std::fgets(line, sizeof line, f);
                long k = 0, i = 0;
                while (found == -1 && std::fgets(line, sizeof line, f) != nullptr)
                    if (std::sscanf(line, "%ld %ld", &k, &i) == 2 && k == key)
                        found = static_cast<int>(i);
                std::fclose(f);
            }
        }
        shmid_ds ds{};
        if (found != -1 && ::shmctl(found, IPC_STAT, &ds) == 0)
            owner = ds.shm_perm.uid;
        else if (found != -1)
            owner = segmentOwner(found);
        if (owner == -1 || owner == static_cast<long>(::geteuid()))
            continue;
        char text[256];
        std::snprintf(text, sizeof text, "shm segment %.120s (key 0x%x, id %d) of uid %ld: remove it (ipcrm -m %d)",
                      name.c_str(), static_cast<unsigned>(key), found, owner, found);
        return text;
    }
    for (const char* suffix :
         {ClientBuffer::kMustDisconnectSuffix, ClientBuffer::kKeepAliveSuffix, ClientBuffer::kSliceAccessSuffix})
    {
        char system[Semaphore::kMaxSystemNameLength + 1];
        Semaphore::deriveSystemName((id + suffix).c_str(), system);
        const std::string file = std::string("/dev/shm/sem.") + system;
        struct stat st
        {
        };
        if (::lstat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid())
            continue;
        return "semaphore file " + file + " of uid " + std::to_string(st.st_uid) + ": remove it (rm " + file + ")";
    }
    return {};
}

void Client::takeFreshId()
{
    // An edit's end left to us goes live first: the copy below would
    // otherwise put the live set over that newer edit set.
    applyLeftEndWithoutLock();
    if (mEditDepth.fetch_add(1) == 0)
        editSet() = liveSet();
    const std::string old = liveSet().mClientID;
    const std::string fresh = generateUUID();
    editSet().mClientID = fresh;
    for (Connection& c : mConnections)
        c.replace(ClientID(old), ClientID(fresh));
    if (mEditDepth.fetch_sub(1) == 1)
    {
        mConfigChanged = false;
        mEditIndex.store(1 - mEditIndex.load());
    }
}

void Client::tryConnectWithoutLock()
{
    // A prefix that names no session object finds no session on any pass:
    // said once, not twice a pass.
    if (!isValidObjectName(mNames.dawValues().c_str()))
    {
        if (!mBadPrefixReported)
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock",
                     "LIPC_SESSION_PREFIX %.200s cannot name a session (letters, digits, - and _, at most %zu "
                     "characters): not joining",
                     mNames.mPrefix.c_str(),
                     kMaxObjectNameLength - (mNames.dawValues().size() - mNames.mPrefix.size()));
        mBadPrefixReported = true;
        return;
    }
    if (SessionBuffer::clientIdCollides(mNames, liveSet().mClientID))
    {
        // Its names would be the session's own: a fresh id instead.
        Lct::Log(Lct::WARN, "tryConnectWithoutLock", "client id %s names a session object: a fresh id taken",
                 liveSet().mClientID.c_str());
        takeFreshId();
    }
    // Another user's object under one of our names (made before ours):
    // never opened, written or removed. Said once per object; a generated
    // id is given up for a fresh one, a chosen one waits for the removal.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const std::string squat = squattedObject(liveSet().mClientID);
        if (squat.empty())
        {
            mSquatReported.clear();
            break;
        }
        const bool generated = mIdGenerated.load();
        if (squat != mSquatReported)
            Lct::Log(generated ? Lct::WARN : Lct::ERRO, "tryConnectWithoutLock", "client id %s is blocked by %s%s",
                     liveSet().mClientID.c_str(), squat.c_str(), generated ? "; a fresh id taken" : "");
        mSquatReported = squat;
        if (!generated || attempt == 3)
        {
            deleteManagedPtrs();
            return;
        }
        if (mClientBuffer != nullptr)
            dropOwnObjects();
        takeFreshId();
    }
    mConnectedClientID = liveSet().mClientID;
    const std::string& id = mConnectedClientID;

    // The host rebuilds a corrupt pool under the registration lock. An
    // attempt holds that lock while it probes the pool (up to
    // kPoolLockProbeMS per mutex): attempts back to back, ours and other
    // waiting clients', would keep the host from ever having it.
    if (poolLeftToHost())
        return;

    // A client that waits for the registration lock keeps the session and
    // its semaphores from one pass to the next (see below), as long as the
    // host keeps that session: it has passed the checks below already, and
    // checks for a host that began to stop once it has the lock.
    if (mSessionBuffer != nullptr && !queuedSessionHolds())
        deleteManagedPtrs();
    const bool queued = mSessionBuffer != nullptr;

    if (!queued)
    {
        ShmManagedOpen<NoConnectBuffer> noConnect(mNames.noConnect().c_str());
        if (noConnect.isAttached())
        {
            deleteManagedPtrs(); // a queued session is going
            return;
        }
    }
    if (!queued)
    {
        ShmManagedOpen<VersionBuffer> version(mNames.version().c_str());
        if (!version.isAttached())
        {
            mVersionState.store(0);
            deleteManagedPtrs();
            return;
        }
        const std::int32_t v = std::atomic_ref<std::int32_t>(version->mVersion).load(std::memory_order_relaxed);
        if (v != VersionBuffer::kVersion)
        {
            mVersionState.store(v < 6 ? 3 : 2);
            deleteManagedPtrs();
            return;
        }
        mVersionState.store(1);
    }

    try
    {
        if (!queued)
            mSessionBuffer = attachSession(mNames.session());
        if (!mSessionBuffer->isAttached())
        {
            mSessionBuffer.reset();
            mConnected.store(false);
            noSession("tryConnectWithoutLock");
            return;
        }
        SessionBuffer& session = *mSessionBuffer->get();
        // A host that is still building its session (records, semaphores,
        // threads) has not yet moved the heartbeat; a request handed in now
        // could be lost while we counted ourselves registered.
        if (session.heartbeat() == 0)
        {
            deleteManagedPtrs();
            return;
        }
        // By the names our own session name gives: a record some writer
        // renamed or recounted must not turn our waits onto a semaphore
        // nobody posts (the host opens the same names).
        const auto sessionSemaphore = [&](const char* suffix, const Semaphore& record, unsigned count) {
            const std::string name = SessionBuffer::semaphoreName(mNames, suffix);
            char derived[Semaphore::kMaxSystemNameLength + 1];
            Semaphore::deriveSystemName(name.c_str(), derived);
            if (record.systemName() != derived || record.mInitialValue != count)
                Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                         "session header's semaphore record %s altered; opened by its name", name.c_str());
            // The host's to make: one that is not there (removed, its file
            // shrunk, /dev/shm read-only or out of descriptors here) stays
            // unopened until the host has made it again.
            return std::make_unique<SemaphoreHandle>(name, count, SemaphoreHandle::Opening::existingOnly);
        };
        if (!queued)
        {
            mSessionBufferNewAudioDataAvailableSemaphore =
                sessionSemaphore(SessionBuffer::kNewAudioDataSuffix, session.mNewAudioDataAvailable, 0);
            mSessionBufferClientsCanRegisterSemaphore =
                sessionSemaphore(SessionBuffer::kClientsCanRegisterSuffix, session.mClientsCanRegisterMutex, 1);
            mSessionBufferRegistrationEndedSemaphore =
                sessionSemaphore(SessionBuffer::kRegistrationEndedSuffix, session.mRegistrationEndedSemaphore, 0);
            mSessionBufferRegistrationSemaphore =
                sessionSemaphore(SessionBuffer::kRegistrationSuffix, session.mRegistrationSemaphore, 0);
            for (const SemaphoreHandle* h :
                 {mSessionBufferNewAudioDataAvailableSemaphore.get(), mSessionBufferClientsCanRegisterSemaphore.get(),
                  mSessionBufferRegistrationEndedSemaphore.get(), mSessionBufferRegistrationSemaphore.get()})
            {
                if (h->isOpen())
                    continue;
                // Never registered with a handle that reaches nobody: the
                // next pass tries again.
                if (!mSessionSemaphoresMissingReported)
                    Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                             "session semaphore %s cannot be opened: trying again on every pass", h->name().c_str());
                mSessionSemaphoresMissingReported = true;
                deleteManagedPtrs();
                return;
            }
            mSessionSemaphoresMissingReported = false;
        }

        // Queries of other clients hold the lock for a moment only; a busy
        // lock beyond that is a registration in progress. A client that
        // found it busy queues: it keeps the session and the semaphores and
        // blocks on the lock on its next passes, which costs the machine
        // nothing while it waits (hundreds of waiting clients that attach,
        // open and close everything on every pass starve the one that
        // registers, and the audio of everyone else).
        // What is ours alone (client buffer, slices, our semaphores) is made
        // before the lock: the lock is held only for what others share.
        // Also on a first attempt: a crowd that starts at once takes the
        // lock in turn from its first passes on, each client making its
        // segments and semaphores under it kept the others waiting.
        prepareOwnObjects(session);
        if (mPannerDAWValues == nullptr)
            mPannerDAWValues = std::make_unique<ShmManagedOpen<SHM_Panner_DAW_Values>>(mNames.dawValues().c_str());
        if (queued)
            touchEntries(session);
        const unsigned lockWaitMS = queued ? kQueuedLockWaitMS : kRegistrationLockTryMS;
        const WaitResult lock = mSessionBufferClientsCanRegisterSemaphore->timedTake(lockWaitMS);
        if (lock == WaitResult::failed)
        {
            // Not busy: the lock cannot be waited on. Opened again next pass.
            deleteManagedPtrs();
            return;
        }
        if (lock != WaitResult::taken)
        {
            mRegistrationLockBusyCount.fetch_add(1);
            return;
        }
        if (queued)
        {
            // We blocked a while: the host may have begun to stop since.
            ShmManagedOpen<NoConnectBuffer> noConnect(mNames.noConnect().c_str());
            if (noConnect.isAttached())
            {
                mSessionBufferClientsCanRegisterSemaphore->release();
                deleteManagedPtrs();
                return;
            }
        }
        bool requestHandedIn = false;
        std::uint32_t handedInGeneration = 0;
        {
            // Fenced: should the host break the lock while we are stopped
            // (a debugger, SIGSTOP), what we write from then on does not count.
            RegistrationLockGuard lockGuard(mSessionBufferClientsCanRegisterSemaphore.get(), &session,
                                            session.lockGeneration());
            // A lock the host made again while we waited on the lost one
            // (whose damaged count let us in beside the new one's holder) is
            // nobody's to give back. The generation is read first: the host
            // breaks it after it made the lock again, so a name checked
            // before that leaves us under a generation that no longer counts.
            if (!reaches(mSessionBufferClientsCanRegisterSemaphore.get()))
            {
                lockGuard.handedToHost();
                deleteManagedPtrs();
                return;
            }
            // Every client queued for the lock waits while we hold it.
            const RealtimeScope realtime;

            ClientEntry* entry = session.getClientEntry(id.c_str());
            if (entry != nullptr)
            {
                int alive = ClientBuffer::eStale; // no client buffer: no live client holds the id
                {
                    ShmManagedOpen<ClientBuffer> other(id.c_str());
                    if (other.isAttached())
                        alive = creatorIsGone(other.mShmId) ? int(ClientBuffer::eStale) : other->isAlive();
                }
                if (alive == ClientBuffer::eStale)
                {
                    entry->clear(); // the whole entry: a type query must not find a dead client
                }
                else if (alive == ClientBuffer::eAlive)
                {
                    takeFreshId(); // another client uses this id
                }
                // Released here; the next pass tries with a free entry or the new id.
            }
            else if (session.getEmptyEntry() == nullptr)
            {
                Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "No empty entry available, the array is full");
            }
            else
            {
                bool lockLost = false;
                // Cleared before the request is written: a host woken by a
                // stray count may serve it before our post, and its answer
                // must then stay for us.
                mSessionBufferRegistrationEndedSemaphore->clear();
                if (registerWithoutLock(session, lockGuard.generation(), lockLost))
                {
                    lockGuard.handedToHost();
                    mSessionBufferRegistrationSemaphore->post();
                    requestHandedIn = true;
                    handedInGeneration = lockGuard.generation();
                }
                else if (lockLost)
                {
                    Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                             "registration lock of %s broken by the host while we held it: trying again", id.c_str());
                }
            }
        }
        if (!requestHandedIn)
        {
            deleteManagedPtrs();
            return;
        }
        if (!awaitAnswer(*mSessionBufferRegistrationEndedSemaphore, kRegistrationWaitMS, session, ClientID(id),
                         handedInGeneration))
        {
            // Not answered: we may or may not be registered. Our objects
            // go; the host reaps an entry whose buffer is gone, and the next
            // attempt finds ours stale.
            Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                     "registration of %s not confirmed by the host: not established, trying again", id.c_str());
            deleteManagedPtrs();
            return;
        }

        mLastHeartbeat = session.heartbeat();
        mHeartbeatUnchangedCount = 0;
        // The slices open to the audio thread before the client counts as
        // connected: whoever sees it connected can send its next block.
        if (SemaphoreHandle* access = mSHMSliceBufferAccessMutex.load())
            access->post();
        mConnected.store(true);
        onLIPCConnectionEstablished();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", e.what());
        deleteManagedPtrs();
    }
}

bool Client::ownObjectsReady() const
{
    const AsyncData& live = liveSet();
    return mClientBuffer != nullptr && mClientBuffer->isAttached() && mOwnObjectsId == mConnectedClientID
           && mRegisteredSendChannels == live.mSendChannelCount
           && mRegisteredReturnChannels == live.mReturnChannelCount;
}

void Client::dropOwnObjects()
{
    waitForAudioToLeave();
    mClientMustDisconnectSemaphore.reset();
    mReturnSlices.reset();
    mSendSlices.reset();
    mClientBuffer.reset();
    dropSliceAccessSemaphore();
    mOwnObjectsId.clear();
}

void Client::prepareOwnObjects(const SessionBuffer& session)
{
    if (ownObjectsReady())
        return;
    if (mClientBuffer != nullptr)
        dropOwnObjects(); // made for another id or other channel counts
    // An id that an entry holds, or that a segment holds already, is the
    // locked attempt's to sort out (a stale entry cleared, a live one's id
    // left to it): nothing is made for it here.
    if (session.getClientEntry(mConnectedClientID.c_str()) != nullptr)
        return;
    const int key = shmKey(mConnectedClientID.c_str());
    if (key == -1 || ::shmget(key, 0, 0) != -1 || errno != ENOENT)
        return;
    if (!makeOwnObjects())
        dropOwnObjects(); // tried again under the lock, where a failure is logged as ever
}

bool Client::makeOwnObjects()
{
    const std::string& id = mConnectedClientID;
    const ClientID clientId(id);
    const AsyncData& live = liveSet();
    mOwnObjectsId.clear();

    mClientBuffer = std::make_unique<ShmManagedCreateOpen<ClientBuffer>>(id.c_str());
    if (!mClientBuffer->isAttached())
    {
        Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "Could not access ClientBuffer");
        return false;
    }
    ClientBuffer& buffer = *mClientBuffer->get();
    buffer.mClientID = clientId;
    buffer.mClientType = mClientType;
    buffer.mMode = mMode;
    mClientMustDisconnectSemaphore = std::make_unique<SemaphoreHandle>(buffer.mClientMustDisconnect);

    struct SliceSide
    {
        std::unique_ptr<ShmManagedCreateOpen<SHMSlices>>& holder;
        const char* suffix;
        std::uint16_t channels;
        const char* allocFailed;
        const char* accessFailed;
    };
    for (SliceSide side : {SliceSide{mSendSlices, SHMSlices::kSendSuffix, live.mSendChannelCount,
                                     "Memory allocation failed for SHMSlices (send)", "Could not access SHMSlices (send)"},
                           SliceSide{mReturnSlices, SHMSlices::kReturnSuffix, live.mReturnChannelCount,
                                     "Memory allocation failed for SHMSlices (return)", "Could not access SHMSlices (return)"}})
    {
        const std::size_t size = SHMSlices::sizeOfStruct(side.channels);
        try
        {
            side.holder = std::make_unique<ShmManagedCreateOpen<SHMSlices>>((id + side.suffix).c_str(), size);
        }
        catch (const std::bad_alloc&)
        {
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", side.allocFailed);
            return false;
        }
        if (!side.holder->isAttached() || !side.holder->get()->allocateChannelCount(side.channels, side.holder->mSize))
        {
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", side.accessFailed);
            return false;
        }
    }

    mRegisteredSendChannels = live.mSendChannelCount;
    mRegisteredReturnChannels = live.mReturnChannelCount;
    // The id is ours from here: the slice access semaphore takes its name.
    nameSliceAccessSemaphore(id);
    // Without its own semaphores (a full /dev/shm) the client could neither
    // be told to leave nor play: it stays out, says so once, tries again.
    if (!mClientMustDisconnectSemaphore->isOpen() || mSHMSliceBufferAccessHandle == nullptr
        || !mSHMSliceBufferAccessHandle->isOpen())
    {
        if (!mNoRoomReported)
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock",
                     "semaphores of %s cannot be made (is /dev/shm full?): not joining until they can", id.c_str());
        mNoRoomReported = true;
        return false;
    }
    mNoRoomReported = false;
    mOwnObjectsId = id;
    return true;
}

bool Client::registerWithoutLock(SessionBuffer& session, std::uint32_t lockGeneration, bool& lockLost)
{
    // Checked before each write another party could be hurt by: once the
    // host broke the lock, the pool, the entries and the header are the
    // next holder's.
    const auto stillHeld = [&] {
        lockLost = session.lockGeneration() != lockGeneration;
        return !lockLost;
    };
    const std::string& id = mConnectedClientID;
    const ClientID clientId(id);
    const AsyncData& live = liveSet();

    // Made while we queued for the lock, as a rule; here otherwise.
    if (!ownObjectsReady())
    {
        if (mClientBuffer != nullptr)
            dropOwnObjects();
        if (!makeOwnObjects())
            return false;
    }

    {
        std::string unique = configGetName();
        makeNameUnique(&session, unique, 0);
        setClientName(unique);
    }

    try
    {
        try
        {
            std::list<Connection> generated;
            applyAutoConnections(session, clientId, mClientType, mAutoConnections, generated, RegistrationLockState::held, mNames);
            mConnections.splice(mConnections.end(), generated);
        }
        catch (const std::exception& e)
        {
            Lct::Log(Lct::WARN, "tryConnectWithoutLock", "auto-connection rules not applied: %s", e.what());
        }
        mAutoConnections.clear();
        // Handed in as a whole new pool (we hold the lock), replacing a
        // list of our id left by a process that ended without leaving: no
        // allocator of a pool others can write is run.
        const std::vector<Connection> handedIn(mConnections.begin(), mConnections.end());
        if (!stillHeld())
            return false;
        ConnectionPool::setList(mNames.pool(), mNames.connectionList(), id, &handedIn);
    }
    catch (const PoolNoSpace&)
    {
        // /dev/shm is full (logged once where it was found): we stay out
        // and try again on a later pass; the DAW's audio goes on.
        return false;
    }
    catch (const PoolCorrupt&)
    {
        // Logged once where it was found. Registering without our requests
        // would cost us our connections: the host rebuilds the pool, we try
        // again once it has (see poolLeftToHost).
        mPoolFoundCorrupt = true;
        return false;
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::WARN, "tryConnectWithoutLock", "connection requests not handed in: %s", e.what());
    }

    {
        float& p6 = mOfflineParameters[6];
        const float v = static_cast<float>(static_cast<int>(std::lround(getOfflineParameter(6))) | 4);
        std::atomic_ref<float>(p6).store(v, std::memory_order_relaxed);
    }
    // The entry takes every local value below: marks set before this are
    // done with (a later one would write over what the host writes from now).
    for (auto& word : mOfflineLeft)
        word.store(0);

    // Claimed only now, in one atomic step: a holder that resumes after the
    // host broke its lock never writes into an entry someone claimed since.
    if (!stillHeld())
        return false;
    ClientEntry* claimed = session.claimEmptyEntry(clientId);
    if (claimed == nullptr)
    {
        Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "No empty entry available, the array is full");
        return false;
    }
    ClientEntry& entry = *claimed;
    entry.mClientType = mClientType;
    entry.mMode = mMode;
    entry.mSendChannelCount = live.mSendChannelCount;
    entry.mReturnChannelCount = live.mReturnChannelCount;
    entry.setName(configGetName().c_str());
    for (int i = 0; i < kOfflineParameterCount; ++i)
        entry.setOfflineParameter(i, getOfflineParameter(i));
    for (int i = 0; i < kStringCount; ++i)
        entry.mStrings[i].put(mStrings[i].c_str(), static_cast<int>(mStrings[i].size()));

    mClientIndex = session.getClientIndex(clientId);
    if (mPannerDAWValues == nullptr || !mPannerDAWValues->isAttached())
        mPannerDAWValues = std::make_unique<ShmManagedOpen<SHM_Panner_DAW_Values>>(mNames.dawValues().c_str());

    if (!stillHeld())
    {
        if (entry.mClientID == clientId)
            entry.clear(); // ours: nobody else claims a taken entry
        return false;
    }
    // Under our generation: should the host break the lock even now, it
    // does not serve this request.
    session.setRequest(clientId, true, lockGeneration);
    return true;
}

void Client::disconnectWithoutLock()
{
    try
    {
        onLIPCConnectionToBeRemoved();

        // Keep the audio thread out of the slices before anything is unmapped.
        // It holds the semaphore for one block at most; one that fails rather
        // than is busy counts as taken.
        if (SemaphoreHandle* access = mSHMSliceBufferAccessMutex.load())
        {
            bool taken = false;
            for (int i = 0; i < kSliceAccessTries && !taken; ++i)
            {
                const WaitResult r = access->tryTake();
                taken = r != WaitResult::timedOut;
                if (!taken)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!taken) // a count someone took away, or a damaged semaphore: never waited for without bound
                Lct::Log(Lct::ERRO, "disconnectWithoutLock",
                         "*** disconnectWithoutLock : Could not get SHMSliceBufferAccessMutex ***");
        }
        waitForAudioToLeave();
        mSessionBufferNewAudioDataAvailableSemaphore.reset();

        if (mSessionBuffer != nullptr && !mSessionBuffer->isAttached())
        {
            noSession("disconnectWithoutLock");
            deleteManagedPtrs();
            return;
        }
        if (mSessionBuffer != nullptr)
        {
            SessionBuffer& session = *mSessionBuffer->get();
            const ClientID clientId(mConnectedClientID);
            // The leave goes through the semaphores the host waits on now:
            // one it made again since we opened ours is opened anew.
            reopenStaleSessionSemaphores();
            SemaphoreHandle* registrationLock = mSessionBufferClientsCanRegisterSemaphore.get();
            const int lockWaitMS = mStopRequested.load() ? kStopLockWaitMS : kLeaveLockWaitMS;
            // A wait of our own on the semaphore, never the timed waiter's:
            // that one ends a wait by posting the semaphore itself, and on
            // the lock every queued client waits on, that post can wake
            // another client instead, which then holds the lock beside the
            // next real holder (a thousand clients leaving at a host's stop
            // lost each other's request-list edits so). A semaphore that
            // fails counts as taken, as the waiter's did.
            bool locked = registrationLock != nullptr && registrationLock->isOpen()
                          && mSessionBufferRegistrationSemaphore != nullptr
                          && mSessionBufferRegistrationEndedSemaphore != nullptr
                          && registrationLock->timedTake(static_cast<unsigned>(lockWaitMS)) != WaitResult::timedOut;
            RegistrationLockGuard lockGuard(locked ? registrationLock : nullptr, &session, session.lockGeneration());
            // A lock made again meanwhile: see the registration.
            if (locked && !reaches(registrationLock))
            {
                lockGuard.handedToHost();
                locked = false;
            }
            std::optional<RealtimeScope> realtime; // while we hold the lock that a crowd waits for
            if (locked)
                realtime.emplace();

            // Keep across the leave every connection the host holds for us;
            // drop those we flagged disconnected.
            std::list<Connection> sessionConnections;
            readSessionConnections(sessionConnections, locked);
            for (const Connection& held : connectionsOf(sessionConnections, clientId, false))
            {
                auto configured = std::find_if(mConnections.begin(), mConnections.end(),
                                               [&](const Connection& c) { return sameEnds(c, held.mSource, held.mTarget); });
                if (configured == mConnections.end())
                {
                    if (!held.isDisconnected())
                        mConnections.push_back(held);
                    continue;
                }
                if (!configured->isDefined() || !configured->isDisconnected())
                    continue;
                if (locked && lockGuard.stillHeld())
                {
                    try
                    {
                        ConnectionListPtr list(mNames.connectionList(), mNames.pool());
                        list.setDisconnected(held.mSource, held.mTarget);
                    }
                    catch (const std::exception&)
                    {
                    }
                }
                const ClientID source = held.mSource, target = held.mTarget;
                mConnections.remove_if([&](const Connection& c) { return sameEnds(c, source, target); });
            }

            // The request list goes while we hold the lock (lists are edited
            // under it); it is named by the id we registered under.
            if (locked && !lockGuard.stillHeld())
            {
                // The host broke the lock while we were stopped: nothing we
                // would write counts. Our buffer goes below; the host reaps
                // the rest.
                Lct::Log(Lct::WARN, "disconnectWithoutLock",
                         "registration lock of %s broken by the host while we held it: leaving without it",
                         mConnectedClientID.c_str());
            }
            else if (locked)
            {
                try
                {
                    ConnectionPool::setList(mNames.pool(), mNames.connectionList(), mConnectedClientID, nullptr);
                }
                catch (const std::exception&)
                {
                }
                if (!lockGuard.stillHeld())
                    return deleteManagedPtrs();
                mSessionBufferRegistrationEndedSemaphore->clear(); // before the request: see the registration
                session.setRequest(clientId, false, lockGuard.generation());
                lockGuard.handedToHost();
                mSessionBufferRegistrationSemaphore->post();
                realtime.reset(); // the lock is the host's now; the answer is awaited as an ordinary thread
                awaitAnswer(*mSessionBufferRegistrationEndedSemaphore, kUnregistrationWaitMS, session, clientId,
                            lockGuard.generation());
            }
            else
            {
                if (ClientEntry* entry = session.getClientEntry(mConnectedClientID.c_str()))
                    entry->clear();
                Lct::Log(Lct::WARN, "disconnectWithoutLock", "\n client mSessionBufferClientsCanRegisterSemaphore got timeout \n");
            }
        }
        deleteManagedPtrs();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "disconnectWithoutLock", "%s", e.what());
        mConnected.store(false);
        deleteManagedPtrs();
    }
}

bool Client::reopenStaleSessionSemaphores()
{
    struct Held
    {
        std::unique_ptr<SemaphoreHandle>& handle;
        const char* suffix;
        unsigned count;
    };
    bool all = true;
    for (const Held& h : {Held{mSessionBufferClientsCanRegisterSemaphore, SessionBuffer::kClientsCanRegisterSuffix, 1},
                          Held{mSessionBufferRegistrationSemaphore, SessionBuffer::kRegistrationSuffix, 0},
                          Held{mSessionBufferRegistrationEndedSemaphore, SessionBuffer::kRegistrationEndedSuffix, 0}})
    {
        if (reaches(h.handle.get()))
            continue;
        auto fresh = std::make_unique<SemaphoreHandle>(SessionBuffer::semaphoreName(mNames, h.suffix), h.count,
                                                       SemaphoreHandle::Opening::existingOnly);
        if (fresh->isOpen())
            h.handle = std::move(fresh);
        else
        {
            h.handle.reset();
            all = false;
        }
    }
    return all;
}

void Client::deleteManagedPtrs()
{
    waitForAudioToLeave();
    mSessionBufferNewAudioDataAvailableSemaphore.reset();
    mSessionBufferRegistrationEndedSemaphore.reset();
    mSessionBufferRegistrationSemaphore.reset();
    mSessionBufferClientsCanRegisterSemaphore.reset();
    mClientMustDisconnectSemaphore.reset();
    mPannerDAWValues.reset();
    mReturnSlices.reset();
    mSendSlices.reset();
    mClientBuffer.reset();
    mSessionBuffer.reset();
    mConnected.store(false);
    dropSliceAccessSemaphore();
    mOwnObjectsId.clear();
}

std::queue<std::pair<unsigned, float>> Client::syncOfflineParameters()
{
    std::queue<std::pair<unsigned, float>> changes;
    // Taking the mutex writes our marked values into the entry first: what
    // the host wrote before them is not taken over them below.
    const ClientLock lock(*this);
    if (!mConnected.load())
        return changes;
    const SessionBuffer* session = sessionFor("syncOfflineParameters");
    if (session == nullptr)
        return changes;
    const ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str());
    if (entry == nullptr)
        return changes;
    const int count = std::clamp(getOfflineParameterCount(), 0, kOfflineParameterCount);
    for (int i = 0; i < count; ++i)
    {
        if (i == 8)
            i = 32; // 8 to 31 are the client's to write
        if (i >= count)
            break;
        const float shared = entry->offlineParameter(i);
        const float local = getOfflineParameter(i);
        if (shared != local || std::isnan(shared) || std::isnan(local))
        {
            std::atomic_ref<float>(mOfflineParameters[i]).store(shared, std::memory_order_relaxed);
            changes.emplace(static_cast<unsigned>(i), local);
        }
    }
    return changes;
}

} // namespace LIPC
