// The connection pool on Boost.Interprocess managed shared memory (Linux:
// POSIX shared memory, the backing file is /dev/shm/<name>).

#include "lipc/lipc_connection_pool.h"

#include "lipc/lct_log.h"

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/list.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace LIPC {

namespace bip = boost::interprocess;

namespace {

using Segment = bip::managed_shared_memory;
using Allocator = bip::allocator<Connection, Segment::segment_manager>;
using List = bip::list<Connection, Allocator>;

// Room a list node keeps before its record (the links); checked along with
// the record so that following a link never reads outside the pool.
constexpr std::size_t kNodeLinkBytes = 32;

std::string backingFile(const std::string& poolName)
{
    return "/dev/shm/" + poolName;
}

void requireObjectName(const std::string& name)
{
    if (!isValidObjectName(name.c_str()))
        throw std::invalid_argument("not a valid pool object name: " + name.substr(0, kMaxObjectNameLength));
}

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
    auto segment = std::make_unique<Segment>(bip::open_only, poolName.c_str());
    struct stat after{};
    if (::lstat(backingFile(poolName).c_str(), &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
        throw std::runtime_error("refused connection pool " + poolName + ": replaced while opening");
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

    bool inside(const void* record) const noexcept
    {
        const auto* base = static_cast<const char*>(mSegment->get_address());
        const auto* p = static_cast<const char*>(record);
        return p >= base + kNodeLinkBytes && p + sizeof(Connection) <= base + mSegment->get_size();
    }

    // Calls step(it) for each node in order while it returns true and the
    // walk stays bounded and inside the pool; step advances `it` itself.
    template <class Step>
    std::size_t walk(Step&& step)
    {
        if (mList == nullptr)
            return 0;
        std::size_t visited = 0;
        for (auto it = mList->begin(); it != mList->end();)
        {
            if (visited >= kMaxPoolConnections || !inside(&*it))
            {
                Lct::Log(Lct::ERRO, "ShmPtr", "Connection list %s is corrupt; walk stopped", mName.c_str());
                break;
            }
            ++visited;
            if (!step(it))
                break;
        }
        return visited;
    }
};

ShmPtr<ConnectionList>::ShmPtr(const std::string& objectName, const std::string& poolName, Mode mode)
    : mImpl(std::make_unique<Impl>())
{
    requireObjectName(objectName);
    mImpl->mName = objectName;
    mImpl->mSegment = openChecked(poolName);
    if (mode == Mode::constructNew)
    {
        mImpl->mList = mImpl->mSegment->construct<List>(objectName.c_str())(Allocator(mImpl->mSegment->get_segment_manager()));
    }
    else
    {
        List* list = mImpl->mSegment->find<List>(objectName.c_str()).first;
        if (list != nullptr && !mImpl->inside(list))
            list = nullptr;
        mImpl->mList = list;
    }
}

ShmPtr<ConnectionList>::~ShmPtr() = default;

bool ShmPtr<ConnectionList>::exists() const noexcept
{
    return mImpl->mList != nullptr;
}

std::size_t ShmPtr<ConnectionList>::copyTo(std::list<Connection>& out) const
{
    return mImpl->walk([&](List::iterator& it) {
        out.push_back(*it);
        ++it;
        return true;
    });
}

std::size_t ShmPtr<ConnectionList>::poolFreeBytes() const { return mImpl->mSegment->get_free_memory(); }

std::size_t ShmPtr<ConnectionList>::size() const
{
    return mImpl->walk([](List::iterator& it) {
        ++it;
        return true;
    });
}

bool ShmPtr<ConnectionList>::append(const Connection& connection)
{
    if (mImpl->mList == nullptr)
        return false;
    try
    {
        mImpl->mList->push_back(connection);
        return true;
    }
    catch (const bip::bad_alloc&)
    {
        Lct::Log(Lct::ERRO, "ShmPtr", "Connection pool full; connection not added to %s", mImpl->mName.c_str());
        return false;
    }
}

std::size_t ShmPtr<ConnectionList>::forEach(const std::function<bool(Connection&)>& visit)
{
    return mImpl->walk([&](List::iterator& it) {
        Connection& c = *it;
        ++it;
        return visit(c);
    });
}

std::size_t ShmPtr<ConnectionList>::eraseIf(const std::function<bool(const Connection&)>& match)
{
    std::size_t erased = 0;
    mImpl->walk([&](List::iterator& it) {
        if (match(*it))
        {
            it = mImpl->mList->erase(it);
            ++erased;
        }
        else
        {
            ++it;
        }
        return true;
    });
    return erased;
}

bool ShmPtr<ConnectionList>::setDisconnected(const ClientID& source, const ClientID& target)
{
    bool found = false;
    mImpl->walk([&](List::iterator& it) {
        if (it->mSource == source && it->mTarget == target)
        {
            it->mDisconnected = 1;
            found = true;
            return false;
        }
        ++it;
        return true;
    });
    return found;
}

void ShmPtr<ConnectionList>::destroy()
{
    if (mImpl->mList == nullptr)
        return;
    mImpl->mSegment->destroy<List>(mImpl->mName.c_str());
    mImpl->mList = nullptr;
}

} // namespace LIPC
