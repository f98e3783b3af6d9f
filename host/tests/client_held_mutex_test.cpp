// A client whose connection thread holds the client mutex (here inside its
// first registration's callback, as a slow registration would) against a
// real Q3DHost: an output layout's announcement (offline parameters and a
// channel-count edit) returns at once, and once the hold ends the host's
// entry shows what it announced.

#include "host_test_support.h"

#include "lipc/lipc_client.h"
#include "lipc/lipc_records_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace client_held_mutex_test {

using hosttest::kStarted;
using hosttest::msSince;
using hosttest::Process;

class HeldClient : public LIPC::Client
{
public:
    HeldClient() : LIPC::Client(LIPC::fourCC("TST4"), "held")
    {
        configSetMode(LIPC::eClientMode(3));
        configBeginEdit();
        configSetIOChannelCount(2, 2);
        configEndEdit();
    }
    ~HeldClient() override
    {
        release();
        stopLIPCSession();
    }
    // Runs with the client mutex held: the first one stays until release().
    void onLIPCConnectionEstablished() override
    {
        if (++established != 1)
            return;
        std::unique_lock<std::mutex> lock(mHoldMutex);
        mHolding = true;
        mHoldChanged.notify_all();
        mHoldChanged.wait(lock, [&] { return mReleased; });
    }
    void onLIPCConnectionTick() override { ++passes; }
    bool awaitHolding()
    {
        std::unique_lock<std::mutex> lock(mHoldMutex);
        return mHoldChanged.wait_for(lock, std::chrono::milliseconds(hosttest::kJoinMs), [&] { return mHolding; });
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mHoldMutex);
            mReleased = true;
        }
        mHoldChanged.notify_all();
    }
    std::atomic<int> established{0};
    std::atomic<int> passes{0};

private:
    std::mutex mHoldMutex;
    std::condition_variable mHoldChanged;
    bool mHolding = false;
    bool mReleased = false;
};

class ClientHeldMutex : public hosttest::HostTest
{
protected:
    // Polls until `done` holds (the host and the connection thread write
    // what it reads); false after the bound, which only ends a failing run.
    static bool waitUntil(const std::function<bool()>& done)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!done())
        {
            if (msSince(start) > hosttest::kJoinMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_F(ClientHeldMutex, AnnouncementReturnsWhileTheConnectionThreadHoldsTheMutexAndReachesTheEntry)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted));
    LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
    ASSERT_TRUE(session.isAttached());
    struct Case
    {
        const char* name;
        bool countEdit; // the layout's channel count changes: the client registers again
    };
    for (const Case& row : {Case{"offline parameters", false}, Case{"offline parameters and a count edit", true}})
    {
        SCOPED_TRACE(row.name);
        HeldClient client;
        const std::string id = client.configGetClientID();
        mClientIds.insert(id);
        client.startLIPCSession(0);
        ASSERT_TRUE(client.awaitHolding());
        const auto entry = [&] { return session->getClientEntry(id.c_str()); };
        ASSERT_NE(entry(), nullptr);
        // The host's write comes before ours: ours is the newer, and wins.
        entry()->setOfflineParameter(33, 9.0f);

        std::promise<void> returned;
        std::future<void> done = returned.get_future();
        double tookMs = 0;
        std::thread caller([&] {
            const auto start = std::chrono::steady_clock::now();
            client.setOfflineParameter(32, 5.0f);
            client.setOfflineParameter(33, 6.0f);
            if (row.countEdit)
            {
                client.configBeginEdit();
                client.configSetIOChannelCount(4, 2);
                client.configEndEdit();
            }
            tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            returned.set_value();
        });
        // Calls that wait for the mutex cannot return before the release:
        // the bound only ends a failing run.
        const bool whileHeld = done.wait_for(std::chrono::milliseconds(hosttest::kJoinMs)) == std::future_status::ready;
        client.release();
        caller.join();
        EXPECT_TRUE(whileHeld) << "the announcement waited for the connection thread";
        std::printf("[ figures ] %s: returned after %.3f ms while the connection thread held the mutex\n", row.name,
                    tookMs);

        // The edit's reconnect first: our entry is written by then.
        const int registrations = row.countEdit ? 2 : 1;
        ASSERT_TRUE(waitUntil([&] { return client.established.load() == registrations; }))
            << "established " << client.established.load();
        EXPECT_TRUE(waitUntil([&] {
            const LIPC::ClientEntry* e = entry();
            return e != nullptr && e->offlineParameter(32) == 5.0f && e->offlineParameter(33) == 6.0f;
        }));
        ASSERT_NE(entry(), nullptr);
        EXPECT_EQ(entry()->mSendChannelCount, row.countEdit ? 4 : 2);
        // Passes later, the host's older value has not been taken over ours.
        const int passes = client.passes.load();
        EXPECT_TRUE(waitUntil([&] { return client.passes.load() >= passes + 2; }));
        EXPECT_EQ(client.getOfflineParameter(33), 6.0f);
        ASSERT_NE(entry(), nullptr);
        EXPECT_EQ(entry()->offlineParameter(33), 6.0f);
        EXPECT_EQ(client.getSendChannelCount(), row.countEdit ? 4 : 2);
        EXPECT_EQ(client.established.load(), registrations);
        client.stopLIPCSession();
        EXPECT_EQ(host.count("CLIENT REGISTRATION (" + id + ")"), registrations) << host.output();
    }
}

} // namespace client_held_mutex_test
