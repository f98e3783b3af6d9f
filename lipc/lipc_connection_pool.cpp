// The connection pool on Boost.Interprocess managed shared memory (Linux:
// POSIX shared memory, the backing file is /dev/shm/<name>).

#include "lipc/lipc_connection_pool.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_pool_audit.h"
#include "lipc/lipc_pool_layout.h"

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

// Boost waits without bound while a pool's state word says it is being
// built: read it first (from the file: a mapping of our own would only be
// one more address for the sanitizers to see reused).
void requireInitialised(const bip::shared_memory_object& probe, const std::string& poolName)
{
    std::uint32_t state = 0;
    if (::pread(probe.get_mapping_handle().handle, &state, sizeof state, static_cast<off_t>(kStateWord))
        != sizeof state)
        throw std::runtime_error("connection pool " + poolName + " cannot be read");
    if (state != kStateInitialised)
        corrupt(poolName, "state word is " + std::to_string(state) + ", not initialised");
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

// Opens the pool only when it is ours alone and of the pool's size, and when
// the name still names the file we checked once Boost has mapped it (the
// descriptor held meanwhile keeps that inode from being reused).
std::unique_ptr<Segment> openChecked(const std::string& poolName)
{
    requireObjectName(poolName);
    bip::shared_memory_object probe(bip::open_only, poolName.c_str(), bip::read_only);
    struct stat before{};
    if (::fstat(probe.get_mapping_handle().handle, &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid()
        || (before.st_mode & 0077) != 0 || before.st_size != static_cast<off_t>(kConnectionPoolSize))
        throw std::runtime_error("refused connection pool " + poolName + ": not private to this user or not a pool");
    requireInitialised(probe, poolName);
    auto segment = std::make_unique<Segment>(bip::open_only, poolName.c_str());
    struct stat after{};
    if (::lstat(backingFile(poolName).c_str(), &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
        throw std::runtime_error("refused connection pool " + poolName + ": replaced while opening");
    if (segment->get_size() != kConnectionPoolSize)
        throw std::runtime_error("refused connection pool " + poolName + ": not a pool");
    return segment;
}

} // namespace

// --- ConnectionPool ------------------------------------------------------------

struct ConnectionPool::Impl
{
    std::string mName;
    std::unique_ptr<Segment> mSegment;
};

ConnectionPool::ConnectionPool(const std::string& poolName, const std::string& listName) : mImpl(std::make_unique<Impl>())
{
    requireObjectName(poolName);
    requireObjectName(listName);
    if (!remove(poolName))
        throw std::runtime_error("connection pool " + poolName + " exists and is not ours");
    mImpl->mName = poolName;
    mImpl->mSegment = std::make_unique<Segment>(bip::create_only, poolName.c_str(), kConnectionPoolSize, nullptr,
                                                bip::permissions(0600));
    mImpl->mSegment->construct<List>(listName.c_str())(Allocator(mImpl->mSegment->get_segment_manager()));
    // A new pool: a problem found in it is news.
    std::lock_guard<std::mutex> lock(gReportedMutex);
    gReported.clear();
}

ConnectionPool::~ConnectionPool()
{
    mImpl->mSegment.reset();
    if (!mImpl->mName.empty())
        bip::shared_memory_object::remove(mImpl->mName.c_str());
}

bool ConnectionPool::remove(const std::string& poolName)
{
    if (!isValidObjectName(poolName.c_str()))
        return false;
    struct stat st{};
    if (::lstat(backingFile(poolName).c_str(), &st) != 0)
        return errno == ENOENT;
    if (st.st_uid != geteuid())
        return false;
    bip::shared_memory_object::remove(poolName.c_str());
    return ::lstat(backingFile(poolName).c_str(), &st) != 0;
}

// --- ShmPtr<ConnectionList> -----------------------------------------------------

struct ShmPtr<ConnectionList>::Impl
{
    std::unique_ptr<Segment> mSegment;
    List* mList = nullptr;
    std::string mName;
    std::string mPool;

    const char* base() const { return static_cast<const char*>(mSegment->get_address()); }

    // Takes the named-object mutex for one operation (see MutexHold).
    MutexHold hold() const { return MutexHold(base(), kManagerOffset + kIndexMutex, "named-object mutex", mPool); }

    // Audits the pool and our list right before an operation, under the
    // allocator's mutex; the caller holds the named-object mutex. Throws
    // PoolCorrupt.
    void verify() const
    {
        const MutexHold allocator(base(), kManagerOffset + kAllocatorMutex, "allocator mutex", mPool);
        const PoolAudit audit(base(), mSegment->get_size());
        if (!audit.sound())
            corrupt(mPool, audit.problem());
        if (mList != nullptr)
        {
            const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(mList) - base());
            if (const std::string problem = audit.checkList(offset, mName); !problem.empty())
                corrupt(mPool, problem);
        }
    }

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
    mImpl->mSegment = openChecked(poolName);
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    Segment& segment = *mImpl->mSegment;
    if (mode == Mode::constructNew)
    {
        mImpl->mList = mImpl->guarded(
            [&] { return segment.construct<List>(objectName.c_str())(Allocator(segment.get_segment_manager())); });
    }
    else
    {
        mImpl->mList = mImpl->guarded([&] { return segment.find<List>(objectName.c_str()).first; });
        mImpl->verify();
    }
}

ShmPtr<ConnectionList>::~ShmPtr() = default;

bool ShmPtr<ConnectionList>::exists() const noexcept
{
    return mImpl->mList != nullptr;
}

std::size_t ShmPtr<ConnectionList>::copyTo(std::list<Connection>& out) const
{
    if (mImpl->mList == nullptr)
        return 0;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    std::size_t copied = 0;
    for (const Connection& c : *mImpl->mList)
    {
        out.push_back(c);
        ++copied;
    }
    return copied;
}

std::size_t ShmPtr<ConnectionList>::poolFreeBytes() const { return mImpl->mSegment->get_free_memory(); }

std::size_t ShmPtr<ConnectionList>::size() const
{
    if (mImpl->mList == nullptr)
        return 0;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    return mImpl->mList->size();
}

bool ShmPtr<ConnectionList>::append(const Connection& connection)
{
    if (mImpl->mList == nullptr)
        return false;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    try
    {
        mImpl->guarded([&] { mImpl->mList->push_back(connection); });
        return true;
    }
    catch (const bip::bad_alloc&)
    {
        Lct::Log(Lct::ERRO, "ShmPtr", "Connection pool full; connection not added to %s", mImpl->mName.c_str());
        return false;
    }
}

std::size_t ShmPtr<ConnectionList>::appendAll(const std::vector<Connection>& connections)
{
    if (mImpl->mList == nullptr || connections.empty())
        return 0;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    std::size_t appended = 0;
    try
    {
        mImpl->guarded([&] {
            for (const Connection& c : connections)
            {
                mImpl->mList->push_back(c);
                ++appended;
            }
        });
    }
    catch (const bip::bad_alloc&)
    {
        Lct::Log(Lct::ERRO, "ShmPtr", "Connection pool full; %zu of %zu connections not added to %s",
                 connections.size() - appended, connections.size(), mImpl->mName.c_str());
    }
    return appended;
}

std::size_t ShmPtr<ConnectionList>::forEach(const std::function<bool(Connection&)>& visit)
{
    if (mImpl->mList == nullptr)
        return 0;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    std::size_t visited = 0;
    for (Connection& c : *mImpl->mList)
    {
        ++visited;
        if (!visit(c))
            break;
    }
    return visited;
}

std::size_t ShmPtr<ConnectionList>::eraseIf(const std::function<bool(const Connection&)>& match)
{
    if (mImpl->mList == nullptr)
        return 0;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    std::size_t erased = 0;
    List& list = *mImpl->mList;
    for (auto it = list.begin(); it != list.end();)
    {
        if (match(*it))
        {
            it = list.erase(it);
            ++erased;
        }
        else
        {
            ++it;
        }
    }
    return erased;
}

bool ShmPtr<ConnectionList>::setDisconnected(const ClientID& source, const ClientID& target)
{
    if (mImpl->mList == nullptr)
        return false;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    for (Connection& c : *mImpl->mList)
        if (c.mSource == source && c.mTarget == target)
        {
            c.mDisconnected = 1;
            return true;
        }
    return false;
}

void ShmPtr<ConnectionList>::destroy()
{
    if (mImpl->mList == nullptr)
        return;
    const MutexHold hold = mImpl->hold();
    mImpl->verify();
    // Nodes go first, through erase: the list's destructor frees them where
    // no lock failure may leave it.
    List& list = *mImpl->mList;
    while (!list.empty())
        list.erase(list.begin());
    mImpl->guarded([&] { mImpl->mSegment->destroy<List>(mImpl->mName.c_str()); });
    mImpl->mList = nullptr;
}

// --- describePool ---------------------------------------------------------------

PoolOffsets describePool(const std::string& poolName)
{
    const std::unique_ptr<Segment> segment = openChecked(poolName);
    const char* base = static_cast<const char*>(segment->get_address());
    const MutexHold index(base, kManagerOffset + kIndexMutex, "named-object mutex", poolName);
    const MutexHold allocator(base, kManagerOffset + kAllocatorMutex, "allocator mutex", poolName);
    const PoolAudit audit(base, segment->get_size());
    if (!audit.sound())
        corrupt(poolName, audit.problem());
    const auto offsetOf = [&](const void* p) { return static_cast<std::size_t>(static_cast<const char*>(p) - base); };
    PoolOffsets out;
    out.stateWord = kStateWord;
    out.allocatorMutex = kManagerOffset + kAllocatorMutex;
    out.indexMutex = kManagerOffset + kIndexMutex;
    out.freeTreeHeader = kManagerOffset + kFreeTreeHeader;
    out.namedIndexHeader = kManagerOffset + kNamedHeader;
    for (auto it = segment->named_begin(); it != segment->named_end(); ++it)
    {
        PoolOffsets::ListAt at;
        at.name.assign(it->name(), it->name_length());
        at.list = offsetOf(it->value());
        at.indexNode = at.list - kNamedValueOffset;
        at.root = at.list + kListRoot;
        if (const std::string problem = audit.checkList(at.list, at.name); !problem.empty())
            corrupt(poolName, problem);
        const List& list = *static_cast<const List*>(it->value());
        for (auto node = list.begin(); node != list.end(); ++node)
            at.nodes.push_back(offsetOf(node.get().pointed_node().get()));
        out.lists.push_back(std::move(at));
    }
    return out;
}

} // namespace LIPC
