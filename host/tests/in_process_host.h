#pragma once
// A real GraphHost in the test's own process and session (HostTest's key
// folder and prefix), its log going to the sinks the test names while it
// lives; and the same with the log captured for the tests that read it.

#include "host_test_support.h"
#include "log_capture.h"

#include "host/AudioEngine.h"
#include "host/GraphHost.h"
#include "lipc/lct_log.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hosttest {

class InProcessHostTest : public HostTest
{
protected:
    explicit InProcessHostTest(const Lct::LogSinks& sinks) : mSinks(sinks) {}

    void SetUp() override
    {
        HostTest::SetUp();
        mPreviousSinks = Lct::setLogSinks(&mSinks);
        mHost = std::make_unique<Q3D::GraphHost>();
    }
    void TearDown() override
    {
        if (mHost != nullptr)
            mHost->stop();
        mHost.reset();
        Lct::setLogSinks(mPreviousSinks);
        HostTest::TearDown();
    }

    // Polls until `condition` holds; false after `ms` without it.
    static bool waitFor(const std::function<bool()>& condition, int ms = 5000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Q3D::AudioEngine& engine() { return mHost->engineForTest(); }

    std::unique_ptr<Q3D::GraphHost> mHost;

private:
    const Lct::LogSinks& mSinks;
    const Lct::LogSinks* mPreviousSinks = nullptr;
};

// The host's log captured, emptied before it starts.
class CapturedHostTest : public InProcessHostTest
{
protected:
    CapturedHostTest() : InProcessHostTest(logcapture::kCapture) {}

    void SetUp() override
    {
        clearLog();
        InProcessHostTest::SetUp();
    }

    static void clearLog()
    {
        std::lock_guard<std::mutex> hold(logcapture::gLogLock);
        logcapture::gLog.clear();
    }

    static std::string log()
    {
        std::lock_guard<std::mutex> hold(logcapture::gLogLock);
        return logcapture::gLog;
    }
};

} // namespace hosttest
