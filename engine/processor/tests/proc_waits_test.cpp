// Calls an editor or a host makes on its own thread wait for no one: right
// after a preparation, with no block running, while another thread holds the
// control model's mutex for a long while (here: building an advanced
// centre), a mode or routing click returns at once, and the change is made
// after that thread is done, in the order asked.
#include "proc_fixture.h"

#include "QPControl.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace proc_waits_test {

using namespace proctest;

// Holds the control mutex from a thread of its own, inside a centre build,
// until let go.
class MutexHolder
{
public:
    explicit MutexHolder(CQPControl& c) : control(c)
    {
        control.beforeCentreBuildForTests = [this] {
            std::unique_lock<std::mutex> lock(m);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        };
        holder = std::async(std::launch::async, [this] { control.SetCenterMode(3); });
    }
    ~MutexHolder()
    {
        letGo();
        holder.wait();
        control.beforeCentreBuildForTests = nullptr;
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    bool waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return holding; });
    }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }

private:
    CQPControl& control;
    std::mutex m;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::future<void> holder;
};

class ProcWaits : public ProcessorTest
{
};

TEST_F(ProcWaits, AClickRightAfterThePreparationWaitsForNoHolderOfTheControlMutex)
{
    struct SCase
    {
        const char* name;
        std::function<void(CQPProcessor&)> click;
        std::function<bool(CQPProcessor&)> made;
    };
    const SCase cases[] = {
        {"output mode", [](CQPProcessor& p) { p.SetOutputMode(6); },
         [](CQPProcessor& p) { return p.getOutputMode() == 6; }},
        {"input mode", [](CQPProcessor& p) { p.getControl()->SetInputMode(2); },
         [](CQPProcessor& p) { return p.getInputMode() == 2; }},
        {"centre mode", [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); },
         [](CQPProcessor& p) { return p.getCenterMode() == 1; }},
        {"editor page", [](CQPProcessor& p) { p.getControl()->SetPanelIndex(1); },
         [](CQPProcessor& p) { return p.getControl()->GetPanelIndex() == 1; }},
        {"output routing", [](CQPProcessor& p) { p.getControl()->SetOutChannel(13, 0); },
         [](CQPProcessor& p) { return p.getControl()->GetOutChannel(nullptr, 13) == 0; }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 256);
        CQPControl& control = *p->getControl();
        ASSERT_TRUE(control.WaitForPresetThread());
        ASSERT_LT(p->getCenterMode(), 3);
        bool returned = false;
        {
            MutexHolder hold(control);
            ASSERT_TRUE(hold.waitUntilHolding());
            auto call = std::async(std::launch::async, [&] { c.click(*p); });
            returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            hold.letGo();
        }
        EXPECT_TRUE(returned) << "the click waited for the holder of the control mutex";
        ASSERT_TRUE(control.WaitForPresetThread());
        EXPECT_TRUE(c.made(*p)) << "the click was not made once the holder was done";
    }
}

} // namespace proc_waits_test
