// Output modes, free-output assignment, default input routing, writing,
// pass-through and silencing of outputs, clip detection and channel names.

#include "Channels.h"
#include "Delay.h"
#include "OutputRouting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace route_output_test {

// The control model's side of the routing, kept in a COutputRouting: its
// setters have the control model's ownership rule.
class FakeControl : public IRoutingControl
{
public:
    explicit FakeControl(COutputRouting& r) : routing(r) {}
    int GetOutChannel(int h) override
    {
        if (h < 0 || h >= kNumRoutedChannels)
            return -1;
        ++reads;
        return routing.OutputToLabel(h);
    }
    void SetOutChannel(int channel, int label) override
    {
        calls.push_back({channel, label});
        routing.SetOutChannel(channel, label);
    }
    void SetInChannel(int channel, int label) override { routing.SetInChannel(channel, label); }

    COutputRouting& routing;
    std::vector<std::pair<int, int>> calls;
    int reads = 0;
};

// A DAW buffer, input copies and effect buffers with guard zones, so that a
// write past a channel shows up.
class RoutingFixture : public ::testing::Test
{
protected:
    static constexpr int kGuard = 64;
    static constexpr float kGuardValue = 12345.0f;

    void SetUp() override
    {
        routing = std::make_unique<COutputRouting>();
        SetHost(16, 16, 16);
    }

    // numHost DAW channels (in place), counts as the framework reports them.
    void SetHost(int numHost, int numInputs, int numOutputs)
    {
        host.assign(static_cast<size_t>(numHost), std::vector<float>(kMaxBlockSize + 2 * kGuard, kGuardValue));
        hostPtr.clear();
        for (auto& ch : host)
            hostPtr.push_back(ch.data() + kGuard);
        copies.assign(20, std::vector<float>(kMaxBlockSize, 0.0f));
        copyPtr.clear();
        for (auto& ch : copies)
            copyPtr.push_back(ch.data());
        effect.assign(75, std::vector<float>(kMaxBlockSize, 0.0f));
        effectPtr.clear();
        for (auto& ch : effect)
            effectPtr.push_back(ch.data());
        routing->SetChannelCounts(numInputs, numOutputs);
    }

    // The default input routing of `mode` on `n` channels in `host`, set
    // over a previous, unrelated routing that the defaults must override.
    void SetDefaultInputs(int mode, int n, ERoutingHost inHost)
    {
        routing->ClearRouting();
        for (int ch = 0; ch < 8; ++ch)
            routing->SetInChannel(ch, (ch + 9) % kNumLabels);
        FakeControl control(*routing);
        COutputRouting::setInputChannelsFromMode(control, mode, n, inHost);
    }

    void Begin() { routing->BeginBlock(hostPtr.data(), static_cast<int>(hostPtr.size()), copyPtr.data(), 20); }

    void FillHost(float v, int n = kMaxBlockSize)
    {
        for (float* p : hostPtr)
            std::fill(p, p + n, v);
    }

    void RouteOutputs(std::initializer_list<std::pair<int, int>> labelToChannel)
    {
        for (auto [label, channel] : labelToChannel)
            routing->SetOutChannel(channel, label);
    }

    bool GuardsIntact() const
    {
        for (const auto& ch : host)
        {
            for (int i = 0; i < kGuard; ++i)
                if (ch[static_cast<size_t>(i)] != kGuardValue ||
                    ch[static_cast<size_t>(kGuard + kMaxBlockSize + i)] != kGuardValue)
                    return false;
        }
        return true;
    }

    static bool AllEqual(const float* p, int n, float v)
    {
        return std::all_of(p, p + n, [v](float x) { return x == v; });
    }

    std::unique_ptr<COutputRouting> routing;
    std::vector<std::vector<float>> host, copies, effect;
    std::vector<float*> hostPtr, copyPtr, effectPtr;
};

// The labels each output mode's layout carries (what the listener hears).
std::set<int> ProducedLabels(int inputMode, int outputMode)
{
    std::set<int> s = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs, kLabelLF2};
    const std::map<int, std::vector<int>> extra = {
        {0, {}},
        {1, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs}},
        {2, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT}},
        {3, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}},
        {4, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelHCs, kLabelCs}},
        {5, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs}},
        {6, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}},
    };
    for (int l : extra.at(outputMode))
        s.insert(l);
    if (inputMode == 3 && (outputMode == 5 || outputMode == 6))
    {
        s.insert(kLabelLb);
        s.insert(kLabelRb);
    }
    return s;
}

// ------------------------------------------------------------------ assignment

TEST_F(RoutingFixture, FreeOutputsPerModeAndChannelNames)
{
    struct Case
    {
        int mode;
        std::vector<int> fromSix; // labels expected on outputs 6, 7, ...
    };
    const Case cases[] = {
        {0, {}},
        {1, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs}},
        {2, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT}},
        {3, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}},
        {4, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelCs, kLabelHCs}},
        {5, {kLabelLb, kLabelRb, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT}},
        {6, {kLabelLb, kLabelRb, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}},
    };
    for (const Case& c : cases)
    {
        routing->ClearRouting();
        RouteOutputs({{kLabelL, 0}, {kLabelR, 1}, {kLabelC, 2}, {kLabelLFE, 3}, {kLabelLs, 4}, {kLabelRs, 5}});
        FakeControl control(*routing);
        COutputRouting::setOutputChannels(control, c.mode);

        for (int h = 0; h < kNumRoutedChannels; ++h)
        {
            const int base[6] = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs};
            int expected = -1;
            if (h < 6)
                expected = base[h];
            else if (h - 6 < static_cast<int>(c.fromSix.size()))
                expected = c.fromSix[static_cast<size_t>(h - 6)];
            EXPECT_EQ(expected, routing->OutputToLabel(h)) << "mode " << c.mode << " output " << h;
            const std::string name = expected >= 0 ? g_szChannelsShort[expected] : std::to_string(h + 1);
            EXPECT_EQ(name, routing->getOutputChannelName(h)) << "mode " << c.mode << " output " << h;
            if (expected >= 0)
            {
                EXPECT_EQ(h, routing->LabelToOutput(expected));
            }
        }
        // Nothing else was touched: each call hands out a new output.
        EXPECT_EQ(c.fromSix.size(), control.calls.size()) << "mode " << c.mode;
    }
}

TEST_F(RoutingFixture, AssignmentRemovesLabelsTheModeDoesNotNeed)
{
    RouteOutputs({{kLabelL, 0}, {kLabelR, 1}, {kLabelC, 2}, {kLabelLFE, 3}, {kLabelLs, 4}, {kLabelRs, 5}, {kLabelHL, 6},
                  {kLabelLF2, 9}});
    FakeControl control(*routing);
    COutputRouting::setOutputChannels(control, 0);
    EXPECT_EQ(-1, routing->LabelToOutput(kLabelHL));
    EXPECT_EQ(-1, routing->OutputToLabel(6));
    EXPECT_EQ(9, routing->LabelToOutput(kLabelLF2)); // LF2 keeps its own

    // The search skips outputs the state uses and moves forward only.
    routing->ClearRouting();
    RouteOutputs({{kLabelL, 0}, {kLabelR, 2}, {kLabelLF2, 1}});
    COutputRouting::setOutputChannels(control, 1);
    EXPECT_EQ(3, routing->LabelToOutput(kLabelLs));
    EXPECT_EQ(4, routing->LabelToOutput(kLabelRs));
    EXPECT_EQ(5, routing->LabelToOutput(kLabelC));
    EXPECT_EQ(6, routing->LabelToOutput(kLabelLFE));
    EXPECT_EQ(10, routing->LabelToOutput(kLabelHRs));
}

TEST(RoutePlan, NoFreeOutputLeavesTheLabelUnrouted)
{
    // Mode 4 needs 14 labels. The state holds 13 of them on outputs 0..12,
    // labels the mode drops on 13..15 and a second claim of L on 16, so every
    // output is in use when HCs looks for one. HCs must stay unrouted rather
    // than be handed output 0, which would take L off the air.
    std::array<int, COutputRouting::kPlanChannels> state;
    const int held[] = {kLabelL,  kLabelR,   kLabelC,   kLabelLFE, kLabelLs, kLabelRs, kLabelHL,
                        kLabelHR, kLabelHLs, kLabelHRs, kLabelT,   kLabelHC, kLabelCs};
    for (int h = 0; h < 13; ++h)
        state[static_cast<size_t>(h)] = held[h];
    state[13] = kLabelLb;
    state[14] = kLabelRb;
    state[15] = kLabelLF2;
    state[16] = kLabelL;
    const auto r = COutputRouting::PlanOutputChannels(4, state);
    for (int h = 0; h < 13; ++h)
        EXPECT_EQ(held[h], r[static_cast<size_t>(h)]) << h;
    EXPECT_EQ(-1, r[13]); // Lb, Rb dropped by the mode
    EXPECT_EQ(-1, r[14]);
    EXPECT_EQ(kLabelLF2, r[15]);
    EXPECT_EQ(-1, r[16]); // the second claim of L is released
    EXPECT_EQ(0, std::count(r.begin(), r.end(), static_cast<int>(kLabelHCs)));

    // Labels from outside the label range count as nobody: their outputs are free.
    state[13] = 99;
    state[14] = -7;
    const auto r2 = COutputRouting::PlanOutputChannels(4, state);
    EXPECT_EQ(kLabelHCs, r2[13]);
    EXPECT_EQ(-1, r2[14]);
}

TEST(RoutePlan, UnknownOutputModeKeepsOnlyTheBaseLabels)
{
    std::array<int, COutputRouting::kPlanChannels> state;
    state.fill(-1);
    state[7] = kLabelHL;
    for (int mode : {-1, 7, 1000})
    {
        const auto r = COutputRouting::PlanOutputChannels(mode, state);
        EXPECT_EQ(-1, r[7]) << mode;
        EXPECT_EQ(kLabelL, r[0]) << mode;
        EXPECT_EQ(kLabelLFE, r[5]) << mode;
        EXPECT_EQ(-1, r[6]) << mode;
    }
}

// ------------------------------------------------------------------ inputs

TEST_F(RoutingFixture, DefaultInputRoutingPerHost)
{
    using H = ERoutingHost;
    struct Case
    {
        int mode;
        int n;
        H host;
        std::map<int, int> expected; // label -> input channel; others -1
    };
    const Case cases[] = {
        {1, 3, H::ProTools, {{kLabelL, 0}, {kLabelR, 2}}},
        {1, 2, H::ProTools, {{kLabelL, 0}, {kLabelR, 1}}},
        {1, 3, H::Other, {{kLabelL, 0}, {kLabelR, 1}}},
        {0, 1, H::Other, {{kLabelC, 0}}},
        {0, 2, H::ProTools, {{kLabelC, 0}}},
        {0, 6, H::ProTools, {{kLabelC, 1}}},
        {0, 6, H::Nuendo, {{kLabelC, 2}}},
        {2, 6, H::ProTools, {{kLabelL, 0}, {kLabelC, 1}, {kLabelR, 2}, {kLabelLs, 3}, {kLabelRs, 4}, {kLabelLFE, 5}}},
        {2, 7, H::ProTools, {{kLabelL, 0}, {kLabelC, 1}, {kLabelR, 2}, {kLabelLs, 3}, {kLabelRs, 4}, {kLabelLFE, 7}}},
        {2, 6, H::Nuendo, {{kLabelL, 0}, {kLabelR, 1}, {kLabelC, 2}, {kLabelLFE, 3}, {kLabelLs, 4}, {kLabelRs, 5}}},
        {2, 6, H::Other, {{kLabelL, 0}, {kLabelR, 1}, {kLabelLs, 2}, {kLabelRs, 3}, {kLabelC, 4}, {kLabelLFE, 5}}},
        {3, 8, H::ProTools,
         {{kLabelL, 0}, {kLabelC, 1}, {kLabelR, 2}, {kLabelLs, 3}, {kLabelRs, 4}, {kLabelLb, 5}, {kLabelRb, 6},
          {kLabelLFE, 7}}},
    };
    for (const Case& c : cases)
    {
        SetDefaultInputs(c.mode, c.n, c.host);
        // Outside Pro Tools a surround input sets channels 0..5 only; 6 and 7
        // keep what they had (checked separately below).
        const int checked = (c.mode >= 2 && c.host != H::ProTools) ? 6 : 8;
        for (int ch = 0; ch < checked; ++ch)
        {
            int label = -1;
            for (auto [l, expectedCh] : c.expected)
                if (expectedCh == ch)
                    label = l;
            EXPECT_EQ(label, routing->InputToLabel(ch))
                << "mode " << c.mode << " n " << c.n << " host " << static_cast<int>(c.host) << " ch " << ch;
        }
    }
}

// On Linux the LV2's ports come in the WAV order (7.1 backs before sides)
// and the VST3's bus by speaker, in JUCE's order (sides before backs): the
// default routing takes every channel as what it is, backs included.
TEST_F(RoutingFixture, LinuxWrappersTakeSurroundInputsInTheirOwnOrder)
{
    using H = ERoutingHost;
    struct Case
    {
        int mode;
        int n;
        H host;
        std::vector<int> labels; // by input channel, -1 none
    };
    const int L = kLabelL, R = kLabelR, C = kLabelC, LFE = kLabelLFE, Ls = kLabelLs, Rs = kLabelRs, Lb = kLabelLb,
              Rb = kLabelRb;
    const Case cases[] = {
        {2, 6, H::Wave, {L, R, C, LFE, Ls, Rs}},
        {2, 6, H::Speakers, {L, R, C, LFE, Ls, Rs}},
        {3, 8, H::Wave, {L, R, C, LFE, Lb, Rb, Ls, Rs}},
        {3, 8, H::Speakers, {L, R, C, LFE, Ls, Rs, Lb, Rb}},
        // A 5.1 mode on eight channels takes the sides, leaves the backs.
        {2, 8, H::Wave, {L, R, C, LFE, -1, -1, Ls, Rs}},
        {2, 8, H::Speakers, {L, R, C, LFE, Ls, Rs, -1, -1}},
        // Mono and stereo as elsewhere.
        {0, 6, H::Wave, {-1, -1, C, -1, -1, -1}},
        {1, 2, H::Speakers, {L, R}},
    };
    for (const Case& c : cases)
    {
        SetDefaultInputs(c.mode, c.n, c.host);
        for (size_t ch = 0; ch < c.labels.size(); ++ch)
            EXPECT_EQ(c.labels[ch], routing->InputToLabel(static_cast<int>(ch)))
                << "mode " << c.mode << " n " << c.n << " host " << static_cast<int>(c.host) << " ch " << ch;
    }
    EXPECT_EQ(H::Wave, RoutingHostFrom(false, false, true, false));
    EXPECT_EQ(H::Speakers, RoutingHostFrom(false, false, false, true));
    EXPECT_EQ(H::ProTools, RoutingHostFrom(true, false, true, false));
}

TEST_F(RoutingFixture, SevenOneBacksKeepTheirRoutingOutsideProTools)
{
    routing->SetInChannel(6, kLabelLb);
    routing->SetInChannel(7, kLabelRb);
    FakeControl control(*routing);
    COutputRouting::setInputChannelsFromMode(control, 3, 8, ERoutingHost::Other);
    EXPECT_EQ(6, routing->LabelToInput(kLabelLb));
    EXPECT_EQ(7, routing->LabelToInput(kLabelRb));
    EXPECT_EQ(5, routing->LabelToInput(kLabelLFE));
    EXPECT_EQ(0, COutputRouting::PlanInputChannels(9, 8, ERoutingHost::Other).count);
}

// ------------------------------------------------------------------ writing

TEST_F(RoutingFixture, UnproducedLabelsAreExactlyZeroInEveryMode)
{
    // Every label on its own output (label l -> output l, LF2 unrouted), the
    // DAW buffer full of noise, then the end of a block as the chains run it.
    const int n = 256;
    for (int inputMode = 0; inputMode < 4; ++inputMode)
        for (int mode = 0; mode < kNumOutputModes; ++mode)
        {
            routing->ClearRouting();
            for (int l = 0; l < kNumRoutedChannels; ++l)
                routing->SetOutChannel(l, l);
            Begin();
            FillHost(0.25f, n);
            for (int k = 0; k < kNumGroupBuffers; ++k)
                std::fill(effectPtr[static_cast<size_t>(k)], effectPtr[static_cast<size_t>(k)] + n, 0.5f);
            routing->_ShuffleUntouchedChannels(n, inputMode, mode, nullptr);
            routing->_MuteUnusedChannels(n, inputMode, mode);
            routing->_WriteOutputs(n, effectPtr.data(), inputMode, mode);

            const std::set<int> produced = ProducedLabels(inputMode, mode);
            for (int h = 0; h < kNumRoutedChannels; ++h)
            {
                if (!produced.count(h))
                {
                    EXPECT_TRUE(AllEqual(hostPtr[static_cast<size_t>(h)], n, 0.0f))
                        << "input " << inputMode << " mode " << mode << " label " << g_szChannelsShort[h];
                }
            }
            routing->EndBlock();
        }
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RoutingFixture, WriteOutputsCopiesGroupBuffersByMode)
{
    const int n = 100;
    for (int k = 0; k < 75; ++k)
        std::fill(effectPtr[static_cast<size_t>(k)], effectPtr[static_cast<size_t>(k)] + n, 0.01f * k);
    for (int l = 0; l < kNumRoutedChannels; ++l)
        routing->SetOutChannel(l, l);

    struct Case
    {
        int inputMode, outputMode;
        std::map<int, int> labelToBuffer;
    };
    const Case cases[] = {
        {0, 0, {{kLabelL, 0}, {kLabelR, 1}, {kLabelLs, 3}, {kLabelRs, 4}}},
        {1, 1, {{kLabelLs, 3}, {kLabelRs, 4}, {kLabelHL, 7}, {kLabelHR, 8}, {kLabelHLs, 9}, {kLabelHRs, 10}}},
        {2, 5, {{kLabelHL, 7}, {kLabelHR, 8}, {kLabelHLs, 9}, {kLabelHRs, 10}}},
        {3, 6, {{kLabelHL, 7}, {kLabelHR, 8}, {kLabelHLs, 9}, {kLabelHRs, 10}, {kLabelT, 11}, {kLabelHC, 12}}},
        {1, 4,
         {{kLabelLs, 3}, {kLabelRs, 4}, {kLabelHL, 7}, {kLabelHR, 8}, {kLabelHLs, 9}, {kLabelHRs, 10}, {kLabelT, 11},
          {kLabelHC, 12}, {kLabelHCs, 13}, {kLabelCs, 14}}},
        {2, 99, {}},
        {-3, 0, {}},
    };
    for (const Case& c : cases)
    {
        Begin();
        FillHost(-1.0f, n);
        const int written = routing->_WriteOutputs(n, effectPtr.data(), c.inputMode, c.outputMode);
        EXPECT_EQ(static_cast<int>(c.labelToBuffer.size()), written);
        for (int h = 0; h < kNumRoutedChannels; ++h)
        {
            auto it = c.labelToBuffer.find(h);
            const float expected = it == c.labelToBuffer.end() ? -1.0f : 0.01f * it->second;
            EXPECT_TRUE(AllEqual(hostPtr[static_cast<size_t>(h)], n, expected))
                << "in " << c.inputMode << " out " << c.outputMode << " label " << g_szChannelsShort[h];
        }
        // _ResetOutputs clears exactly the same outputs.
        FillHost(-1.0f, n);
        routing->_ResetOutputs(n, c.inputMode, c.outputMode);
        for (int h = 0; h < kNumRoutedChannels; ++h)
            EXPECT_TRUE(AllEqual(hostPtr[static_cast<size_t>(h)], n, c.labelToBuffer.count(h) ? 0.0f : -1.0f));
        routing->EndBlock();
    }
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RoutingFixture, SurroundPairRenderedByUnitsReachesLsRs)
{
    // What a unit writes for group 2 (its effect buffers from the group table)
    // is what the Ls/Rs outputs carry; a stale pair 5/6 is never copied.
    const int n = 64;
    routing->SetOutChannel(4, kLabelLs);
    routing->SetOutChannel(5, kLabelRs);
    const SEffChannels& g = g_EffChannels[kGroupLsRs];
    std::fill(effectPtr[static_cast<size_t>(g.buffers[0])], effectPtr[static_cast<size_t>(g.buffers[0])] + n, 0.3f);
    std::fill(effectPtr[static_cast<size_t>(g.buffers[1])], effectPtr[static_cast<size_t>(g.buffers[1])] + n, -0.4f);
    std::fill(effectPtr[5], effectPtr[5] + n, 0.9f);
    std::fill(effectPtr[6], effectPtr[6] + n, 0.9f);
    Begin();
    routing->_WriteOutputs(n, effectPtr.data(), 1, 0);
    EXPECT_TRUE(AllEqual(hostPtr[4], n, 0.3f));
    EXPECT_TRUE(AllEqual(hostPtr[5], n, -0.4f));

    // Clearing the group buffers at the start of the stages leaves nothing of
    // an earlier block to repeat, and stops at n.
    effectPtr[3][n] = 7.0f;
    COutputRouting::ClearGroupBuffers(effectPtr.data(), n);
    for (int k = 0; k < kNumGroupBuffers; ++k)
        EXPECT_TRUE(AllEqual(effectPtr[static_cast<size_t>(k)], n, 0.0f)) << k;
    EXPECT_EQ(7.0f, effectPtr[3][n]);
    EXPECT_EQ(0.01f * 0, effect[15][0]); // accumulation copies untouched (were zero)
    routing->_WriteOutputs(n, effectPtr.data(), 1, 0);
    EXPECT_TRUE(AllEqual(hostPtr[4], n, 0.0f));
    routing->EndBlock();
}

TEST_F(RoutingFixture, ExtraSendBuffersTakeOutputsBeyondTheDaw)
{
    SetHost(8, 2, 8);
    const int n = 32;
    routing->SetOutChannel(10, kLabelHL); // 8 DAW outputs: extra send 2
    routing->SetOutChannel(15, kLabelHR); // extra send 7
    routing->SetOutChannel(3, kLabelHLs); // a DAW output
    std::fill(effectPtr[7], effectPtr[7] + n, 0.7f);
    std::fill(effectPtr[8], effectPtr[8] + n, 0.8f);
    std::fill(effectPtr[9], effectPtr[9] + n, 0.9f);
    Begin();
    EXPECT_EQ(routing->ExtraSendBuffer(2), routing->OutputChannel(10));
    EXPECT_EQ(hostPtr[3], routing->OutputChannel(3));
    EXPECT_EQ(nullptr, routing->OutputChannel(16));
    EXPECT_EQ(nullptr, routing->OutputChannel(-1));
    routing->_WriteOutputs(n, effectPtr.data(), 1, 1);
    EXPECT_TRUE(AllEqual(routing->ExtraSendBuffer(2), n, 0.7f));
    EXPECT_TRUE(AllEqual(routing->ExtraSendBuffer(7), n, 0.8f));
    EXPECT_TRUE(AllEqual(hostPtr[3], n, 0.9f));
    EXPECT_EQ(10, routing->_GetOutBuf(kLabelHL));
    EXPECT_EQ(s_fDummyOut, routing->_GetOutPtr(kLabelT));
    routing->EndBlock();
    // Between blocks no channel is addressed.
    EXPECT_EQ(nullptr, routing->OutputChannel(3));
    EXPECT_EQ(-1, routing->_GetOutBuf(kLabelHL));

    // A DAW that reports more outputs than its buffer holds: the missing ones
    // are no channel, not memory past the buffer.
    SetHost(4, 2, 8);
    routing->SetOutChannel(6, kLabelT);
    Begin();
    EXPECT_EQ(nullptr, routing->OutputChannel(6));
    routing->_WriteOutputs(n, effectPtr.data(), 1, 2);
    routing->_MuteUnusedChannels(n, 1, 2);
    routing->EndBlock();
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RoutingFixture, ClipThreshold)
{
    Begin();
    const int n = 16;
    std::vector<float> x(n, 0.0f);
    x[9] = 0.98849f;
    EXPECT_FALSE(routing->_CheckOver(x.data(), n));
    x[9] = -0.98849f;
    EXPECT_FALSE(routing->_CheckOver(x.data(), n));
    x[9] = -0.9884962f;
    EXPECT_TRUE(routing->_CheckOver(x.data(), n));
    EXPECT_TRUE(routing->GetClipFlag());
    routing->ClearClipFlag();
    x[9] = 0.9884962f;
    EXPECT_TRUE(routing->_CheckOver(x.data(), n));
    routing->ClearClipFlag();

    // Written outputs are tested: an effect buffer at the threshold sets it.
    routing->SetOutChannel(7, kLabelHL);
    effectPtr[7][3] = 0.9884962f;
    routing->_WriteOutputs(n, effectPtr.data(), 1, 1);
    EXPECT_TRUE(routing->GetClipFlag());
    routing->ClearClipFlag();
    effectPtr[7][3] = 0.98849f;
    routing->_WriteOutputs(n, effectPtr.data(), 1, 1);
    EXPECT_FALSE(routing->GetClipFlag());
    routing->EndBlock();
}

TEST_F(RoutingFixture, PassThroughOfUntouchedChannels)
{
    SetHost(8, 6, 8);
    const int n = 128;
    routing->SetInChannel(3, kLabelLFE);
    routing->SetOutChannel(3, kLabelLFE); // in place
    routing->SetInChannel(5, kLabelLF2);
    routing->SetOutChannel(7, kLabelLF2); // elsewhere
    routing->SetInChannel(4, kLabelLs);
    routing->SetOutChannel(4, kLabelLs);
    routing->SetOutChannel(6, kLabelRs); // no input
    Begin();
    FillHost(0.5f, n);
    std::fill(copyPtr[3], copyPtr[3] + n, 0.125f);
    std::fill(copyPtr[5], copyPtr[5] + n, 0.25f);
    std::fill(copyPtr[4], copyPtr[4] + n, 0.375f);

    routing->_ShuffleUntouchedChannels(n, 1, 5, nullptr);
    EXPECT_TRUE(AllEqual(hostPtr[3], n, 0.5f));  // LFE left in place
    EXPECT_TRUE(AllEqual(hostPtr[7], n, 0.25f)); // LF2 copied
    EXPECT_TRUE(AllEqual(hostPtr[4], n, 0.5f));  // Ls in place (its own input)
    EXPECT_TRUE(AllEqual(hostPtr[6], n, 0.0f));  // Rs has no input: zeroed

    // Outside the back-channel layouts Ls/Rs are not passed through here,
    // nor judged for clipping: what they hold is not written yet.
    FillHost(0.5f, n);
    hostPtr[6][17] = 1.5f;
    routing->ClearClipFlag();
    routing->_ShuffleUntouchedChannels(n, 1, 3, nullptr);
    EXPECT_TRUE(AllEqual(hostPtr[6], 17, 0.5f));
    EXPECT_EQ(hostPtr[6][17], 1.5f);
    EXPECT_FALSE(routing->GetClipFlag());
    routing->EndBlock();

    // An input channel beyond the DAW's input count is no input.
    routing->SetChannelCounts(3, 8);
    Begin();
    FillHost(0.5f, n);
    routing->_ShuffleUntouchedChannels(n, 1, 0, nullptr);
    EXPECT_TRUE(AllEqual(hostPtr[3], n, 0.0f)); // LFE input 3 >= 3 inputs
    routing->EndBlock();
}

TEST_F(RoutingFixture, SendBufferNumberedLikeTheInputIsStillFilled)
{
    // Two DAW outputs: output 5 is extra send 3, not DAW channel 5, so the
    // LFE on input 5 is not "already in place" there.
    SetHost(6, 6, 2);
    const int n = 64;
    routing->SetInChannel(5, kLabelLFE);
    routing->SetOutChannel(5, kLabelLFE);
    Begin();
    std::fill(copyPtr[5], copyPtr[5] + n, 0.6f);
    std::fill(routing->ExtraSendBuffer(3), routing->ExtraSendBuffer(3) + n, 0.1f); // last block's audio
    routing->_ShuffleUntouchedChannels(n, 2, 0, nullptr);
    EXPECT_TRUE(AllEqual(routing->ExtraSendBuffer(3), n, 0.6f));
    routing->EndBlock();
}

TEST_F(RoutingFixture, DelayedPassThrough)
{
    SetHost(8, 6, 8);
    routing->SetInChannel(5, kLabelLFE);
    routing->SetOutChannel(3, kLabelLFE);
    CEffDelay compDelay4(nullptr, 48000, 4, 4095);
    compDelay4.SetDelay(4095, -1);
    const int n = 1024;
    int firstNonZero = -1;
    for (int block = 0; block < 5 && firstNonZero < 0; ++block)
    {
        Begin();
        std::fill(copyPtr[5], copyPtr[5] + n, 0.0f);
        if (block == 0)
            copyPtr[5][0] = 1.0f;
        routing->_ShuffleUntouchedChannels(n, 1, 5, &compDelay4);
        for (int i = 0; i < n && firstNonZero < 0; ++i)
            if (hostPtr[3][i] != 0.0f)
                firstNonZero = block * n + i;
        routing->EndBlock();
    }
    EXPECT_EQ(4095, firstNonZero);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RoutingFixture, SilencingCoversUnlabelledAndHighDawOutputs)
{
    SetHost(20, 2, 20);
    const int n = 50;
    routing->SetOutChannel(0, kLabelL);
    Begin();
    FillHost(0.5f, n);
    routing->_MuteUnusedChannels(n, 1, 0);
    EXPECT_TRUE(AllEqual(hostPtr[0], n, 0.5f));
    for (int h = 1; h < 20; ++h)
        EXPECT_TRUE(AllEqual(hostPtr[static_cast<size_t>(h)], n, 0.0f)) << h;
    routing->EndBlock();
    EXPECT_TRUE(GuardsIntact());
}

// ------------------------------------------------------------------ bad input

TEST_F(RoutingFixture, OutOfRangeRoutingBecomesUnrouted)
{
    int in[kNumLabels];
    int out[kNumLabels];
    for (int l = 0; l < kNumLabels; ++l)
    {
        in[l] = -1;
        out[l] = -1;
    }
    in[kLabelL] = 99;
    in[kLabelR] = 3;
    in[kLabelC] = 3; // duplicate: stays with R
    in[kLabelLFE] = -42;
    out[kLabelL] = 16;
    out[kLabelR] = 15;
    out[kLabelHL] = 2147483647;
    routing->SetRouting(in, out);
    EXPECT_EQ(-1, routing->LabelToInput(kLabelL));
    EXPECT_EQ(3, routing->LabelToInput(kLabelR));
    EXPECT_EQ(-1, routing->LabelToInput(kLabelC));
    EXPECT_EQ(-1, routing->LabelToInput(kLabelLFE));
    EXPECT_EQ(kLabelR, routing->InputToLabel(3));
    EXPECT_EQ(-1, routing->LabelToOutput(kLabelL));
    EXPECT_EQ(15, routing->LabelToOutput(kLabelR));
    EXPECT_EQ(-1, routing->LabelToOutput(kLabelHL));

    // Setters ignore channels and labels outside their ranges.
    routing->SetOutChannel(16, kLabelL);
    routing->SetOutChannel(-1, kLabelL);
    routing->SetOutChannel(2, 17);
    routing->SetOutChannel(2, -2);
    routing->SetInChannel(100, kLabelC);
    EXPECT_EQ(-1, routing->LabelToOutput(kLabelL));
    EXPECT_EQ(-1, routing->OutputToLabel(2));
    EXPECT_EQ(-1, routing->LabelToInput(kLabelC));

    // Queries with any index are safe.
    EXPECT_EQ(-1, routing->LabelToOutput(-1));
    EXPECT_EQ(-1, routing->LabelToOutput(17));
    EXPECT_EQ(-1, routing->OutputToLabel(16));
    EXPECT_EQ("0", routing->getOutputChannelName(-1));
    EXPECT_EQ("17", routing->getInputChannelName(16));
    EXPECT_EQ("R", routing->getOutputChannelName(15));
    EXPECT_EQ("13", routing->getOutputChannelName(12));

    // Moving a label frees its old channel; -1 frees without routing.
    routing->SetOutChannel(4, kLabelR);
    EXPECT_EQ(-1, routing->OutputToLabel(15));
    EXPECT_EQ(kLabelR, routing->OutputToLabel(4));
    routing->SetOutChannel(4, -1);
    EXPECT_EQ(-1, routing->LabelToOutput(kLabelR));
}

TEST_F(RoutingFixture, BlockOperationsStayInsideTheirBuffers)
{
    // Oversized and negative lengths, unknown modes, no block: nothing is
    // written outside a buffer.
    for (int l = 0; l < kNumRoutedChannels; ++l)
        routing->SetOutChannel(l, l);
    routing->SetInChannel(0, kLabelLFE);
    Begin();
    for (int n : {-5, 0, kMaxBlockSize, kMaxBlockSize + 1, 1 << 30})
        for (int mode : {-1, 0, 4, 7, 1 << 20})
        {
            routing->_WriteOutputs(n, effectPtr.data(), 0, mode);
            routing->_ResetOutputs(n, 0, mode);
            routing->_MuteUnusedChannels(n, 3, mode);
            routing->_ShuffleUntouchedChannels(n, 0, mode, nullptr);
            routing->_ShuffleChannel(n, kLabelLFE);
            routing->_ShuffleChannel(n, 99);
        }
    routing->EndBlock();
    routing->_WriteOutputs(64, effectPtr.data(), 0, 4);
    routing->_MuteUnusedChannels(64, 0, 4);
    EXPECT_TRUE(GuardsIntact());
    EXPECT_EQ(nullptr, routing->ExtraSendBuffer(16));
    EXPECT_EQ(nullptr, routing->ExtraSendBuffer(-1));
    EXPECT_EQ(s_fDummyIn, routing->_GetInPtr(kLabelLFE, false)); // no block
}

} // namespace route_output_test
