// Ambience tap tables: the text reader, the slot layouts, the binary form and
// the two generated tables.

#include "AmbienceTable.h"
#include "BinaryData_taptables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tap_table_test {

// Tests the ambience tap reader: single tap lines, section headers in text tables, the slot layout
// chosen by group and input count, the binary table form, and the two generated tables kept both
// as text and as embedded binary. A layout from AmbienceLayoutFor always comes first, because
// every reader fills an SAmbienceTable through its slot headers. Slot j is read back at counts[j /
// 2][j % 2] and taps[j / 2][j % 2]. ReadText returns a whole file as a string, GeneratedTable
// builds a table's path under QP_TAPTABLES_DIR, and Parse reads text through the layout for a
// group and input count.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string GeneratedTable(int index)
{
    return std::string(QP_TAPTABLES_DIR) + "/QPAmbience" + std::to_string(index) + ".txt";
}

// A failed layout lookup is recorded as a test failure, but parsing still runs on whatever layout
// the call left.
SAmbienceTable Parse(const std::string& text, int group, int numIn)
{
    SAmbienceLayout layout;
    EXPECT_TRUE(AmbienceLayoutFor(group, numIn, layout));
    SAmbienceTable table;
    AmbienceParseText(text.data(), text.size(), layout, table);
    return table;
}

// ---------------------------------------------------------------- tap lines

TEST(TapTableReader, TapLinesAreStoredOrSkipped)
{
    struct SCase
    {
        const char* line;
        bool stored;
        int delay;
        float gain;
    };
    // Stored delay is the written number plus 10, and gain is 10^(dB/20), negated for any non-zero
    // polarity: "3989;-6.0;0" gives 3999 and 0.501187. The written delay must lie in -10 to 3989,
    // the gain must be finite, above -60 dB and within float range once linear, and ';' must
    // follow the digits at once.
    const SCase cases[] = {
        {"0;0.0;1", true, 10, -1.0f},
        {"3989;-6.0;0", true, 3999, 0.501187f},
        {"-10;0;0", true, 0, 1.0f},               // lowest delay the drum can hold
        {" 5;+3.5;2", true, 15, -1.4962357f},     // any non-zero polarity inverts
        {"5;-3;0 trailing words", true, 15, 0.70794576f},
        {"12;-20;0\r", true, 22, 0.1f},
        {"3990;-6.0;0", false, 0, 0},             // delay too long
        {"100;-60;0", false, 0, 0},               // gain too low
        {"100;-60.5;0", false, 0, 0},
        {"100;abc;0", false, 0, 0},               // gain not a number
        {"100;nan;0", false, 0, 0},               // would poison every later sample
        {"100;inf;0", false, 0, 0},
        {"100;1000;0", false, 0, 0},              // linear gain beyond float
        {"-11;0;0", false, 0, 0},                 // place after the newest sample
        {"-99999999999999999999;0;0", false, 0, 0},
        {"99999999999999999999;0;0", false, 0, 0},
        {"5;-3;", false, 0, 0},                   // polarity missing
        {"5 ;-3;0", false, 0, 0},                 // ';' must follow the number
        {"5,-3,0", false, 0, 0},
        {";-3;0", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        SAmbienceTap tap;
        const bool ok = AmbienceParseTap(c.line, std::strlen(c.line), tap);
        // ASSERT ends the whole test on a wrong accept or refuse, so the field checks run only for
        // stored taps.
        ASSERT_EQ(ok, c.stored);
        if (!ok)
            continue;
        EXPECT_EQ(tap.delay, c.delay);
        EXPECT_NEAR(tap.gain, c.gain, 1e-6f);
    }
}

TEST(TapTableReader, GainIsTenToTheDbOverTwentyInDoublePrecision)
{
    SAmbienceTap tap;
    // The expectation widens the float -38.1106 to double before pow and rounds to float once; the
    // reader has to match that bit for bit.
    ASSERT_TRUE(AmbienceParseTap("7;-38.1106;0", 12, tap));
    EXPECT_EQ(tap.gain, static_cast<float>(std::pow(10.0, static_cast<double>(-38.1106f) / 20.0)));
    // -59.999 dB is just above the limit, so it is stored, and polarity 1 makes it about -0.001.
    ASSERT_TRUE(AmbienceParseTap("7;-59.999;1", 11, tap));
    EXPECT_LT(tap.gain, -0.001f);
}

// ---------------------------------------------------------------- sections

TEST(TapTableReader, HeaderSelectsByPrefixAndSkipsTheCaptionLine)
{
    // Group 2, two inputs: "[L->LS]" is slot 0, "[R->RS]" slot 3.
    const std::string text = "1;0;0\n"                // before any header: ignored
                             "[L->LS] further words\n"
                             "2;0;0\n"                // caption line: skipped although a tap
                             "3;-1;0\n"
                             "[X->Y]\n"               // unknown: ignored up to the next header
                             "4;-1;0\n"
                             "[R->RS]\n"
                             "caption\n"
                             "5;-2;1\n"
                             "6;-3;0";                // last line without a line end
    // Only "3;-1;0" reaches slot 0, giving delay 13; slot 3 gets 5 and 6 as 15 and 16, the first
    // negated by polarity 1.
    const SAmbienceTable t = Parse(text, 2, 2);
    ASSERT_EQ(t.counts[0][0], 1);
    EXPECT_EQ(t.taps[0][0][0].delay, 13);
    EXPECT_EQ(t.counts[0][1], 0);
    EXPECT_EQ(t.counts[1][0], 0);
    ASSERT_EQ(t.counts[1][1], 2);
    EXPECT_EQ(t.taps[1][1][0].delay, 15);
    EXPECT_LT(t.taps[1][1][0].gain, 0.0f);
    EXPECT_EQ(t.taps[1][1][1].delay, 16);
}

TEST(TapTableReader, SectionsAreBoundedRestartedAndKeptApart)
{
    std::string text = "[L->L]\ncaption\n";
    for (int i = 0; i < 50; ++i)
        text += std::to_string(i) + ";-1;0\n";
    text += "[R->R]\ncaption\n7;-1;0\n8;-1;0\n";
    text += "[R->R]\ncaption\n9;-1;0\n";  // met again: starts afresh
    text += "[R->L]\ncaption\n";            // header only: an empty section
    const SAmbienceTable t = Parse(text, 0, 2);
    EXPECT_EQ(t.counts[0][0], Ambience::kTapsPerSection) << "taps beyond 36 are ignored";
    EXPECT_EQ(t.taps[0][0][35].delay, 45);
    ASSERT_EQ(t.counts[1][1], 1);
    EXPECT_EQ(t.taps[1][1][0].delay, 19);
    EXPECT_EQ(t.taps[1][1][1].delay, 0) << "a restarted section is cleared";
    EXPECT_EQ(t.counts[0][1], 0);
}

TEST(TapTableReader, LongAndBinaryLinesStayInBounds)
{
    std::string text = "[L->C]\ncaption\n";
    text += std::string(5000, '7') + ";-1;0\n";     // cut at 255 characters: not a tap
    text += "20;-1;0" + std::string(3000, ' ') + "\n";
    text += std::string("30;-1;0\0garbage", 15) + "\n";
    text += std::string(300, '[') + "\n";            // a header that matches nothing
    text += "40;-1;0\n";
    // Group 1, one input, so [L->C] is slot 0. The 5000 sevens are cut at 255 characters before
    // any ';' and refused. The 20 line is stored as 30 despite the spaces, and the NUL ends the 30
    // line, which is stored as 40. The header of 300 '[' selects no slot, so the last line is
    // dropped.
    const SAmbienceTable t = Parse(text, 1, 1);
    ASSERT_EQ(t.counts[0][0], 2);
    EXPECT_EQ(t.taps[0][0][0].delay, 30);
    EXPECT_EQ(t.taps[0][0][1].delay, 40);
}

TEST(TapTableReader, StreamAndMemoryReadersAgree)
{
    const std::string text = ReadText(GeneratedTable(1));
    ASSERT_FALSE(text.empty());
    // The same table with DOS line ends.
    std::string dos;
    // Table 1 rewritten with \r\n line ends must read through the stream reader to the same taps
    // as the memory parse of the original.
    for (char c : text)
        dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // mkstemp fills in the XXXXXX and opens the file; fdopen wraps the descriptor as the FILE* the
    // stream reader takes, and rewind returns to the start after the write.
    char path[] = "/tmp/qp_tap_streamXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "w+");
    std::fwrite(dos.data(), 1, dos.size(), f);
    std::rewind(f);
    SAmbienceLayout layout;
    ASSERT_TRUE(AmbienceLayoutFor(3, 2, layout));
    SAmbienceTable fromStream;
    AmbienceReadStream(f, layout, fromStream);
    std::fclose(f);
    std::remove(path);
    EXPECT_TRUE(fromStream.SameTaps(Parse(text, 3, 2)));
    // Non-empty rules out a pass where both reads found nothing.
    EXPECT_FALSE(fromStream.IsEmpty());
}

// ---------------------------------------------------------------- layouts

TEST(TapTableLayout, SlotsOfEveryGroupAndInputCount)
{
    struct SCase
    {
        int group, numIn;
        const char* headers[6];
        int sources[6];
    };
    // An unused slot has an empty header and source -1. With one input only slots 0, 2 and 4 are
    // filled, and groups 0, 1, 2, 5 and 6 never use slots 4 and 5.
    const SCase cases[] = {
        {0, 1, {"[L->C]", "", "[R->C]", "", "", ""}, {4, -1, 5, -1, -1, -1}},
        {0, 2, {"[L->L]", "[R->L]", "[L->R]", "[R->R]", "", ""}, {0, 1, 2, 3, -1, -1}},
        {1, 1, {"[L->C]", "", "", "", "", ""}, {4, -1, -1, -1, -1, -1}},
        {1, 2, {"[L->C]", "[R->C]", "", "", "", ""}, {4, 5, -1, -1, -1, -1}},
        {2, 1, {"[L->LS]", "", "[R->RS]", "", "", ""}, {8, -1, 11, -1, -1, -1}},
        {2, 2, {"[L->LS]", "[R->LS]", "[L->RS]", "[R->RS]", "", ""}, {8, 9, 10, 11, -1, -1}},
        {3, 1, {"[L->HL]", "", "[R->HR]", "", "[L->L]", ""}, {12, -1, 15, -1, 0, -1}},
        {3, 2, {"[L->HL]", "[R->HL]", "[L->HR]", "[R->HR]", "[L->L]", "[R->R]"}, {12, 13, 14, 15, 0, 3}},
        {4, 1, {"[L->HLS]", "", "[R->HRS]", "", "[R->L]", ""}, {16, -1, 19, -1, 1, -1}},
        {4, 2, {"[L->HLS]", "[R->HLS]", "[L->HRS]", "[R->HRS]", "[R->L]", "[L->R]"}, {16, 17, 18, 19, 1, 2}},
        {5, 1, {"[R->L]", "", "", "", "", ""}, {1, -1, -1, -1, -1, -1}},
        {5, 2, {"[R->L]", "[L->R]", "", "", "", ""}, {1, 2, -1, -1, -1, -1}},
        {6, 1, {"[L->L]", "", "", "", "", ""}, {0, -1, -1, -1, -1, -1}},
        {6, 2, {"[L->L]", "[R->R]", "", "", "", ""}, {0, 3, -1, -1, -1, -1}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " inputs " << c.numIn);
        SAmbienceLayout layout;
        ASSERT_TRUE(AmbienceLayoutFor(c.group, c.numIn, layout));
        for (int j = 0; j < 6; ++j)
        {
            EXPECT_STREQ(layout.headers[j], c.headers[j]) << "slot " << j;
            EXPECT_EQ(layout.sources[j], c.sources[j]) << "slot " << j;
        }
    }
    SAmbienceLayout layout;
    // Groups outside 0–6 and input counts other than 1 and 2 are refused, leaving the first slot
    // with an empty header and source -1.
    for (const auto& [group, numIn] : {std::pair{7, 2}, {8, 1}, {-1, 2}, {0, 0}, {0, 3}})
    {
        EXPECT_FALSE(AmbienceLayoutFor(group, numIn, layout)) << group << "/" << numIn;
        EXPECT_EQ(layout.headers[0][0], '\0');
        EXPECT_EQ(layout.sources[0], -1);
    }
}

// ---------------------------------------------------------------- binary form

TEST(TapTableBinary, CountsAreBoundedAndShortDataRefused)
{
    std::vector<unsigned char> data(Ambience::kTableBytes, 0);
    // A block's count of sub-table sub is an int32 past four sub-tables of data: block *
    // kBlockBytes + 4 * kSubTableBytes + 4 * sub.
    auto putCount = [&](int block, int sub, int32_t v) {
        std::memcpy(data.data() + block * Ambience::kBlockBytes + 4 * Ambience::kSubTableBytes + 4 * sub, &v, 4);
    };
    putCount(0, 0, 1000);
    putCount(0, 3, -5);
    SAmbienceLayout layout;
    ASSERT_TRUE(AmbienceLayoutFor(0, 2, layout));
    SAmbienceTable t;
    ASSERT_TRUE(AmbienceLoadBinary(data.data(), data.size(), layout, t));
    // A count of 1000 is cut to kTapsPerSection; -5 yields no taps.
    EXPECT_EQ(t.counts[0][0], Ambience::kTapsPerSection);
    EXPECT_EQ(t.counts[1][1], 0);

    // Setting a count first shows that a load one byte short empties the table rather than keeping
    // old taps.
    t.counts[0][0] = 3;
    EXPECT_FALSE(AmbienceLoadBinary(data.data(), data.size() - 1, layout, t));
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_FALSE(AmbienceLoadBinary(nullptr, data.size(), layout, t));
}

TEST(TapTableBinary, StoreThenLoadGivesTheSameSections)
{
    const SAmbienceTable text = Parse(ReadText(GeneratedTable(2)), 4, 2);
    std::vector<unsigned char> data(Ambience::kTableBytes, 0);
    AmbienceStoreBlock(text, data.data() + 4 * Ambience::kBlockBytes);
    SAmbienceLayout layout;
    ASSERT_TRUE(AmbienceLayoutFor(4, 2, layout));
    layout.headers[4][0] = layout.headers[5][0] = '\0'; // slots 4, 5 come from block 0
    layout.sources[4] = layout.sources[5] = -1;
    SAmbienceTable bin;
    ASSERT_TRUE(AmbienceLoadBinary(data.data(), data.size(), layout, bin));
    // Slots 4 and 5 are section 2, so block 4 alone should give back the text table with section 2
    // cleared.
    SAmbienceTable firstFour = text;
    firstFour.ClearSection(2, 0);
    firstFour.ClearSection(2, 1);
    EXPECT_TRUE(bin.SameTaps(firstFour));
}

// ---------------------------------------------------------------- generated tables

TEST(TapTableGenerated, EmbeddedFormIsTheTextReadBack)
{
    const unsigned char* embedded[2] = {BinaryData::QPAmbience1_txt_bin, BinaryData::QPAmbience2_txt_bin};
    ASSERT_EQ(BinaryData::QPAmbience1_txt_binSize, 5840);
    ASSERT_EQ(BinaryData::QPAmbience2_txt_binSize, 5840);
    // For each table, group and input count, the embedded binary must load to the taps of the text
    // parsed through the same layout, and each slot the layout uses needs at least 34 taps.
    for (int table = 1; table <= 2; ++table)
    {
        const std::string text = ReadText(GeneratedTable(table));
        ASSERT_FALSE(text.empty());
        for (int group = 0; group < Ambience::kTableGroups; ++group)
            for (int numIn = 1; numIn <= 2; ++numIn)
            {
                SCOPED_TRACE(testing::Message() << "table " << table << " group " << group << " inputs " << numIn);
                SAmbienceLayout layout;
                ASSERT_TRUE(AmbienceLayoutFor(group, numIn, layout));
                SAmbienceTable bin;
                ASSERT_TRUE(AmbienceLoadBinary(embedded[table - 1], Ambience::kTableBytes, layout, bin));
                const SAmbienceTable txt = Parse(text, group, numIn);
                EXPECT_TRUE(bin.SameTaps(txt));
                for (int j = 0; j < Ambience::kSlots; ++j)
                {
                    const int need = layout.sources[j] >= 0 ? 34 : 0;
                    EXPECT_GE(txt.counts[j / 2][j % 2], need) << "slot " << j;
                }
            }
    }
}

TEST(TapTableGenerated, RangesAndTheThreeDifferences)
{
    const unsigned char* t1 = BinaryData::QPAmbience1_txt_bin;
    const unsigned char* t2 = BinaryData::QPAmbience2_txt_bin;
    int minDelay = 1 << 30, maxDelay = -1;
    float minGain = 1e9f, maxGain = -1e9f;
    std::vector<std::string> differences;
    for (int block = 0; block < Ambience::kBlocks; ++block)
        for (int sub = 0; sub < Ambience::kSubTables; ++sub)
        {
            const unsigned char* b1 = t1 + block * Ambience::kBlockBytes;
            const unsigned char* b2 = t2 + block * Ambience::kBlockBytes;
            int32_t count;
            std::memcpy(&count, b1 + 4 * Ambience::kSubTableBytes + 4 * sub, 4);
            // Counts come from table 1 only: block 1 holds 36 taps in sub-table 0, 35 in sub-table
            // 1 and none in the rest, and every other block 34 to 36.
            const bool countOk = block == 1 ? count == (sub == 0 ? 36 : sub == 1 ? 35 : 0) : count >= 34 && count <= 36;
            EXPECT_TRUE(countOk) << block << "/" << sub << ": " << count;
            for (int t = 0; t < Ambience::kTapsPerSection; ++t)
            {
                int32_t d1, d2;
                float g1, g2;
                // A tap is 8 bytes, an int32 delay then a float gain, copied out with memcpy
                // because byte data has no guaranteed alignment.
                const unsigned char* p1 = b1 + sub * Ambience::kSubTableBytes + 8 * t;
                const unsigned char* p2 = b2 + sub * Ambience::kSubTableBytes + 8 * t;
                std::memcpy(&d1, p1, 4);
                std::memcpy(&g1, p1 + 4, 4);
                std::memcpy(&d2, p2, 4);
                std::memcpy(&g2, p2 + 4, 4);
                // Entries past the count must be zero in table 1; table 2's are not checked.
                if (t >= count)
                {
                    EXPECT_EQ(d1, 0);
                    EXPECT_EQ(g1, 0.0f);
                    continue;
                }
                minDelay = std::min(minDelay, static_cast<int>(d1));
                maxDelay = std::max(maxDelay, static_cast<int>(d1));
                minGain = std::min(minGain, g1);
                maxGain = std::max(maxGain, g1);
                if (d1 != d2)
                    differences.push_back("delay " + std::to_string(block) + "/" + std::to_string(sub) + "/"
                                          + std::to_string(t) + " " + std::to_string(d1) + "->" + std::to_string(d2));
                if (g1 != g2)
                {
                    differences.push_back("gain " + std::to_string(block) + "/" + std::to_string(sub) + "/"
                                          + std::to_string(t));
                    EXPECT_NEAR(g1, 0.01243f, 1e-5f);
                    EXPECT_NEAR(g2, 0.01696f, 1e-5f);
                }
            }
        }
    EXPECT_EQ(minDelay, 9);
    EXPECT_EQ(maxDelay, 3310);
    EXPECT_NEAR(minGain, -0.130f, 1e-4f);
    EXPECT_NEAR(maxGain, 0.839f, 1e-3f);
    // Only three differences are allowed: one gain in block 0, sub-table 3, and the first delay of
    // sub-tables 0 and 3 in block 3.
    const std::vector<std::string> expected = {"gain 0/3/1", "delay 3/0/0 20->148", "delay 3/3/0 20->149"};
    EXPECT_EQ(differences, expected);
}

} // namespace tap_table_test
