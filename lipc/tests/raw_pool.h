#pragma once
// The connection pool's file mapped for raw writes, as any process of the
// user can map it: what a stray or hostile write does to the real objects.

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace lipctest {

// A direct connection from `source` to `target`, as the pool's lists hold them.
inline LIPC::Connection directLink(const std::string& source, const std::string& target)
{
    LIPC::Connection c{LIPC::ClientID(source.c_str()), LIPC::ClientID(target.c_str()), LIPC::ClientID("")};
    c.setDirect(true);
    return c;
}

// The pool's file mapped for raw writes, as any process of the user can.
class RawPool
{
public:
    explicit RawPool(const std::string& poolName)
    {
        const int fd = ::open(("/dev/shm/" + poolName).c_str(), O_RDWR | O_CLOEXEC);
        if (fd == -1)
            return;
        void* p = ::mmap(nullptr, LIPC::kConnectionPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED)
            mBase = static_cast<char*>(p);
    }
    ~RawPool()
    {
        if (mBase != nullptr)
            ::munmap(mBase, LIPC::kConnectionPoolSize);
    }
    RawPool(const RawPool&) = delete;
    RawPool& operator=(const RawPool&) = delete;

    explicit operator bool() const { return mBase != nullptr; }
    std::uint64_t word(std::size_t offset) const
    {
        std::uint64_t v;
        std::memcpy(&v, mBase + offset, sizeof v);
        return v;
    }
    void setWord(std::size_t offset, std::uint64_t v) { std::memcpy(mBase + offset, &v, sizeof v); }
    void setWord32(std::size_t offset, std::uint32_t v) { std::memcpy(mBase + offset, &v, sizeof v); }
    pthread_mutex_t* mutexAt(std::size_t offset) { return reinterpret_cast<pthread_mutex_t*>(mBase + offset); }

private:
    char* mBase = nullptr;
};

} // namespace lipctest
