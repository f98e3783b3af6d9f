// The plug-in's latencies as a session client: what the mixers' numbers come
// to, what the DAW is told and on which thread, and the delayed send.
#include "ChannelDelayer.h"
#include "HostIdentity.h"
#include "PluginLatency.h"
#include "SessionSend.h"
#include "short_rooms_fixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace proctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace session_latency_test {
using namespace PluginLatency;

namespace {

// Each row gives the inputs of ComputeLatencies and three expected results: the latency the DAW
// hears, the delay of the session send, and the engine latency announced to the session. Under AAX
// a host latency of 100 comes off an engine latency of 4095, giving 3995. Outside AAX, a mixer at
// 5000 over an engine at 4095 leaves the send 905 samples to make up. With the host installed the
// DAW is told 0, while the send and announced numbers stay as they were.
TEST(SessionLatency, TheComputationFollowsTheTable)
{
    struct Case
    {
        const char* what;
        bool aax;
        int host, mixer, engine, hdx;
        bool hostMissing;
        // daw, sendDelay and announced are the expected dawLatency, sendDelay and engineLatency of
        // the result, in samples.
        int daw, sendDelay, announced;
    };
    const Case cases[] = {
        {"AAX host 100, engine 4095", true, 100, 0, 4095, 0, true, 3995, 0, 3995},
        {"AAX host 100, engine 4095, installed", true, 100, 0, 4095, 0, false, 0, 0, 3995},
        {"AAX on an HDX auxiliary track", true, 100, 0, 4095, 1, true, 4095, 0, 4095},
        {"AAX host above the engine", true, 500, 0, 0, 0, true, 500, 500, 0},
        {"AAX mixer above the rest", true, 100, 3000, 0, 0, true, 3100, 3100, 0},
        {"mixer 3000", false, 0, 3000, 0, 0, true, 3000, 3000, 0},
        {"mixer 3000, installed", false, 0, 3000, 0, 0, false, 0, 3000, 0},
        // The DAW hears the engine's delay when nothing else carries the audio.
        {"no session, advanced centre", false, 0, 0, 4095, 0, true, 4095, 0, 4095},
        {"no session, advanced centre, installed", false, 0, 0, 4095, 0, false, 0, 0, 4095},
        {"mixer below the engine", false, 0, 1000, 4095, 0, true, 4095, 0, 4095},
        {"mixer above the engine", false, 0, 5000, 4095, 0, true, 5000, 905, 4095},
        {"host latency outside AAX is not used", false, 9000, 0, 0, 0, true, 0, 0, 0},
    };
    for (const Case& k : cases)
    {
        SLatencyInputs in;
        in.aax = k.aax;
        in.hostLatency = k.host;
        in.mixerLatency = k.mixer;
        in.engineLatency = k.engine;
        // The HDX row passes 1 here, and its DAW latency keeps the full 4095: the host's 100 is
        // not taken off.
        in.hdxAuxTrack = k.hdx;
        in.hostMissing = k.hostMissing;
        in.blockSize = 512;
        const SLatencyResult r = ComputeLatencies(in);
        EXPECT_EQ(r.dawLatency, k.daw) << k.what;
        EXPECT_EQ(r.sendDelay, k.sendDelay) << k.what;
        EXPECT_EQ(r.engineLatency, k.announced) << k.what;
    }
    // RingBlocks rounds delay / block size to the nearest whole block, with halves rounding up.
    // 255/512 ≈ 0.498 gives 0, 256/512 = 0.5 gives 1, and 1000/512 ≈ 1.95 gives 2. A block size of
    // 0 gives 0.
    EXPECT_EQ(RingBlocks(1000, 512), 2) << "round(1000 / 512): a ring of three blocks";
    EXPECT_EQ(RingBlocks(255, 512), 0);
    EXPECT_EQ(RingBlocks(256, 512), 1);
    EXPECT_EQ(RingBlocks(1000, 0), 0);

    // Whatever comes in, the send delay fits what was reserved.
    SLatencyInputs extreme;
    // Host and mixer latencies at INT_MAX with the engine latency at INT_MIN would overflow a
    // plain difference, yet the send delay must still land within 0..kMaxSendDelay.
    extreme.aax = true;
    extreme.hostLatency = std::numeric_limits<int>::max();
    extreme.mixerLatency = std::numeric_limits<int>::max();
    extreme.engineLatency = std::numeric_limits<int>::min();
    const SLatencyResult r = ComputeLatencies(extreme);
    EXPECT_GE(r.sendDelay, 0);
    EXPECT_LE(r.sendDelay, kMaxSendDelay);
}

// ScanMixers reduces the mixers' readings (parameters 54, 55 and 57 of each, in that order) to an
// active count, a host latency and a mixer latency. It bounds the latencies to kMaxSessionLatency
// and reads NaN, infinities and negatives as 0.
TEST(SessionLatency, TheMixerScanBoundsWhatOtherClientsPublish)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        std::vector<SMixerReading> mixers; // {54, 55, 57}
        bool aax;
        bool settings;
        float code;
        // code is the settings client's value, passed only when settings is true; active, host and
        // mixer are the expected scan results.
        int active, host, mixer;
    };
    // A mixer counts as active only when its 57 is above 0.5 (0.5 is not, 0.51 is). The mixer
    // latency is the largest 55 over all mixers, active or not: the three-mixer row gets 3000 from
    // an inactive one. 54 becomes the host latency only under AAX, and the largest wins (900 over
    // 700).
    const Case cases[] = {
        {"57 = 0.5 is not active", {{0, 100, 0.5f}}, false, false, 0, 0, 0, 100},
        {"57 = 0.51 is", {{0, 100, 0.51f}}, false, false, 0, 1, 0, 100},
        {"largest 55, active counted", {{0, 100, 1}, {0, 3000, 0}, {0, 20, 1}}, false, false, 0, 2, 0, 3000},
        {"54 only under AAX", {{700, 10, 1}}, false, false, 0, 1, 0, 10},
        {"54 under AAX", {{700, 10, 1}, {900, 0, 0}}, true, false, 0, 1, 900, 10},
        {"non-finite numbers are 0", {{nan, inf, nan}}, true, false, 0, 0, 0, 0},
        {"negative numbers are 0", {{-5, -3000, -1}}, true, false, 0, 0, 0, 0},
        {"huge numbers are bounded", {{1e9f, 1e30f, 1}}, true, false, 0, 1, kMaxSessionLatency, kMaxSessionLatency},
        {"no mixer, no settings client", {}, true, false, 0, 0, 0, 0},
        {"KivoSettings 3", {}, true, true, 3, 0, 2308, 0},
        {"KivoSettings 2", {}, true, true, 2, 0, 2180, 0},
        {"KivoSettings 1: two blocks and 4", {}, true, true, 1, 0, 1028, 0},
        {"KivoSettings 0", {}, true, true, 0, 0, 0, 0},
        {"KivoSettings beyond the bound", {}, true, true, 40, 0, kMaxSessionLatency, 0},
        {"KivoSettings not a number", {}, true, true, nan, 0, 0, 0},
        {"KivoSettings outside AAX", {}, false, true, 3, 0, 0, 0},
        {"KivoSettings with a mixer", {{0, 0, 0}}, true, true, 3, 0, 0, 0},
    };
    for (const Case& k : cases)
    {
        // The settings code is used only under AAX and only when there are no mixer readings at
        // all. Code 1 gives 1028, two 512-sample blocks plus 4. A NaN code gives 0, and code 40
        // stops at kMaxSessionLatency. A single silent mixer overrides it with a host latency of
        // 0.
        const SMixerScan s =
            ScanMixers(k.mixers.data(), k.mixers.size(), k.aax, k.settings ? &k.code : nullptr, 512);
        EXPECT_EQ(s.activeMixers, k.active) << k.what;
        EXPECT_EQ(s.hostLatency, k.host) << k.what;
        EXPECT_EQ(s.mixerLatency, k.mixer) << k.what;
    }
}

// Built as (0, 3), the delayer shifts by three samples: the first three outputs are 0 from its
// empty history, then the input follows. out starts at -1, so any sample left unwritten would
// show.
TEST(SessionLatency, ChannelDelayerDelaysWithinWhatItReserved)
{
    Kivo::ChannelDelayer d(0, 3);
    std::vector<float> in(10);
    std::vector<float> out(10, -1.0f);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i + 1);
    d.delay(in.data(), out.data(), 10);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6, 7}));

    Kivo::ChannelDelayer through(0, 0);
    through.delay(in.data(), out.data(), 10);
    EXPECT_EQ(out, in);

    // A delay beyond the reserve is cut to it; a change loses the history.
    d.reserve(5);
    // After reserve(5), asking for 100 gives 5. The change drops the history, so five zeros lead
    // rather than the tail of the earlier call's input.
    d.setDelay(100);
    EXPECT_EQ(d.getDelay(), 5);
    d.delay(in.data(), out.data(), 10);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
    // A negative request leaves the delay at 5.
    d.setDelay(-1);
    EXPECT_EQ(d.getDelay(), 5);

    // Built with -1, the delayer holds nothing: setDelay(4) and delay() leave out with the
    // previous call's values, which the next check compares against.
    Kivo::ChannelDelayer empty(0, -1);
    empty.setDelay(4);
    empty.delay(in.data(), out.data(), 10); // nothing to delay with, nothing written
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
}

// The send keeps parameter sets in a ring one slot longer than its ring-block count. 1000 samples
// at 512 rounds to 2 blocks, so the ring has 3 slots, and each block leaves with the parameters
// handed in two blocks before.
TEST(SessionLatency, TheSendRingSendsTheParametersOfTwoBlocksEarlier)
{
    CSessionSend send;
    send.Prepare(512);
    send.SetDelay(1000, RingBlocks(1000, 512));
    EXPECT_EQ(send.GetRingBlocks(), 2);
    EXPECT_EQ(send.GetRingSize(), 3);

    std::vector<float> channel(512, 0.0f);
    const float* channels[1] = {channel.data()};
    std::array<float*, CSessionSend::kChannels> out{};
    for (int block = 0; block < 6; ++block)
    {
        channel.assign(512, float(block + 1));
        CSessionSend::Parameters p{};
        p.fill(float(block + 1));
        ASSERT_EQ(send.Process(channels, 1, 512, p, out), 1);
        // Block b's parameters were filled with b + 1, so the set from two blocks before holds b -
        // 1. The first two blocks find empty slots and get 0. Only indexes 0 and 4 are checked as
        // delayed; 7 and 10 come back as given.
        const float expected = block >= 2 ? float(block - 1) : 0.0f; // the template before
        EXPECT_EQ(p[0], expected) << block;
        EXPECT_EQ(p[4], expected) << block;
        EXPECT_EQ(p[7], float(block + 1)) << "the link level is not delayed";
        EXPECT_EQ(p[10], float(block + 1)) << "the pulse code is not delayed";
        // 1000 samples later: block b's samples start at 512 b + 1000.
        const int delayedFrom = block * 512 - 1000;
        for (int i : {0, 511})
        {
            const int source = delayedFrom + i;
            const float audio = source < 0 ? 0.0f : float(source / 512 + 1);
            EXPECT_EQ(out[0][i], audio) << block << " " << i;
        }
    }

    // A ring never shrinks; without ring blocks the parameters go as they are.
    send.SetDelay(100, 0);
    // SetDelay(100, 0) keeps the ring at three slots, but with zero ring blocks the parameters,
    // here all 9, come back unchanged.
    EXPECT_EQ(send.GetRingSize(), 3);
    CSessionSend::Parameters p{};
    p.fill(9.0f);
    send.Process(channels, 1, 512, p, out);
    EXPECT_EQ(p[0], 9.0f);

    // A block longer than the buffers is cut to them; more than 16 channels to 16.
    std::vector<float> longBlock(8192, 1.0f);
    std::vector<const float*> many(20, longBlock.data());
    // With 20 channel pointers of 8192 samples each, Process reports 16 channels sent, and the
    // block length is cut to the prepared buffers.
    EXPECT_EQ(send.Process(many.data(), 20, 8192, p, out), 16);
}

// Records on which threads the DAW hears of a latency change.
class LatencyListener : public juce::AudioProcessorListener
{
public:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    // Only notifications with latencyChanged count. Each records the calling thread and the
    // latency the processor reports at that moment, under the mutex, since notifications may come
    // from any thread the processor uses.
    void audioProcessorChanged(juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (!details.latencyChanged)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        latencies.push_back(p->getLatencySamples());
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> latencies;
};

class SessionLatencyProcessor : public ProcessorTest
{
};

// The scan is taken as if it came from the connection thread. Three blocks on another thread move
// the send delay at once, but the DAW's latency waits for the message thread, and the listener
// must never be called from the audio thread.
TEST_F(SessionLatencyProcessor, TheDAWHearsOfAScanOnTheMessageThreadAndTheNextBlockDelaysTheSend)
{
    auto p = makeProcessor();
    ASSERT_TRUE(p->isHostMissing());
    LatencyListener listener;
    p->addListener(&listener);
    p->prepareToPlay(48000.0, 512);
    EXPECT_EQ(p->getLatencySamples(), 0);

    // What a scan on the connection thread found: a mixer 3000 samples late.
    Inside(p)._TakeMixerScan({1, 0, 3000});
    // The scan's fields are the active count, the host latency and the mixer latency, in that
    // order, as getActiveMixerCount and getMixerLatency show.
    EXPECT_EQ(p->getMixerLatency(), 3000);
    EXPECT_EQ(p->getActiveMixerCount(), 1);
    std::thread::id audio;
    for (int i = 0; i < 3; ++i)
    {
        auto b = noiseBuffer(14, 2, 512, 7u + unsigned(i));
        audio = processOnOtherThread(*p, b);
    }
    EXPECT_EQ(p->getSessionSend().GetDelay(), 3000);
    // Ring blocks follow RingBlocks: 3000 / 512 ≈ 5.86 rounds to 6.
    EXPECT_EQ(p->getSessionSend().GetRingBlocks(), 6);
    EXPECT_EQ(p->getLatencySamples(), 0) << "not before the message thread ran";
    Inside(p)._ServiceMessageThread();
    EXPECT_EQ(p->getLatencySamples(), 3000);
    {
        const std::lock_guard<std::mutex> lock(listener.mutex);
        EXPECT_EQ(listener.threads.count(audio), 0u);
        ASSERT_FALSE(listener.latencies.empty());
        EXPECT_EQ(listener.latencies.back(), 3000);
    }
    // The session hears the engine's latency, not the mixer's.
    Inside(p)._PublishLatencies(false);
    // Offline parameters 2 and 33 carry the engine latency the session hears, still 0 here even
    // though the mixer is at 3000.
    EXPECT_EQ(p->getOfflineParameter(2), 0.0f);
    EXPECT_EQ(p->getOfflineParameter(33), 0.0f);

    // The advanced centre's 4095 samples: with the host missing the DAW hears
    // the larger of the mixer's and the engine's latency.
    Inside(p)._SetEngineLatency(4095);
    // Setting the engine latency updates the DAW's number without a message-thread pass. With the
    // host missing, the DAW hears max(3000, 4095) = 4095, and it stays 4095 when a later scan
    // finds no mixer.
    EXPECT_EQ(p->getLatencySamples(), 4095);
    EXPECT_EQ(p->getOfflineParameter(2), 4095.0f);
    EXPECT_EQ(p->getOfflineParameter(33), 4095.0f);
    Inside(p)._TakeMixerScan({0, 0, 0});
    Inside(p)._ServiceMessageThread();
    EXPECT_EQ(p->getLatencySamples(), 4095);
    EXPECT_EQ(p->getActiveMixerCount(), 0);
    p->removeListener(&listener);
}

TEST_F(SessionLatencyProcessor, WithTheHostInstalledTheDAWIsToldNothing)
{
    // QP_LIBRARY_ROOT points at a temporary tree only while the two processors are made, and is
    // restored before any check. The host is looked for at construction: the installed processor
    // keeps its answer after the file is deleted.
    const char* saved = std::getenv("QP_LIBRARY_ROOT");
    const std::string savedRoot = saved != nullptr ? saved : "";
    const auto root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("qp-lib", "", false);
    const auto program = root.getChildFile("Application Support/Kivo Technologies/Q3DHost/Q3DHost");
    ASSERT_TRUE(program.create().wasOk());
    setenv("QP_LIBRARY_ROOT", root.getFullPathName().toRawUTF8(), 1);
    auto installed = makeProcessor();
    // A folder under the program's name is no program.
    program.deleteFile();
    program.createDirectory();
    auto folder = makeProcessor();
    setenv("QP_LIBRARY_ROOT", savedRoot.c_str(), 1);
    root.deleteRecursively();

    EXPECT_FALSE(installed->isHostMissing());
    EXPECT_TRUE(folder->isHostMissing());
    installed->prepareToPlay(48000.0, 512);
    Inside(installed)._SetEngineLatency(4095);
    Inside(installed)._TakeMixerScan({1, 0, 3000});
    Inside(installed)._ServiceMessageThread();
    // With the host installed the DAW hears 0 whatever the engine and mixer latencies. The send
    // delay is only taken when a block is processed.
    EXPECT_EQ(installed->getLatencySamples(), 0);
    auto b = noiseBuffer(14, 2, 512, 3u);
    process(*installed, b);
    EXPECT_EQ(installed->getSessionSend().GetDelay(), 0) << "the mixer's 3000 lie within the engine's 4095";
    Inside(installed)._SetEngineLatency(0);
    process(*installed, b);
    EXPECT_EQ(installed->getSessionSend().GetDelay(), 3000);
}

TEST_F(SessionLatencyProcessor, UnderAAXTheHostLatencyComesOffTheEngineLatency)
{
    // The AAX identity is overridden only around makeProcessor and cleared at once, so this
    // processor keeps what it saw at construction and later ones see the real host.
    HostIdentity aax;
    aax.aaxWrapper = true;
    setHostIdentityOverride(aax);
    auto p = makeProcessor();
    clearHostIdentityOverride();
    ASSERT_TRUE(p->isAAXWrapper());
    p->prepareToPlay(48000.0, 512);
    Inside(p)._TakeMixerScan({0, 100, 0});
    Inside(p)._SetEngineLatency(4095);
    // 4095 - 100 = 3995 goes both to the DAW and to offline parameters 2 and 33. The mixer latency
    // of 0 lies within the engine's, so the send delay stays 0.
    EXPECT_EQ(p->getLatencySamples(), 3995);
    EXPECT_EQ(p->getOfflineParameter(2), 3995.0f);
    EXPECT_EQ(p->getOfflineParameter(33), 3995.0f);
    auto b = noiseBuffer(14, 2, 512, 5u);
    process(*p, b);
    EXPECT_EQ(p->getSessionSend().GetDelay(), 0);
}

TEST_F(SessionLatencyProcessor, TheHostsFlagWordMovesMuteAndSolo)
{
    auto p = makeProcessor();
    struct Case
    {
        float word;
        float mute, solo;
    };
    // Index 0 of the offline parameters is a flag word: 1 sets mute, 2 sets solo, and both set
    // both. 7 also gives both, and NaN clears both.
    const Case cases[] = {{3.0f, 1, 1}, {0.0f, 0, 0}, {1.0f, 1, 0}, {2.0f, 0, 1}, {7.0f, 1, 1},
                          {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
    for (const Case& k : cases)
    {
        std::queue<std::pair<unsigned, float>> changes;
        changes.push({0u, 0.0f});
        float params[35] = {};
        params[0] = k.word;
        p->offlineParameterChanged(changes, params);
        EXPECT_EQ(p->getParameter(kParamMute), k.mute) << k.word;
        EXPECT_EQ(p->getParameter(kParamSolo), k.solo) << k.word;
    }
    // Other indexes leave the parameters alone.
    std::queue<std::pair<unsigned, float>> other;
    // The queue names which indexes changed. With only index 5 named, the word 3 at index 0 is not
    // read, and mute stays at the 0 the NaN case left.
    other.push({5u, 0.0f});
    float params[35] = {3.0f};
    p->offlineParameterChanged(other, params);
    EXPECT_EQ(p->getParameter(kParamMute), 0.0f);
}

TEST_F(SessionLatencyProcessor, TheClientPresentsItselfAsASourceThatLooksForItsBus)
{
    auto p = makeControlledProcessor();
    // The client registers as a source: offline parameter 5 holds the four-character code, the
    // mode is 1, there is one auto-connect, and there is no DAW slot yet (-1). Output mode 3 sets
    // offline parameter 32 to 13 and cuts the send channels from 16 to 12.
    EXPECT_EQ(p->configGetName(), "Q-T Pro");
    EXPECT_EQ(p->configGetDefaultName(), "Q-T Pro");
    EXPECT_EQ(p->getOfflineParameterCount(), 35);
    EXPECT_EQ(p->configGetMode(), 1);
    EXPECT_EQ(std::bit_cast<std::int32_t>(p->getOfflineParameter(5)), 0x4B535243) << "'KSRC'";
    EXPECT_EQ(p->configGetAutoConnectCount(), 1);
    EXPECT_EQ(p->getDawSlot(), -1);
    EXPECT_EQ(p->getSendChannelCount(), 16);
    p->SetOutputMode(3);
    EXPECT_EQ(p->getOfflineParameter(32), 13.0f);
    EXPECT_EQ(p->getSendChannelCount(), 12);
}

class SessionSendProcessor : public ShortRoomsProcessorTest
{
};

TEST_F(SessionSendProcessor, EachSentBlockCarriesItsParametersAndNeverOverflows)
{
    // Output mode 3 is applied through the preset thread, so the wait makes sure the blocks run
    // under it.
    auto p = prepared();
    p->SetOutputMode(3);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    auto b = noiseBuffer(14, 2, 512, 11u, 0.0f);
    process(*p, b);
    process(*p, b);
    ASSERT_GT(p->getSentBlockCount(), 0);
    CSessionSend::Parameters sent = p->getLastSentParameters();
    float peak = 0.0f;
    for (int l = 0; l < kNumLabels; ++l)
        if (p->getLabelOutput(l) >= 0)
            peak = std::max(peak, p->getOutputPeak(l));
    EXPECT_GT(peak, 0.0f);
    // In the parameters sent, index 4 carries the peak of the outputs that have a label output,
    // index 6 the DAW slot (-1 here) and index 7 the link level at 0.001.
    const CSessionSend::Parameters expected = {1, 1, 0, 0, peak, 0, -1, 0.001f, 1, 0, 0};
    EXPECT_EQ(sent, expected);

    // Blocks longer than prepared, with a send delay: nothing is written past
    // the send buffers (the sanitizer trees watch this).
    Inside(p)._TakeMixerScan({0, 0, kMaxSessionLatency});
    // Block lengths of 4096, 4095, 1 and 4096 against a preparation of 512, with the send delay at
    // its maximum, exercise the cut to the buffers with odd and tiny sizes.
    for (int n : {4096, 4095, 1, 4096})
    {
        auto longer = noiseBuffer(14, 2, n, 13u);
        process(*p, longer);
    }
    EXPECT_EQ(p->getSessionSend().GetDelay(), kMaxSessionLatency);
    // Mute fades out (those blocks are sent); a muted block then sends nothing.
    p->setParameter(kParamMute, 1.0f);
    // The fade may take several blocks. Eight is the bound, and the loop stops as soon as the gain
    // reaches 0.
    for (int i = 0; i < 8 && p->getSwitchFade().GetGain() > 0.0f; ++i)
        process(*p, b);
    EXPECT_EQ(p->getSwitchFade().GetGain(), 0.0f);
    const int before = p->getSentBlockCount();
    process(*p, b);
    EXPECT_EQ(p->getSentBlockCount(), before);
}

// The send delay and the engine's own latency change in the same block: the
// DAW hears of the advanced centre's 4095 samples at once, but the engine
// takes them with the version that plays it, after a fade and the new
// centre's filling; a send moved at the DAW's word led the engine by that
// long.
class SessionLatencyPlaying : public ShortRoomsProcessorTest
{
};

TEST_F(SessionLatencyPlaying, TheSendDelayMovesInTheBlockTheEngineLatencyDoes)
{
    constexpr int kBlock = 64;
    constexpr int kMixer = 3000; // within the engine's 4095: the send's delay goes to 0
    auto p = makeControlledProcessor();
    p->prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    p->getControl()->SetInputMode(1);
    p->getControl()->SetCenterMode(0);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    // One active mixer at 3000. With centre mode 0 the engine's own latency starts at 0, so the
    // send carries all 3000.
    Inside(p)._TakeMixerScan({1, 0, kMixer});

    // Per block, on the audio thread: the send delay and the engine's own
    // delay, read after the block.
    constexpr size_t kStored = 8192;
    // The vectors are filled with -1 so unwritten entries stand out. Only the audio thread writes
    // them, and the main thread reads them after join.
    std::vector<int> sendDelays(kStored, -1);
    std::vector<int> engineLatencies(kStored, -1);
    std::atomic<int> blocks{0};
    std::atomic<bool> stopping{false};
    std::thread audio([&] {
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        juce::MidiBuffer midi;
        // Real-time pacing: 64 samples at 48 kHz is 1,333,333 ns per block. If the thread falls
        // more than ten periods behind, the schedule restarts from now instead of running blocks
        // back to back.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * kBlock / 48000);
        auto next = std::chrono::steady_clock::now();
        while (!stopping.load() && blocks.load() < static_cast<int>(kStored))
        {
            // k is read before the block and blocks is incremented after the stores, so the loop
            // bound keeps every store below kStored.
            const int k = blocks.load();
            fillSine(b, kBlock, static_cast<long long>(k) * kBlock);
            p->processBlock(b, midi);
            sendDelays[static_cast<size_t>(k)] = p->getSessionSend().GetDelay();
            engineLatencies[static_cast<size_t>(k)] = Inside(p)._EngineDelay();
            ++blocks;
            next += period;
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() > next + 10 * period)
                next = std::chrono::steady_clock::now();
        }
    });
    const auto waitFor = [&](const std::function<bool()>& done) {
        // Each wait gives up after 60 s, or once the audio thread has filled its storage. It
        // returns whether the condition finally holds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && blocks.load() < static_cast<int>(kStored) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    // Twenty blocks under centre mode 0 give the reference. Then centre mode 3 is requested, and
    // once it plays, twenty more blocks are recorded.
    const int first = 20;
    EXPECT_TRUE(waitFor([&] { return blocks.load() >= first; }));
    p->getControl()->SetCenterMode(3);
    EXPECT_TRUE(p->getControl()->WaitForPresetThread());
    EXPECT_TRUE(waitFor([&] { return p->getPlayingCenterMode() == 3; }));
    const int played = blocks.load();
    EXPECT_TRUE(waitFor([&] { return blocks.load() >= played + 20; }));
    stopping = true;
    audio.join();

    const int count = blocks.load();
    ASSERT_GT(count, first);
    EXPECT_EQ(engineLatencies[first], 0);
    EXPECT_EQ(sendDelays[first], kMixer);
    EXPECT_EQ(engineLatencies[static_cast<size_t>(count - 1)], 4095);
    EXPECT_EQ(sendDelays[static_cast<size_t>(count - 1)], 0);
    // changeOf returns the first block after the reference whose value differs from the block
    // before, or -1. The send delay must go from 3000 to 0 in the very block where the engine
    // latency goes from 0 to 4095.
    const auto changeOf = [&](const std::vector<int>& v) {
        for (int k = first + 1; k < count; ++k)
            if (v[static_cast<size_t>(k)] != v[static_cast<size_t>(k - 1)])
                return k;
        return -1;
    };
    EXPECT_NE(changeOf(engineLatencies), -1);
    EXPECT_EQ(changeOf(sendDelays), changeOf(engineLatencies))
        << "the block the send delay changed in, and the engine's";
    // The DAW and the session were told the new latency.
    Inside(p)._ServiceMessageThread();
    // Only after the message thread runs is the new 4095 reported to the DAW and in offline
    // parameter 2.
    EXPECT_EQ(p->getLatencySamples(), 4095);
    EXPECT_EQ(p->getOfflineParameter(2), 4095.0f);
}

} // namespace

} // namespace session_latency_test
