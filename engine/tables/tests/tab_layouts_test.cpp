// Speaker tables, mix layouts, name arrays, internal labels and effect groups.

#include "Channels.h"
#include "SpeakerLayouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace tab_layouts_test {

// Checks the static speaker and channel tables against each other. Each speaker table must list as
// many speakers as its mix layout, the decoder tables must keep one fixed speaker order, and the
// output-mode names and layout indexes must agree with the mix layout list. The channel checks
// cover the label short names, the six host channel tables, the effect groups and their buffer
// regions, the output sign matrix and the per-mode effect-group limit. Count takes an array's
// length from its type at compile time, so adding a speaker to a table changes the expected size
// with no edit here.
template <size_t N>
constexpr size_t Count(const LSS::SpeakerLabel (&)[N])
{
    return N;
}

// True only when all six fields match; labels are compared by text with strcmp, not by pointer, so
// equal labels stored in separate tables still count as the same.
bool SameSpeaker(const LSS::SpeakerLabel& a, const LSS::SpeakerLabel& b)
{
    return std::strcmp(a.label, b.label) == 0 && a.order == b.order && a.speakerId == b.speakerId &&
           a.azimuth == b.azimuth && a.elevation == b.elevation && a.mapIndex == b.mapIndex;
}

TEST(TabSpeakerLayouts, TableSizesMatchTheirMixLayouts)
{
    // A speaker table and the mix layout of the same name list the same number
    // of speakers (LFE included).
    struct Case
    {
        size_t speakers;
        int layout;
    };
    // Each case pairs a speaker table with the mix layout index of the same name; stereo sits at
    // index 16, between the two 13.1 layouts. The mono table has no layout here and is checked
    // alone below.
    const Case cases[] = {
        {Count(LSS::cSpeakerLabels_LCR_3_0), 0},        {Count(LSS::cSpeakerLabels_LCRS_4_0), 1},
        {Count(LSS::cSpeakerLabels_Quad_4_0), 2},       {Count(LSS::cSpeakerLabels_Planar_5_0), 3},
        {Count(LSS::cSpeakerLabels_Planar_5_1), 4},     {Count(LSS::cSpeakerLabels_Planar_6_0), 5},
        {Count(LSS::cSpeakerLabels_Planar_6_1), 6},     {Count(LSS::cSpeakerLabels_Planar_7_0), 7},
        {Count(LSS::cSpeakerLabels_Planar_7_1), 8},     {Count(LSS::cSpeakerLabels_Kivo_222), 9},
        {Count(LSS::cSpeakerLabels_Kivo_8_0), 10},      {Count(LSS::cSpeakerLabels_Kivo_9_1), 11},
        {Count(LSS::cSpeakerLabels_Kivo_10_1), 12},     {Count(LSS::cSpeakerLabels_Kivo_11_1), 13},
        {Count(LSS::cSpeakerLabels_Kivo_11_1_740), 14}, {Count(LSS::cSpeakerLabels_Kivo_13_1_751), 15},
        {Count(LSS::cSpeakerLabels_Stereo_2_0), 16},    {Count(LSS::cSpeakerLabels_Kivo_13_1_661), 17},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(c.speakers), LSS::LayoutChannelCount(c.layout)) << "layout " << c.layout;
    EXPECT_EQ(1u, Count(LSS::cSpeakerLabels_Mono_1_0));
}

TEST(TabSpeakerLayouts, LayoutChannelCounts)
{
    // Pairs are (layout index, expected channels); any index outside 0–21, including 22, which
    // equals kNumMixLayouts, is expected to give 0.
    const std::pair<int, int> cases[] = {{4, 6},   {11, 10}, {12, 11}, {13, 12}, {14, 12}, {15, 14},
                                         {17, 14}, {16, 2},  {22, 0},  {-1, 0},  {23, 0},  {1000, 0}};
    for (auto [index, channels] : cases)
        EXPECT_EQ(channels, LSS::LayoutChannelCount(index)) << "index " << index;
    EXPECT_EQ(22, LSS::kNumMixLayouts);
    EXPECT_STREQ("Stereo", LSS::cMixLayouts[16].name);
    EXPECT_STREQ("Kivo 13.1", LSS::cMixLayouts[17].name);
    // Layout 0 has a null key, so code that reads keys has to handle null.
    EXPECT_EQ(nullptr, LSS::cMixLayouts[0].key);
    EXPECT_STREQ("Kivo_11_1_Ext_B", LSS::cMixLayouts[14].key);
}

TEST(TabSpeakerLayouts, TestRecordsDifferFromSeventhPlusFiveOnlyInName)
{
    // Layouts 18 to 21 copy every field of layout 15 but the name: index i is named "Test " plus i
    // - 17, so 18 is "Test 1" and 21 is "Test 4".
    const LSS::MixLayout& ref = LSS::cMixLayouts[15];
    for (int i = 18; i <= 21; ++i)
    {
        const LSS::MixLayout& t = LSS::cMixLayouts[i];
        EXPECT_EQ(ref.channels, t.channels);
        EXPECT_EQ(ref.lfe, t.lfe);
        EXPECT_EQ(ref.flag, t.flag);
        EXPECT_STREQ(ref.key, t.key);
        EXPECT_EQ("Test " + std::to_string(i - 17), std::string(t.name));
    }
}

TEST(TabSpeakerLayouts, DecoderThirteenOneEqualsItsSource)
{
    // Equal length and equal entries field for field, so an edit to one of the two tables has to
    // be made in the other too.
    ASSERT_EQ(Count(LSS::cSpeakerLabels_Kivo_13_1_751), Count(LSS::cSpeakerLabels_Decoder_Kivo_13_1_751));
    for (size_t i = 0; i < Count(LSS::cSpeakerLabels_Kivo_13_1_751); ++i)
        EXPECT_TRUE(SameSpeaker(LSS::cSpeakerLabels_Kivo_13_1_751[i], LSS::cSpeakerLabels_Decoder_Kivo_13_1_751[i]))
            << i;
}

TEST(TabSpeakerLayouts, DecoderOrdersArePlacesInTheFullDecoderOrder)
{
    // Lsr 0, Rsr 1, Ls(s) 2, Rs(s) 3, L 4, C 5, R 6, HLs 7, HRs 8, HL 9, HC 10,
    // HR 11, T 12, LFE 13; only the decoder 10.1's LFE has 10.
    const std::pair<const char*, int> place[] = {{"Lsr", 0}, {"Rsr", 1}, {"Ls(s)", 2}, {"Rs(s)", 3}, {"L", 4},
                                                 {"C", 5},   {"R", 6},   {"HLs", 7},   {"HRs", 8},   {"HL", 9},
                                                 {"HC", 10}, {"HR", 11}, {"T", 12},    {"LFE", 13}};
    // Entries whose label is missing from place go unchecked; decoder101 is true only for the 10.1
    // call below.
    auto check = [&](const LSS::SpeakerLabel* table, size_t n, bool decoder101) {
        for (size_t i = 0; i < n; ++i)
            for (auto [name, order] : place)
                if (std::strcmp(table[i].label, name) == 0)
                {
                    const int expected = (decoder101 && std::strcmp(name, "LFE") == 0) ? 10 : order;
                    EXPECT_EQ(expected, table[i].order) << name;
                }
    };
    check(LSS::cSpeakerLabels_Decoder_Kivo_8_0, Count(LSS::cSpeakerLabels_Decoder_Kivo_8_0), false);
    check(LSS::cSpeakerLabels_Decoder_Kivo_10_1, Count(LSS::cSpeakerLabels_Decoder_Kivo_10_1), true);
    check(LSS::cSpeakerLabels_Decoder_Kivo_11_1, Count(LSS::cSpeakerLabels_Decoder_Kivo_11_1), false);
    check(LSS::cSpeakerLabels_Decoder_Kivo_13_1_751, Count(LSS::cSpeakerLabels_Decoder_Kivo_13_1_751), false);

    // In 11.1 (7+4) only the LFE carries a map index.
    for (const auto& s : LSS::cSpeakerLabels_Kivo_11_1_740)
        EXPECT_EQ(std::strcmp(s.label, "LFE") == 0 ? 5 : -1, s.mapIndex) << s.label;
}

TEST(TabSpeakerLayouts, NameArrays)
{
    // Entry 0 of both name arrays is empty, so names sit one past their index: output mode m is
    // named by asConfig[m + 1].
    EXPECT_STREQ("", asConfig[0]);
    EXPECT_STREQ("", asCenter[0]);
    EXPECT_EQ(7, kNumCenterNames); // no entry 7
    EXPECT_STREQ("Adv Dialog", asCenter[6]);
    // Each output mode's name is the name of the mix layout it announces.
    for (int mode = 0; mode < kNumOutputModes; ++mode)
        EXPECT_STREQ(LSS::cMixLayouts[OutputModeLayoutIndex(mode)].name, asConfig[mode + 1]) << mode;
}

TEST(TabChannels, LabelsAndLayoutIndexes)
{
    const char* expected[kNumLabels] = {"L",  "R",  "C",  "LFE", "Ls",  "Rs",  "Lb", "Rb", "Cs",
                                        "HL", "HR", "HC", "HLs", "HRs", "HCs", "T",  "LF2"};
    for (int l = 0; l < kNumLabels; ++l)
        EXPECT_STREQ(expected[l], g_szChannelsShort[l]);

    // Output modes 7 and -1 both map to layout 22, one past the last mix layout, for which
    // LayoutChannelCount gives 0; mode 4 maps to layout 17.
    EXPECT_EQ(22, OutputModeLayoutIndex(7));
    EXPECT_EQ(22, OutputModeLayoutIndex(-1));
    EXPECT_EQ(17, OutputModeLayoutIndex(4));
    EXPECT_EQ(5, ProToolsLfeInput(6));
    EXPECT_EQ(7, ProToolsLfeInput(8));
    EXPECT_EQ(-1, ProToolsLfeInput(2));
    EXPECT_EQ(-1, ProToolsLfeInput(9));
}

TEST(TabChannels, LF2HasNoHostChannelAndNoGroup)
{
    // LF2 has no channel in any of the six host tables, no effect group and no effect buffer; each
    // lookup reports this with -1 or false.
    for (const int* table : {s_nProToolsInputs_7x, s_nProToolsInputs, s_nProToolsOutputs_7x, s_nProToolsOutputs,
                             s_nLogicInputs, s_nLogicOutputs})
        EXPECT_EQ(-1, table[kLabelLF2]);
    int g = -1;
    int s = -1;
    EXPECT_FALSE(FindEffGroupOfLabel(kLabelLF2, g, s));
    EXPECT_EQ(-1, EffectBufferOfLabel(kLabelLF2));
}

TEST(TabChannels, HostOrdersAreOneToOne)
{
    for (const int* table : {s_nProToolsInputs_7x, s_nProToolsInputs, s_nProToolsOutputs_7x, s_nProToolsOutputs,
                             s_nLogicInputs, s_nLogicOutputs})
    {
        // Negative entries mean no channel and may repeat; each non-negative entry must be below
        // kNumRoutedChannels and used by one label only within its table.
        std::set<int> seen;
        for (int l = 0; l < kNumLabels; ++l)
            if (table[l] >= 0)
            {
                EXPECT_LT(table[l], kNumRoutedChannels);
                EXPECT_TRUE(seen.insert(table[l]).second) << "channel " << table[l] << " used twice";
            }
    }
}

TEST(TabChannels, EffectGroupsAreConsistent)
{
    std::set<int> buffers;
    std::set<int> labels;
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        const SEffChannels& e = g_EffChannels[g];
        // A one-slot group marks its unused second slot with label -1, buffer -1 and an empty
        // name.
        ASSERT_TRUE(e.count == 1 || e.count == 2) << g;
        if (e.count == 1)
        {
            EXPECT_EQ(-1, e.labels[1]) << g;
            EXPECT_EQ(-1, e.buffers[1]) << g;
            EXPECT_STREQ("", e.names[1]) << g;
        }
        for (int s = 0; s < e.count; ++s)
        {
            // The sets span all groups, so each buffer and each label belongs to one slot of one
            // group in the whole table.
            EXPECT_TRUE(buffers.insert(e.buffers[s]).second) << "buffer shared, group " << g;
            EXPECT_TRUE(labels.insert(e.labels[s]).second) << "label shared, group " << g;
            EXPECT_GE(e.buffers[s], 0);
            EXPECT_LT(e.buffers[s], kNumGroupBuffers);
        }
        EXPECT_STREQ("L", e.sources[0]);
        EXPECT_STREQ("R", e.sources[1]);
    }
    // The nine flags also fix kNumEffectGroups at 9, since the array is sized by it.
    const int surround[kNumEffectGroups] = {0, 0, 1, 0, 1, 1, 0, 1, 1};
    for (int g = 0; g < kNumEffectGroups; ++g)
        EXPECT_EQ(surround[g], g_EffChannels[g].surround);
    // With every buffer unique, 13 entries mean the slot counts sum to 13; nine groups of one or
    // two slots therefore include exactly four pairs.
    EXPECT_EQ(13u, buffers.size());
}

TEST(TabChannels, EffectBufferRegionsStayApart)
{
    // Group outputs, their accumulation copies and every group's inputs each
    // own their buffers, and all of them fit the processor's effect buffers.
    std::set<int> used;
    // Output k and its copy at k + kAccumulationOffset must both be new, which keeps the two
    // ranges apart for every k below kNumGroupBuffers.
    for (int k = 0; k < kNumGroupBuffers; ++k)
    {
        EXPECT_TRUE(used.insert(k).second) << k;
        EXPECT_TRUE(used.insert(k + kAccumulationOffset).second) << k;
    }
    // Each group's left and right inputs need buffers apart from all outputs, copies and other
    // groups' inputs.
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        EXPECT_TRUE(used.insert(GroupInputLeft(g)).second) << g;
        EXPECT_TRUE(used.insert(GroupInputRight(g)).second) << g;
    }
    // The set is sorted, so bounding its first and last elements bounds every used buffer to 0–74.
    EXPECT_GE(*used.begin(), 0);
    EXPECT_LT(*used.rbegin(), kNumEffectBuffers);
    EXPECT_EQ(kNumEffectBuffers, 75);
    // The named group outputs are the table's.
    EXPECT_EQ(g_EffChannels[kGroupT].buffers[0], kTopGroupBuffer);
    EXPECT_EQ(g_EffChannels[kGroupHC].buffers[0], kHeightCentreGroupBuffer);
}

TEST(TabChannels, SurroundPairSharesTheBuffersEveryStageUses)
{
    // The late reverberation, the group ramp, the empty-slot clear of the
    // convolution stage and the rear-centre mix all use effect buffers 3 and 4
    // for the surround pair; the units and the output copy must use the same.
    EXPECT_EQ(3, g_EffChannels[kGroupLsRs].buffers[0]);
    EXPECT_EQ(4, g_EffChannels[kGroupLsRs].buffers[1]);
    EXPECT_EQ(3, EffectBufferOfLabel(kLabelLs));
    EXPECT_EQ(4, EffectBufferOfLabel(kLabelRs));
    for (int g = 0; g < kNumEffectGroups; ++g)
        for (int s = 0; s < g_EffChannels[g].count; ++s)
            EXPECT_NE(5, g_EffChannels[g].buffers[s]) << g;
}

TEST(TabChannels, OutputSignMatrixRows)
{
    // Spot rows against the design; every entry is +1 or -1 and rows differ.
    const char* row7 = "-++--++--++--++-";
    const char* row13 = "-++-+--++--+-++-";
    for (int j = 0; j < 16; ++j)
    {
        EXPECT_EQ(row7[j] == '+' ? 1.0f : -1.0f, s_fOutputFac[7][j]);
        EXPECT_EQ(row13[j] == '+' ? 1.0f : -1.0f, s_fOutputFac[13][j]);
        EXPECT_EQ(j < 8 ? 1.0f : -1.0f, s_fOutputFac[0][j]);
    }
    std::set<std::string> rows;
    // Each of the 14 rows becomes a 16-character sign string; insertion fails when an earlier row
    // has the same signs, so the rows must be pairwise different.
    for (int r = 0; r < 14; ++r)
    {
        std::string key;
        for (int j = 0; j < 16; ++j)
        {
            ASSERT_TRUE(s_fOutputFac[r][j] == 1.0f || s_fOutputFac[r][j] == -1.0f);
            key += s_fOutputFac[r][j] > 0 ? '+' : '-';
        }
        EXPECT_TRUE(rows.insert(key).second) << "row " << r;
    }
}

TEST(TabChannels, MaxEffectGroupPerOutputMode)
{
    // One limit for each output mode 0–7; mode 7 allows no effect group.
    const int expected[8] = {2, 4, 5, 6, 6, 6, 6, 0};
    for (int m = 0; m < 8; ++m)
        EXPECT_EQ(expected[m], g_nMaxEffectChannel[m]);
}

} // namespace tab_layouts_test
