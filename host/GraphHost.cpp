#include "host/GraphHost.h"

#include "host/HostSignals.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_process.h"
#include "lipc/lipc_thread_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Q3D {

namespace {

// A request header's id as text: 1 to 64 name characters followed by a zero
// within the 65 bytes of the field. Anything else is refused.
bool requestedId(const LIPC::SessionBuffer& session, LIPC::ClientID& out) noexcept
{
    char raw[LIPC::ClientID::kLength + 1];
    std::memcpy(raw, session.mRequestClientID.mText, sizeof raw);
    if (std::memchr(raw, 0, sizeof raw) == nullptr || !LIPC::isValidClientId(raw))
        return false;
    out.setTo(raw);
    return true;
}

// The creator of a System V segment, 0 when it cannot be told.
pid_t creatorOf(int shmId) noexcept
{
    if (shmId == -1)
        return 0;
    shmid_ds ds{};
    if (::shmctl(shmId, IPC_STAT, &ds) == -1)
        return 0;
    return ds.shm_cpid;
}

// The process that made the segment, as the reaper judges it: its pid and
// start. One whose pid already names a process younger than the segment
// gets a start no process has, so it counts as gone.
LIPC::ProcessIdentity creatorIdentity(int shmId) noexcept
{
    shmid_ds ds{};
    if (shmId == -1 || ::shmctl(shmId, IPC_STAT, &ds) == -1 || ds.shm_cpid <= 0)
        return {};
    LIPC::ProcessIdentity creator = LIPC::processIdentity(ds.shm_cpid);
    if (LIPC::processIsGoneSince(ds.shm_cpid, ds.shm_ctime))
        creator.start = UINT64_MAX;
    return creator;
}

// True when the creator of the segment is gone (see processIsGoneSince).
bool segmentCreatorIsGone(int shmId) noexcept
{
    shmid_ds ds{};
    return shmId != -1 && ::shmctl(shmId, IPC_STAT, &ds) == 0 && LIPC::processIsGoneSince(ds.shm_cpid, ds.shm_ctime);
}

// True when a segment we may not take (another user's) holds the key of
// the object `name`.
bool foreignSegment(const std::string& name)
{
    const int key = LIPC::shmKey(name.c_str());
    if (key == -1)
        return false; // logged; the removal that follows fails on it
    const int id = ::shmget(key, 0, 0);
    if (id == -1)
        return errno == EACCES;
    shmid_ds ds{};
    return ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid != ::geteuid();
}

// True when the segment is marked for removal (its creator removed it
// while others still have it attached).
bool markedForRemoval(int shmId) noexcept
{
    shmid_ds ds{};
    return shmId != -1 && ::shmctl(shmId, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) != 0;
}

// True for the name of a session object of any session (another prefix's
// host holds its key files for its life).
bool namesSessionObject(const std::string& name)
{
    const LIPC::SessionNames suffixes("");
    for (const std::string& suffix : {suffixes.version(), suffixes.session(), suffixes.noConnect(),
                                      suffixes.dawValues(), suffixes.pool(), suffixes.connectionList()})
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

} // namespace

// --- RequestAnswer -----------------------------------------------------------------

void RequestAnswer::awaitTaken(int posted) noexcept
{
    if (posted <= 0)
        return; // taken already, or a count that cannot be read
    // Yields while the client wakes, as a rule within a millisecond; sleeps
    // in short steps after that. Past kTakenWaitMS the requester is looked
    // at every 20 ms: one that left or died takes nothing.
    const auto start = std::chrono::steady_clock::now();
    auto lookedAt = start;
    for (auto now = start; now - start < std::chrono::milliseconds(kRequesterWaitMS);
         now = std::chrono::steady_clock::now())
    {
        const int count = mEnded.count();
        if (count < 0 || count < posted)
            return;
        if (now - start >= std::chrono::milliseconds(kTakenWaitMS) && now - lookedAt >= std::chrono::milliseconds(20))
        {
            lookedAt = now;
            if (!requesterWaits())
                return;
        }
        if (mRealtime)
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // woken on time at our priority
        else if (now - start < std::chrono::milliseconds(1))
            ::sched_yield();
        else if (now - start < std::chrono::milliseconds(kTakenWaitMS))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool RequestAnswer::requesterWaits() const noexcept
{
    try
    {
        return mRequesterWaits && mRequesterWaits();
    }
    catch (...)
    {
        return false;
    }
}

// --- SessionLock -------------------------------------------------------------------

std::string SessionLock::prefixLockPath(const LIPC::SessionNames& names)
{
    return "/dev/shm/" + names.session() + "_HOST.lock";
}

namespace {

// The process id a host wrote into its lock file, 0 when there is none.
pid_t lockHolder(int fd) noexcept
{
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long long pid = 0;
    for (ssize_t i = 0; i < n && text[i] != '\n'; ++i)
    {
        if (text[i] < '0' || text[i] > '9' || pid > 99999999)
            return 0;
        pid = pid * 10 + (text[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// "another Q3DHost serves this session (process <pid>)", as far as known.
std::string liveHost(pid_t pid)
{
    std::string text = "another Q3DHost serves this session";
    if (pid > 0)
        text += " (process " + std::to_string(pid) + ")";
    return text;
}

// The key-file folder as the user set it: LIPC_ROOT or the default.
std::string rootDescription()
{
    const char* root = std::getenv("LIPC_ROOT");
    if (root != nullptr && root[0] != '\0')
        return "LIPC_ROOT folder " + LIPC::keyFileRoot();
    return "key-file folder " + LIPC::keyFileRoot() + " (LIPC_ROOT is not set)";
}

} // namespace

SessionLock::SessionLock(const LIPC::SessionNames& names) : mPrefixPath(prefixLockPath(names))
{
    if (!lockPrefix())
        return;
    const std::string sessionName = names.session();
    // shmKey makes the key file safely (ours, regular, no symlink) if needed.
    const std::string path = LIPC::keyFilePath(sessionName.c_str());
    // What the folder or the file already tells is named here, before
    // shmKey would log it as well: a refused start is one ERRO line.
    if (keyFileFailed(path, kNotTried))
        return;
    errno = 0;
    const int fd = LIPC::shmKey(sessionName.c_str()) == -1
                       ? -1
                       : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
    {
        keyFileFailed(path, errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1)
    {
        mTaken = errno == EWOULDBLOCK;
        mFailure = mTaken ? liveHost(0) + " (its key file " + path + " is locked)"
                          : "Could not lock session key file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    mKeyFd = fd;
}

bool SessionLock::keyFileFailed(const std::string& path, int error)
{
    const std::string root = LIPC::keyFileRoot();
    const std::string what = "Could not create session object (" + path + "): ";
    struct stat folder = {};
    if (::stat(root.c_str(), &folder) != 0)
    {
        const int reason = errno;
        mFailure = what + "the " + rootDescription()
                   + (reason == ENOENT ? std::string(" does not exist")
                                       : " cannot be used: " + std::string(std::strerror(reason)));
        return true;
    }
    if (!S_ISDIR(folder.st_mode))
    {
        mFailure = what + "the " + rootDescription() + " is not a folder";
        return true;
    }
    struct stat file = {};
    if (::lstat(path.c_str(), &file) != 0)
    {
        // No key file, and the folder refuses one.
        const int reason = ::access(root.c_str(), W_OK | X_OK) != 0 ? errno : error;
        if (reason == kNotTried)
            return false; // the folder takes one: shmKey makes it
        mFailure =
            what + "the " + rootDescription() + " is not writable: " + std::strerror(reason != 0 ? reason : EACCES);
        return true;
    }
    if (file.st_uid != ::geteuid())
    {
        foreignFile(path, file.st_uid, 0);
        return true;
    }
    if (!S_ISREG(file.st_mode))
    {
        mFailure = what + "it is not a regular file";
        return true;
    }
    if (error == kNotTried)
        return false;
    mFailure = what + std::strerror(error != 0 ? error : EACCES);
    return true;
}

void SessionLock::foreignFile(const std::string& path, uid_t owner, pid_t holder)
{
    mFailure = "Could not lock the session: " + path + " belongs to another user (uid " + std::to_string(owner)
               + "), whose "
               + (holder > 0 ? "Q3DHost (process " + std::to_string(holder) + ") serves this session"
                             : std::string("Q3DHost serves this session or left it behind"))
               + "; host and plug-ins must run as one user";
}

bool SessionLock::lockPrefix()
{
    // A lock file that can be removed: a contender may open it just before
    // its holder removes it, so a lock is only ours once the path still
    // names the file we locked.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const int fd =
            ::open(mPrefixPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        const int openError = errno;
        struct stat own = {};
        if (fd == -1 || ::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != ::geteuid())
        {
            struct stat named = {};
            if (fd != -1 && S_ISREG(own.st_mode) && own.st_uid != ::geteuid())
            {
                // Root can open another user's file: it can also tell
                // whether that user's host holds it.
                const bool held = ::flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
                foreignFile(mPrefixPath, own.st_uid, held ? lockHolder(fd) : 0);
            }
            else if (::lstat(mPrefixPath.c_str(), &named) == 0 && named.st_uid != ::geteuid())
                foreignFile(mPrefixPath, named.st_uid, 0);
            else if (fd == -1)
                mFailure = "Could not create session lock file " + mPrefixPath + ": " + std::strerror(openError);
            else
                mFailure = "Could not lock the session: " + mPrefixPath + " is not a regular file";
            if (fd != -1)
                ::close(fd);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == -1)
        {
            mTaken = errno == EWOULDBLOCK;
            mFailure = mTaken ? liveHost(lockHolder(fd))
                              : "Could not lock session lock file " + mPrefixPath + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        struct stat named = {};
        if (::lstat(mPrefixPath.c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev)
        {
            // Who holds it, for a host refused later.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
                Lct::Log(Lct::WARN, "start", "Could not write the process id into %s: %s", mPrefixPath.c_str(),
                         std::strerror(errno));
            mPrefixFd = fd;
            return true;
        }
        ::close(fd); // removed or replaced meanwhile: try the one there now
    }
    mFailure = "Could not lock the session: " + mPrefixPath + " was replaced again and again";
    return false;
}

SessionLock::~SessionLock()
{
    if (mKeyFd != -1)
        ::close(mKeyFd);
    if (mPrefixFd != -1)
    {
        ::unlink(mPrefixPath.c_str()); // still ours: we hold it
        ::close(mPrefixFd);
    }
}

namespace {

// The session's lock, or StartError (logged) when another host holds it or
// a lock file cannot be used.
std::unique_ptr<SessionLock> takeSessionLock(const LIPC::SessionNames& names)
{
    // A prefix that cannot name the session's objects (a '/' even names
    // another folder) is refused before anything is made; the clients would
    // refuse it as well.
    const std::string longest = names.dawValues();
    if (!LIPC::isValidObjectName(longest.c_str()))
    {
        Lct::Log(Lct::ERRO, "start",
                 "LIPC_SESSION_PREFIX %.200s cannot name the session: a prefix is letters, digits, - and _, at most "
                 "%zu characters",
                 names.mPrefix.c_str(), LIPC::kMaxObjectNameLength - (longest.size() - names.mPrefix.size()));
        throw StartError("session prefix");
    }
    auto lock = std::make_unique<SessionLock>(names);
    if (lock->owns())
        return lock;
    Lct::Log(Lct::ERRO, "start", "%s", lock->failure().c_str());
    throw StartError(lock->takenByAnother() ? "session taken" : "session lock");
}

} // namespace

// --- construction and stop ------------------------------------------------------

GraphHost::GraphHost() : mSessionLock(takeSessionLock(mNames)), mEngine(*this)
{
    try
    {
        start();
    }
    catch (...)
    {
        abortStart();
        throw;
    }
}

GraphHost::~GraphHost()
{
    // Normally stop() has run and the session thread has released every
    // session object; after a failed start the members' destructors remove
    // what was made.
    if (mEngine.isRunning() || mSessionThread.joinable())
        stop();
}

void GraphHost::start()
{
    takeDownStaleSession();
    createSession();
    // From here on clients may join.
    mNoConnect.reset();

    mSessionThread = startHostThread([this] { sessionLoop(); });
    // The heartbeat starts from 0 and the lock stands at 1 before the
    // engine runs.
    mSessionReady.get_future().wait();
    mEngine.start();
}

void GraphHost::abortStart() noexcept
{
    try
    {
        if (mEngine.isRunning() || mSessionThread.joinable())
            stop();
    }
    catch (...)
    {
    }
}

void GraphHost::failToCreate(const std::string& object, const char* reason)
{
    if (reason != nullptr)
        Lct::Log(Lct::ERRO, "start", "Could not create session object (%s): %s", object.c_str(), reason);
    else
        Lct::Log(Lct::ERRO, "start", "Could not create session object (%s)", object.c_str());
    throw StartError("could not create " + object);
}

void GraphHost::stop()
{
    if (mEngine.isRunning())
        mEngine.stop();
    if (mSessionThread.joinable())
    {
        // Through the handle the session thread waits on, which stays open
        // until the thread has ended. Its waits are bounded as well, so even
        // a count some client took away delays the stop by a second at most.
        mSessionStop.store(true, std::memory_order_release);
        const EpochScope held(mHandleEpochs, HandleEpochs::sessionStop);
        if (LIPC::SemaphoreHandle* wake = mRegistrationWakeLive.load(std::memory_order_acquire))
            wake->post();
        mSessionThread.join();
    }
    closeSessionSemaphores();
}

void GraphHost::openSessionSemaphores()
{
    struct Wanted
    {
        std::unique_ptr<LIPC::SemaphoreHandle>& handle;
        const char* suffix;
        unsigned count;
    };
    for (const Wanted& w : {Wanted{mRegistrationLock, LIPC::SessionBuffer::kClientsCanRegisterSuffix, 1},
                            Wanted{mRegistrationWake, LIPC::SessionBuffer::kRegistrationSuffix, 0},
                            Wanted{mRegistrationEnded, LIPC::SessionBuffer::kRegistrationEndedSuffix, 0},
                            Wanted{mNewAudioData, LIPC::SessionBuffer::kNewAudioDataSuffix, 0}})
    {
        const std::string name = LIPC::SessionBuffer::semaphoreName(mNames, w.suffix);
        mSemaphoreNames.push_back(name); // before the open: a failed start removes what it made
        w.handle = std::make_unique<LIPC::SemaphoreHandle>(name, w.count);
        if (!w.handle->isOpen())
            failToCreate(name);
    }
    mNewAudioDataLive.store(mNewAudioData.get(), std::memory_order_release);
    mRegistrationWakeLive.store(mRegistrationWake.get(), std::memory_order_release);
}

void GraphHost::closeSessionSemaphores() noexcept
{
    if (mEngine.isRunning() || mSessionThread.joinable())
        return; // a thread may still wait on them
    mNewAudioDataLive.store(nullptr, std::memory_order_release);
    mRegistrationWakeLive.store(nullptr, std::memory_order_release);
    mRegistrationLock.reset();
    mRegistrationWake.reset();
    mRegistrationEnded.reset();
    mNewAudioData.reset();
    mRetiredSemaphores.clear();
}

LIPC::SessionBuffer* GraphHost::sessionRecord() const noexcept { return mSessionLive.load(std::memory_order_acquire); }

// --- start-up steps ---------------------------------------------------------------

int GraphHost::tellLiveClientsToDisconnect(const LIPC::SessionBuffer& session, const LIPC::SessionNames& names,
                                           const std::function<bool(const LIPC::ClientID&)>& hasBuffer)
{
    int told = 0;
    for (int i = 0; i < LIPC::SessionBuffer::kClientCount; ++i)
    {
        const LIPC::ClientEntry* entry = session.getClientEntry(i);
        const LIPC::ClientID id = entry->mClientID; // a terminated copy
        if (!id.isDefined() || !LIPC::isValidClientId(id.c_str()))
            continue;
        // Posting such an id's "ClientMustDisconnect" would post a session
        // semaphore.
        if (LIPC::SessionBuffer::clientIdCollides(names, id.str()))
            continue;
        // A client we serve has its buffer attached here already: attaching
        // and detaching it again for each of a thousand clients made the
        // stop wait seconds (each detach interrupts every CPU).
        if (!hasBuffer || !hasBuffer(id))
        {
            LIPC::ShmManagedOpen<LIPC::ClientBuffer> buffer(id.c_str());
            if (!buffer.isAttached())
                continue;
        }
        // By the name the id gives, not the one the client's record holds.
        LIPC::SemaphoreHandle mustDisconnect(id.str() + LIPC::ClientBuffer::kMustDisconnectSuffix, 0);
        mustDisconnect.clear();
        mustDisconnect.post();
        ++told;
    }
    return told;
}

void GraphHost::takeDownStaleSession()
{
    // Another user's segment under a session name ends the start: named
    // here, in the one ERRO line of the refused start, before the attach
    // and the removals below would log it as well.
    for (const std::string& name : {mNames.noConnect(), mNames.session(), mNames.version(), mNames.dawValues()})
        if (foreignSegment(name))
            failToCreate(name, "a segment of that name is not ours");
    // A no-connect segment left by a host killed while it stopped would bar
    // every client of the new session: it goes first, whatever else is found.
    if (LIPC::ShmManaged::remove(mNames.noConnect().c_str()) != 0)
        failToCreate(mNames.noConnect(), "a segment of that name is not ours");
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> old(mNames.session().c_str());
        if (old.isAttached())
        {
            Lct::Log(Lct::INFO, "start", "Taking down the session a previous host left...");
            mNoConnect = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::NoConnectBuffer>>(mNames.noConnect().c_str());
            if (!mNoConnect->isAttached())
                failToCreate(mNames.noConnect());
            if (tellLiveClientsToDisconnect(*old.get(), mNames) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(kClientWaitMS));
        }
    }
    // We hold the session's lock, so every object under its names is a
    // leftover of an earlier host: remove them, even where a client still
    // has one attached (it keeps its mapping until it detaches).
    if (LIPC::ShmManaged::remove(mNames.session().c_str()) != 0)
        throw StartError("stale session"); // "remove" logged the reason
    for (const std::string& name : {mNames.version(), mNames.dawValues()})
        if (LIPC::ShmManaged::remove(name.c_str()) != 0)
            failToCreate(name, "a segment of that name is not ours");
}

void GraphHost::createSession()
{
    mVersion = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::VersionBuffer>>(mNames.version().c_str());
    if (!mVersion->isAttached())
        failToCreate(mNames.version());
    mVersion->get()->mVersion = LIPC::VersionBuffer::kVersion;

    mSession = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>>(mNames.session().c_str());
    if (!mSession->isAttached())
        failToCreate(mNames.session());
    mSessionLive.store(mSession->get(), std::memory_order_release);

    openSessionSemaphores();

    try
    {
        // removeConnectionPoolFile: the pool of a crashed host goes first.
        LIPC::ConnectionPool::remove(mNames.pool());
        mPool = std::make_unique<LIPC::ConnectionPool>(mNames.pool(), mNames.connectionList());
    }
    catch (const std::exception& e)
    {
        failToCreate(mNames.pool(), e.what());
    }
    mEngine.graph().setPoolRebuild(
        [this](const std::list<LIPC::Connection>& connections) { return rebuildPool(connections); });

    mDawValues = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHM_Panner_DAW_Values>>(mNames.dawValues().c_str());
    if (!mDawValues->isAttached())
        failToCreate(mNames.dawValues());
}

// --- the session thread ------------------------------------------------------------

void GraphHost::sessionLoop()
{
    LIPC::setCurrentThreadName("LIPC Session");
    // Every client queued for the lock waits on each step of this thread:
    // on a machine loaded beyond its CPUs an ordinary thread was woken late
    // for each request and preempted while it served it. Real-time where
    // the user may, below the frame threads; short slices otherwise.
    mSessionRealtime = LIPC::raiseToLowestRealtimePriority();
    if (!mSessionRealtime)
        LIPC::requestShortTimeSlices();
    LIPC::SessionBuffer& session = *mSession->get();
    session.setHeartbeat(0);
    session.markRequestServed(); // nothing to serve until a client hands a request in
    mRegistrationLock->clear();
    mRegistrationLock->post(); // stands at exactly 1
    mSessionReady.set_value();

    try
    {
        int lockBusySeconds = 0;
        auto lastHousekeeping = std::chrono::steady_clock::now();
        auto lastStrayRepair = lastHousekeeping;
        bool served = false; // the last pass served a request
        while (!mSessionStop.load(std::memory_order_acquire))
        {
            // More than one count in the lock lets two clients write the
            // header and take each other's answers (a write into its file,
            // within what a session can have posted): back to one. Fewer
            // holders than before, never more.
            if (mRegistrationLock->count() > 1)
            {
                mRegistrationLock->drain();
                mRegistrationLock->post();
            }
            // Waits of a second, so that a lost lock and dead clients are
            // seen even when no request comes.
            // Looked up each time: housekeeping may have made it again.
            LIPC::WaitResult woken = served ? pollForRequest() : LIPC::WaitResult::timedOut;
            // In slices, between which the semaphores' words are looked at
            // (no system call): one a writer damaged is made again within
            // a slice, not at the next housekeeping.
            while (woken == LIPC::WaitResult::timedOut && !mSessionStop.load(std::memory_order_acquire))
            {
                const auto left =
                    std::chrono::milliseconds(kIdleWaitMS) - (std::chrono::steady_clock::now() - lastHousekeeping);
                if (left <= std::chrono::milliseconds(0))
                    break;
                const auto slice = std::min<long long>(
                    kDamageLookMS, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
                woken = mRegistrationWake->timedTake(static_cast<unsigned>(slice));
                if (woken == LIPC::WaitResult::timedOut && !sessionSemaphoresPlausible())
                {
                    lastStrayRepair = std::chrono::steady_clock::now();
                    repairSessionObjects();
                }
            }
            served = false;
            if (mSessionStop.load(std::memory_order_acquire))
                break;
            if (woken == LIPC::WaitResult::taken)
            {
                served = serveRequest();
                if (!served)
                {
                    // Stray counts (a write into the semaphore's file) are
                    // dropped at once, not taken one wake at a time; a request
                    // handed in meanwhile shows in the header, so it is served
                    // even when its post went with them.
                    mRegistrationWake->drain();
                    served = serveRequest();
                    // A count nobody posted is a write into the semaphores:
                    // what it damaged is made again now, not at the next
                    // pass (the clients wait for that to register again).
                    // Not more often than kStrayRepairMS, whatever a writer
                    // keeps posting.
                    const auto now = std::chrono::steady_clock::now();
                    if (!served && now - lastStrayRepair >= std::chrono::milliseconds(kStrayRepairMS))
                    {
                        lastStrayRepair = now;
                        repairSessionObjects();
                    }
                }
                if (served)
                    lockBusySeconds = 0;
                // Requests back to back must not put off the reaping: the
                // dead would keep their entries, and the session would fill.
                if (std::chrono::steady_clock::now() - lastHousekeeping >= std::chrono::milliseconds(kIdleWaitMS))
                {
                    int busy = 0; // requests flow: the lock is not stuck
                    housekeeping(served ? busy : lockBusySeconds);
                    lastHousekeeping = std::chrono::steady_clock::now();
                }
            }
            else if (woken == LIPC::WaitResult::timedOut)
            {
                housekeeping(lockBusySeconds);
                lastHousekeeping = std::chrono::steady_clock::now();
            }
            else
            {
                // A failed wait is never a request; don't spin on a broken handle.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (const unsigned asked = mRepairPassesAsked.load(std::memory_order_acquire);
                asked != mRepairPassesDone.load(std::memory_order_relaxed))
            {
                repairSessionObjects();
                mRepairPassesDone.store(asked, std::memory_order_release);
            }
        }
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "session thread failed, the session ends: %s", e.what());
    }
    try
    {
        shutdownSession();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "shutdown handshake failed: %s", e.what());
    }
    removeSessionObjects();
}

bool GraphHost::sessionSemaphoresPlausible() const noexcept
{
    for (const auto* h : {&mRegistrationLock, &mRegistrationWake, &mRegistrationEnded, &mNewAudioData})
        if (*h == nullptr || !(*h)->plausible())
            return false;
    return true;
}

LIPC::WaitResult GraphHost::pollForRequest()
{
    // In a crowd the next client hands in its request a millisecond or two
    // after the lock went to it. Looked for that long, the request finds
    // this thread still on its CPU: a sleep on the semaphore cost a wake-up
    // for each registration, and the caches and mappings that went cold
    // meanwhile. The thread yields between looks; it does not sleep.
    // A real-time thread is woken at once: it waits on the semaphore. (A
    // yield at its priority would keep its CPU from the client that is to
    // hand in the request.)
    if (mSessionRealtime)
        return LIPC::WaitResult::timedOut;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kRequestPollUS);
    do
    {
        const LIPC::WaitResult r = mRegistrationWake->tryTake();
        if (r != LIPC::WaitResult::timedOut || mSessionStop.load(std::memory_order_acquire))
            return r;
        ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return LIPC::WaitResult::timedOut;
}

bool GraphHost::serveRequest()
{
    LIPC::SessionBuffer& session = *mSession->get();
    // A count nobody posted for a request (a stray write into the semaphore,
    // a second post of one request) finds the last request served: serving
    // it again would answer nobody and wait for a requester that is done.
    if (!session.requestPending())
        return false;
    if (const std::uint32_t stale = session.requestGeneration(); stale != session.lockGeneration())
    {
        // Written under a lock we broke since: its writer resumed after the
        // lock went to others. Not served, and not answered either: the lock
        // is not its to give back, and posting it would let two hold it.
        // Said once: it stays in the header until the next request, and the
        // wakes behind it count as stray ones (dropped at once, however
        // many a write into the semaphore made).
        if (!mFencedRequestLogged || stale != mFencedRequestGeneration)
        {
            const LIPC::ClientID id = session.requestClientID();
            Lct::Log(Lct::WARN, "handleRegistration",
                     "request of %s written under a registration lock broken since: ignored",
                     LIPC::isValidClientId(id.c_str()) ? id.c_str() : "(invalid id)");
            mFencedRequestLogged = true;
            mFencedRequestGeneration = stale;
        }
        return false;
    }
    // The requester waits for its answer as long as its client buffer is
    // there and its maker lives: it removes the buffer when it gives up. A
    // stop of the host waits for nobody.
    LIPC::ClientID requester;
    const bool named = requestedId(session, requester);
    const auto requesterWaits = [this, named, requester] {
        if (mSessionStop.load(std::memory_order_acquire))
            return false;
        const int key = named ? LIPC::existingShmKey(requester.c_str()) : -1;
        const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
        return id != -1 && !markedForRemoval(id) && !segmentCreatorIsGone(id);
    };
    try
    {
        RequestAnswer answer(*mRegistrationEnded, *mRegistrationLock, mSessionRealtime, requesterWaits);
        // Marked before the answer goes out (while the requester still
        // holds the lock, so no other request is being written), however
        // the handling ends.
        struct MarkServed
        {
            LIPC::SessionBuffer& session;
            ~MarkServed() { session.markRequestServed(); }
        } served{session};
        handleRegistration(session);
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "request failed, answered anyway: %s", e.what());
    }
    catch (...)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "request failed, answered anyway");
    }
    return true;
}

void GraphHost::handleRegistration(LIPC::SessionBuffer& session)
{
    const bool registerRequest = session.requestIsRegister();
    LIPC::ClientID id;
    if (!requestedId(session, id))
    {
        Lct::Log(Lct::WARN, "handleRegistration", "invalid client id");
        return;
    }
    if (LIPC::SessionBuffer::clientIdCollides(mNames, id.str()))
    {
        // Its objects' names are the session's: it is never served, and its
        // entry goes so that nobody takes it for a client.
        Lct::Log(Lct::WARN, "handleRegistration", "client id %s names a session object: refused", id.c_str());
        if (LIPC::ClientEntry* entry = session.getClientEntry(id.c_str()))
            entry->clear();
        return;
    }
    if (registerRequest)
        registerClient(id);
    else if (unregistrationIsForeign(id))
        Lct::Log(Lct::WARN, "handleRegistration",
                 "unregistration of %s refused: the client lives and still holds its request list", id.c_str());
    else
        unregisterClient(id);
}

bool GraphHost::unregistrationIsForeign(const LIPC::ClientID& id)
{
    // A leaving client takes its request list out of the pool before it
    // hands in its unregistration; one that lives and still has its list
    // did not ask: another party wrote its id. (A party that also takes the
    // list out cannot be told from the client: the header holds only the
    // id, and everyone may write the pool. Its victim finds its entry gone
    // and registers again; what its peers own stays for it.)
    pid_t pid = 0;
    LIPC::ProcessIdentity creator;
    {
        std::lock_guard<std::mutex> map(mClientsLock);
        const auto found = mClients.find(id);
        if (found == mClients.end() || found->second.mClientBuffer == nullptr
            || !found->second.mClientBuffer->isAttached())
            return false;
        if (markedForRemoval(found->second.mClientBuffer->mShmId))
            return false; // its owner let its buffer go: it has left
        pid = creatorOf(found->second.mClientBuffer->mShmId);
        creator = found->second.mCreator.pid == pid ? found->second.mCreator : LIPC::ProcessIdentity{pid, 0};
    }
    if (pid <= 0 || LIPC::processIsGone(creator))
        return false;
    try
    {
        const LIPC::PoolSnapshot pool = LIPC::readPool(mNames.pool(), mNames.connectionList());
        const auto named = [&](const auto& l) { return l.name == id.str(); };
        return std::any_of(pool.lists.begin(), pool.lists.end(), named)
               || std::any_of(pool.unsound.begin(), pool.unsound.end(), named);
    }
    catch (const std::exception&)
    {
        return false; // no pool to tell by: the request stands
    }
}

void GraphHost::registerClient(const LIPC::ClientID& id)
{
    Lct::Log(Lct::INFO, nullptr, "CLIENT REGISTRATION (%s)", id.c_str());
    // The segments are attached before the clearance is taken: frames wait
    // only for the change of the map and the graph.
    const std::string name = id.str();
    if (mSeenClientIds.size() < kMaxSeenClientIds)
        mSeenClientIds.insert(name);
    LIPC::ClientSHMBuffers buffers;
    buffers.mClientBuffer = std::make_unique<LIPC::ShmManagedOpen<LIPC::ClientBuffer>>(name.c_str());
    buffers.mSendSlices =
        std::make_unique<LIPC::ShmManagedOpen<LIPC::SHMSlices>>((name + LIPC::SHMSlices::kSendSuffix).c_str());
    buffers.mReturnSlices =
        std::make_unique<LIPC::ShmManagedOpen<LIPC::SHMSlices>>((name + LIPC::SHMSlices::kReturnSuffix).c_str());
    buffers.mGeneration = ++mLastGeneration;
    buffers.mCreator = creatorIdentity(buffers.mClientBuffer->mShmId);
    ClientSlot view;
    view.id = id;
    view.client = buffers.mClientBuffer->get();
    view.send = buffers.mSendSlices->get();
    view.sendSize = buffers.mSendSlices->mSize;
    view.ret = buffers.mReturnSlices->get();
    view.returnSize = buffers.mReturnSlices->mSize;
    view.generation = buffers.mGeneration;
    mEngine.graph().prepareClient(id); // the pool's part, while frames go on
    std::lock_guard<Clearance> clearance(mEngine.clearance());
    {
        std::lock_guard<std::mutex> map(mClientsLock);
        const auto known = mClients.find(id);
        buffers.mSlot = known != mClients.end() ? known->second.mSlot : mClientTable.take();
        mClientTable.set(buffers.mSlot, view);
        mClients[id] = std::move(buffers); // a repeated registration detaches the old holders
        mClientTable.setOrder(mClients);
    }
    try
    {
        mEngine.graph().addClient(id);
    }
    catch (...)
    {
    }
}

void GraphHost::unregisterClient(const LIPC::ClientID& id)
{
    Lct::Log(Lct::INFO, nullptr, "CLIENT UNREGISTRATION (%s)", id.c_str());
    // Detached after the clearance is given back (declared before it).
    LIPC::ClientSHMBuffers released;
    std::lock_guard<Clearance> clearance(mEngine.clearance());
    try
    {
        mEngine.graph().removeClient(id);
    }
    catch (...)
    {
    }
    if (LIPC::ClientEntry* entry = mSession->get()->getClientEntry(id.c_str()))
        entry->clear();
    {
        std::lock_guard<std::mutex> map(mClientsLock);
        const auto found = mClients.find(id);
        if (found != mClients.end())
        {
            mClientTable.release(found->second.mSlot);
            released = std::move(found->second);
            mClients.erase(found);
            mClientTable.setOrder(mClients);
        }
    }
    mClientsLeft = true;
    // `released` detaches once the clearance and the map lock are given back.
}

void GraphHost::housekeeping(int& lockBusySeconds)
{
    repairSessionObjects();
    LIPC::Semaphore::retryFailedUnlinks(); // what a read-only /dev/shm kept from going
    // The version word is the host's: whatever a client wrote there goes.
    if (mVersion != nullptr && mVersion->isAttached())
    {
        std::atomic_ref<std::int32_t> version(mVersion->get()->mVersion);
        if (version.load(std::memory_order_relaxed) != LIPC::VersionBuffer::kVersion)
        {
            Lct::Log(Lct::WARN, "sessionLoop", "version segment altered: rewritten");
            version.store(LIPC::VersionBuffer::kVersion, std::memory_order_relaxed);
        }
    }
    if (mRegistrationLock->tryTake() == LIPC::WaitResult::taken)
    {
        lockBusySeconds = 0;
        mRegistrationLock->clear(); // extra counts a confused client posted
        try
        {
            reapDeadClients();
        }
        catch (const std::exception& e)
        {
            Lct::Log(Lct::ERRO, "sessionLoop", "reaping failed: %s", e.what());
        }
        // A pool a client wrote into (or died inside) is found within a pass
        // and rebuilt, also when no registration comes to touch it.
        mEngine.graph().checkPool();
        // Under the registration lock, as every edit of the lists; every few
        // passes, and with the pool mapped before frames are held up.
        if (++mHousekeepingPasses % kSweepEveryPasses == 0)
        {
            try
            {
                LIPC::ConnectionListPtr sessionList(mNames.connectionList(), mNames.pool());
                std::lock_guard<Clearance> clearance(mEngine.clearance());
                mEngine.graph().sweepOrphans(std::chrono::steady_clock::now(), sessionList);
            }
            catch (const std::exception& e)
            {
                Lct::Log(Lct::ERRO, "sessionLoop", "connection pool unavailable: %s", e.what());
            }
        }
        mRegistrationLock->post();
        // Thousands of clients come and go in a long session; the pages their
        // registrations used, freed but scattered between live blocks, go back
        // to the system instead of adding up.
        if (mClientsLeft.exchange(false))
            ::malloc_trim(0);
        return;
    }
    // Someone holds the lock and has not handed in a request: a client that
    // died between taking it and writing the header would bar every other
    // client forever.
    if (++lockBusySeconds >= kStuckLockSeconds)
    {
        Lct::Log(Lct::WARN, "sessionLoop", "registration lock held %d s without a request, released", kStuckLockSeconds);
        // Fenced first: its holder, should it resume, finds the generation
        // moved and neither writes nor posts, and the host serves no request
        // of the old generation.
        mSession->get()->breakLockGeneration();
        mRegistrationLock->post();
        lockBusySeconds = 0;
    }
}

void GraphHost::reapDeadClients()
{
    struct Dead
    {
        LIPC::ClientID id;
        pid_t pid;
        std::vector<int> segments; // ids of the segments we had attached
    };
    std::vector<Dead> dead;
    // One look at each process a pass: a process serves many clients (20 of
    // the storm bench's, every plug-in instance of a DAW).
    std::map<std::pair<pid_t, std::uint64_t>, bool> goneByProcess;
    const auto processIsGone = [&](const LIPC::ProcessIdentity& p) {
        const auto [at, added] = goneByProcess.try_emplace({p.pid, p.start}, false);
        if (added)
            at->second = LIPC::processIsGone(p);
        return at->second;
    };
    {
        std::lock_guard<std::mutex> map(mClientsLock);
        for (const auto& [id, buffers] : mClients)
        {
            pid_t pid = 0;
            bool removed = false; // its owner removed its buffer: it has left, whatever its process does
            bool gone = false;
            if (buffers.mClientBuffer != nullptr && buffers.mClientBuffer->isAttached())
            {
                pid = creatorOf(buffers.mClientBuffer->mShmId);
                removed = markedForRemoval(buffers.mClientBuffer->mShmId);
                // By pid and start: a pid handed on keeps no client.
                gone = processIsGone(buffers.mCreator.pid == pid ? buffers.mCreator : LIPC::ProcessIdentity{pid, 0});
            }
            else
            {
                // Never attached (refused or missing): judge by the segment
                // under the id now.
                const int key = LIPC::shmKey(id.c_str());
                const int shmId = key == -1 ? -1 : ::shmget(key, 0, 0);
                if (shmId == -1 && errno == ENOENT)
                    pid = -1; // the client's buffer is gone: so is the client
                else
                {
                    pid = creatorOf(shmId);
                    gone = segmentCreatorIsGone(shmId);
                }
            }
            if (pid == -1 || removed || gone)
            {
                Dead d{id, pid, {}};
                for (const LIPC::ShmManaged* holder : std::initializer_list<const LIPC::ShmManaged*>{
                         buffers.mClientBuffer.get(), buffers.mSendSlices.get(), buffers.mReturnSlices.get()})
                    if (holder != nullptr && holder->isAttached() && creatorOf(holder->mShmId) == pid)
                        d.segments.push_back(holder->mShmId);
                dead.push_back(std::move(d));
            }
        }
    }
    for (const Dead& d : dead)
    {
        Lct::Log(Lct::WARN, "sessionLoop", "client %s is gone (process %d): unregistered, its objects removed",
                 d.id.c_str(), static_cast<int>(d.pid));
        unregisterClient(d.id);
        for (int shmId : d.segments)
            ::shmctl(shmId, IPC_RMID, nullptr);
        removeClientObjects(d.id.str());
    }
    removeAbandonedSegments();
}

void GraphHost::removeClientObjects(const std::string& name)
{
    for (const char* suffix : {LIPC::ClientBuffer::kMustDisconnectSuffix, LIPC::ClientBuffer::kKeepAliveSuffix,
                               LIPC::ClientBuffer::kSliceAccessSuffix})
    {
        // An id can be chosen so that its name derives to a session
        // semaphore's platform name: that one stays.
        if (LIPC::SessionBuffer::isSessionSemaphore(mNames, name + suffix))
            continue;
        LIPC::Semaphore::unlinkDerived(name + suffix);
    }
    if (name == mNames.connectionList())
        return;
    mEngine.graph().dropList(name); // in a new pool: the host never edits one clients can open
}

void GraphHost::removeAbandonedSegments()
{
    // A client killed while it joins (between making its segments and
    // writing its id into its entry) leaves segments the host never heard
    // of. Their names are those of the key files: a client's segment made
    // by a process that is gone, attached by nobody, is removed with the
    // client's semaphores and request list.
    const std::string root = LIPC::keyFileRoot();
    DIR* folder = ::opendir(root.c_str());
    if (folder == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(folder))
        if (std::strncmp(e->d_name, "LIPC_", 5) == 0)
            names.emplace_back(e->d_name + 5);
    ::closedir(folder);
    for (const std::string& name : names)
    {
        std::string id = name;
        bool isClientBuffer = true;
        for (const std::string suffix : {LIPC::SHMSlices::kSendSuffix, LIPC::SHMSlices::kReturnSuffix})
            if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
            {
                id.resize(id.size() - suffix.size());
                isClientBuffer = false;
            }
        if (!LIPC::isValidClientId(id.c_str()) || LIPC::SessionBuffer::clientIdCollides(mNames, id))
            continue;
        {
            std::lock_guard<std::mutex> map(mClientsLock);
            if (mClients.count(LIPC::ClientID(id)) != 0)
                continue;
        }
        // Looked up without opening the key file: thousands of names a
        // second while a crowd waits to register.
        const int key = LIPC::existingShmKey(name.c_str());
        const int shmId = key == -1 ? -1 : ::shmget(key, 0, 0);
        if (shmId == -1 && key != -1 && errno == ENOENT)
        {
            // A key file no segment holds: its client was killed, or ended
            // by a host that never freed it, after its segments went.
            if (!namesSessionObject(name))
                LIPC::removeAbandonedKeyFile(name.c_str(), kAbandonedKeyFileSeconds);
            continue;
        }
        shmid_ds ds{};
        if (shmId == -1 || ::shmctl(shmId, IPC_STAT, &ds) == -1)
            continue;
        const bool clientSized = isClientBuffer ? ds.shm_segsz == sizeof(LIPC::ClientBuffer)
                                                : LIPC::SHMSlices::acceptsSegmentSize(ds.shm_segsz);
        if (!clientSized || ds.shm_nattch != 0 || ds.shm_perm.uid != ::geteuid()
            || !LIPC::processIsGoneSince(ds.shm_cpid, ds.shm_ctime))
            continue;
        Lct::Log(Lct::WARN, "sessionLoop", "segment %s of a client gone while it joined (process %d): removed",
                 name.c_str(), static_cast<int>(ds.shm_cpid));
        ::shmctl(shmId, IPC_RMID, nullptr);
        if (isClientBuffer)
            removeClientObjects(id);
    }
}

bool GraphHost::rebuildPool(const std::list<LIPC::Connection>& connections) noexcept
{
    // Only the session thread edits the pool from here, under the
    // registration lock: nobody that behaves is inside it.
    try
    {
        // Built where no client can open it, put in place once complete.
        LIPC::ConnectionPool::publish(
            mNames.pool(), {LIPC::PoolList{mNames.connectionList(), {connections.begin(), connections.end()}}});
        return true;
    }
    catch (const LIPC::PoolNoSpace&)
    {
        return false; // logged once where it was found; tried again next pass
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool %s could not be rebuilt: %s", mNames.pool().c_str(),
                 e.what());
        return false;
    }
}

void GraphHost::shutdownSession()
{
    LIPC::SemaphoreHandle& registration = *mRegistrationWake;
    mNoConnect = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::NoConnectBuffer>>(mNames.noConnect().c_str());
    if (!mNoConnect->isAttached())
        Lct::Log(Lct::ERRO, "sessionLoop", "Could not create session object (%s)", mNames.noConnect().c_str());
    // Clients that died since the last reaping (the host stops within a
    // second of a kill) answer nobody: their objects go now.
    try
    {
        reapDeadClients();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "reaping failed: %s", e.what());
    }
    const int told = tellLiveClientsToDisconnect(*mSession->get(), mNames, [this](const LIPC::ClientID& id) {
        std::lock_guard<std::mutex> map(mClientsLock);
        const auto found = mClients.find(id);
        // One its owner let go of (it left) is no longer there to tell.
        return found != mClients.end() && found->second.mClientBuffer != nullptr
               && found->second.mClientBuffer->isAttached() && !markedForRemoval(found->second.mClientBuffer->mShmId);
    });
    // The answers are awaited for 3 s in all, also when a thousand clients
    // answer one after the other: one not heard by then finds its session
    // gone and leaves on its own, removing what it made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMS);
    for (int i = 0; i < told;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || registration.timedTake(static_cast<unsigned>(left)) != LIPC::WaitResult::taken)
        {
            Lct::Log(Lct::INFO, "sessionLoop", "%d of %d clients answered within %u ms; the others leave on their own",
                     i, told, kClientWaitMS);
            break;
        }
        if (serveRequest()) // a stray count is no client's answer
            ++i;
    }
}

template <class Holder>
void GraphHost::release(std::unique_ptr<Holder>& holder) noexcept
{
    if (holder == nullptr)
        return;
    const int shmId = holder->mShmId;
    holder.reset(); // detaches and removes (a failure is logged there)
    shmid_ds ds{};
    // Gone, or marked for removal while a client still has it attached.
    if (shmId != -1 && ::shmctl(shmId, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) == 0)
        mRemovalFailed = true;
}

void GraphHost::removeSessionObjects() noexcept
{
    // The records' destructors would unlink whatever names the header holds
    // by now; the host unlinks the names it made, and only those. The
    // handles stay open for threads still to be joined.
    mSessionLive.store(nullptr, std::memory_order_release);
    if (mSession != nullptr)
        mSession->detachWithoutDestroying();
    release(mSession);
    for (auto& retired : mRetiredSessions)
    {
        retired->detachWithoutDestroying();
        release(retired);
    }
    mRetiredSessions.clear();
    for (const std::string& name : mSemaphoreNames)
        LIPC::Semaphore::unlinkDerived(name);
    mSemaphoreNames.clear();
    // What clients could not remove of theirs (a read-only /dev/shm), and
    // what we could not: the semaphores of every id that registered here.
    // A client still running makes its own again when it joins next.
    for (const std::string& id : mSeenClientIds)
        for (const char* suffix : {LIPC::ClientBuffer::kMustDisconnectSuffix, LIPC::ClientBuffer::kKeepAliveSuffix,
                                   LIPC::ClientBuffer::kSliceAccessSuffix})
            if (!LIPC::SessionBuffer::isSessionSemaphore(mNames, id + suffix))
                LIPC::Semaphore::unlinkDerived(id + suffix);
    mSeenClientIds.clear();
    LIPC::Semaphore::retryFailedUnlinks();
    release(mDawValues);
    mPool.reset();
    LIPC::ConnectionPool::remove(mNames.pool());
    release(mVersion);
    release(mNoConnect); // last: clients stay out until everything else is gone
    // Registrations are over: the remaining attachments go too.
    std::map<LIPC::ClientID, LIPC::ClientSHMBuffers> released;
    {
        std::lock_guard<std::mutex> map(mClientsLock);
        released.swap(mClients);
        mClientTable.clear();
    }
    if (mAttachmentsEndWithProcess.load())
    {
        // The process ends next: its exit detaches every segment in one
        // step, where a detach each (three for each client that did not
        // answer in time, a thousand clients) took seconds. Kept where
        // they stay reachable until then.
        static auto* const kept = new std::vector<std::map<LIPC::ClientID, LIPC::ClientSHMBuffers>>();
        kept->push_back(std::move(released));
    }
}

} // namespace Q3D
