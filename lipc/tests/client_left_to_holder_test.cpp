// An offline parameter and a channel-count edit (what the plug-in's output
// layout announces on its message thread) never wait for the client mutex,
// which the connection thread holds through a whole registration: what they
// leave is applied by the mutex's holder as it lets go.

#include "lipc/lipc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace client_left_to_holder_test {

class EditClient : public LIPC::Client
{
public:
    using LIPC::Client::AsyncData;
    EditClient() : LIPC::Client(LIPC::fourCC("QPRO"), "left")
    {
        configSetMode(LIPC::eClientMode(3));
        configBeginEdit();
        configSetIOChannelCount(3, 2);
        configEndEdit();
    }
    // Held as the connection thread holds it: the holder applies what was
    // left as it lets go.
    void hold() { mMutex.lock(); }
    void letGo() { releaseClientMutex(); }
    AsyncData live() const
    {
        const LiveSetReader reader(*this);
        return *reader;
    }
    int editIndex() const { return mEditIndex.load(); }
    bool configChanged() const { return mConfigChanged; }
};

// Runs `calls` on a thread of its own while the mutex is held; true when they
// returned before it was let go. Calls that wait for the mutex cannot return
// while it is held: the bound only ends a failing run.
bool returnsWhileHeld(EditClient& c, const std::function<void()>& calls)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    c.hold();
    std::thread caller([&] {
        calls();
        returned.set_value();
    });
    const bool whileHeld = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    c.letGo();
    caller.join();
    return whileHeld;
}

TEST(ClientLeftToHolder, AnnouncementReturnsWhileHeldAndGoesLiveAsTheHolderLetsGo)
{
    EditClient c;
    const int index = c.editIndex();
    ASSERT_TRUE(returnsWhileHeld(c, [&] {
        c.setOfflineParameter(32, 3.0f);
        c.configBeginEdit();
        c.configSetIOChannelCount(4, 2);
        c.configEndEdit();
        // Begun after an end that is still left: it edits that newer set
        // rather than a copy of the live one (which would drop the 4 sends).
        c.configBeginEdit();
        c.configGetOutputRouting()[1] = 0;
        c.configEndEdit();
        // The value is the client's at once, whoever writes it on.
        EXPECT_EQ(c.getOfflineParameter(32), 3.0f);
    })) << "an offline parameter or a config edit waited for the client mutex";
    const EditClient::AsyncData live = c.live();
    EXPECT_EQ(live.mSendChannelCount, 4);
    EXPECT_EQ(live.mReturnChannelCount, 2);
    EXPECT_EQ(live.mOutputRouting, (std::vector<int>{0, 0}));
    EXPECT_EQ(c.editIndex(), 1 - index) << "both edits go live as one";
    EXPECT_FALSE(c.configChanged()) << "the reconnect was asked for";
    EXPECT_EQ(c.getOfflineParameter(32), 3.0f);
}

// Edits, offline parameters and a holder that takes and lets go the mutex
// all the time: every edit goes live whole, the last one last, and the audio
// thread never reads a set being written.
TEST(ClientLeftToHolder, EditsRacingAHolderAreNeitherLostNorTorn)
{
    EditClient c;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread holder([&] {
        while (!stop.load())
        {
            c.hold();
            std::this_thread::yield();
            c.letGo();
        }
    });
    std::thread audio([&] {
        while (!stop.load())
        {
            const EditClient::AsyncData live = c.live();
            bool whole = live.mOutputRouting.size() == live.mReturnChannelCount
                         && live.mSendChannelCount == live.mReturnChannelCount + 1;
            for (std::size_t i = 0; whole && i < live.mOutputRouting.size(); ++i)
                whole = live.mOutputRouting[i] == int(i);
            if (!whole)
                torn.fetch_add(1);
        }
    });
    constexpr int kEdits = 3000;
    for (int i = 0; i < kEdits; ++i)
    {
        const int returns = 1 + i % 16;
        c.configBeginEdit();
        c.configSetIOChannelCount(returns + 1, returns);
        c.configResetOutputRouting();
        c.configEndEdit();
        c.setOfflineParameter(33, float(i));
    }
    stop.store(true);
    holder.join();
    audio.join();
    c.hold();
    c.letGo(); // whatever the last holder left
    EXPECT_EQ(torn.load(), 0);
    const EditClient::AsyncData live = c.live();
    EXPECT_EQ(live.mReturnChannelCount, 1 + (kEdits - 1) % 16);
    EXPECT_EQ(live.mSendChannelCount, 2 + (kEdits - 1) % 16);
    EXPECT_EQ(c.getOfflineParameter(33), float(kEdits - 1));
}

} // namespace client_left_to_holder_test
