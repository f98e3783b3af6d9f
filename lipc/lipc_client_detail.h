#pragma once
// Helpers of LIPC::Client that both its API (lipc_client.cpp) and its
// connection thread (lipc_client_session.cpp) use. Not for other users.

#include "lipc/lct_log.h"
#include "lipc/lipc_connection.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_semaphore.h"

#include <list>

namespace LIPC::ClientDetail {

inline void noSession(const char* op) { Lct::Log(Lct::WARN, op, "\n!!! %s : CAN'T get shared mem Session !!! \n", op); }

// Posts the registration lock back unless the request was handed to the host
// (which gives it back after handling it). With a session, only while the
// lock generation is the one read as the lock was taken: a lock the host
// broke meanwhile is another party's, and a post would let two hold it.
class RegistrationLockGuard
{
public:
    explicit RegistrationLockGuard(SemaphoreHandle* handle) noexcept : mHandle(handle) {}
    RegistrationLockGuard(SemaphoreHandle* handle, const SessionBuffer* session, std::uint32_t generation) noexcept
        : mHandle(handle),
          mSession(session),
          mGeneration(generation)
    {
    }
    ~RegistrationLockGuard()
    {
        if (mHandle != nullptr && stillHeld())
            mHandle->post();
    }
    RegistrationLockGuard(const RegistrationLockGuard&) = delete;
    RegistrationLockGuard& operator=(const RegistrationLockGuard&) = delete;
    void handedToHost() noexcept { mHandle = nullptr; }
    // False once the host broke the lock since it was taken.
    bool stillHeld() const noexcept { return mSession == nullptr || mSession->lockGeneration() == mGeneration; }
    std::uint32_t generation() const noexcept { return mGeneration; }

private:
    SemaphoreHandle* mHandle;
    const SessionBuffer* mSession = nullptr;
    std::uint32_t mGeneration = 0;
};

inline bool sameEnds(const Connection& c, const ClientID& source, const ClientID& target)
{
    return c.mSource == source && c.mTarget == target;
}

// Connections of id (as source or target, or as owner when includeOwned).
inline std::list<Connection> connectionsOf(const std::list<Connection>& connections, const ClientID& id,
                                           bool includeOwned)
{
    std::list<Connection> out;
    if (!id.isDefined())
        return out;
    for (const Connection& c : connections)
        if (c.mSource == id || c.mTarget == id || (includeOwned && c.mOwner == id))
            out.push_back(c);
    return out;
}

} // namespace LIPC::ClientDetail
