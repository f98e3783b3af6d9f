// An instance's end: a host may free it on any thread at any moment. Every
// timer, thread and callback it started has ended, and one in flight has
// returned, before anything it touches goes.
#include "short_rooms_fixture.h"

#include "WaitingTimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace proctest;

namespace proc_lifetime_test {

class ProcLifetime : public ShortRoomsProcessorTest
{
protected:
    // This thread is the message thread: it runs every timer and
    // asynchronous call while `host` works, until `finished`; then joins it
    // and runs what the freed instances left.
    static void serveMessagesUntilDone(std::thread& host, const std::atomic<bool>& finished)
    {
        auto* mm = juce::MessageManager::getInstance();
        while (!finished.load())
            mm->runDispatchLoopUntil(5);
        host.join();
        mm->runDispatchLoopUntil(50);
    }
};

// A tick of the message thread's timers: told by a timer of the test's own
// with the processor's period, started just before it, so that it comes
// first in the pass of the timer thread that also calls the processor's
// service.
class Ticks
{
public:
    void post()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    // The next tick after now; false when none came within `ms`.
    bool waitNext(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const int seen = count;
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count != seen; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// 500 instances, each created, given another room (some while blocks play)
// and freed on a thread that is not the message thread: at once, after a
// random pause, or right on a tick of the timers, when the processor's
// service is due on the message thread (after a room change that blocks
// played, the service then frees the retired units, which takes a while). The message thread meanwhile runs
// every timer and asynchronous call. Under the address and thread
// sanitizers a service or unit timer that ran on into a freed instance is a
// reported fault; in an optimised build it is likely a crash.
TEST_F(ProcLifetime, CreateChangeTheRoomAndFreeFromAHostThreadAtRandomMoments)
{
    constexpr int kCycles = 500;
    std::atomic<bool> finished{false};
    std::atomic<int> cycles{0};
    std::atomic<int> onTick{0};
    std::thread host([&] {
        std::mt19937 rng(69);
        Ticks ticks;
        for (int i = 0; i < kCycles; ++i)
        {
            CWaitingTimer tick([&ticks] { ticks.post(); });
            tick.start(CQPProcessor::kMessageTimerMs);
            auto p = makeControlledProcessor();
            const int moment = static_cast<int>(rng() % 4);
            if (moment > 0)
            {
                p->setNonRealtime(moment == 3);
                p->prepareToPlay(48000.0, 512);
                // A room from Ambience's eight, through the wrapper's path.
                const float room = static_cast<float>(rng() % 8) / 8.0f + 1.0f / 16.0f;
                p->getParameters()[kParamAmbience]->setValueNotifyingHost(room);
            }
            if (moment == 2)
            {
                // Blocks play while the control thread builds the room, and
                // on until the new units play: the old ones are retired, and
                // the service frees them (joining their workers) at a tick.
                std::atomic<bool> built{false};
                std::thread audio([&] {
                    for (unsigned b = 0; !built.load(); ++b)
                    {
                        auto buffer = noiseBuffer(kOutputs, 2, 512, b);
                        process(*p, buffer);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    for (unsigned b = 0; b < 4; ++b)
                    {
                        auto buffer = noiseBuffer(kOutputs, 2, 512, b);
                        process(*p, buffer);
                    }
                });
                EXPECT_TRUE(p->getControl()->WaitForPresetThread());
                built = true;
                audio.join();
            }
            if (moment == 3)
            {
                // Blocks take the room change in.
                for (int b = 0; b < 4; ++b)
                {
                    auto buffer = noiseBuffer(kOutputs, 2, 512, static_cast<unsigned>(i * 4 + b));
                    process(*p, buffer);
                }
            }
            if (moment == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 45'000));
            else if (moment >= 2 && ticks.waitNext(2000))
                ++onTick;
            p.reset();
            tick.stop();
            ++cycles;
        }
        finished = true;
    });
    serveMessagesUntilDone(host, finished);
    EXPECT_EQ(cycles.load(), kCycles);
    EXPECT_GT(onTick.load(), kCycles / 4) << "few instances were freed on a tick";
}

// The fault the random moments above rarely hit (its window is a few
// microseconds): the message thread is inside the processor's service when
// a host's thread frees the instance. The pass is parked there until the
// host has started freeing it, and then for a grace period: the free must
// not end while the pass is in flight. A destructor that does not wait for
// the pass ends within the grace period, and the pass would run on into the
// freed instance.
namespace {

struct SPark
{
    std::mutex m;
    std::condition_variable changed;
    CQPProcessor* target = nullptr;
    bool parked = false;  // the service pass is held inside
    bool freeing = false; // the host thread is about to free the instance
    bool freed = false;   // its free has returned
    bool freedInFlight = false;
    bool passReturned = false;
};
SPark park;
constexpr auto kGrace = std::chrono::seconds(3);

// The hook reads only this file's state: the instance may be gone.
void hold(CQPProcessor* p)
{
    std::unique_lock<std::mutex> lock(park.m);
    if (p != park.target)
        return;
    park.target = nullptr; // one pass only
    park.parked = true;
    park.changed.notify_all();
    park.changed.wait_for(lock, std::chrono::seconds(60), [] { return park.freeing; });
    park.freedInFlight = park.changed.wait_for(lock, kGrace, [] { return park.freed; });
    park.passReturned = true;
}

} // namespace

TEST_F(ProcLifetime, FreeingAnInstanceWaitsForTheServicePassInFlight)
{
    CQPProcessor::inServiceForTests.store(&hold);
    std::atomic<bool> finished{false};
    bool parkedInTime = false;
    bool passEndedFirst = false;
    std::thread host([&] {
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 512);
        {
            std::unique_lock<std::mutex> lock(park.m);
            park.target = p.get();
            parkedInTime = park.changed.wait_for(lock, std::chrono::seconds(60), [&] { return park.parked; });
            park.freeing = true;
            park.changed.notify_all();
        }
        p.reset();
        {
            const std::lock_guard<std::mutex> lock(park.m);
            park.freed = true;
            passEndedFirst = park.passReturned;
            park.changed.notify_all();
        }
        finished = true;
    });
    serveMessagesUntilDone(host, finished);
    CQPProcessor::inServiceForTests.store(nullptr);
    ASSERT_TRUE(parkedInTime) << "no service pass came";
    EXPECT_FALSE(park.freedInFlight) << "the instance was freed while its service pass was in flight";
    EXPECT_TRUE(passEndedFirst) << "the free returned before the service pass";
}

// The timer itself: a stop on another thread returns only after the callback
// in progress has, and no callback follows it; a stop inside the callback
// returns at once.
TEST_F(ProcLifetime, AWaitingTimerStopWaitsForTheCallbackInFlight)
{
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false, release = false, returned = false;
    std::atomic<int> calls{0};
    auto timer = std::make_unique<CWaitingTimer>([&] {
        ++calls;
        std::unique_lock<std::mutex> lock(gate);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        returned = true;
    });
    timer->start(5);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        {
            std::unique_lock<std::mutex> lock(gate);
            changed.wait(lock, [&] { return inside; });
        }
        timer->stop();
        stopped = true;
        const std::lock_guard<std::mutex> lock(gate);
        EXPECT_TRUE(returned) << "stop() returned while the callback ran";
    });
    auto* mm = juce::MessageManager::getInstance();
    // The callback runs on this thread and blocks until released, which a
    // second message-thread pass cannot do: release it from a helper once
    // the stopper is waiting in stop().
    std::thread releaser([&] {
        {
            std::unique_lock<std::mutex> lock(gate);
            changed.wait(lock, [&] { return inside; });
        }
        // stop() cannot return before the release below; whether it was
        // reached first does not matter to what is checked.
        std::this_thread::yield();
        const std::lock_guard<std::mutex> lock(gate);
        release = true;
        changed.notify_all();
    });
    while (!stopped.load())
        mm->runDispatchLoopUntil(5);
    stopper.join();
    releaser.join();
    const int after = calls.load();
    mm->runDispatchLoopUntil(30);
    EXPECT_EQ(calls.load(), after) << "a callback came after stop()";
    timer.reset();

    // Stopped from its own callback.
    std::atomic<int> ownCalls{0};
    std::unique_ptr<CWaitingTimer> self;
    self = std::make_unique<CWaitingTimer>([&] {
        ++ownCalls;
        self->stop();
    });
    self->start(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ownCalls.load() == 0 && std::chrono::steady_clock::now() < deadline)
        mm->runDispatchLoopUntil(5);
    mm->runDispatchLoopUntil(30);
    EXPECT_EQ(ownCalls.load(), 1);
    self.reset();
}

} // namespace proc_lifetime_test
