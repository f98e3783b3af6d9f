// The processor, in this process, as a client of a real Q3DHost with real bus
// and mixer clients (lipc_clientd processes): it joins as a source of its
// bus and the bus's mixers, takes their latencies, moves to another bus, and
// sends its blocks with their per-block parameters. Each test has a session
// of its own.
#include "PluginProcessor.h"
#include "editor/ControlPanelLayout.h"
#include "editor/PluginEditor.h"
#include "host_test_support.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_gain.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_slices.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace {

using hosttest::msSince;
using hosttest::Process;

const char* const kStarted = "start Audio process start requested";

constexpr int fourCC(const char (&c)[5])
{
    return (int(c[0]) << 24) | (int(c[1]) << 16) | (int(c[2]) << 8) | int(c[3]);
}

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto start = std::chrono::steady_clock::now();
    while (msSince(start) < ms)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class MovingPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples(time);
        info.setIsPlaying(true);
        return info;
    }
    long long time = 0;
};

class SessionProcess : public hosttest::HostTest
{
protected:
    // Bus and mixer ids of this test's own: the semaphores a client names
    // after its id are machine-wide, whatever the session.
    void SetUp() override
    {
        hosttest::HostTest::SetUp();
        bus1 = "bus-1-" + mPrefix;
        bus2 = "bus-2-" + mPrefix;
        mix1 = "mix-1-" + mPrefix;
        mix2 = "mix-2-" + mPrefix;
    }

    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/qp-session-config-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern))
        {
            s_config = dir;
            ::setenv("XDG_CONFIG_HOME", dir, 1);
        }
        // No host program installed: the processor behaves as without one,
        // which the session does not care about.
        ::setenv("QP_LIBRARY_ROOT", "/nonexistent-qp-library", 1);
        s_gui = new juce::ScopedJuceInitialiser_GUI();
    }
    static void TearDownTestSuite()
    {
        delete s_gui;
        s_gui = nullptr;
        if (!s_config.empty())
            std::system(("rm -rf '" + s_config + "'").c_str());
    }

    Process& startClient(const std::string& id, std::vector<std::string> args)
    {
        mClientIds.insert(id);
        args.insert(args.begin(), {"--id", id});
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(QP_LIPC_CLIENTD_PATH, args, mLogs + "/clientd-" + std::to_string(mProcesses.size()) + ".log");
        return p;
    }

    // The session's connection list, read under the registration lock.
    std::list<LIPC::Connection> sessionConnections()
    {
        std::list<LIPC::Connection> held;
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        if (!session.isAttached())
            return held;
        LIPC::SemaphoreHandle lock(session->mClientsCanRegisterMutex);
        if (lock.timedTake(5000) != LIPC::WaitResult::taken)
            return held;
        {
            LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
            list.copyTo(held);
        }
        lock.post();
        return held;
    }

    // A live connection source -> target of the session's list (the host
    // keeps a dropped one switched off).
    std::optional<LIPC::Connection> sessionConnection(const std::string& source, const std::string& target)
    {
        for (const LIPC::Connection& c : sessionConnections())
            if (c.mSource == source.c_str() && c.mTarget == target.c_str() && !c.isDisconnected())
                return c;
        return std::nullopt;
    }

    std::optional<LIPC::ClientEntry> entry(const std::string& id)
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        if (!session.isAttached())
            return std::nullopt;
        if (const LIPC::ClientEntry* e = session->getClientEntry(id.c_str()))
            return LIPC::ClientEntry(*e);
        return std::nullopt;
    }

    // Bus and mixer clients in this entry order; each mixer names its bus
    // through a connection of its own, which the host takes into its list.
    void startBusesAndMixers(const std::map<std::string, std::vector<std::string>>& mixerParams)
    {
        const std::pair<std::string, std::string> clients[] = {{bus1, ""}, {bus2, ""}, {mix1, bus1}, {mix2, bus2}};
        for (const auto& [id, bus] : clients)
        {
            std::vector<std::string> args = {"--type", bus.empty() ? "KBUS" : "KMIX"};
            if (!bus.empty())
            {
                args.insert(args.end(), {"--connect", "self," + bus});
                const auto it = mixerParams.find(id);
                if (it != mixerParams.end())
                    for (const std::string& p : it->second)
                        args.insert(args.end(), {"--param", p});
            }
            Process& p = startClient(id, args);
            ASSERT_TRUE(p.waitFor("established", 10000)) << p.output();
        }
        ASSERT_TRUE(waitUntil([&] { return sessionConnection(mix1, bus1) && sessionConnection(mix2, bus2); },
                              10000));
    }

    // A bare processor of this test's session at 48 kHz in blocks of 512,
    // output mode 3, with `head` as its play head when one is given.
    std::unique_ptr<CQPProcessor> startProcessor(MovingPlayHead* head = nullptr)
    {
        auto p = std::make_unique<CQPProcessor>(CQPProcessor::EControl::bare);
        mClientIds.insert(p->configGetClientID());
        if (head != nullptr)
            p->setPlayHead(head);
        p->prepareToPlay(48000.0, 512);
        p->SetOutputMode(3);
        return p;
    }

    // Blocks of a sine on the stereo input, 24 at least and on until
    // `reached` holds (10 s at most); `afterBlock(block)` after each.
    static void playUntil(CQPProcessor& p, MovingPlayHead& head, const std::function<bool()>& reached,
                          const std::function<void(int)>& afterBlock = {})
    {
        juce::AudioBuffer<float> b(14, 512);
        juce::MidiBuffer midi;
        const auto start = std::chrono::steady_clock::now();
        for (int block = 0; block < 24 || (!reached() && msSince(start) < 10000); ++block)
        {
            for (int c = 0; c < 14; ++c)
                for (int i = 0; i < 512; ++i)
                    b.setSample(c, i, c < 2 ? 0.25f * std::sin(0.01f * float(i + 512 * block)) : 0.0f);
            p.processBlock(b, midi);
            head.time += 512;
            if (afterBlock)
                afterBlock(block);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The send slice of the newest block time; null when none was written.
    static const LIPC::SHMSliceBuffer* newestSlice(const LIPC::ShmManagedOpen<LIPC::SHMSlices>& slices)
    {
        const LIPC::SHMSliceBuffer* latest = nullptr;
        for (int i = 0; i < LIPC::SHMSlices::kSliceCount; ++i)
        {
            const LIPC::SHMSliceBuffer* s = slices->getSliceBuffer(i);
            if (s != nullptr && s->blockTime() > 0 && (latest == nullptr || s->blockTime() > latest->blockTime()))
                latest = s;
        }
        return latest;
    }

    std::string bus1, bus2, mix1, mix2;
    static inline juce::ScopedJuceInitialiser_GUI* s_gui = nullptr;
    static inline std::string s_config;
};

TEST_F(SessionProcess, JoinsItsBusAndMixersTakesTheirLatencyAndMovesToAnotherBus)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted, 10000)) << host.output();
    startBusesAndMixers({{mix1, {"55=3000", "57=0.5"}}, {mix2, {"55=1200", "57=0.51"}}});

    auto p = startProcessor();
    const std::string id = p->configGetClientID();

    ASSERT_TRUE(waitUntil([&] { return p->isConnected() && p->getDawSlot() >= 38; }, 10000));
    EXPECT_TRUE(host.waitFor("CLIENT REGISTRATION (" + id + ")", 3000)) << host.output();
    // The rule: direct connections to the first bus and its mixer, no owner.
    ASSERT_TRUE(waitUntil([&] { return sessionConnection(id, bus1) && sessionConnection(id, mix1); }, 10000))
        << host.output();
    for (const std::string& target : {bus1, mix1})
    {
        const auto c = sessionConnection(id, target);
        ASSERT_TRUE(c.has_value()) << target;
        EXPECT_TRUE(c->isDirect()) << target;
        EXPECT_FALSE(c->mOwner.isDefined()) << target;
    }
    EXPECT_FALSE(sessionConnection(id, bus2).has_value());
    EXPECT_EQ(p->getBus(), LIPC::ClientID(bus1));
    EXPECT_EQ(p->configGetAutoConnectCount(), 0);

    // The entry the host holds.
    ASSERT_TRUE(waitUntil([&] { const auto e = entry(id); return e && e->mSendChannelCount == 12; }, 5000));
    const auto e = entry(id);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->mClientType, fourCC("QPRO"));
    EXPECT_EQ(e->name(), "Q-T Pro");
    EXPECT_EQ(e->mMode, 1);
    EXPECT_EQ(e->mReturnChannelCount, 0);
    EXPECT_EQ(e->offlineParameter(32), 13.0f);
    EXPECT_EQ(std::bit_cast<std::int32_t>(e->offlineParameter(5)), fourCC("KSRC"));
    EXPECT_EQ(p->getDawSlot(), p->getClientIndex(LIPC::ClientID(id)) + 38);

    // mix-1: 3000 samples late, not active at 0.5.
    ASSERT_TRUE(waitUntil([&] { return p->getMixerLatency() == 3000; }, 5000));
    EXPECT_EQ(p->getActiveMixerCount(), 0);
    {
        juce::AudioBuffer<float> b(14, 512);
        b.clear();
        juce::MidiBuffer midi;
        p->processBlock(b, midi);
    }
    EXPECT_EQ(p->getSessionSend().GetDelay(), 3000);

    // To the second bus: its mixer is connected with the bus as owner, the
    // first bus's connections go, and parameter 34 names the bus's entry.
    p->setBus(LIPC::ClientID(bus2));
    ASSERT_TRUE(waitUntil(
        [&] {
            return sessionConnection(id, bus2) && sessionConnection(id, mix2) && !sessionConnection(id, bus1)
                   && !sessionConnection(id, mix1);
        },
        10000))
        << host.output();
    const auto owned = sessionConnection(id, mix2);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(owned->mOwner, bus2.c_str());
    EXPECT_TRUE(owned->isDirect());
    EXPECT_EQ(p->getBus(), LIPC::ClientID(bus2));
    const int busIndex = p->getClientIndex(LIPC::ClientID(bus2));
    EXPECT_EQ(p->getOfflineParameter(34), static_cast<float>(busIndex));
    ASSERT_TRUE(waitUntil([&] { const auto x = entry(id); return x && x->offlineParameter(34) == float(busIndex); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return p->getActiveMixerCount() == 1 && p->getMixerLatency() == 1200; }, 5000));

    // The same bus again changes nothing: no new registration.
    const std::string registration = "CLIENT REGISTRATION (" + id + ")";
    const int registrations = host.count(registration);
    p->setBus(LIPC::ClientID(bus2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(host.count(registration), registrations);
    EXPECT_EQ(p->getBus(), LIPC::ClientID(bus2));

    p.reset();
    EXPECT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + id + ")", 5000)) << host.output();
    EXPECT_FALSE(entry(id).has_value());
}

TEST_F(SessionProcess, WithoutAnActiveMixerTheSendSliceCarriesTheEveryBlockParameters)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted, 10000)) << host.output();
    startBusesAndMixers({{mix1, {"57=0"}}});

    MovingPlayHead head;
    auto p = startProcessor(&head);
    const std::string id = p->configGetClientID();
    ASSERT_TRUE(waitUntil([&] { return p->isConnected() && p->getDawSlot() >= 38 && sessionConnection(id, bus1); },
                          10000));
    const int slot = p->getDawSlot();

    LIPC::ShmManagedOpen<LIPC::SHMSlices> slices((id + LIPC::SHMSlices::kSendSuffix).c_str());
    ASSERT_TRUE(slices.isAttached());

    // Blocks until one reached the send slices: the client opens its slices
    // to the audio path a moment after it counts itself connected.
    playUntil(*p, head, [&] { return newestSlice(slices) != nullptr; });
    const CSessionSend::Parameters sent = p->getLastSentParameters();
    const CSessionSend::Parameters expected = {1, 1, 0, 0, sent[4], 0, float(slot), 0.001f, 1, 0, 0};
    EXPECT_EQ(sent, expected) << "what the processor handed to processLIPC";

    const LIPC::SHMSliceBuffer* latest = newestSlice(slices);
    ASSERT_NE(latest, nullptr) << "processLIPC wrote no send slice";
    for (int k = 0; k < CSessionSend::kParameters; ++k)
        EXPECT_EQ(latest->mParameters[k], expected[size_t(k)]) << k;
    EXPECT_EQ(latest->mClientType, fourCC("QPRO"));
}

TEST_F(SessionProcess, WithAnActiveMixerTheSendCarriesTheLinkAndTheVolumeFollowsTheSlotsDAWValue)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted, 10000)) << host.output();
    startBusesAndMixers({{mix1, {"57=1"}}});

    MovingPlayHead head;
    auto p = startProcessor(&head);
    const std::string id = p->configGetClientID();
    ASSERT_TRUE(waitUntil([&] { return p->isConnected() && p->getDawSlot() >= 38 && p->getActiveMixerCount() == 1; },
                          10000))
        << host.output();
    const int slot = p->getDawSlot();

    // The DAW's side writes the slot's fader gain into the host's segment.
    LIPC::ShmManagedOpen<LIPC::SHM_Panner_DAW_Values> values(mNames.dawValues().c_str());
    ASSERT_TRUE(values.isAttached());
    values->mSlotGain[slot] = 0.5f;

    // Blocks until the DAW values reached the client: it opens its slices
    // (and with them the DAW values) to the audio path a moment after it
    // counts itself connected.
    const auto linked = [&] { return (p->getFaderLinkFlags() & 2) != 0; };
    playUntil(*p, head, linked, [&](int block) {
        const CSessionSend::Parameters sent = p->getLastSentParameters();
        EXPECT_EQ(sent[6], float(slot)) << block;
        EXPECT_EQ(sent[8], float(std::max(p->getCachedNumOutputs(), 3))) << block;
        EXPECT_EQ(sent[9], -1.0f) << block << ": the Volume follows the DAW";
        // No host latency outside AAX: the window's code and the level at once.
        EXPECT_EQ(sent[10], -1.0f) << block;
        EXPECT_GT(sent[7], 0.001f) << block;
    });
    ASSERT_NE(p->getFaderLinkFlags() & 2, 0) << "the DAW values did not reach the client";
    EXPECT_EQ(p->getFaderLinkFlags() & 6, 6);
    EXPECT_EQ(p->getParameter(0), LIPC::dBToPTGainParameter(LIPC::amplitude2db(0.5f)));

    // What the host reads: the link's parameters in the newest send slice.
    LIPC::ShmManagedOpen<LIPC::SHMSlices> slices((id + LIPC::SHMSlices::kSendSuffix).c_str());
    ASSERT_TRUE(slices.isAttached());
    const LIPC::SHMSliceBuffer* latest = newestSlice(slices);
    ASSERT_NE(latest, nullptr) << "processLIPC wrote no send slice";
    EXPECT_EQ(latest->mParameters[6], float(slot));
    EXPECT_EQ(latest->mParameters[8], float(std::max(p->getCachedNumOutputs(), 3)));
    EXPECT_EQ(latest->mParameters[9], -1.0f);
    EXPECT_EQ(latest->mParameters[10], -1.0f);
}

TEST_F(SessionProcess, TheFaderLinkLightsGoDarkWithTheSessionAndLightAgainWithAMixer)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted, 10000)) << host.output();
    startBusesAndMixers({{mix1, {"57=1"}}});

    auto p = std::make_unique<CQPProcessor>();
    const std::string id = p->configGetClientID();
    mClientIds.insert(id);
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);
    auto* editor = dynamic_cast<CQPEditor*>(p->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->stopTimer(); // the test stands in for the window's tick
    auto* follow = editor->getControlPanel()->control(ControlLayout::followDawVolumeToggle);
    ASSERT_NE(follow, nullptr);
    // A second of the window's ticks: the status row and the page's refresh.
    auto tick = [&] {
        for (int i = 0; i < 20; ++i)
            editor->timerCallback();
    };
    auto lit = [&] {
        tick();
        return editor->getFaderLinkLed().ledState == Kivo::BlinkingLed::on && editor->getFaderLinkLabel().isEnabled()
               && follow->isEnabled();
    };
    auto dark = [&] {
        tick();
        return editor->getFaderLinkLed().ledState == Kivo::BlinkingLed::disabled
               && !editor->getFaderLinkLabel().isEnabled() && !follow->isEnabled();
    };

    ASSERT_TRUE(waitUntil([&] { return p->isConnected() && p->getActiveMixerCount() == 1; }, 10000)) << host.output();
    EXPECT_TRUE(lit()) << "an active mixer";

    // The host stops: its clients are told to leave, the mixer with them.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(15000), 0) << host.output();
    ASSERT_TRUE(waitUntil([&] { return !p->isConnected(); }, 5000));
    EXPECT_TRUE(waitUntil(dark, 3000)) << "mixers " << p->getActiveMixerCount();
    EXPECT_EQ(p->getActiveMixerCount(), 0);
    EXPECT_EQ(p->getFaderLinkFlags(), 0);

    // A host again: the plug-in and the mixer come back by themselves.
    Process& again = startHost();
    ASSERT_TRUE(again.waitFor(kStarted, 10000)) << again.output();
    EXPECT_TRUE(waitUntil([&] { return p->isConnected() && p->getActiveMixerCount() == 1; }, 15000)) << again.output();
    EXPECT_TRUE(waitUntil(lit, 3000));

    p->editorBeingDeleted(editor);
    delete editor;
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    p.reset();
    EXPECT_TRUE(again.waitFor("CLIENT UNREGISTRATION (" + id + ")", 5000)) << again.output();
}

} // namespace
