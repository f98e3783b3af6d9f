// The fader link: the DAW values a party outside writes into a real
// "LIPC_SESSION_PANNER_DAW_VALS" segment, the flags and Volume that follow
// them, the markers and calibration pulses of the DAW output, the send
// parameters of the link and the latency it adds.
#include "FaderLink.h"
#include "proc_fixture.h"
#include "lipc/lipc_gain.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_shm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace proctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace fader_link_test {
using namespace FaderLink;

namespace {

constexpr int kSlot = 38;

// A processor that finds the host program installed (or not), linked to an
// active mixer with `slot`, and the DAW values segment of its session.
class LinkRig
{
public:
    LinkRig(bool installed, int blockSize, int slot = kSlot)
    {
        // One segment per session: a second rig at the same time shares it.
        if (auto held = s_values.lock())
            values = held;
        else
            s_values = values = std::make_shared<Segment>(LIPC::SessionNames().dawValues().c_str());
        const char* saved = std::getenv("QP_LIBRARY_ROOT");
        const std::string savedRoot = saved != nullptr ? saved : "";
        // A folder of this rig's own: test programs run side by side, and a
        // name chosen by looking first can be another's, deleted under it.
        std::string pattern = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getChildFile("qp-link-lib-XXXXXX")
                                  .getFullPathName()
                                  .toStdString();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        const juce::File root(pattern);
        if (installed)
        {
            EXPECT_TRUE(root.getChildFile("Application Support/Kivo Technologies/Q3DHost/Q3DHost").create().wasOk());
            setenv("QP_LIBRARY_ROOT", root.getFullPathName().toRawUTF8(), 1);
        }
        p = std::make_unique<CQPProcessor>(CQPProcessor::EControl::bare);
        // Nothing serves this program's session: the connection thread's
        // passes (the first a second after construction, which a rig on a
        // loaded machine outlives) would find no session and drop the mixer
        // scans the tests hand in.
        p->stopLIPCSession();
        setenv("QP_LIBRARY_ROOT", savedRoot.c_str(), 1);
        root.deleteRecursively();
        EXPECT_EQ(p->isHostMissing(), !installed);

        p->setPlayHead(&head);
        p->prepareToPlay(48000.0, blockSize);
        p->SetOutputMode(3);
        Inside(p).setInputChannelsFromMode();
        Inside(p)._SetDawSlot(slot);
        Inside(p)._TakeMixerScan({1, 0, 0});
        EXPECT_TRUE(values->isAttached());
    }

    LIPC::SHM_Panner_DAW_Values& daw() { return *values->get(); }
    LIPC::SHM_Panner_DAW_Values* segment() { return values->get(); }

    // One block; the DAW values go in as the connected client's refresh
    // hands them over (this process serves no session).
    void run(juce::AudioBuffer<float>& b, bool moving = true, bool bypassed = false)
    {
        p->updateDAWvaluesCallback(values->get(), 1);
        if (moving)
            head.time += b.getNumSamples();
        if (bypassed)
            processBypassed(*p, b);
        else
            process(*p, b);
    }

    using Segment = LIPC::ShmManagedCreateOpen<LIPC::SHM_Panner_DAW_Values>;
    TestPlayHead head;
    std::shared_ptr<Segment> values;
    std::unique_ptr<CQPProcessor> p;
    static inline std::weak_ptr<Segment> s_values;
};

class FaderLinkTest : public ProcessorTest
{
};

bool allZero(const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        if (b.getMagnitude(c, 0, b.getNumSamples()) != 0.0f)
            return false;
    return true;
}

// The nonzero samples of a channel.
std::vector<std::pair<int, float>> nonZero(const juce::AudioBuffer<float>& b, int c)
{
    std::vector<std::pair<int, float>> out;
    for (int i = 0; i < b.getNumSamples(); ++i)
        if (b.getSample(c, i) != 0.0f)
            out.emplace_back(i, b.getSample(c, i));
    return out;
}

} // namespace

TEST_F(FaderLinkTest, TheDAWOutputFollowsTheHostProgramTheMixersAndTheTransport)
{
    struct Case
    {
        const char* what;
        bool installed;
        int activeMixers;
        bool moving;
        bool processed; // the DAW output is the processed audio (else silence)
        int markerFlag; // flag value 1 after the block
    };
    const Case cases[] = {
        {"host program missing", false, 1, true, true, 0},
        {"host present, no active mixer", true, 0, true, false, 0},
        {"link active, transport still", true, 1, false, true, 1},
    };
    for (const Case& k : cases)
    {
        LinkRig rig(k.installed, 512);
        LinkRig twin(false, 512); // processed audio, no link
        Inside(twin.p)._TakeMixerScan({0, 0, 0});
        Inside(rig.p)._TakeMixerScan({k.activeMixers, 0, 0});
        rig.daw().mSlotGain[kSlot] = -1.0f; // linked, no gain: the Volume stays
        for (int block = 0; block < 6; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, 512, 11u + unsigned(block));
            auto t = b;
            // Bypassed: the dry inputs reach their routed outputs, which a
            // processor without units would not give.
            rig.run(b, k.moving, true);
            twin.run(t, k.moving, true);
            if (block < 5)
                continue;
            EXPECT_FALSE(allZero(t)) << k.what;
            if (k.processed)
                for (int c = 0; c < kOutputs; ++c)
                    EXPECT_TRUE(channelsEqual(b, t, c)) << k.what << " channel " << c;
            else
                EXPECT_TRUE(allZero(b)) << k.what;
            EXPECT_EQ(rig.p->getFaderLinkFlags() & kFlagMarkers, k.markerFlag) << k.what;
        }
    }
}

TEST_F(FaderLinkTest, TheDAWValueSetsTheFlagsAndTheVolumeOnEveryFourthCheckOnly)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float gainVolume = LIPC::dBToPTGainParameter(LIPC::amplitude2db(0.5f));
    struct Case
    {
        float gain;
        int flags;
        bool volumeMoves;
    };
    const Case cases[] = {
        {-5.0f, 0, false}, {-2.0f, 0, false}, {-1.5f, 0, false}, {-1.1f, kFlagLinked, false},
        {-0.7f, kFlagLinked, false}, {-0.6f, kFlagLinked | kFlagNear, false}, {-0.1f, kFlagLinked | kFlagNear, false},
        {0.5f, kFlagLinked | kFlagGain, true},
        // Outside input that is no number: no link, and never the Volume.
        {nan, 0, false}, {inf, 0, false}, {-inf, 0, false},
    };
    for (const Case& k : cases)
    {
        LinkRig rig(true, 512);
        const float volume = rig.p->getParameter(kParamVolume);
        rig.daw().mSlotGain[kSlot] = k.gain;
        rig.p->updateDAWvaluesCallback(rig.segment(), 1);
        for (int check = 1; check <= 3; ++check)
            Inside(rig.p).checkDAWparameters();
        EXPECT_EQ(rig.p->getFaderLinkFlags(), 0) << k.gain << ": not before the fourth check";
        Inside(rig.p).checkDAWparameters();
        EXPECT_EQ(rig.p->getFaderLinkFlags(), k.flags) << k.gain;
        EXPECT_EQ(rig.p->getParameter(kParamVolume), k.volumeMoves ? gainVolume : volume) << k.gain;
        EXPECT_TRUE(std::isfinite(rig.p->getParameter(kParamVolume))) << k.gain;
    }
}

TEST_F(FaderLinkTest, ASlotTooCloseToTheEndOfThePreparedBlockSwitchesTheLinkOff)
{
    LinkRig rig(true, 48, 40); // 40 >= 48 - 8
    rig.daw().mSlotGain[40] = 0.5f;
    for (int block = 0; block < 8; ++block)
    {
        auto b = noiseBuffer(kOutputs, 2, 48, 3u);
        rig.run(b);
        EXPECT_TRUE(allZero(b));
    }
    EXPECT_EQ(rig.p->getFaderLinkFlags(), 0);
    EXPECT_EQ(rig.p->getLastSentParameters()[6], -40.0f);

    // A slot outside the values' arrays reads as absent; -1 writes nothing.
    for (int slot : {-1, 5000})
    {
        LinkRig far(true, 512, slot);
        for (int block = 0; block < 8; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, 512, 3u);
            far.run(b);
            EXPECT_TRUE(allZero(b)) << slot;
        }
        EXPECT_EQ(far.p->getFaderLinkFlags(), 0) << slot;
    }
}

TEST_F(FaderLinkTest, MarkersLandInsideTheBlockWhereverTheOffsetPutsThem)
{
    constexpr int n = 512;
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t small = std::numeric_limits<std::int32_t>::min();
    struct Case
    {
        std::int32_t offset, phase;
        int level, channel, slot; // positions
        int slotBlock;            // (movingBlocks - 1) mod 16 of the slot marker
    };
    const Case cases[] = {
        {0, 0, 38, 19, 5, 15},
        {10, 0, 28, 9, 507, 14}, // r = 1: 5 - 10 < 0 and 38 >= 10
        {10, 3, 28, 9, 507, 11},
        {50, 0, 500, 481, 467, 15}, // beyond the slot: r = 0
        // Beyond one block and at the ends of the range: reduced, never outside.
        {600, 0, ReducePosition(38 - 600, n), ReducePosition(19 - 600, n), ReducePosition(5 - 600, n), 15},
        {-3, 0, 41, 22, 8, 15},
        {big, 0, ReducePosition(38LL - big, n), ReducePosition(19LL - big, n), ReducePosition(5LL - big, n), 15},
        {small, 0, ReducePosition(38LL - small, n), ReducePosition(19LL - small, n), ReducePosition(5LL - small, n), 15},
    };
    for (const Case& k : cases)
    {
        LinkRig rig(true, n);
        rig.daw().mSlotGain[kSlot] = -1.0f;
        rig.daw().mSlotSampleOffset[kSlot] = k.offset;
        rig.daw().mSlotBlockPhase[kSlot] = k.phase;
        rig.daw().mPulseToken = 0; // no calibration window
        int slotMarkers = 0;
        for (int block = 1; block <= 40; ++block)
        {
            juce::AudioBuffer<float> b(kOutputs, n);
            b.clear(); // silent: the level marker carries 0.001
            rig.run(b);
            if (block < 5)
                continue; // the first checks
            for (int c : {0, 5, kOutputs - 1})
            {
                const auto marks = nonZero(b, c);
                const bool withSlot = (block - 1) % 16 == k.slotBlock;
                slotMarkers += (withSlot && c == 0) ? 1 : 0;
                std::vector<std::pair<int, float>> expected = {
                    {k.level, 0.001f}, {k.channel, -(float(c) * 0.0001f + 0.001f)}};
                if (withSlot)
                    expected.emplace_back(k.slot, -(float(kSlot) * 0.000001f + 0.001f));
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(marks, expected) << "offset " << k.offset << " phase " << k.phase << " block " << block
                                           << " channel " << c;
            }
        }
        EXPECT_EQ(slotMarkers, 2) << "offset " << k.offset << ": one slot marker every sixteenth block";
    }
}

TEST_F(FaderLinkTest, PulseCodesOverOneWindowPerBlockSize)
{
    for (int B : {128, 256, 512, 1024, 4096})
        for (int slot : {kSlot, kSlot + 1, 39 + 38})
        {
            const SPulseGrid g = PulseGrid(B);
            SPulseState state{1, 0};
            int windowBlocks = 0;
            int triples = 0;
            int tripleBlock = 0;
            const int end = g.windowBlocks + g.firstBlocks;
            for (int b = 1; b <= end + 10; ++b)
            {
                const int c = PulseCode(B, b, slot, state, windowBlocks);
                const std::string what = "B " + std::to_string(B) + " slot " + std::to_string(slot) + " block "
                                         + std::to_string(b);
                if (B < 256 || b > end)
                {
                    EXPECT_EQ(c, kPulseNone) << what;
                    continue;
                }
                if (b < g.firstBlocks)
                {
                    EXPECT_EQ(c, kPulseWindow) << what;
                }
                const bool inStep = b >= g.firstBlocks
                                    && ((b - 1 - g.firstBlocks) / g.stepBlocks) % g.steps == slot / g.slotsPerGroup;
                if (c == kPulseTriple)
                {
                    ++triples;
                    tripleBlock = b;
                    EXPECT_TRUE(inStep) << what;
                    EXPECT_EQ((b - 1) % 2, slot % 2) << what;
                }
                else if (inStep && tripleBlock != 0)
                    EXPECT_EQ(c, kPulseDone) << what;
                else
                    EXPECT_EQ(c, kPulseWindow) << what;
            }
            EXPECT_EQ(triples, (B >= 256 && slot / g.slotsPerGroup < g.steps) ? 1 : 0) << B << " " << slot;
            EXPECT_EQ(windowBlocks, B >= 256 ? end : 0) << B;
        }

    // No request: no window. Prepared blocks whose groups hold more than 512
    // slots keep one step (no division by zero).
    SPulseState none{0, 0};
    int windowBlocks = 0;
    EXPECT_EQ(PulseCode(512, 70, kSlot, none, windowBlocks), kPulseNone);
    for (int B : {30274, 30275, 1 << 20})
    {
        EXPECT_GE(PulseGrid(B).steps, 1) << B;
        SPulseState s{1, 0};
        for (int b = 1; b < 100; ++b)
            PulseCode(B, b, kSlot, s, windowBlocks);
    }
    for (int n : {1, 8, 40, 63, 64, 66, 67, 512, 4096})
    {
        const std::int64_t q = PulseCentre(kSlot, n, 1);
        EXPECT_GE(q, 1) << n;
        if (n >= 67)
        {
            EXPECT_LT(q + 1, n) << n;
        }
    }
}

TEST_F(FaderLinkTest, TheProcessorSendsThePulseAndWritesItsTripleAndATokenOfZeroCancels)
{
    constexpr int n = 512;
    const SPulseGrid g = PulseGrid(n);
    // The triple's place: (38 mod 8) x 59 + 30 (odd request) + 0 (38 / 8 even).
    constexpr int q = 6 * 59 + 30;
    struct Run
    {
        std::vector<float> codes, levels;
        int triples = 0;
    };
    auto runWindow = [&](std::int32_t token, int hostLatency, int mixerLatency) -> Run {
        LinkRig rig(true, n);
        Inside(rig.p)._TakeMixerScan({1, hostLatency, mixerLatency});
        rig.daw().mSlotGain[kSlot] = -1.0f;
        rig.daw().mPulseToken = token;
        Run r;
        for (int block = 1; block <= g.windowBlocks + g.firstBlocks + 4; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, n, 100u + unsigned(block));
            rig.run(b);
            const CSessionSend::Parameters sent = rig.p->getLastSentParameters();
            r.codes.push_back(sent[10]);
            r.levels.push_back(sent[7]);
            if (mixerLatency == 0 || sent[10] != 0.0f)
            {
                // (After a window, a delayed send first sends what its ring
                // held before the window.)
                EXPECT_EQ(sent[6], float(kSlot)) << block;
                EXPECT_EQ(sent[8], float(kOutputs)) << block;
                EXPECT_EQ(sent[9], -1.0f) << block;
            }
            if (sent[10] != 0.0f && block > 2 && mixerLatency > 0)
            {
                // Inside a window the block goes out undelayed: its own peak.
                float peak = 0.0f;
                for (int l = 0; l < kNumLabels; ++l)
                    peak = std::max(peak, rig.p->getOutputPeak(l));
                EXPECT_EQ(sent[4], peak) << block;
            }
            const auto marks = nonZero(b, 0);
            if (sent[10] == 2.0f && hostLatency == 0)
            {
                ++r.triples;
                const float l = sent[7];
                const std::vector<std::pair<int, float>> expected = {
                    {q - 1, 38.0f / 1000.0f * l}, {q, -l}, {q + 1, float(std::cos(38.0) * std::cos(38.0)) * l}};
                EXPECT_EQ(marks.size(), 3u) << block;
                for (size_t i = 0; i < std::min<size_t>(3, marks.size()); ++i)
                {
                    EXPECT_EQ(marks[i].first, expected[i].first) << block;
                    EXPECT_FLOAT_EQ(marks[i].second, expected[i].second) << block;
                }
            }
            else if (sent[10] < 0.0f && hostLatency == 0)
            {
                EXPECT_TRUE(marks.empty()) << block;
            }
        }
        return r;
    };

    const Run now = runWindow(1, 0, 0);
    EXPECT_EQ(now.triples, 1);
    EXPECT_EQ(now.codes.front(), -1.0f);
    EXPECT_EQ(now.codes.back(), 0.0f);
    // With a host latency the level and the code reach the parameters two
    // blocks later.
    const Run later = runWindow(1, 500, 0);
    ASSERT_EQ(later.codes.size(), now.codes.size());
    for (size_t i = 2; i < now.codes.size(); ++i)
    {
        EXPECT_EQ(later.codes[i], now.codes[i - 2]) << i;
        EXPECT_EQ(later.levels[i] > 0.001f, now.levels[i - 2] > 0.001f) << i;
    }
    // A send delay leaves the window's blocks undelayed (checked inside).
    runWindow(1, 0, 3000);

    const Run cancelled = runWindow(0, 0, 0);
    for (float c : cancelled.codes)
        EXPECT_EQ(c, 0.0f);
}

TEST_F(FaderLinkTest, ChangedDAWValuesRaiseTheLatencyChangeCountOnceEachAndTheNextBlockTakesTheLinkTerm)
{
    struct Case
    {
        const char* what;
        std::int32_t offset, phase, latency, active;
        int raised;
    };
    const Case cases[] = {
        {"nothing changed", 0, 0, 0, 1, 0},
        {"sample offset", 10, 0, 0, 1, 1},
        {"block phase", 0, 1, 0, 1, 1},
        {"link latency", 0, 0, 1000, 1, 1},
        {"its switch", 0, 0, 0, 0, 1},
        {"all four", 10, 1, 1000, 0, 4},
    };
    for (const Case& k : cases)
    {
        LinkRig rig(true, 512);
        auto b = noiseBuffer(kOutputs, 2, 512, 5u);
        rig.run(b); // the first copy and the recomputation it asked for
        rig.run(b);
        ASSERT_EQ(rig.p->getLatencyChangeCount(), 0) << k.what;
        rig.daw().mSlotSampleOffset[kSlot] = k.offset;
        rig.daw().mSlotBlockPhase[kSlot] = k.phase;
        rig.daw().mLinkLatency = k.latency;
        rig.daw().mLinkLatencyActive = k.active;
        rig.daw().mSlotGain[kSlot] = 0.25f; // the gain is no latency
        rig.daw().mPulseToken = 9;          // nor the token
        rig.p->updateDAWvaluesCallback(rig.segment(), 1);
        EXPECT_EQ(rig.p->getLatencyChangeCount(), k.raised) << k.what;
        rig.p->updateDAWvaluesCallback(rig.segment(), 1);
        EXPECT_EQ(rig.p->getLatencyChangeCount(), k.raised) << k.what << ": the same values again";
        rig.p->updateDAWvaluesCallback(nullptr, 0); // slices busy: nothing
        EXPECT_EQ(rig.p->getLatencyChangeCount(), k.raised) << k.what;
        process(*rig.p, b);
        EXPECT_EQ(rig.p->getLatencyChangeCount(), 0) << k.what;
    }

    // The term itself, in 64 bits before its limit.
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t small = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(LinkLatencyTerm(1000, 10, 1, kSlot, 512), 478);  // q = 1
    EXPECT_EQ(LinkLatencyTerm(1000, 50, 1, kSlot, 512), 950);  // offset beyond the slot: q = 0
    EXPECT_EQ(LinkLatencyTerm(1000, 0, -7, kSlot, 512), 1000); // q at least 0
    EXPECT_EQ(LinkLatencyTerm(100, 200, 0, kSlot, 512), 0);    // a negative term adds nothing
    EXPECT_EQ(LinkLatencyTerm(big, small, 0, kSlot, 512), kMaxLinkLatency);
    EXPECT_EQ(LinkLatencyTerm(small, big, big, kSlot, 4096), 0);
    EXPECT_EQ(LinkLatencyTerm(big, 0, small, kSlot, 4096), kMaxLinkLatency);

    // Through the processor: a mixer 3000 samples late, the link on with a
    // term of 478: the send is delayed by the rest.
    LinkRig rig(true, 512);
    Inside(rig.p)._TakeMixerScan({1, 0, 3000});
    rig.daw().mSlotGain[kSlot] = -1.0f;
    rig.daw().mPulseToken = 0;
    rig.daw().mLinkLatency = 1000;
    rig.daw().mSlotSampleOffset[kSlot] = 10;
    rig.daw().mSlotBlockPhase[kSlot] = 1;
    for (int block = 0; block < 8; ++block)
    {
        auto b = noiseBuffer(kOutputs, 2, 512, 5u);
        rig.run(b);
    }
    EXPECT_EQ(rig.p->getLinkLatencyTerm(), 478);
    EXPECT_NE(rig.p->getFaderLinkFlags(), 0);
    EXPECT_EQ(rig.p->getSessionSend().GetDelay(), 3000 - 478);
    // A latency far beyond the limit takes 8192 of it.
    rig.daw().mLinkLatency = big;
    for (int block = 0; block < 3; ++block)
    {
        auto b = noiseBuffer(kOutputs, 2, 512, 5u);
        rig.run(b);
    }
    EXPECT_EQ(rig.p->getLinkLatencyTerm(), kMaxLinkLatency);
    EXPECT_EQ(rig.p->getSessionSend().GetDelay(), 0);
}

TEST_F(FaderLinkTest, ShortBlocksWithAnActiveLinkStayInsideTheirBuffers)
{
    // Slot 1 fits blocks from 10 samples on; the pulse writer's divisors
    // would be 0 below 67 and 64 samples.
    for (int n : {1, 9, 10, 16, 40, 63, 66, 67, 128})
    {
        LinkRig rig(true, n, 1);
        rig.daw().mSlotGain[1] = -1.0f;
        rig.daw().mSlotSampleOffset[1] = 1000; // r = 0: the slot is below the offset
        rig.daw().mPulseToken = 0;
        for (int block = 0; block < 20; ++block)
        {
            juce::AudioBuffer<float> b(kOutputs, n);
            b.clear();
            rig.run(b);
            if (n >= 10 && block >= 4)
            {
                EXPECT_EQ(nonZero(b, 0).size(), (block % 16 == 15) ? 3u : 2u) << n << " " << block;
            }
        }
    }
}

namespace {

class ParameterListener : public juce::AudioProcessorListener
{
public:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { ++changes; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    std::atomic<int> changes{0};
};

} // namespace

TEST_F(FaderLinkTest, TheVolumeFollowsTheDAWGainUntoldToTheDAWAndTheEditorHearsOfLargerSteps)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float gain;
        bool levelRefresh;
    };
    const Case cases[] = {{0.5f, true}, {2.0f, true}, {1.0f, false}, {1.0001f, false}, {0.0f, true}};
    for (const Case& k : cases)
    {
        LinkRig rig(true, 512);
        ParameterListener listener;
        rig.p->addListener(&listener);
        const float before = rig.p->getParameter(kParamVolume);
        ASSERT_EQ(rig.p->getPendingEditorFlags() & EditorNotifications::levelOnlyUpdate, 0);
        rig.daw().mSlotGain[kSlot] = k.gain;
        for (int block = 0; block < 8; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, 512, 9u);
            rig.run(b);
        }
        const float expected = LIPC::dBToPTGainParameter(LIPC::amplitude2db(k.gain));
        EXPECT_EQ(rig.p->getParameter(kParamVolume), expected) << k.gain << " from " << before;
        EXPECT_EQ((rig.p->getPendingEditorFlags() & EditorNotifications::levelOnlyUpdate) != 0, k.levelRefresh)
            << k.gain;
        EXPECT_EQ(listener.changes.load(), 0) << k.gain << ": the DAW is not told";
        // The DAW's own Volume is ignored while the link holds it, and what
        // is no number never reaches it.
        rig.p->setParameter(kParamVolume, 0.1f);
        rig.daw().mSlotGain[kSlot] = nan;
        for (int block = 0; block < 8; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, 512, 9u);
            rig.run(b);
        }
        EXPECT_EQ(rig.p->getParameter(kParamVolume), expected) << k.gain;
        rig.p->removeListener(&listener);
    }
}

} // namespace fader_link_test
