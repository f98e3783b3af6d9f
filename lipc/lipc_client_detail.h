#pragma once
// Helpers of LIPC::Client that both its API (lipc_client.cpp) and its
// connection thread (lipc_client_session.cpp) use. Not for other users.

#include "lipc/lct_log.h"
#include "lipc/lipc_connection.h"
#include "lipc/lipc_semaphore.h"

#include <list>

namespace LIPC::ClientDetail {

inline void noSession(const char* op) { Lct::Log(Lct::WARN, op, "\n!!! %s : CAN'T get shared mem Session !!! \n", op); }

// Posts the registration lock back unless the request was handed to the host
// (which gives it back after handling it).
class RegistrationLockGuard
{
public:
    explicit RegistrationLockGuard(SemaphoreHandle* handle) noexcept : mHandle(handle) {}
    ~RegistrationLockGuard()
    {
        if (mHandle != nullptr)
            mHandle->post();
    }
    RegistrationLockGuard(const RegistrationLockGuard&) = delete;
    RegistrationLockGuard& operator=(const RegistrationLockGuard&) = delete;
    void handedToHost() noexcept { mHandle = nullptr; }

private:
    SemaphoreHandle* mHandle;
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
