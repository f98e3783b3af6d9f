#pragma once
// Ambience tap tables: the taps of the early reflections, per effect group
// and per pair of input side and output channel.
//
// A table exists in two forms. The text form "QPAmbience%d.txt" has sections
// headed by lines that begin with "[" (the line after a recognised header is a
// caption and is skipped) and tap lines "delay;gain dB;polarity", the delay in
// samples at 48000 Hz. The binary form is the same taps already parsed: five
// blocks of 1168 bytes, block b holding group b's sections source 0 ->
// channel 0, source 1 -> channel 0, source 0 -> channel 1, source 1 ->
// channel 1 as four sub-tables of 36 {int32 delay, float32 linear gain}
// followed by the four int32 counts; little-endian.
//
// Both forms come from outside the program (a user may place a text table
// next to the plug-in bundle), so every reader here bounds what it stores: a
// section keeps at most 36 taps, stored delays lie in 0 .. 3999, gains are
// finite and above -60 dB, a line longer than 255 characters is cut, and the
// numbers are read without the C locale's help.
//
// Nothing here depends on JUCE: the build-time table tool and the fuzzer
// compile this file directly. No function allocates; all are safe from any
// thread on distinct tables.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Ambience
{
inline constexpr int kSets = 3;              // output channels of a unit
inline constexpr int kSides = 2;             // input sides: 0 left, 1 right
inline constexpr int kSlots = kSets * kSides; // slot j fills section (j / 2, j % 2)
inline constexpr int kTapsPerSection = 36;
inline constexpr int kDelayOffset = 10;      // added to every delay read from text
inline constexpr int kMaxStoredDelay = 3999; // samples at 48000 Hz, offset included
inline constexpr double kMinGainDb = -60.0;  // a gain must lie above this
inline constexpr int kMaxLineLength = 255;   // longer lines are cut
inline constexpr int kMaxHeaderLength = 15;
inline constexpr int kTableGroups = 7;       // groups 0 .. 6 have a table

// Binary form.
inline constexpr int kBlocks = 5;
inline constexpr int kSubTables = 4;
inline constexpr int kSubTableBytes = kTapsPerSection * 8;           // 288
inline constexpr int kBlockBytes = kSubTables * kSubTableBytes + 16; // 1168
inline constexpr int kTableBytes = kBlocks * kBlockBytes;            // 5840
inline constexpr int kSources = kBlocks * kSubTables;                // 20
} // namespace Ambience

struct SAmbienceTap
{
    int32_t delay = 0; // samples at 48000 Hz, offset of 10 included
    float gain = 0.0f; // linear, negative for inverted polarity
};

// The taps of one unit: [set][side][place] and a count per section.
struct SAmbienceTable
{
    SAmbienceTap taps[Ambience::kSets][Ambience::kSides][Ambience::kTapsPerSection];
    int32_t counts[Ambience::kSets][Ambience::kSides];

    SAmbienceTable() noexcept { Clear(); }
    void Clear() noexcept;
    void ClearSection(int set, int side) noexcept;
    bool IsEmpty() const noexcept;
    // Same counts and the same taps within the counts.
    bool SameTaps(const SAmbienceTable& other) const noexcept;
};

// Where the six slots of a unit's table come from: the text header that
// selects a section of the file and the source section (0 .. 19) of the binary
// form. A slot without a header has source -1.
struct SAmbienceLayout
{
    char headers[Ambience::kSlots][Ambience::kMaxHeaderLength + 1];
    int sources[Ambience::kSlots];
};

// The layout for an effect group and table input count (1 or 2); false, with
// an empty layout, for a group without a table (7 and above, or negative) or
// another input count.
bool AmbienceLayoutFor(int group, int numIn, SAmbienceLayout& layout) noexcept;

// Reads the text form line by line. Feed every line (without or with its line
// end) through Line(); the table then holds what the text selected.
class CAmbienceTextParser
{
public:
    CAmbienceTextParser(const SAmbienceLayout& layout, SAmbienceTable& table) noexcept;

    // One line; at most kMaxLineLength characters of it are looked at, and a
    // NUL byte ends it.
    void Line(const char* text, size_t length) noexcept;

    // How many lines were stored as taps, and how many tap lines of selected
    // sections were refused (malformed, out of range, or beyond 36).
    int StoredTaps() const noexcept { return mStored; }
    int RefusedLines() const noexcept { return mRefused; }

private:
    const SAmbienceLayout& mLayout;
    SAmbienceTable& mTable;
    int mSlot = -1;         // slot of the current section, -1 while ignoring
    bool mSkipNext = false; // the caption line after a recognised header
    int mStored = 0;
    int mRefused = 0;
};

// Parses one tap line "%d;%f;%d" into a stored tap; false when the line does
// not hold three numbers, or the delay or gain is out of range.
bool AmbienceParseTap(const char* text, size_t length, SAmbienceTap& tap) noexcept;

// Clears the table and fills it from text held in memory.
void AmbienceParseText(const char* text, size_t size, const SAmbienceLayout& layout, SAmbienceTable& table) noexcept;

// Clears the table and fills it from an open file, read line by line; at
// most the first 4 MiB are read (a real table is about 10 KB).
void AmbienceReadStream(std::FILE* file, const SAmbienceLayout& layout, SAmbienceTable& table) noexcept;

// Clears the table and fills it from the binary form; false (table left empty)
// when data is null or shorter than kTableBytes. Counts are bounded to 36.
bool AmbienceLoadBinary(const unsigned char* data, size_t size, const SAmbienceLayout& layout,
                        SAmbienceTable& table) noexcept;

// Writes sections (0,0), (0,1), (1,0), (1,1) of a table as one block of the
// binary form (kBlockBytes bytes); places beyond a count are written as zero.
void AmbienceStoreBlock(const SAmbienceTable& table, unsigned char* block) noexcept;
