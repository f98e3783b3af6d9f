// A leave never releases the slices while the audio thread is inside them,
// whatever the slice access semaphore's count says: another party can post
// it, and then the leave's take succeeds while a block is still running.

#include "local_slices_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace client_leave_test {

using lipctest::Channels;
using lipctest::LocalSlicesClient;

constexpr int kFrames = 512;

TEST(ClientLeave, InflatedAccessCountNeverLetsTheSlicesGoUnderTheAudioThread)
{
    // Each round: an audio call sits in its offline poll (about 10 ms of
    // reading the return slices) while the leave releases everything. A
    // slice released under it is a segmentation fault.
    for (int round = 0; round < 20; ++round)
    {
        LocalSlicesClient c(3, 2, 2);
        ASSERT_TRUE(c.attach(2, 2));
        for (int i = 0; i < 3; ++i)
            c.releaseSlices(); // counts no leave waits for
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        std::thread audio([&] {
            Channels io(2, kFrames, 0.5f);
            for (long long t = 0; calls.load() < 40; t += kFrames)
            {
                inside.store(true);
                c.processLIPC(io.get(), kFrames, 2, 0, t, nullptr, 0, nullptr, 0, true);
                calls.fetch_add(1);
            }
        });
        while (!inside.load())
            std::this_thread::yield();
        ASSERT_TRUE(c.holdSlices()); // the leave's take: it gets one of the extra counts
        c.leave();
        audio.join();
        EXPECT_FALSE(c.isConnected());
        Channels io(2, kFrames, 0.5f);
        c.processLIPC(io.get(), kFrames, 2, 0, 0, nullptr, 0, nullptr, 0, false);
        EXPECT_TRUE(io.all(0, 0.0f)); // silence from then on
    }
}

} // namespace client_leave_test
