// The output-mode table against the layouts' own lists: what each mode
// routes, writes and silences, and the late reverberation's outputs.
#include "OutputModeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace output_mode_table_test {

using Set = std::set<int>;

Set Select(const std::function<bool(int)>& in)
{
    Set s;
    for (int l = 0; l < kNumLabels; ++l)
        if (in(l))
            s.insert(l);
    return s;
}

std::string Names(const Set& s)
{
    std::string text;
    for (int l : s)
        text += std::string(text.empty() ? "" : " ") + g_szChannelsShort[l];
    return text;
}

// Per output mode, written out from the layouts rather than from the table.
struct Mode
{
    Set needed;            // given an output channel by the routing walk
    Set written;           // effect labels written besides the input mode's
    Set silenced;          // zeroed (Lb and Rb apart)
    std::vector<int> late; // late outputs with 5.1 input (no input-mode buffers)
};

const Set kBase = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs};

Set Plus(Set a, const Set& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

const Mode kModes[kNumOutputModes] = {
    {kBase, {}, {kLabelCs, kLabelHCs, kLabelHC, kLabelT, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs}, {}},
    {Plus(kBase, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs},
     {kLabelCs, kLabelHCs, kLabelHC, kLabelT},
     {7, 8, 9, 10}},
    {Plus(kBase, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT},
     {kLabelCs, kLabelHCs, kLabelHC},
     {7, 8, 9, 10, 11}},
    {Plus(kBase, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC},
     {kLabelCs, kLabelHCs},
     {7, 8, 9, 10, 11, 12}},
    {Plus(kBase, {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelCs, kLabelHCs}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelHCs, kLabelCs},
     {},
     {7, 8, 9, 10, 11, 12, 13, 14}},
    // 7+4: T is routed but neither written nor kept.
    {Plus(kBase, {kLabelLb, kLabelRb, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs},
     {kLabelCs, kLabelHCs, kLabelHC, kLabelT},
     {7, 8, 9, 10, 11, 12, 13, 14}},
    // 7+5+1: HC is silenced with the unused centres, then written.
    {Plus(kBase, {kLabelLb, kLabelRb, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC}),
     {kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC},
     {kLabelCs, kLabelHCs, kLabelHC},
     {7, 8, 9, 10, 11, 12, 13, 14}},
};

TEST(OutputModeTable, LabelsPerOutputModeAndInputMode)
{
    for (int out = -1; out <= kNumOutputModes; ++out)
    {
        // Outside 0..6 every answer is mode 0's.
        const Mode& m = kModes[out >= 0 && out < kNumOutputModes ? out : 0];
        SCOPED_TRACE("output mode " + std::to_string(out));
        EXPECT_EQ(Names(Select([&](int l) { return OutputModeTable::IsLabelNeeded(out, l); })), Names(m.needed));
        for (int in = 0; in < 4; ++in)
        {
            SCOPED_TRACE("input mode " + std::to_string(in));
            Set written = m.written;
            if (in == 0)
                written = Plus(written, {kLabelL, kLabelR});
            if (in <= 1)
                written = Plus(written, {kLabelLs, kLabelRs});
            EXPECT_EQ(Names(Select([&](int l) { return OutputModeTable::IsLabelWritten(in, out, l); })),
                      Names(written));
            Set silenced = m.silenced;
            const bool backs = out == 5 || out == 6;
            EXPECT_EQ(OutputModeTable::HasSideBacks(out), backs);
            if (!(in == 3 && backs))
                silenced = Plus(silenced, {kLabelLb, kLabelRb});
            EXPECT_EQ(Names(Select([&](int l) { return OutputModeTable::IsLabelSilenced(in, out, l); })),
                      Names(silenced));
        }
    }
    for (int label : {-1, kNumLabels, 31, 32, 1000})
    {
        EXPECT_FALSE(OutputModeTable::IsLabelNeeded(4, label));
        EXPECT_FALSE(OutputModeTable::IsLabelWritten(0, 4, label));
        EXPECT_FALSE(OutputModeTable::IsLabelSilenced(0, 0, label));
    }
}

TEST(OutputModeTable, LateOutputsFollowTheStageGroups)
{
    for (int out = -1; out <= kNumOutputModes; ++out)
        for (int in = -1; in <= 4; ++in)
        {
            SCOPED_TRACE("modes " + std::to_string(in) + " / " + std::to_string(out));
            std::vector<int> expected;
            if (in == 0)
                expected = {0, 1};
            if (in == 0 || in == 1)
                expected.insert(expected.end(), {3, 4}); // the surround pair's buffers
            const Mode& m = kModes[out >= 0 && out < kNumOutputModes ? out : 0];
            expected.insert(expected.end(), m.late.begin(), m.late.end());

            int list[OutputModeTable::kMaxLateOutputs + 4];
            std::fill(std::begin(list), std::end(list), -7);
            const int n = OutputModeTable::LateOutList(in, out, list);
            ASSERT_LE(n, OutputModeTable::kMaxLateOutputs);
            EXPECT_EQ(std::vector<int>(list, list + n), expected);
            EXPECT_EQ(list[n], -7); // nothing written past the count

            // The groups behind the list, in order; each group's buffers are
            // its outputs.
            int groups[kNumEffectGroups];
            const int g = OutputModeTable::StageGroups(in, out, groups);
            std::vector<int> fromGroups;
            for (int i = 0; i < g; ++i)
                for (int b : g_EffChannels[groups[i]].buffers)
                    if (b >= 0)
                        fromGroups.push_back(b);
            EXPECT_EQ(fromGroups, expected);
        }
}

} // namespace output_mode_table_test
