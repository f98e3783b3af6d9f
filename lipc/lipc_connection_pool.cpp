// The connection pool on Boost.Interprocess managed shared memory (Linux:
// POSIX shared memory, the backing file is /dev/shm/<name>).

#include "lipc/lipc_connection_pool.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_fault_guard.h"
#include "lipc/lipc_pool_audit.h"
#include "lipc/lipc_pool_layout.h"

#include <boost/interprocess/managed_external_buffer.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace LIPC {

using namespace pool;

static_assert(kBoostLockTimeoutMS == kPoolLockTimeoutMS, "the pool's lock time-out is configured in two places");

namespace {

std::string backingFile(const std::string& poolName)
{
    return "/dev/shm/" + poolName;
}

void requireObjectName(const std::string& name)
{
    if (!isValidObjectName(name.c_str()))
        throw std::invalid_argument("not a valid pool object name: " + name.substr(0, kMaxObjectNameLength));
}

// What this process last reported: a corrupt pool is logged once, not on
// every pass of a thread that keeps finding it.
std::mutex gReportedMutex;
std::string gReported;

[[noreturn]] void corrupt(const std::string& poolName, const std::string& what)
{
    const std::string text = "connection pool " + poolName + " corrupt: " + what;
    {
        std::lock_guard<std::mutex> lock(gReportedMutex);
        if (text != gReported)
        {
            gReported = text;
            Lct::Log(Lct::ERRO, "ConnectionPool", "%s; left as it is", text.c_str());
        }
    }
    throw PoolCorrupt(text);
}

// Holds one of the pool's process-shared mutexes (Boost's own, at fixed
// places) for a scope, waiting at most kPoolLockProbeMS: a party killed
// while it held one never lets go, and a word written there may say
// anything. Audits run under both, so that they never see another party's
// edit half-done; the named-object mutex is recursive and stays held across
// the Boost call that follows, the allocator's is given back first.
class MutexHold
{
public:
    MutexHold(const char* base, std::size_t offset, const char* what, const std::string& poolName)
        : mMutex(reinterpret_cast<pthread_mutex_t*>(const_cast<char*>(base + offset)))
    {
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kPoolLockProbeMS / 1000;
        deadline.tv_nsec += static_cast<long>(kPoolLockProbeMS % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int rc = ::pthread_mutex_timedlock(mMutex, &deadline);
        if (rc == ETIMEDOUT)
            corrupt(poolName, std::string(what) + " at offset " + std::to_string(offset) + ": not free within "
                                  + std::to_string(kPoolLockProbeMS) + " ms (a party died holding it?)");
        if (rc != 0)
            corrupt(poolName, std::string(what) + " at offset " + std::to_string(offset) + ": unusable (error "
                                  + std::to_string(rc) + ")");
    }
    ~MutexHold() { ::pthread_mutex_unlock(mMutex); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    pthread_mutex_t* mMutex;
};

// The pool as this process maps it: the descriptor's file, checked once,
// is the file mapped (no name is looked up again). Guarded: a party that
// shrinks the file under us costs this mapping, never the process.
struct Mapping : GuardedMapping
{
    SegmentManager* manager() const { return reinterpret_cast<SegmentManager*>(base + kManagerOffset); }
};

// Maps the descriptor's pool when it is ours alone and of the pool's size.
std::unique_ptr<Mapping> mapChecked(int fd, const std::string& poolName)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0
        || st.st_size != static_cast<off_t>(kConnectionPoolSize))
        throw std::runtime_error("refused connection pool " + poolName + ": not private to this user or not a pool");
    auto m = std::make_unique<Mapping>();
    void* p = ::mmap(nullptr, kConnectionPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("connection pool " + poolName + " cannot be mapped");
    m->base = static_cast<char*>(p);
    m->size = kConnectionPoolSize;
    m->guard = FaultGuard(p, kConnectionPoolSize);
    // Shrunk between the check and the mapping: refused before any access
    // (later shrinking is the guard's).
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kConnectionPoolSize))
        throw std::runtime_error("refused connection pool " + poolName + ": its size changed while it was mapped");
    return m;
}

// Throws PoolCorrupt when the mapping lost its pages while it was read: what
// was read is zeros from then on.
void requireIntact(const Mapping& m, const std::string& poolName)
{
    if (m.guard.damaged())
        corrupt(poolName, "the file was shrunk while it was mapped");
}

// Opens the pool by its name (no link followed) and maps it; nothing of it
// is read here: every operation audits it first.
std::unique_ptr<Mapping> openChecked(const std::string& poolName)
{
    requireObjectName(poolName);
    const int fd = ::open(backingFile(poolName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        throw std::runtime_error("connection pool " + poolName + " cannot be opened: " + std::strerror(errno));
    try
    {
        auto m = mapChecked(fd, poolName);
        ::close(fd);
        return m;
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
}

// A list node's record follows its two links.
constexpr std::size_t kNodeRecord = 16;
static_assert(sizeof(ListNode) >= kNodeRecord + sizeof(Connection));

// Offset pointers as the pool stores them: the distance from the field.
void writeLink(char* base, std::size_t field, std::size_t target)
{
    const std::uint64_t raw = static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(field);
    std::memcpy(base + field, &raw, sizeof raw);
}

void writeWord(char* base, std::size_t at, std::uint64_t value) { std::memcpy(base + at, &value, sizeof value); }

// Links `nodes` (each a node of this pool) as the list at `list`, in order,
// writing every link and the length from what we hold.
void relinkList(char* base, std::size_t list, const std::vector<std::size_t>& nodes)
{
    const std::size_t root = list + kListRoot;
    std::size_t back = root;
    for (std::size_t node : nodes)
    {
        writeLink(base, back, node);     // back's next
        writeLink(base, node + 8, back); // node's previous
        back = node;
    }
    writeLink(base, back, root);
    writeLink(base, root + 8, back);
    writeWord(base, list + kListLength, nodes.size());
}

Connection readRecord(const char* base, std::size_t node)
{
    Connection c;
    std::memcpy(static_cast<void*>(&c), base + node + kNodeRecord, sizeof c);
    return c;
}

} // namespace

// --- ConnectionPool ------------------------------------------------------------

struct ConnectionPool::Impl
{
    std::string mName;
};

ConnectionPool::ConnectionPool(const std::string& poolName, const std::string& listName) : mImpl(std::make_unique<Impl>())
{
    requireObjectName(poolName);
    requireObjectName(listName);
    if (!remove(poolName))
        throw std::runtime_error("connection pool " + poolName + " exists and is not ours");
    publish(poolName, {PoolList{listName, {}}});
    mImpl->mName = poolName;
}

ConnectionPool::~ConnectionPool()
{
    if (!mImpl->mName.empty())
        remove(mImpl->mName);
}

namespace {

std::string stagingFile(const std::string& poolName) { return backingFile(poolName) + ".new"; }

bool removeOurs(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (st.st_uid != geteuid())
        return false;
    ::unlink(path.c_str());
    return ::lstat(path.c_str(), &st) != 0;
}

// Boost's segment manager over memory of our own: the same manager, at the
// same place, as a managed shared memory of the pool's size puts it.
using PrivateBuild = bip::basic_managed_external_buffer<char, MemoryAlgorithm, bip::iset_index>;

// Private memory of the pool's size, where a new pool is built and where a
// pool is read into; its pages come as they are touched. One is kept for
// the process and handed back all zeros (the pages a use wrote are cleared
// after it): mapping, faulting in and unmapping 8.6 MB for each read and
// each build cost more than the work itself (an unmap interrupts every CPU
// the process runs on). A second user at the same moment gets one of its own.
struct PrivateMemory
{
    char* base = nullptr;

    PrivateMemory()
    {
        void* p = ::mmap(nullptr, kConnectionPoolSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        base = static_cast<char*>(p);
    }
    ~PrivateMemory() { ::munmap(base, kConnectionPoolSize); }
    PrivateMemory(const PrivateMemory&) = delete;
    PrivateMemory& operator=(const PrivateMemory&) = delete;
};

std::mutex gKeptMemoryMutex;
// Pages a use may leave in the kept memory (cleared, not given back): a
// pool of a thousand clients' lists holds some 20.
constexpr std::size_t kKeptPages = 256;

class Scratch
{
public:
    Scratch() : mKept(gKeptMemoryMutex, std::try_to_lock)
    {
        if (mKept.owns_lock())
        {
            static PrivateMemory* kept = new PrivateMemory(); // lives as long as the process
            mMemory = kept;
        }
        else
        {
            mOwn = std::make_unique<PrivateMemory>();
            mMemory = mOwn.get();
        }
        base = mMemory->base;
    }
    // Clears what this use wrote, so the kept memory reads as zeros again.
    ~Scratch()
    {
        if (mOwn != nullptr)
            return;
        if (!writtenKnown)
        {
            // A use that failed before it knew its pages: all of them go
            // back to the system and read as zeros again.
            ::madvise(base, kConnectionPoolSize, MADV_DONTNEED);
            return;
        }
        clear();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Zeros the pages written and forgets them. A large pool's pages go back
    // to the system instead: the process does not keep megabytes for it.
    void clear()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (written.size() > kKeptPages)
            ::madvise(base, kConnectionPoolSize, MADV_DONTNEED);
        else
            for (std::size_t at : written)
                std::memset(base + at, 0, std::min(page, kConnectionPoolSize - at));
        written.clear();
    }

    // Records the pages of [at, at + length) as written.
    void wrote(std::size_t at, std::size_t length)
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t p = at / page * page; p < at + length && p < kConnectionPoolSize; p += page)
            written.push_back(p);
    }

    char* base = nullptr;
    // The page offsets that may hold anything; until writtenKnown is set,
    // every page counts.
    std::vector<std::size_t> written;
    bool writtenKnown = false;

private:
    std::unique_lock<std::mutex> mKept;
    std::unique_ptr<PrivateMemory> mOwn;
    PrivateMemory* mMemory = nullptr;
};

// A full /dev/shm is logged once until a pool is built again.
bool gNoSpaceReported = false;

// Writes the pages of `pool` that hold anything into the file; the rest stay
// holes, which read as zeros. Throws PoolNoSpace (logged once) when the file
// system cannot hold them: nothing of the new pool is left then (the file has
// no name yet).
void writePages(int fd, Scratch& scratch, const std::string& poolName)
{
    const char* pool = scratch.base;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A page the build never touched has neither a frame nor a swap slot
    // (bits 63 and 62 of its /proc/self/pagemap entry): a hole, found
    // without reading it. Reading would fault in every page of the pool,
    // which made each registration cost tens of milliseconds.
    const std::size_t pages = (kConnectionPoolSize + page - 1) / page;
    std::vector<std::uint64_t> entries(pages, ~std::uint64_t{0});
    if (const int map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC); map != -1)
    {
        const off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pool) / page * sizeof(std::uint64_t));
        const std::size_t bytes = pages * sizeof(std::uint64_t);
        if (::pread(map, entries.data(), bytes, at) != static_cast<ssize_t>(bytes))
            std::fill(entries.begin(), entries.end(), ~std::uint64_t{0});
        ::close(map);
    }
    // The kept scratch's pages stay present once touched: what they hold
    // (zeros, or the build) decides.
    std::vector<bool> used(pages, false);
    std::size_t needed = 0;
    // Every present page is recorded below, those a read recorded too.
    scratch.writtenKnown = false;
    scratch.written.clear();
    for (std::size_t i = 0; i < pages; ++i)
    {
        const std::size_t at = i * page;
        const std::size_t length = std::min(page, kConnectionPoolSize - at);
        if ((entries[i] >> 62) == 0)
            continue;
        scratch.written.push_back(at); // cleared after, whatever it holds
        if (std::all_of(pool + at, pool + at + length, [](char c) { return c == 0; }))
            continue;
        used[i] = true;
        needed += length;
    }
    scratch.writtenKnown = true;
    // Runs of used pages, one write each.
    for (std::size_t i = 0; i < pages;)
    {
        if (!used[i])
        {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < pages && used[end])
            ++end;
        const std::size_t at = i * page;
        const std::size_t length = std::min(end * page, kConnectionPoolSize) - at;
        i = end;
        std::size_t done = 0;
        while (done < length)
        {
            const ssize_t n = ::pwrite(fd, pool + at + done, length - done, static_cast<off_t>(at + done));
            if (n > 0)
            {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == -1 && errno == EINTR)
                continue;
            const int error = n == 0 ? ENOSPC : errno;
            if (error != ENOSPC && error != EDQUOT)
                throw std::runtime_error("connection pool " + poolName + " cannot be written: " + std::strerror(error));
            struct statvfs vfs
            {
            };
            const unsigned long long freeBytes =
                ::fstatvfs(fd, &vfs) == 0 ? static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize : 0;
            const std::string text = "connection pool " + poolName + " not built: /dev/shm has "
                                     + std::to_string(freeBytes) + " bytes free, a new pool needs "
                                     + std::to_string(needed);
            {
                std::lock_guard<std::mutex> lock(gReportedMutex);
                if (!gNoSpaceReported)
                {
                    gNoSpaceReported = true;
                    Lct::Log(Lct::ERRO, "ConnectionPool", "%s", text.c_str());
                }
            }
            throw PoolNoSpace(text);
        }
    }
}

} // namespace

bool ConnectionPool::remove(const std::string& poolName)
{
    if (!isValidObjectName(poolName.c_str()))
        return false;
    removeOurs(stagingFile(poolName)); // left by a host killed while it put a pool in place
    return removeOurs(backingFile(poolName));
}

namespace {

// Writes the pool `m` holds (built or edited by this process, and sound)
// into a file no client can open and puts that in place of the pool
// `poolName` in one step. Unless `mayCreate`, only a pool that is there is
// replaced.
void install(Scratch& m, const std::string& poolName, bool mayCreate)
{
    // A file without a name: no client can open it while it is written.
    const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd == -1)
        throw std::runtime_error("connection pool " + poolName + ": no file to build it in: " + std::strerror(errno));
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(kConnectionPoolSize)) != 0)
        throw std::runtime_error("connection pool " + poolName + " cannot be sized: " + std::strerror(errno));
    writePages(fd, m, poolName);
    // Complete: given a name beside the pool's, then put in its place in
    // one step (a client opens the old pool or the new one, never a part).
    const std::string staging = stagingFile(poolName);
    if (!removeOurs(staging))
        throw std::runtime_error("connection pool " + poolName + ": " + staging + " is not ours");
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(fd, "", AT_FDCWD, staging.c_str(), AT_EMPTY_PATH) != 0
        && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staging.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw std::runtime_error("connection pool " + poolName + " cannot be named: " + std::strerror(errno));
    if (mayCreate)
    {
        if (::rename(staging.c_str(), backingFile(poolName).c_str()) != 0)
        {
            const int error = errno;
            ::unlink(staging.c_str());
            throw std::runtime_error("connection pool " + poolName
                                     + " cannot be put in place: " + std::strerror(error));
        }
    }
    else
    {
        // Only in place of a pool that is there: a session whose host has
        // removed its pool must not get one back.
        const int rc = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, backingFile(poolName).c_str(), RENAME_EXCHANGE);
        const int error = errno;
        ::unlink(staging.c_str()); // the old pool now, or the new one that found no place
        if (rc != 0)
            throw std::runtime_error("connection pool " + poolName
                                     + " cannot be put in place: " + std::strerror(error));
    }
    // A new pool: a problem found in it is news, and so is a full /dev/shm.
    std::lock_guard<std::mutex> lock(gReportedMutex);
    gReported.clear();
    gNoSpaceReported = false;
}

} // namespace

void ConnectionPool::publish(const std::string& poolName, const std::vector<PoolList>& lists, bool mayCreate)
{
    requireObjectName(poolName);
    for (const PoolList& l : lists)
        requireObjectName(l.name);
    // Built in private memory, then written into a file: a page of the
    // file exists once written, or the write fails (a full /dev/shm is an
    // error there, never a SIGBUS on a later access). Pages the build never
    // touched stay holes: a pool of a few lists costs a few pages.
    Scratch m;
    try
    {
        PrivateBuild build(bip::create_only, m.base + kManagerOffset, kConnectionPoolSize - kManagerOffset);
        for (const PoolList& l : lists)
        {
            List* list = build.construct<List>(l.name.c_str())(Allocator(build.get_segment_manager()));
            for (const Connection& c : l.records)
                list->push_back(c);
        }
    }
    catch (const bip::bad_alloc&)
    {
        throw PoolFull("connection pool " + poolName + " full: the lists do not fit");
    }
    const std::uint32_t initialised = kStateInitialised;
    std::memcpy(m.base + kStateWord, &initialised, sizeof initialised);
    // Nobody else has seen it: an audit that fails is our own fault.
    const PoolAudit audit(m.base, kConnectionPoolSize);
    if (!audit.sound())
        throw std::runtime_error("new connection pool " + poolName + " fails its audit: " + audit.problem());
    std::vector<std::size_t> nodes;
    for (const PoolAudit::Named& n : audit.named())
        if (const std::string problem = audit.walkList(n.list, n.name, nodes); !problem.empty())
            throw std::runtime_error("new connection pool " + poolName + " fails its audit: " + problem);
    install(m, poolName, mayCreate);
}

namespace {

// Copies the pool's file into `copy`: only what holds data (a pool of a few
// lists is a few pages and a sparse rest); the rest stays zeros, as the
// holes read. Throws PoolCorrupt when the file shrinks while it is read.
void copyPool(int fd, Scratch& copy, const std::string& poolName)
{
    off_t at = 0;
    while (at < static_cast<off_t>(kConnectionPoolSize))
    {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data == -1 && errno == ENXIO)
            break; // no data beyond
        off_t hole = data == -1 ? -1 : ::lseek(fd, data, SEEK_HOLE);
        if (data == -1 || hole == -1)
        {
            // No holes to tell by: the whole rest is read.
            data = at;
            hole = static_cast<off_t>(kConnectionPoolSize);
        }
        hole = std::min(hole, static_cast<off_t>(kConnectionPoolSize));
        std::size_t done = 0;
        const std::size_t length = static_cast<std::size_t>(hole - data);
        copy.wrote(static_cast<std::size_t>(data), length);
        while (done < length)
        {
            const ssize_t n = ::pread(fd, copy.base + data + done, length - done, data + static_cast<off_t>(done));
            if (n > 0)
            {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == -1 && errno == EINTR)
                continue;
            corrupt(poolName, n == 0 ? "the file was shrunk while it was read"
                                     : std::string("the file cannot be read: ") + std::strerror(errno));
        }
        at = hole;
    }
    copy.writtenKnown = true;
}

} // namespace

namespace {

// The pool's file opened for a read (no link followed), when it is ours
// alone and of the pool's size. The caller closes it.
int openForRead(const std::string& poolName)
{
    requireObjectName(poolName);
    const int fd = ::open(backingFile(poolName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        throw std::runtime_error("connection pool " + poolName + " cannot be opened: " + std::strerror(errno));
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0
        || st.st_size != static_cast<off_t>(kConnectionPoolSize))
    {
        ::close(fd);
        throw std::runtime_error("refused connection pool " + poolName + ": not private to this user or not a pool");
    }
    return fd;
}

struct FdCloser
{
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Copies the pool into `copy` once neither of its lock words is taken.
//
// No lock of the pool is taken: our parties never edit a pool in place
// (they put a new one in its place), and a mutex another party wrote into
// can stop glibc itself (a priority ceiling out of range asserts). A lock
// word that stays taken still counts as a corrupt pool: whoever edits in
// place would wait on it.
//
// Read into private memory, not mapped: the copy cannot change or lose its
// pages under the audit, and no mapping of 8.6 MB is made and unmapped for
// each read.
void readInto(int fd, Scratch& copy, const std::string& poolName)
{
    const auto lockWord = [&](std::size_t offset) {
        std::uint32_t word = 0;
        std::memcpy(&word, copy.base + offset, sizeof word); // glibc's lock word comes first
        return word;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPoolLockProbeMS);
    for (;;)
    {
        copyPool(fd, copy, poolName);
        const std::size_t index = kManagerOffset + kIndexMutex, allocator = kManagerOffset + kAllocatorMutex;
        if (lockWord(index) == 0 && lockWord(allocator) == 0)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            const bool indexTaken = lockWord(index) != 0;
            corrupt(poolName, std::string(indexTaken ? "named-object mutex" : "allocator mutex") + " at offset "
                                  + std::to_string(indexTaken ? index : allocator) + ": not free within "
                                  + std::to_string(kPoolLockProbeMS) + " ms (a party died holding it?)");
        }
        // Someone edits in place (a client's disconnected flag): read again
        // once it is done.
        copy.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Shrunk and grown back while it was read: what was read is not the pool's.
void requireUnchangedSize(int fd, const std::string& poolName)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kConnectionPoolSize))
        corrupt(poolName, "the file was shrunk while it was read");
}

// Every list of an audited pool, walked once with each node counted for the
// first list that holds it: `first` is walked first. Names and offsets are
// the audit's (kept by it); a thousand clients' lists copied here cost a
// heap that glibc gave back and faulted in again on every registration.
struct WalkedList
{
    const PoolAudit::Named* named = nullptr;
    std::size_t firstNode = 0, nodeCount = 0; // in Walk::nodes
};

struct Walk
{
    std::vector<WalkedList> lists; // `first` first, then in index order
    std::vector<std::size_t> nodes;
    std::vector<PoolSnapshot::Unsound> unsound;

    std::span<const std::size_t> nodesOf(const WalkedList& l) const
    {
        return {nodes.data() + l.firstNode, l.nodeCount};
    }
};

Walk walkAll(const PoolAudit& audit, const std::string& first)
{
    const std::vector<PoolAudit::Named>& named = audit.named();
    Walk out;
    out.lists.reserve(named.size());
    std::vector<std::size_t> taken, nodes;
    const auto walk = [&](const PoolAudit::Named& n) {
        if (std::string problem = audit.walkList(n.list, n.name, nodes, &taken); !problem.empty())
        {
            out.unsound.push_back({std::string(n.name), std::move(problem)});
            return;
        }
        out.lists.push_back({&n, out.nodes.size(), nodes.size()});
        if (nodes.empty())
            return;
        out.nodes.insert(out.nodes.end(), nodes.begin(), nodes.end());
        const auto middle = taken.insert(taken.end(), nodes.begin(), nodes.end());
        std::sort(middle, taken.end());
        std::inplace_merge(taken.begin(), middle, taken.end());
    };
    for (const PoolAudit::Named& n : named)
        if (n.name == first)
            walk(n);
    for (const PoolAudit::Named& n : named)
        if (n.name != first)
            walk(n);
    return out;
}

std::vector<Connection> recordsOf(const char* base, std::span<const std::size_t> nodes)
{
    std::vector<Connection> records;
    records.reserve(nodes.size());
    for (std::size_t node : nodes)
        records.push_back(readRecord(base, node));
    return records;
}

// The pool's two mutexes, free, as a new pool holds them: a copy keeps
// whatever another party wrote into its own, which Boost's code then locks.
void freshLocks(char* base)
{
    alignas(16) static char made[16384];
    static const bool built = [] {
        PrivateBuild build(bip::create_only, made, sizeof made);
        return true;
    }();
    (void)built;
    for (std::size_t at : {kAllocatorMutex, kIndexMutex})
        std::memcpy(base + kManagerOffset + at, made + at, sizeof(pthread_mutex_t));
}

} // namespace

PoolSnapshot readPool(const std::string& poolName, const std::string& first)
{
    const int fd = openForRead(poolName);
    const FdCloser closer{fd};
    Scratch copy;
    readInto(fd, copy, poolName);
    const PoolAudit audit(copy.base, kConnectionPoolSize);
    if (!audit.sound())
        corrupt(poolName, audit.problem());
    Walk walk = walkAll(audit, first);
    PoolSnapshot out;
    out.lists.reserve(walk.lists.size());
    for (const WalkedList& l : walk.lists)
        out.lists.push_back({std::string(l.named->name), recordsOf(copy.base, walk.nodesOf(l))});
    out.unsound = std::move(walk.unsound);
    requireUnchangedSize(fd, poolName);
    return out;
}

void ConnectionPool::setList(const std::string& poolName, const std::string& first, const std::string& name,
                             const std::vector<Connection>* records)
{
    requireObjectName(name);
    // The pool is read into private memory and audited as a read does; the
    // copy's one list is then changed there (nodes freed and allocated by
    // the copy's allocator, which no other party can write) and the copy
    // put in place as a new pool. Rebuilding every list instead cost a
    // thousand clients' pool some milliseconds under the registration lock.
    std::vector<PoolList> rebuilt;
    {
        const int fd = openForRead(poolName);
        const FdCloser closer{fd};
        Scratch copy;
        readInto(fd, copy, poolName);
        const PoolAudit audit(copy.base, kConnectionPoolSize);
        if (!audit.sound())
            corrupt(poolName, audit.problem());
        const Walk walk = walkAll(audit, first);
        for (const PoolSnapshot::Unsound& u : walk.unsound)
            if (u.name != name)
                corrupt(poolName, u.problem);
        requireUnchangedSize(fd, poolName);
        const auto own = std::find_if(walk.lists.begin(), walk.lists.end(),
                                      [&](const WalkedList& l) { return l.named->name == name; });
        if (walk.unsound.empty())
        {
            if (own == walk.lists.end() && records == nullptr)
                return; // no such list: nothing to take back
            freshLocks(copy.base);
            try
            {
                PrivateBuild build(bip::open_only, copy.base + kManagerOffset, kConnectionPoolSize - kManagerOffset);
                SegmentManager* manager = build.get_segment_manager();
                std::size_t list = 0;
                if (own != walk.lists.end())
                {
                    // Emptied by the links the walk read, then its nodes freed.
                    list = own->named->list;
                    relinkList(copy.base, list, {});
                    for (std::size_t node : walk.nodesOf(*own))
                        manager->deallocate(copy.base + node);
                }
                if (records == nullptr)
                {
                    manager->destroy<List>(name.c_str());
                }
                else
                {
                    if (list == 0)
                        list = static_cast<std::size_t>(
                            reinterpret_cast<char*>(manager->construct<List>(name.c_str())(Allocator(manager)))
                            - copy.base);
                    std::vector<std::size_t> nodes;
                    nodes.reserve(records->size());
                    for (const Connection& c : *records)
                    {
                        char* block = static_cast<char*>(manager->allocate(sizeof(ListNode)));
                        std::memset(block, 0, sizeof(ListNode));
                        std::memcpy(block + kNodeRecord, static_cast<const void*>(&c), sizeof c);
                        nodes.push_back(static_cast<std::size_t>(block - copy.base));
                    }
                    relinkList(copy.base, list, nodes);
                }
            }
            catch (const bip::bad_alloc&)
            {
                throw PoolFull("connection pool " + poolName + " full: the lists do not fit");
            }
            install(copy, poolName, false);
            return;
        }
        // Our own list failed its walk: its nodes may be another list's, so
        // none of it is freed; a new pool is built of the sound lists.
        for (const WalkedList& l : walk.lists)
            if (l.named->name != name)
                rebuilt.push_back({std::string(l.named->name), recordsOf(copy.base, walk.nodesOf(l))});
    }
    if (records != nullptr)
        rebuilt.push_back({name, *records});
    publish(poolName, rebuilt, false);
}

// --- ShmPtr<ConnectionList> -----------------------------------------------------

struct ShmPtr<ConnectionList>::Impl
{
    std::unique_ptr<Mapping> mMap;
    bool mExists = false;
    std::string mName;
    std::string mPool;

    char* base() const { return mMap->base; }

    // Takes the named-object mutex for one operation (see MutexHold).
    MutexHold hold() const { return MutexHold(base(), kManagerOffset + kIndexMutex, "named-object mutex", mPool); }

    // Audits the pool and our list right before an operation, under the
    // allocator's mutex; the caller holds the named-object mutex. Returns
    // the list object's offset (0: there is none) and its nodes as the
    // audit read them, the only links an operation follows. Throws
    // PoolCorrupt.
    std::size_t verify(std::vector<std::size_t>& nodes)
    {
        const MutexHold allocator(base(), kManagerOffset + kAllocatorMutex, "allocator mutex", mPool);
        const PoolAudit audit(base(), mMap->size);
        requireIntact(*mMap, mPool);
        if (!audit.sound())
            corrupt(mPool, audit.problem());
        const std::size_t list = audit.find(mName);
        nodes.clear();
        if (list != 0)
            if (const std::string problem = audit.walkList(list, mName, nodes); !problem.empty())
                corrupt(mPool, problem);
        mExists = list != 0;
        return list;
    }

    void relink(std::size_t list, const std::vector<std::size_t>& nodes) const { relinkList(base(), list, nodes); }

    // Runs a Boost call; a lock it gave up on counts as a corrupt pool.
    template <class F>
    auto guarded(F&& f) const
    {
        try
        {
            return f();
        }
        catch (const bip::bad_alloc&)
        {
            throw;
        }
        catch (const bip::interprocess_exception& e)
        {
            if (e.get_error_code() != bip::timeout_when_locking_error && e.get_error_code() != bip::lock_error)
                throw;
            corrupt(mPool, std::string("lock not to be had: ") + e.what());
        }
    }
};

ShmPtr<ConnectionList>::ShmPtr(const std::string& objectName, const std::string& poolName, Mode mode)
    : mImpl(std::make_unique<Impl>())
{
    requireObjectName(objectName);
    mImpl->mName = objectName;
    mImpl->mPool = poolName;
    mImpl->mMap = openChecked(poolName);
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    const std::size_t list = mImpl->verify(nodes);
    if (mode == Mode::constructNew)
    {
        if (list != 0)
            throw std::runtime_error("connection list " + objectName + " exists in " + poolName);
        SegmentManager* manager = mImpl->mMap->manager();
        mImpl->guarded([&] { return manager->construct<List>(objectName.c_str())(Allocator(manager)); });
        mImpl->mExists = true;
    }
}

ShmPtr<ConnectionList>::~ShmPtr() = default;

bool ShmPtr<ConnectionList>::exists() const noexcept { return mImpl->mExists; }

std::size_t ShmPtr<ConnectionList>::copyTo(std::list<Connection>& out) const
{
    if (!mImpl->mExists)
        return 0;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    mImpl->verify(nodes);
    for (std::size_t node : nodes)
        out.push_back(readRecord(mImpl->base(), node));
    return nodes.size();
}

std::size_t ShmPtr<ConnectionList>::poolFreeBytes() const
{
    return mImpl->mMap->manager()->get_free_memory(); // two words of the header, no link
}

std::size_t ShmPtr<ConnectionList>::size() const
{
    if (!mImpl->mExists)
        return 0;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    mImpl->verify(nodes);
    return nodes.size();
}

bool ShmPtr<ConnectionList>::append(const Connection& connection) { return appendAll({connection}) == 1; }

std::size_t ShmPtr<ConnectionList>::appendAll(const std::vector<Connection>& connections)
{
    if (!mImpl->mExists || connections.empty())
        return 0;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    const std::size_t list = mImpl->verify(nodes);
    if (list == 0)
        return 0;
    SegmentManager* manager = mImpl->mMap->manager();
    std::size_t appended = 0;
    for (const Connection& c : connections)
    {
        void* block = mImpl->guarded([&] { return manager->allocate(sizeof(ListNode), std::nothrow); });
        if (block == nullptr)
        {
            Lct::Log(Lct::ERRO, "ShmPtr", "Connection pool full; %zu of %zu connections not added to %s",
                     connections.size() - appended, connections.size(), mImpl->mName.c_str());
            break;
        }
        std::memset(block, 0, sizeof(ListNode));
        std::memcpy(static_cast<char*>(block) + kNodeRecord, static_cast<const void*>(&c), sizeof c);
        nodes.push_back(static_cast<std::size_t>(static_cast<char*>(block) - mImpl->base()));
        ++appended;
    }
    mImpl->relink(list, nodes);
    return appended;
}

std::size_t ShmPtr<ConnectionList>::forEach(const std::function<bool(Connection&)>& visit)
{
    if (!mImpl->mExists)
        return 0;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    mImpl->verify(nodes);
    std::size_t visited = 0;
    for (std::size_t node : nodes)
    {
        ++visited;
        Connection c = readRecord(mImpl->base(), node);
        const bool more = visit(c);
        std::memcpy(mImpl->base() + node + kNodeRecord, static_cast<const void*>(&c), sizeof c);
        if (!more)
            break;
    }
    return visited;
}

std::size_t ShmPtr<ConnectionList>::eraseIf(const std::function<bool(const Connection&)>& match)
{
    if (!mImpl->mExists)
        return 0;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    const std::size_t list = mImpl->verify(nodes);
    if (list == 0)
        return 0;
    std::vector<std::size_t> kept, erased;
    for (std::size_t node : nodes)
        (match(readRecord(mImpl->base(), node)) ? erased : kept).push_back(node);
    if (erased.empty())
        return 0;
    mImpl->relink(list, kept);
    SegmentManager* manager = mImpl->mMap->manager();
    for (std::size_t node : erased)
        mImpl->guarded([&] { manager->deallocate(mImpl->base() + node); });
    return erased.size();
}

bool ShmPtr<ConnectionList>::setDisconnected(const ClientID& source, const ClientID& target)
{
    if (!mImpl->mExists)
        return false;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    mImpl->verify(nodes);
    for (std::size_t node : nodes)
    {
        const Connection c = readRecord(mImpl->base(), node);
        if (c.mSource == source && c.mTarget == target)
        {
            const std::int32_t one = 1;
            std::memcpy(mImpl->base() + node + kNodeRecord + offsetof(Connection, mDisconnected), &one, sizeof one);
            return true;
        }
    }
    return false;
}

void ShmPtr<ConnectionList>::destroy()
{
    if (!mImpl->mExists)
        return;
    const MutexHold hold = mImpl->hold();
    std::vector<std::size_t> nodes;
    const std::size_t list = mImpl->verify(nodes);
    if (list == 0)
        return;
    // Nodes go first, by the links the audit read: the list's destructor
    // would read them again.
    mImpl->relink(list, {});
    SegmentManager* manager = mImpl->mMap->manager();
    for (std::size_t node : nodes)
        mImpl->guarded([&] { manager->deallocate(mImpl->base() + node); });
    mImpl->guarded([&] { return manager->destroy<List>(mImpl->mName.c_str()); });
    mImpl->mExists = false;
}

// --- describePool ---------------------------------------------------------------

PoolOffsets describePool(const std::string& poolName)
{
    const std::unique_ptr<Mapping> m = openChecked(poolName);
    const MutexHold index(m->base, kManagerOffset + kIndexMutex, "named-object mutex", poolName);
    const MutexHold allocator(m->base, kManagerOffset + kAllocatorMutex, "allocator mutex", poolName);
    const PoolAudit audit(m->base, m->size);
    if (!audit.sound())
        corrupt(poolName, audit.problem());
    PoolOffsets out;
    out.stateWord = kStateWord;
    out.allocatorMutex = kManagerOffset + kAllocatorMutex;
    out.indexMutex = kManagerOffset + kIndexMutex;
    out.freeTreeHeader = kManagerOffset + kFreeTreeHeader;
    out.namedIndexHeader = kManagerOffset + kNamedHeader;
    for (const PoolAudit::Named& n : audit.named())
    {
        PoolOffsets::ListAt at;
        at.name = n.name;
        at.list = n.list;
        at.indexNode = at.list - kNamedValueOffset;
        at.root = at.list + kListRoot;
        if (const std::string problem = audit.walkList(at.list, at.name, at.nodes); !problem.empty())
            corrupt(poolName, problem);
        out.lists.push_back(std::move(at));
    }
    requireIntact(*m, poolName);
    return out;
}

} // namespace LIPC
