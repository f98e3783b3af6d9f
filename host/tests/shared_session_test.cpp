// The clients of one process (a DAW's plug-in instances, lipc_clientd
// --clients) share one attachment of the session: the segment counts one
// attachment for the process, and when the host goes and another one makes
// the session anew, every one of them leaves the old one and joins the new.

#include "host_test_support.h"

#include "lipc/lipc_sanitizers.h"
#include "lipc/lipc_shm.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace shared_session_test {

using hosttest::Process;

class SharedSession : public hosttest::HostTest
{
protected:
    // The attachments the session's segment counts; -1 when there is none.
    int sessionAttachments() const
    {
        const int key = LIPC::existingShmKey(mNames.session().c_str());
        const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
        shmid_ds ds{};
        if (id == -1 || ::shmctl(id, IPC_STAT, &ds) != 0)
            return -1;
        return static_cast<int>(ds.shm_nattch);
    }
};

TEST_F(SharedSession, ClientsOfOneProcessAttachOnceAndJoinEachNewHost)
{
    constexpr int kClients = 4;
#ifdef QP_TSAN
    constexpr int kAttachments = 1 + kClients; // each client its own under ThreadSanitizer
#else
    constexpr int kAttachments = 2;
#endif
    struct Case
    {
        const char* what;
        int signal; // how the first host ends
    };
    // A killed host's successor takes its session down and makes it anew
    // while the clients still hold the old one.
    const Case cases[] = {
        {"host stopped, then a new one started", SIGINT},
        {"host killed, a new one started at once", SIGKILL},
    };
    Process* host = &startHost();
    Process& clients = startClient("", {"--id", newClientId(), "--clients", std::to_string(kClients)});
    int rounds = 1;
    ASSERT_TRUE(waitForCount(clients, "established", kClients, 10000)) << clients.output();
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        // The host's attachment and the clients' process's one.
        EXPECT_EQ(sessionAttachments(), kAttachments);
        host->signal(k.signal);
        host->wait();
        if (k.signal == SIGINT)
        {
            ASSERT_TRUE(waitForCount(clients, "removed id=", rounds * kClients, 5000)) << clients.output();
        }
        host = &startHost();
        ASSERT_TRUE(waitForCount(clients, "removed id=", rounds * kClients, 15000)) << clients.output();
        ++rounds;
        ASSERT_TRUE(waitForCount(clients, "established", rounds * kClients, 15000))
            << clients.output() << host->output();
        EXPECT_EQ(host->count("CLIENT REGISTRATION ("), kClients) << host->output();
    }
    EXPECT_EQ(sessionAttachments(), kAttachments);
    // Every attempt was answered: none went to a session no host serves.
    EXPECT_FALSE(clients.has("not confirmed")) << clients.output();
}

} // namespace shared_session_test
