// The legacy binary state reader and its name copy.
#include "QPStateChunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace chunk_legacy_test {
using namespace QPStateChunk;

namespace {

// Each case starts from a target filled with 'x', so any byte CopyName leaves unwritten shows up
// as a failure. In the case "character that does not fit", capacity 5 holds "ab", a three-byte
// character and a terminator only with 6 bytes, so the whole character is dropped rather than cut.
TEST(ChunkLegacy, NamesKeepOnlyCompleteValidUtf8)
{
    struct Case
    {
        const char* what;
        std::string source;
        std::size_t capacity;
        std::string kept;
    };
    const Case cases[] = {
        {"plain", "Bus 1", 256, "Bus 1"},
        {"two-byte character", "ab\xC3\xA9", 256, "ab\xC3\xA9"},
        {"four-byte character", "\xF0\x9F\x8E\xB5!", 256, "\xF0\x9F\x8E\xB5!"},
        {"cut character", "ab\xC3", 256, "ab"},
        {"lone continuation byte", "ab\x80" "cd", 256, "ab"},
        {"overlong slash", "\xC0\xAF" "etc", 256, ""},
        {"surrogate", "\xED\xA0\x80", 256, ""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 256, ""},
        {"character that does not fit", "ab\xE2\x82\xAC", 5, "ab"},
        {"character that just fits", "ab\xE2\x82\xAC", 6, "ab\xE2\x82\xAC"},
        {"long name", std::string(300, 'n'), 256, std::string(255, 'n')},
        {"no room", "abc", 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The 'x' fill makes the zero check below catch any byte that CopyName did not pad.
        std::vector<char> target(c.capacity, 'x');
        CopyName(target.data(), c.capacity, c.source.c_str());
        EXPECT_EQ(std::string(target.data()), c.kept);
        // Every byte after the kept text must be zero, not just the first, so the whole field is
        // written.
        for (std::size_t i = c.kept.size(); i < c.capacity; ++i)
            EXPECT_EQ(target[i], '\0') << i;
        // Even a shortened name must still be valid UTF-8.
        EXPECT_TRUE(IsValidUtf8(target.data(), std::strlen(target.data())));
    }
    // A null source must still give a terminated, empty name.
    char target[8];
    CopyName(target, sizeof target, nullptr);
    EXPECT_STREQ(target, "");
}

// Exactly kLegacyStateSize bytes is accepted; one byte short, one byte over, or a null buffer is
// refused, and out keeps its earlier contents.
TEST(ChunkLegacy, OnlyTheOneSizeIsAState)
{
    std::vector<unsigned char> bytes(kLegacyStateSize + 1, 0);
    SQPState s = QPState::s_StateDefault;
    s.nOutputMode = 5;
    std::memcpy(bytes.data(), &s, sizeof s);
    SLegacyState out{};
    out.tail = 99;
    EXPECT_FALSE(ReadLegacyState(bytes.data(), kLegacyStateSize - 1, out));
    EXPECT_FALSE(ReadLegacyState(bytes.data(), kLegacyStateSize + 1, out));
    EXPECT_FALSE(ReadLegacyState(nullptr, kLegacyStateSize, out));
    EXPECT_EQ(out.tail, 99); // untouched
    EXPECT_TRUE(ReadLegacyState(bytes.data(), kLegacyStateSize, out));
    EXPECT_EQ(out.state.nOutputMode, 5);
    // On success every field of out is overwritten from the bytes, so tail, which held 99, now
    // holds the zero bytes past the copied SQPState.
    EXPECT_EQ(out.tail, 0);
}

TEST(ChunkLegacy, AStateFromAnyBytesIsBoundedAndItsNamesTerminated)
{
    std::vector<unsigned char> bytes(kLegacyStateSize, 0xff); // every int -1, names of 0xff bytes
    SLegacyState out;
    ASSERT_TRUE(ReadLegacyState(bytes.data(), bytes.size(), out));
    // With every int read as -1, the expectations show that out-of-range modes and indexes come
    // back as 0.
    EXPECT_EQ(out.state.nInputMode, 0);
    EXPECT_EQ(out.state.nRoomIndex, 0);
    EXPECT_STREQ(out.busName, "");
    EXPECT_TRUE(QPState::IsBareFileName(out.state.szZirFile, sizeof out.state.szZirFile));

    // Names that fill their whole field keep 255 bytes; group completion runs.
    std::memset(bytes.data(), 0, bytes.size());
    SQPState s = QPState::s_StateDefault;
    s.fLateGainDb[2] = 5.0f;
    s.fLateGainDb[8] = -40.0f;
    std::memcpy(bytes.data(), &s, sizeof s);
    // 256 bytes with no terminator is one more than a name keeps, so the reader must cut the name
    // to 255 bytes and terminate it itself.
    std::memset(bytes.data() + 2020, 'b', 256);
    std::memset(bytes.data() + 2276, 'n', 256);
    std::memcpy(bytes.data() + 2532, "0f0e0d0c", 8);
    const int32_t tail = 12345;
    std::memcpy(bytes.data() + 2788, &tail, 4);
    ASSERT_TRUE(ReadLegacyState(bytes.data(), bytes.size(), out));
    EXPECT_EQ(std::string(out.busName), std::string(255, 'b'));
    EXPECT_EQ(std::string(out.lipcName), std::string(255, 'n'));
    EXPECT_STREQ(out.lipcClientId, "0f0e0d0c");
    EXPECT_EQ(out.tail, 12345);
    // Index 8 was written as -40 but reads back as index 2's value, so completion overwrote it.
    EXPECT_EQ(out.state.fLateGainDb[8], 5.0f);
}

} // namespace

} // namespace chunk_legacy_test
