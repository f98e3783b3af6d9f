// Named semaphores in the files glibc keeps its own in (/dev/shm/sem.<name>),
// on a futex word of our own.

#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_sanitizers.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace LIPC {

namespace {

// Where glibc keeps the file behind a named semaphore.
constexpr const char* kSemaphoreFilePrefix = "/dev/shm/sem.";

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

// The platform's sem_t on x86-64 and the other 64-bit targets: the count in
// the low half of a 64-bit word, the waiters in its high half, then the
// futex flags glibc passes to the kernel (shared: FUTEX_PRIVATE_FLAG, which
// glibc flips). Kept so that a sem_open peer of another build meets us.
static_assert(sizeof(sem_t) == SemaphoreHandle::kFileBytes, "the file keeps the platform's sem_t");
constexpr std::uint64_t kOneWaiter = std::uint64_t{1} << 32;
constexpr std::uint64_t kCountMask = 0xffffffffull;
constexpr std::size_t kFlagsOffset = 8;
constexpr std::int32_t kSharedFlags = 128; // what sem_open writes for a shared semaphore

std::uint32_t countOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word & kCountMask); }
std::uint32_t waitersOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }

// The futex calls: always shared (the flags are ours, never the file's).
// The count's word is the low half of the 64-bit word (little-endian).
std::uint32_t* countWord(std::uint64_t* word) noexcept { return reinterpret_cast<std::uint32_t*>(word); }

void futexWake(std::uint64_t* word) noexcept
{
    (void)::syscall(SYS_futex, countWord(word), long{FUTEX_WAKE}, 1L, nullptr, nullptr, 0L);
}

// Sleeps while the count reads 0, until `deadline` (monotonic, absolute);
// the errno of the call (0 when woken).
int futexWaitUntil(std::uint64_t* word, const timespec& deadline) noexcept
{
    if (::syscall(SYS_futex, countWord(word), long{FUTEX_WAIT_BITSET}, 0L, &deadline, nullptr,
                  long{FUTEX_BITSET_MATCH_ANY})
        == 0)
        return 0;
    return errno;
}

bool reached(const timespec& deadline) noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Whether a file under a semaphore's name is one we may open: a regular file
// of ours, owner read-write only, of a semaphore's size.
bool usableFile(const struct stat& st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600
           && st.st_size == static_cast<off_t>(SemaphoreHandle::kFileBytes);
}

// The file's mapping takes a whole page (the kernel's unit): mapped and
// unmapped as one, so that the thread sanitizer forgets all of it too.
std::size_t mappingBytes() noexcept
{
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

void* mapFile(int fd) noexcept
{
    void* p = ::mmap(nullptr, mappingBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Opens an existing semaphore's file when it is usableFile(), and maps it:
// the mapping is of the inode the descriptor names, whatever the name
// names by now.
OpenResult openExisting(const std::string& file, void*& mapping, struct stat& identity)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return errno == ENOENT ? OpenResult::vanished : OpenResult::refused;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !usableFile(st))
    {
        ::close(fd);
        errno = EACCES;
        return OpenResult::refused;
    }
    void* p = mapFile(fd);
    const int error = errno;
    ::close(fd);
    if (p == nullptr)
    {
        errno = error;
        return OpenResult::refused;
    }
    mapping = p;
    identity = st;
    return OpenResult::opened;
}

// Makes the semaphore's file as sem_open does: written whole under a name
// of its own, then linked under the name, so nobody ever opens it half
// made. EEXIST when the name is taken.
OpenResult createFile(const std::string& file, unsigned value, void*& mapping, struct stat& identity)
{
    char temp[] = "/dev/shm/sem.XXXXXX";
    const int fd = ::mkostemp(temp, O_CLOEXEC);
    if (fd == -1)
        return OpenResult::refused;
    unsigned char bytes[SemaphoreHandle::kFileBytes] = {};
    const std::uint64_t word = value;
    std::memcpy(bytes, &word, sizeof word);
    std::memcpy(bytes + kFlagsOffset, &kSharedFlags, sizeof kSharedFlags);
    struct stat st
    {
    };
    bool ok = ::fchmod(fd, 0600) == 0 && ::pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)
              && ::fstat(fd, &st) == 0;
    void* p = ok ? mapFile(fd) : nullptr;
    ok = p != nullptr && ::link(temp, file.c_str()) == 0;
    const int error = errno;
    ::unlink(temp);
    ::close(fd);
    if (!ok)
    {
        if (p != nullptr)
            ::munmap(p, mappingBytes());
        errno = error;
        return OpenResult::refused;
    }
    mapping = p;
    identity = st;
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
    // A directory under the name is nobody's semaphore: it stays (opening
    // refuses it, and the owner says so).
    if (::lstat((kSemaphoreFilePrefix + systemName).c_str(), &st) != 0 || st.st_uid != geteuid()
        || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return false;
    if (::unlink((kSemaphoreFilePrefix + systemName).c_str()) == 0)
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
    if (mWord == nullptr)
        return false;
    struct stat st
    {
    };
    return ::lstat(mFile.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno && usableFile(st);
}

bool SemaphoreHandle::plausible() const noexcept
{
    // A page the guard replaced is not read: the replacement, made by
    // whichever thread touched the shrunk file first, is ordered before
    // this look only through the mark.
    if (mWord == nullptr || damaged())
        return false;
    const std::uint64_t word = std::atomic_ref<std::uint64_t>(*mWord).load(std::memory_order_relaxed);
    const std::int32_t flags =
        std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(static_cast<char*>(mMapping) + kFlagsOffset))
            .load(std::memory_order_relaxed);
    return countOf(word) <= kMostPlausibleCount && waitersOf(word) <= kMostPlausibleWaiters && flags == kSharedFlags;
}

void SemaphoreHandle::open(const std::string& systemName, unsigned initialValue)
{
    if (systemName.empty() || initialValue > Semaphore::kMaxInitialValue)
    {
        mOpenError = EINVAL;
        ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR for %s", mName.c_str());
        return;
    }
    // The semaphore of a name mostly exists already (the session's, a
    // client's own on each pass): it is looked for first.
    try
    {
        mFile = kSemaphoreFilePrefix + systemName;
    }
    catch (...)
    {
        mOpenError = ENOMEM;
        return;
    }
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        void* mapping = nullptr;
        struct stat identity
        {
        };
        OpenResult result = openExisting(mFile, mapping, identity);
        if (result == OpenResult::vanished)
        {
            if (mOpening == Opening::existingOnly)
                return; // not there (yet): the owner makes it, the caller tries again
            result = createFile(mFile, initialValue, mapping, identity);
            // Made by another party in between: opened on the next attempt.
            if (result == OpenResult::refused && errno == EEXIST)
                continue;
        }
        if (result == OpenResult::refused)
        {
            // A full /dev/shm (ENOSPC, EDQUOT), a file that is not one of
            // ours, a directory under the name.
            mOpenError = errno;
            ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR = %d for %s", mOpenError, mName.c_str());
            return;
        }
        if (result == OpenResult::opened)
        {
            mMapping = mapping;
            mWord = static_cast<std::uint64_t*>(mapping);
            mDev = identity.st_dev;
            mIno = identity.st_ino;
            mGuard = FaultGuard(mapping, mappingBytes());
            mOpenError = 0;
            return;
        }
    }
    mOpenError = EAGAIN;
    ::syslog(LOG_WARNING, "SemaphoreHandle CREATION ERROR for %s", mName.c_str());
}

SemaphoreHandle::~SemaphoreHandle()
{
    // Unregistered first: a fault from here on is not ours to paper over.
    mGuard = FaultGuard();
    if (mMapping != nullptr)
        ::munmap(mMapping, mappingBytes());
}

WaitResult SemaphoreHandle::tryTake() noexcept
{
    if (mWord == nullptr)
        return WaitResult::failed;
    std::atomic_ref<std::uint64_t> word(*mWord);
    std::uint64_t d = word.load(std::memory_order_relaxed);
    while (countOf(d) != 0)
        if (word.compare_exchange_weak(d, d - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return WaitResult::taken;
    return WaitResult::timedOut;
}

WaitResult SemaphoreHandle::takeBefore(const timespec& deadline) noexcept
{
    const WaitResult quick = tryTake();
    if (quick != WaitResult::timedOut)
        return quick;
    // As sem_wait does: counted among the waiters while asleep, so that a
    // post (ours or a sem_open peer's) wakes us.
    std::atomic_ref<std::uint64_t> word(*mWord);
    std::uint64_t d = word.fetch_add(kOneWaiter, std::memory_order_relaxed) + kOneWaiter;
    WaitResult result = WaitResult::timedOut;
    for (;;)
    {
        if (countOf(d) != 0)
        {
            if (word.compare_exchange_weak(d, d - 1 - kOneWaiter, std::memory_order_acquire, std::memory_order_relaxed))
                return WaitResult::taken;
            continue;
        }
        if (reached(deadline))
            break;
        const int error = futexWaitUntil(mWord, deadline);
        // Woken, raced by a post (EAGAIN), interrupted or timed out: the
        // count decides, and the deadline ends it. Anything else is a word
        // the kernel refuses: no spinning on it.
        if (error != 0 && error != EAGAIN && error != EINTR && error != ETIMEDOUT)
        {
            result = WaitResult::failed;
            errno = error;
            break;
        }
        d = word.load(std::memory_order_relaxed);
    }
    word.fetch_sub(kOneWaiter, std::memory_order_relaxed);
    // A post whose wake went to nobody (the waiters' half overwritten) is
    // still taken at the deadline.
    if (result == WaitResult::timedOut && tryTake() == WaitResult::taken)
        return WaitResult::taken;
    return result;
}

WaitResult SemaphoreHandle::take() noexcept
{
    if (mWord == nullptr)
        return WaitResult::failed;
    for (;;)
    {
        const WaitResult r = takeBefore(deadlineAfter(1000));
        if (r != WaitResult::timedOut)
            return r;
    }
}

WaitResult SemaphoreHandle::timedTake(unsigned ms) noexcept
{
    if (mWord == nullptr)
        return WaitResult::failed;
    // An absolute monotonic deadline: EINTR resumes the same wait, and a
    // change of the wall clock neither shortens nor stretches it.
    return takeBefore(deadlineAfter(ms));
}

bool SemaphoreHandle::release() noexcept
{
    if (mWord == nullptr)
        return false;
    std::atomic_ref<std::uint64_t> word(*mWord);
    std::uint64_t d = word.load(std::memory_order_relaxed);
    do
    {
        if (countOf(d) >= kMaxCount)
        {
            errno = EOVERFLOW;
            return false;
        }
    } while (!word.compare_exchange_weak(d, d + 1, std::memory_order_release, std::memory_order_relaxed));
    if (waitersOf(d) != 0)
        futexWake(mWord);
    return true;
}

int SemaphoreHandle::count() const noexcept
{
    if (mWord == nullptr)
        return -1;
    const std::uint32_t c = countOf(std::atomic_ref<std::uint64_t>(*mWord).load(std::memory_order_relaxed));
    return static_cast<int>(c > kMaxCount ? kMaxCount : c);
}

int SemaphoreHandle::drain() noexcept
{
    if (mWord == nullptr)
        return 0;
    std::atomic_ref<std::uint64_t> word(*mWord);
    std::uint64_t d = word.load(std::memory_order_relaxed);
    while (countOf(d) != 0
           && !word.compare_exchange_weak(d, d & ~kCountMask, std::memory_order_acquire, std::memory_order_relaxed))
    {
    }
    const std::uint32_t c = countOf(d);
    return static_cast<int>(c > kMaxCount ? kMaxCount : c);
}

void SemaphoreHandle::logFailure(const char* what, int error) const
{
    if (mWord == nullptr)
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
    if (mWord == nullptr)
    {
        logFailure("clear", 0);
        return 0;
    }
    return drain();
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
