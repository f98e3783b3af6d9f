// POSIX named semaphores (Linux: glibc keeps them as /dev/shm/sem.<name>).

#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_sanitizers.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(QP_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace LIPC {

namespace {

// Where glibc keeps the file behind a named semaphore.
constexpr const char* kSemaphoreFilePrefix = "/dev/shm/sem.";

// Counts drained by clear() before it gives up on a semaphore that a peer
// keeps posting.
constexpr int kMaxDrain = 1 << 16;

bool isSystemNameCharacter(char c) noexcept
{
    return c > ' ' && c < 0x7f && c != '/';
}

// The characters a full name may keep as its own platform name.
bool isPlainNameCharacter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
           || c == '.';
}

// How much of a hashed full name stays readable in its platform name.
constexpr std::size_t kReadableHashedCharacters = 40;

enum class OpenResult
{
    opened,
    vanished, // the name went away between two steps: try again
    refused,
};

// glibc keeps a process's open semaphores in one table behind a lock that
// ThreadSanitizer cannot see; opening and closing also take this one.
std::mutex& semaphoreTableLock()
{
    static std::mutex lock;
    return lock;
}

sem_t* openSemaphore(const char* name)
{
    std::lock_guard<std::mutex> guard(semaphoreTableLock());
    return ::sem_open(name, 0);
}

sem_t* createSemaphore(const char* name, unsigned value)
{
    std::lock_guard<std::mutex> guard(semaphoreTableLock());
    return ::sem_open(name, O_CREAT | O_EXCL, 0600, value);
}

void closeSemaphore(sem_t* sem)
{
    std::lock_guard<std::mutex> guard(semaphoreTableLock());
    ::sem_close(sem);
}

// Opens an existing semaphore only when its file is a regular file of ours,
// private to us and of a semaphore's size, and is still that file after
// sem_open mapped it (the descriptor we hold keeps its inode from being
// reused, so an equal inode means the name never changed hands).
OpenResult openExisting(const std::string& systemName, sem_t*& out, struct stat& identity)
{
    const std::string file = kSemaphoreFilePrefix + systemName;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return errno == ENOENT ? OpenResult::vanished : OpenResult::refused;
    struct stat before{};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid() || (before.st_mode & 0077) != 0
        || before.st_size != static_cast<off_t>(sizeof(sem_t)))
    {
        ::close(fd);
        errno = EACCES;
        return OpenResult::refused;
    }
    sem_t* sem = openSemaphore(("/" + systemName).c_str());
    if (sem == SEM_FAILED)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return error == ENOENT ? OpenResult::vanished : OpenResult::refused;
    }
    struct stat after{};
    const bool same = ::lstat(file.c_str(), &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev;
    ::close(fd);
    if (!same)
    {
        closeSemaphore(sem);
        return OpenResult::vanished;
    }
    out = sem;
    identity = before;
    return OpenResult::opened;
}

// The platform name in name[0 .. 128): empty when it is not terminated
// within 127 characters or holds a character a name may not.
std::string checkedSystemName(const char* name)
{
    std::size_t n = 0;
    while (n <= Semaphore::kMaxSystemNameLength && name[n] != '\0')
    {
        if (!isSystemNameCharacter(name[n]))
            return {};
        ++n;
    }
    if (n == 0 || n > Semaphore::kMaxSystemNameLength)
        return {};
    return std::string(name, n);
}

// Unlinks the platform semaphore `systemName` when it is ours: a semaphore
// of another user under the name stays (its owner's), and opening refuses it.
// Semaphores of ours whose unlink failed (a read-only /dev/shm): tried
// again by retryFailedUnlinks, and only while the name still names the file
// that failed, never a semaphore made under the name since.
struct FailedUnlink
{
    std::string systemName;
    dev_t dev;
    ino_t ino;
};
constexpr std::size_t kMaxFailedUnlinks = 256;

std::mutex& failedUnlinksLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<FailedUnlink>& failedUnlinks()
{
    static auto* list = new std::vector<FailedUnlink>(); // lives as long as the process
    return *list;
}

void rememberFailedUnlink(const std::string& systemName, const struct stat& st)
{
    const std::lock_guard<std::mutex> lock(failedUnlinksLock());
    std::vector<FailedUnlink>& list = failedUnlinks();
    for (const FailedUnlink& f : list)
        if (f.systemName == systemName && f.dev == st.st_dev && f.ino == st.st_ino)
            return;
    if (list.size() < kMaxFailedUnlinks)
        list.push_back({systemName, st.st_dev, st.st_ino});
}

bool unlinkOwn(const std::string& systemName)
{
    if (systemName.empty())
        return false;
    struct stat st
    {
    };
    if (::lstat((kSemaphoreFilePrefix + systemName).c_str(), &st) != 0 || st.st_uid != geteuid())
        return false;
    if (::sem_unlink(("/" + systemName).c_str()) == 0)
        return true;
    if (errno != ENOENT)
        rememberFailedUnlink(systemName, st);
    return false;
}

timespec deadlineAfter(unsigned ms) noexcept
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L)
    {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

// --- Semaphore record ---------------------------------------------------------

void Semaphore::deriveSystemName(const char* fullName, char* out) noexcept
{
    const std::size_t n = fullName != nullptr ? ::strnlen(fullName, kMaxSystemNameLength) : 0;
    bool plain = n > 0;
    for (std::size_t i = 0; i < n && plain; ++i)
        plain = isPlainNameCharacter(fullName[i]);
    if (plain)
    {
        std::memcpy(out, fullName, n);
        out[n] = '\0';
        return;
    }
    // FNV-1a, 64 bits, over the bytes the record keeps.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
    {
        hash ^= static_cast<unsigned char>(fullName[i]);
        hash *= 0x100000001b3ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t k = 0;
    out[k++] = '~';
    for (int shift = 60; shift >= 0; shift -= 4)
        out[k++] = kHex[(hash >> shift) & 0xF];
    out[k++] = '~';
    for (std::size_t i = 0; i < n && i < kReadableHashedCharacters; ++i)
        out[k++] = isPlainNameCharacter(fullName[i]) ? fullName[i] : '_';
    out[k] = '\0';
}

Semaphore::Semaphore(const char* name, unsigned initialValue)
{
    std::memset(mSystemName, 0, sizeof mSystemName);
    std::memset(mName, 0, sizeof mName);
    if (name != nullptr)
        std::memcpy(mName, name, ::strnlen(name, kNameBytes - 1));
    // From the kept full name: every party that derives from it agrees.
    deriveSystemName(mName, mSystemName);
    mInitialValue = initialValue;
    unlink();
}

Semaphore::~Semaphore()
{
    unlink();
}

std::string Semaphore::systemName() const
{
    char copy[kMaxSystemNameLength + 1];
    std::memcpy(copy, mSystemName, sizeof copy);
    return checkedSystemName(copy);
}

std::string Semaphore::name() const
{
    return std::string(mName, ::strnlen(mName, kNameBytes - 1));
}

bool Semaphore::unlink() const noexcept
{
    try
    {
        return unlinkOwn(systemName());
    }
    catch (...)
    {
        return false;
    }
}

int Semaphore::retryFailedUnlinks() noexcept
{
    try
    {
        std::vector<FailedUnlink> pending;
        {
            const std::lock_guard<std::mutex> lock(failedUnlinksLock());
            pending.swap(failedUnlinks());
        }
        int removed = 0;
        for (const FailedUnlink& f : pending)
        {
            struct stat st
            {
            };
            if (::lstat((kSemaphoreFilePrefix + f.systemName).c_str(), &st) != 0 || st.st_dev != f.dev
                || st.st_ino != f.ino)
                continue;                // gone, or another semaphore under the name now
            if (unlinkOwn(f.systemName)) // remembered again when it fails again
                ++removed;
        }
        return removed;
    }
    catch (...)
    {
        return 0;
    }
}

std::size_t Semaphore::failedUnlinkCount() noexcept
{
    const std::lock_guard<std::mutex> lock(failedUnlinksLock());
    return failedUnlinks().size();
}

bool Semaphore::unlinkDerived(const std::string& fullName) noexcept
{
    try
    {
        char system[kMaxSystemNameLength + 1];
        deriveSystemName(fullName.c_str(), system);
        return unlinkOwn(checkedSystemName(system));
    }
    catch (...)
    {
        return false;
    }
}

// --- SemaphoreHandle ----------------------------------------------------------

SemaphoreHandle::SemaphoreHandle(const Semaphore& record)
{
    mName = record.name();
    open(record.systemName(), record.mInitialValue);
}

SemaphoreHandle::SemaphoreHandle(const std::string& fullName, unsigned initialValue, Opening opening)
    : mOpening(opening)
{
    mName = fullName.substr(0, Semaphore::kNameBytes - 1);
    char system[Semaphore::kMaxSystemNameLength + 1];
    Semaphore::deriveSystemName(mName.c_str(), system);
    open(checkedSystemName(system), initialValue);
}

bool SemaphoreHandle::stillNamed() const noexcept
{
    if (mHandle == nullptr)
        return false;
    struct stat st
    {
    };
    return ::lstat(mFile.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno
           && st.st_size == static_cast<off_t>(sizeof(sem_t));
}

void SemaphoreHandle::open(const std::string& systemName, unsigned initialValue)
{
    if (systemName.empty() || initialValue > Semaphore::kMaxInitialValue)
    {
        ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR for %s", mName.c_str());
        return;
    }
    const std::string platformName = "/" + systemName;
    // The semaphore of a name mostly exists already (the session's, a
    // client's own on each pass): it is looked for first. glibc's exclusive
    // create makes, writes, maps and links a file of its own before it finds
    // the name taken, some twenty calls that a host telling a thousand
    // clients to leave, or a thousand clients on their passes, paid each time.
    try
    {
        mFile = kSemaphoreFilePrefix + systemName;
    }
    catch (...)
    {
        return;
    }
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        sem_t* sem = nullptr;
        struct stat identity
        {
        };
        const OpenResult existing = openExisting(systemName, sem, identity);
        if (existing == OpenResult::opened)
        {
            mHandle = sem;
            mDev = identity.st_dev;
            mIno = identity.st_ino;
            mGuard = FaultGuard(sem, sizeof(sem_t));
            return;
        }
        if (existing == OpenResult::refused)
        {
            ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR = %d for %s", errno, mName.c_str());
            return;
        }
        if (mOpening == Opening::existingOnly)
            return; // not there (yet): the owner makes it, the caller tries again
        sem = createSemaphore(platformName.c_str(), initialValue);
        if (sem != SEM_FAILED)
        {
            // Ours since the exclusive create: the file now under the name
            // is the one sem_open made (it keeps its inode while we map it).
            struct stat made
            {
            };
            if (::lstat(mFile.c_str(), &made) == 0)
            {
                mDev = made.st_dev;
                mIno = made.st_ino;
            }
            mHandle = sem;
            mGuard = FaultGuard(sem, sizeof(sem_t));
            return;
        }
        // Made by another party in between: opened on the next attempt. A
        // full /dev/shm (ENOSPC, EDQUOT) where none exists is an error here.
        const int createError = errno;
        if (createError != EEXIST)
        {
            ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR = %d for %s", createError, mName.c_str());
            return;
        }
    }
    ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR for %s", mName.c_str());
}

SemaphoreHandle::~SemaphoreHandle()
{
    mGuard = FaultGuard();
    if (mHandle != nullptr)
        closeSemaphore(mHandle);
}

WaitResult SemaphoreHandle::tryTake() noexcept
{
    if (mHandle == nullptr)
        return WaitResult::failed;
    for (;;)
    {
        if (::sem_trywait(mHandle) == 0)
            return WaitResult::taken;
        if (errno == EAGAIN)
            return WaitResult::timedOut;
        if (errno != EINTR)
            return WaitResult::failed;
    }
}

WaitResult SemaphoreHandle::take() noexcept
{
    if (mHandle == nullptr)
        return WaitResult::failed;
    for (;;)
    {
        if (::sem_wait(mHandle) == 0)
            return WaitResult::taken;
        if (errno != EINTR)
            return WaitResult::failed;
    }
}

WaitResult SemaphoreHandle::timedTake(unsigned ms) noexcept
{
    if (mHandle == nullptr)
        return WaitResult::failed;
    // An absolute monotonic deadline: EINTR resumes the same wait, and a
    // change of the wall clock neither shortens nor stretches it.
    const timespec deadline = deadlineAfter(ms);
    for (;;)
    {
        if (::sem_clockwait(mHandle, CLOCK_MONOTONIC, &deadline) == 0)
        {
#if defined(QP_TSAN)
            // ThreadSanitizer intercepts sem_post but not sem_clockwait.
            __tsan_acquire(mHandle);
#endif
            return WaitResult::taken;
        }
        if (errno == ETIMEDOUT)
            return WaitResult::timedOut;
        if (errno != EINTR)
            return WaitResult::failed;
    }
}

bool SemaphoreHandle::release() noexcept
{
    return mHandle != nullptr && ::sem_post(mHandle) == 0;
}

int SemaphoreHandle::count() const noexcept
{
    int value = -1;
    if (mHandle == nullptr || ::sem_getvalue(mHandle, &value) != 0)
        return -1;
    return value;
}

void SemaphoreHandle::logFailure(const char* what, int error) const
{
    if (mHandle == nullptr)
        ::syslog(LOG_WARNING, "SemaphoreHandle (zero) %s ERROR for %s", what, mName.c_str());
    else
        ::syslog(LOG_WARNING, "SemaphoreHandle %s ERROR = %d for %s", what, error, mName.c_str());
}

bool SemaphoreHandle::wait()
{
    const WaitResult r = take();
    if (r == WaitResult::failed)
        logFailure("wait", errno);
    return r == WaitResult::taken;
}

bool SemaphoreHandle::timed_wait(unsigned ms)
{
    const WaitResult r = timedTake(ms);
    if (r == WaitResult::failed)
        logFailure("timed_wait", errno);
    return r == WaitResult::taken;
}

bool SemaphoreHandle::try_wait()
{
    const WaitResult r = tryTake();
    if (r == WaitResult::failed)
        logFailure("try_wait", errno);
    return r == WaitResult::taken;
}

void SemaphoreHandle::post()
{
    if (!release())
        logFailure("post", errno);
}

int SemaphoreHandle::clear()
{
    if (mHandle == nullptr)
    {
        logFailure("clear", 0);
        return 0;
    }
    int drained = 0;
    while (drained < kMaxDrain)
    {
        const WaitResult r = tryTake();
        if (r == WaitResult::taken)
        {
            ++drained;
            continue;
        }
        if (r == WaitResult::failed)
            logFailure("try_wait", errno);
        break;
    }
    return drained;
}

// --- timed_posix_sema_waiter -------------------------------------------------

int timed_posix_sema_waiter::timed_wait(SemaphoreHandle& handle, int ms, const char* label)
{
    if (mBusy.exchange(true, std::memory_order_acq_rel))
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ::syslog(LOG_ALERT, "\n!!! timed_posix_sema_waiter timed_wait : still in use . sema %s (by other thread %x)  \n !!!",
                     mSemaphoreName.c_str(), static_cast<unsigned>(mWaitingThread));
        }
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSemaphoreName = label != nullptr ? label : "";
        mWaitingThread = static_cast<unsigned long>(pthread_self());
    }
    const auto start = std::chrono::steady_clock::now();
    const bool taken = handle.timed_wait(ms > 0 ? static_cast<unsigned>(ms) : 0u);
    if (!taken && ms > 0)
    {
        // A wait that failed (or an empty handle) still takes its time, so a
        // loop paced by this waiter never spins.
        const auto end = start + std::chrono::milliseconds(ms);
        if (std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_until(end);
    }
    mBusy.store(false, std::memory_order_release);
    return taken ? 1 : 0;
}

} // namespace LIPC
