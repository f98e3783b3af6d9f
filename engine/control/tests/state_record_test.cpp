// The engine state record: its byte image, the default record, group
// completion and the bounds applied to records read from outside.
#include "QPState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace state_record_test {

// Copies sizeof(T) bytes from the record at a byte offset, so fields are read by their place in
// the outside format and not by member name; memcpy avoids a misaligned or type-punned load.
template <typename T>
T readAt(const SQPState& s, std::size_t offset)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof v);
    return v;
}

// Copies n floats into a vector, so one EXPECT_EQ compares a whole group array and prints every
// element on a mismatch.
std::vector<float> floats(const float* a, int n) { return std::vector<float>(a, a + n); }

// The default record read back as raw little-endian bytes at the offsets the
// outside formats use.
TEST(StateRecord, DefaultByteImage)
{
    // A reference to the shared default; the test reads it and never writes it.
    const SQPState& d = QPState::s_StateDefault;
    EXPECT_EQ(readAt<int32_t>(d, 0), 1);
    // The 15 floats after the leading int32 take bytes 4 to 63, and each of them defaults to zero.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(readAt<float>(d, 4 + 4 * std::size_t(i)), 0.0f);
    EXPECT_EQ(readAt<int32_t>(d, 132), 1); // stereo input
    EXPECT_EQ(readAt<int32_t>(d, 136), 3); // output mode
    EXPECT_EQ(readAt<int32_t>(d, 140), 2); // centre mode
    // Two tables of 17 int32 each: the input table at 144..211 and the output table right after it
    // at 212..279 (144 + 17 * 4 = 212). A -1 entry has no route.
    const int32_t inputs[17] = {0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const int32_t outputs[17] = {0, 1, 2, 3, 4, 5, -1, -1, -1, 6, 8, -1, 9, 10, -1, 7, 11};
    for (std::size_t i = 0; i < 17; ++i)
    {
        EXPECT_EQ(readAt<int32_t>(d, 144 + 4 * i), inputs[i]) << i;
        EXPECT_EQ(readAt<int32_t>(d, 212 + 4 * i), outputs[i]) << i;
    }
    EXPECT_EQ(readAt<int32_t>(d, 280), -1);
    EXPECT_EQ(readAt<int32_t>(d, 284), 1);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&d);
    // Single-byte fields are read straight from the byte view, since they are narrower than an
    // int32.
    EXPECT_EQ(bytes[1304], 0);
    EXPECT_EQ(bytes[1305], 0);
    EXPECT_EQ(bytes[1306], 1);
    EXPECT_EQ(readAt<int32_t>(d, 1308), 2);
    EXPECT_EQ(readAt<float>(d, 1312), 1.0f);
    EXPECT_EQ(readAt<float>(d, 1316), -6.0f);
    EXPECT_EQ(readAt<float>(d, 1320), -3.0f);
    EXPECT_EQ(readAt<int32_t>(d, 1468), 1);
    EXPECT_EQ(readAt<float>(d, 1472), -0.6f);
    EXPECT_EQ(readAt<float>(d, 1524), 0.92f);
    EXPECT_EQ(readAt<float>(d, 1536), 8.0f);
    // The file name must be NUL-terminated within the record for EXPECT_STREQ to stop inside it.
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 1580), "QPMedium.zir");
    EXPECT_EQ(readAt<float>(d, 1916), 18.0f);
    EXPECT_EQ(readAt<float>(d, 1920), -12.0f);
    EXPECT_EQ(bytes[1936], 1);
    EXPECT_EQ(bytes[1937], 1);
    EXPECT_EQ(readAt<float>(d, 1988), 0.5f);
    EXPECT_EQ(readAt<float>(d, 1992), 0.1f);
    EXPECT_EQ(readAt<int32_t>(d, 2008), 1);
    EXPECT_EQ(bytes[2012], 1);
    EXPECT_EQ(readAt<int32_t>(d, 2016), 0);
    // Reserved space and padding are zero, so the record's bytes are the
    // same on every build.
    for (std::size_t i = 288; i < 1304; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    // These six bytes are the padding next to the single-byte fields at 1304..1306, 1936..1937 and
    // 2012. OR-ing them checks that all six are zero in one assertion.
    EXPECT_EQ(bytes[1307] | bytes[1938] | bytes[1939] | bytes[2013] | bytes[2014] | bytes[2015], 0);
}

// The default already holds the completed group values, so completion changes none of its bytes.
TEST(StateRecord, DefaultIsCompleted)
{
    const SQPState& d = QPState::s_StateDefault;
    EXPECT_EQ(floats(d.fLatePostDelayMs, 9), (std::vector<float>{10, 0, 20, 15, 25, 25, 15, 25, 20}));
    EXPECT_EQ(floats(d.fLateGainDb, 9), (std::vector<float>{-3, -9, 0, -5, 2, 2, -5, 2, 0}));
    EXPECT_EQ(floats(d.fGroupMS, 9), (std::vector<float>{0, 0, -0.25f, 0.16f, -0.35f, -0.35f, 0.16f, 0, 0}));
    EXPECT_EQ(floats(d.fGroupCS, 9), (std::vector<float>{0, -0.5f, 1.0f, 0.7f, 1.0f, 1.0f, 0.7f, 0.8f, 0.8f}));
    EXPECT_EQ(floats(d.fDryDb, 9), (std::vector<float>{0, -5, -8, -4.4f, -5.1f, -5.1f, -4.4f, -4, -4}));
    EXPECT_EQ(floats(d.fEarlyDb, 9), (std::vector<float>{0, 0, 0.8f, 0, -3.1f, -3.1f, 0, 0.6f, 0.6f}));
    // Completion runs on a copy because the default is const and is shared by every test.
    SQPState again = d;
    QPState::FixTHCInState(again);
    EXPECT_EQ(std::memcmp(&again, &d, sizeof d), 0);
}

// Edits one group and checks which groups FixTHCInState copies it into. For example,
// fLateGainDb[8] = 9 comes back as 0, because group 8 takes group 2's late gain, whose default is
// 0. The 33 ms post delay set on group 2 reaches group 8 the same way.
TEST(StateRecord, GroupCompletion)
{
    SQPState s = QPState::s_StateDefault;
    s.fDryDb[3] = -1.0f;       // HL/HR -> HC
    s.fEarlyDb[4] = 2.0f;      // HLS/HRS -> T
    s.fConvGainDb[4] = -2.5f;  // HLS/HRS -> T
    s.fDryDb[7] = 7.0f;        // HCS keeps its own dry gain
    s.fLateGainDb[8] = 9.0f;   // CS is overwritten by LS/RS
    s.fLateGainDb[4] = -4.0f;  // HLS/HRS -> T and HCS
    s.fLatePostDelayMs[2] = 33.0f;
    QPState::FixTHCInState(s);
    EXPECT_EQ(s.fDryDb[6], -1.0f);
    EXPECT_EQ(s.fEarlyDb[5], 2.0f);
    EXPECT_EQ(s.fConvGainDb[5], -2.5f);
    EXPECT_EQ(s.fDryDb[7], 7.0f);
    EXPECT_EQ(s.fLateGainDb[8], 0.0f);
    EXPECT_EQ(s.fLateGainDb[5], -4.0f);
    EXPECT_EQ(s.fLateGainDb[7], -4.0f);
    EXPECT_EQ(s.fLatePostDelayMs[8], 33.0f);
}

// Each row sets one int32 field through a pointer-to-member on a fresh default copy, runs Sanitize
// and checks the bounded value. For example, nOutputMode 7 becomes 6 and -5 becomes 0, and
// nTapTableIndex is held to 1..2, so 0 becomes 1 and 3 becomes 2.
TEST(StateRecord, SanitizeBoundsSelectingFields)
{
    struct Row
    {
        int32_t SQPState::*field;
        int32_t in;
        int32_t out;
    };
    const Row rows[] = {
        {&SQPState::nInputMode, -1, 0},     {&SQPState::nInputMode, 3, 3},      {&SQPState::nInputMode, 4, 3},
        {&SQPState::nOutputMode, 7, 6},     {&SQPState::nOutputMode, -5, 0},    {&SQPState::nOutputMode, 6, 6},
        {&SQPState::nCenterMode, 6, 5},     {&SQPState::nCenterMode, -1, 0},    {&SQPState::nCenterMode, 4, 4},
        {&SQPState::nTapTableIndex, 0, 1},  {&SQPState::nTapTableIndex, 3, 2},  {&SQPState::nTapTableIndex, 1, 1},
        {&SQPState::nLateRoom, 3, 2},       {&SQPState::nLateRoom, -1, 0},      {&SQPState::nRoomIndex, 4, 3},
        {&SQPState::nRoomIndex, INT32_MIN, 0}, {&SQPState::nPanelIndex, 9, 1},  {&SQPState::nPanelIndex, -1, 0},
        {&SQPState::nEqOn, 5, 1},           {&SQPState::nEqOn, 0, 0},
    };
    for (const Row& r : rows)
    {
        // Each row starts from a fresh copy, so a value left by one row cannot change the next
        // row's result.
        SQPState s = QPState::s_StateDefault;
        s.*r.field = r.in;
        QPState::Sanitize(s);
        EXPECT_EQ(s.*r.field, r.out) << r.in;
    }

    SQPState s = QPState::s_StateDefault;
    // Routing entries from -1 to 15 are kept. Any value outside that range, such as -2, 16,
    // INT32_MAX or INT32_MIN, becomes -1 rather than being clamped to the nearest bound. Both
    // tables follow the same rule.
    const int32_t routing[17] = {-2, 16, 15, -1, 0, INT32_MAX, INT32_MIN, 7, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    const int32_t bounded[17] = {-1, -1, 15, -1, 0, -1, -1, 7, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    std::memcpy(s.nInputRouting, routing, sizeof routing);
    std::memcpy(s.nOutputRouting, routing, sizeof routing);
    // Byte flags: any nonzero value becomes 1, and a zero stays 0.
    s.bTapDelayOn = 7;
    s.bConvolutionVariant = 0x80;
    s.bLRCStrength = 0;
    s.cReserved2[5] = 0xAB;
    QPState::Sanitize(s);
    for (int i = 0; i < 17; ++i)
    {
        EXPECT_EQ(s.nInputRouting[i], bounded[i]) << i;
        EXPECT_EQ(s.nOutputRouting[i], bounded[i]) << i;
    }
    EXPECT_EQ(s.bTapDelayOn, 1);
    EXPECT_EQ(s.bConvolutionVariant, 1);
    EXPECT_EQ(s.bLRCStrength, 0);
    // Sanitize does not touch reserved bytes, even when they are nonzero.
    EXPECT_EQ(s.cReserved2[5], 0xAB);
}

// A name holding '/' or '\\', a name that is exactly "." or "..", and an empty name all fall back
// to the default "QPMedium.zir". Spaces and a leading ".." that no separator follows are kept.
TEST(StateRecord, SanitizeFileName)
{
    const std::pair<std::string, std::string> rows[] = {
        {"QPLarge.zir", "QPLarge.zir"},
        {"My Room.zir", "My Room.zir"},
        {"..hidden.zir", "..hidden.zir"},
        {"../QPLarge.zir", "QPMedium.zir"},
        {"/etc/passwd", "QPMedium.zir"},
        {"sub/room.zir", "QPMedium.zir"},
        {"..\\room.zir", "QPMedium.zir"},
        {"..", "QPMedium.zir"},
        {".", "QPMedium.zir"},
        {"", "QPMedium.zir"},
    };
    for (const auto& [in, out] : rows)
    {
        SQPState s = QPState::s_StateDefault;
        // The buffer is zeroed first, so the copied name is NUL-terminated; none of these inputs
        // fills the buffer.
        std::memset(s.szZirFile, 0, sizeof s.szZirFile);
        std::memcpy(s.szZirFile, in.data(), in.size());
        QPState::Sanitize(s);
        EXPECT_EQ(std::string(s.szZirFile), out) << in;
    }
    // No NUL in all 256 bytes: the name keeps 255 characters.
    SQPState s = QPState::s_StateDefault;
    std::memset(s.szZirFile, 'a', sizeof s.szZirFile);
    QPState::Sanitize(s);
    // An unterminated name is cut short rather than replaced by the default.
    EXPECT_EQ(std::string(s.szZirFile), std::string(255, 'a'));
    // IsBareFileName takes a pointer and a capacity. A null pointer fails, and the name's NUL must
    // lie within the capacity, so "abc" passes with 4 but not with 3.
    EXPECT_FALSE(QPState::IsBareFileName(nullptr, 10));
    EXPECT_FALSE(QPState::IsBareFileName("abc", 3)); // not terminated within its capacity
    EXPECT_TRUE(QPState::IsBareFileName("abc", 4));
}

// Each NaN or infinity, whether in a scalar or in an array element, is replaced by the default
// record's value at the same place.
TEST(StateRecord, SanitizeReplacesNonFiniteValues)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    SQPState s = QPState::s_StateDefault;
    s.fParams[3] = nan;
    s.fLateRT60 = inf;
    s.fDryDb[4] = -inf;
    s.fLatePostDelayMs[0] = nan;
    s.fFrontDelayMs = nan;
    s.fVolumeDb = -inf;
    s.fTapSpread = 3.5f; // finite values stay, whatever they are
    QPState::Sanitize(s);
    // Expected values are read from the default rather than written as literals, so the test
    // follows any change to the defaults.
    const SQPState& d = QPState::s_StateDefault;
    EXPECT_EQ(s.fParams[3], d.fParams[3]);
    EXPECT_EQ(s.fLateRT60, d.fLateRT60);
    EXPECT_EQ(s.fDryDb[4], d.fDryDb[4]);
    EXPECT_EQ(s.fLatePostDelayMs[0], d.fLatePostDelayMs[0]);
    EXPECT_EQ(s.fFrontDelayMs, d.fFrontDelayMs);
    EXPECT_EQ(s.fVolumeDb, d.fVolumeDb);
    EXPECT_EQ(s.fTapSpread, 3.5f);
}

} // namespace state_record_test
