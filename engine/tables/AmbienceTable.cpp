/*
 * Fills and compares ambience tap tables from the text and binary forms. AmbienceLayoutFor maps an
 * effect group and input count to six slots, each naming a text header and a binary source
 * section. The text readers split their input into lines and feed them to CAmbienceTextParser,
 * which matches headers against the layout, skips the caption after each one and parses tap lines
 * through AmbienceParseTap into the current slot's section. AmbienceLoadBinary reads the same
 * slots by source index, and AmbienceStoreBlock writes sets 0 and 1 of a table back as one block.
 * Every reader clears the table first, and numbers are scanned by hand so no locale is involved.
 */
#include "AmbienceTable.h"

#include "Channels.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

using namespace Ambience;

namespace
{
// A placed file is read up to this many bytes; the real tables are about
// 20 KB, and a runaway file must not keep the control thread reading.
constexpr long kMaxFileBytes = 4L << 20;

bool IsSpace(char c) noexcept
{
    // These are the same six characters isspace accepts in the C locale, tested directly so the
    // current locale cannot change what counts as space.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* SkipSpace(const char* p, const char* end) noexcept
{
    while (p < end && IsSpace(*p))
        ++p;
    return p;
}

// "%d": optional sign and at least one digit; saturates far outside int.
bool ReadInt(const char*& p, const char* end, long long& value) noexcept
{
    // Leading space is skipped, but nothing after the digits is, so "5 ;..." fails at the
    // following Expect.
    p = SkipSpace(p, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    const char* digits = p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9')
    {
        // Once v reaches 10^12, further digits are consumed but no longer added, so v stays below
        // about 10^13 and cannot overflow; such a value still fails the delay range check.
        if (v < 1000000000000LL)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == digits)
        return false;
    value = negative ? -v : v;
    return true;
}

// "%f" without the locale: the decimal point is always '.'.
bool ReadReal(const char*& p, const char* end, double& value) noexcept
{
    p = SkipSpace(p, end);
    // std::from_chars rejects a leading '+', so one '+' is stepped over unless another sign
    // follows, which keeps "+-3" and "++3" invalid.
    if (p < end && *p == '+' && p + 1 < end && p[1] != '-' && p[1] != '+')
        ++p;
    // from_chars also accepts "inf" and "nan"; the finiteness check in AmbienceParseTap refuses
    // those.
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec != std::errc())
        return false;
    p = result.ptr;
    return true;
}

// Matches only at p itself, with no space skipped, and leaves p unchanged on a mismatch.
bool Expect(const char*& p, const char* end, char c) noexcept
{
    if (p < end && *p == c)
    {
        ++p;
        return true;
    }
    return false;
}

int32_t ReadLE32(const unsigned char* p) noexcept
{
    const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
                       | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    int32_t v;
    // memcpy reinterprets the assembled bits as int32, so a value with the top bit set becomes
    // negative without an implementation-defined conversion.
    std::memcpy(&v, &u, sizeof v);
    return v;
}

void WriteLE32(unsigned char* p, uint32_t u) noexcept
{
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

void SetSlot(SAmbienceLayout& layout, int slot, const char* header, int source) noexcept
{
    std::snprintf(layout.headers[slot], sizeof layout.headers[slot], "%s", header);
    layout.sources[slot] = source;
}

void SetSlot(SAmbienceLayout& layout, int slot, const char* source, const char* channel, int sourceSection) noexcept
{
    // Builds "[source->channel]" from the group's names with the same 15-character cut, so a
    // longer result matches text lines only by its first 15 characters.
    std::snprintf(layout.headers[slot], sizeof layout.headers[slot], "[%s->%s]", source, channel);
    layout.sources[slot] = sourceSection;
}
} // namespace

// ---------------------------------------------------------------- table

void SAmbienceTable::Clear() noexcept
{
    for (auto& set : taps)
        for (auto& section : set)
            std::fill(std::begin(section), std::end(section), SAmbienceTap{});
    std::memset(counts, 0, sizeof counts);
}

void SAmbienceTable::ClearSection(int set, int side) noexcept
{
    if (set < 0 || set >= kSets || side < 0 || side >= kSides)
        return;
    std::fill(std::begin(taps[set][side]), std::end(taps[set][side]), SAmbienceTap{});
    counts[set][side] = 0;
}

bool SAmbienceTable::IsEmpty() const noexcept
{
    for (const auto& set : counts)
        for (int c : set)
            if (c != 0)
                return false;
    return true;
}

bool SAmbienceTable::SameTaps(const SAmbienceTable& other) const noexcept
{
    for (int s = 0; s < kSets; ++s)
        for (int i = 0; i < kSides; ++i)
        {
            if (counts[s][i] != other.counts[s][i])
                return false;
            // The count is clamped before indexing, so a count outside 0..36 cannot read past a
            // section.
            const int n = std::clamp(static_cast<int>(counts[s][i]), 0, kTapsPerSection);
            // Gains are compared bit for bit, so 0.0 and -0.0 differ while identical NaN patterns
            // are equal; places beyond the count are not compared.
            for (int t = 0; t < n; ++t)
                if (taps[s][i][t].delay != other.taps[s][i][t].delay
                    || std::memcmp(&taps[s][i][t].gain, &other.taps[s][i][t].gain, sizeof(float)) != 0)
                    return false;
        }
    return true;
}

// ---------------------------------------------------------------- layout

bool AmbienceLayoutFor(int group, int numIn, SAmbienceLayout& layout) noexcept
{
    // Every slot is reset first, so a false return leaves an empty layout, and any slot a case
    // does not set keeps header "" and source -1.
    for (int j = 0; j < kSlots; ++j)
    {
        layout.headers[j][0] = '\0';
        layout.sources[j] = -1;
    }
    if ((numIn != 1 && numIn != 2) || group < 0 || group >= kTableGroups)
        return false;
    const bool two = numIn == 2;

    switch (group)
    {
    case kGroupLR:
        if (two)
        {
            SetSlot(layout, 0, "[L->L]", 0);
            SetSlot(layout, 1, "[R->L]", 1);
            SetSlot(layout, 2, "[L->R]", 2);
            SetSlot(layout, 3, "[R->R]", 3);
        }
        else
        {
            // With one input only side 0 of sets 0 and 1 is filled, from sources 4 and 5 of block
            // 0; slots 1 and 3 stay empty.
            SetSlot(layout, 0, "[L->C]", 4);
            SetSlot(layout, 2, "[R->C]", 5);
        }
        return true;
    case kGroupT:
        // Only the cross paths are taken, from sources 1 and 2 of block 0, into set 0.
        SetSlot(layout, 0, "[R->L]", 1);
        if (two)
            SetSlot(layout, 1, "[L->R]", 2);
        return true;
    case kGroupHC:
        SetSlot(layout, 0, "[L->L]", 0);
        if (two)
            SetSlot(layout, 1, "[R->R]", 3);
        return true;
    default:
        break;
    }

    // Groups 1 to 4: headers from the group's source and channel names,
    // source sections from block `group`.
    const SEffChannels& g = g_EffChannels[group];
    // Block `group` starts at source 4*group and holds source 0->channel 0, source 1->channel 0,
    // source 0->channel 1 and source 1->channel 1 in that order; for group 2 these are sources 8,
    // 9, 10 and 11.
    const int base = 4 * group;
    SetSlot(layout, 0, g.sources[0], g.names[0], base + 0);
    if (two)
        SetSlot(layout, 1, g.sources[1], g.names[0], base + 1);
    // A second output channel fills set 1; with one input, slot 2 takes source 1 -> channel 1
    // (base+3, e.g. 11 for group 2), and slot 3 stays empty.
    if (g.count == 2)
    {
        if (two)
        {
            SetSlot(layout, 2, g.sources[0], g.names[1], base + 2);
            SetSlot(layout, 3, g.sources[1], g.names[1], base + 3);
        }
        else
            SetSlot(layout, 2, g.sources[1], g.names[1], base + 3);
    }
    // Two groups also fill set 2 from block 0: the direct paths for kGroupHLHR and the cross paths
    // for kGroupHLsHRs.
    if (group == kGroupHLHR)
    {
        SetSlot(layout, 4, "[L->L]", 0);
        if (two)
            SetSlot(layout, 5, "[R->R]", 3);
    }
    else if (group == kGroupHLsHRs)
    {
        SetSlot(layout, 4, "[R->L]", 1);
        if (two)
            SetSlot(layout, 5, "[L->R]", 2);
    }
    return true;
}

// ---------------------------------------------------------------- text form

bool AmbienceParseTap(const char* text, size_t length, SAmbienceTap& tap) noexcept
{
    const char* p = text;
    const char* end = text + length;
    long long delay = 0;
    double gainDb = 0.0;
    long long polarity = 0;
    // The fields are read in turn, and the first failure refuses the line; anything after the
    // polarity, such as a trailing '\r', is ignored.
    if (!ReadInt(p, end, delay) || !Expect(p, end, ';') || !ReadReal(p, end, gainDb) || !Expect(p, end, ';')
        || !ReadInt(p, end, polarity))
        return false;

    // Example: a text delay of 25 is stored as 35; text delays from -10 to 3989 are accepted.
    const long long stored = delay + kDelayOffset;
    if (stored < 0 || stored > kMaxStoredDelay)
        return false;
    // A NaN or infinite gain would poison every later output sample.
    if (!std::isfinite(gainDb) || std::fabs(gainDb) > FLT_MAX)
        return false;
    // The range check above keeps gainDb within float range, so this narrowing is defined; the
    // linear gain is then computed from the float-rounded dB.
    const float db = static_cast<float>(gainDb);
    // Written as !(db > min), so exactly -60 dB is refused along with anything lower.
    if (!(db > kMinGainDb))
        return false;
    const double linear = std::pow(10.0, static_cast<double>(db) / 20.0);
    // A very large dB value makes pow overflow to infinity, which is refused here; about 770 dB is
    // the most a float gain can hold.
    if (!(linear <= FLT_MAX))
        return false;
    tap.delay = static_cast<int32_t>(stored);
    // Any nonzero polarity inverts the gain: "25;-6;1" stores delay 35 and gain about -0.501,
    // since 10^(-0.3) is about 0.501.
    tap.gain = polarity != 0 ? -static_cast<float>(linear) : static_cast<float>(linear);
    return true;
}

CAmbienceTextParser::CAmbienceTextParser(const SAmbienceLayout& layout, SAmbienceTable& table) noexcept
    : mLayout(layout), mTable(table)
{
}

void CAmbienceTextParser::Line(const char* text, size_t length) noexcept
{
    // The cut and the NUL search come before the skip check, so a caption line is dropped whatever
    // it holds, even a header.
    size_t n = std::min(length, static_cast<size_t>(kMaxLineLength));
    if (const void* nul = std::memchr(text, '\0', n))
        n = static_cast<size_t>(static_cast<const char*>(nul) - text);

    if (mSkipNext)
    {
        mSkipNext = false;
        return;
    }
    // Any line starting with '[' ends the current section; one that matches no header sets mSlot
    // to -1, so the tap lines after it are ignored without counting as refused.
    if (n > 0 && text[0] == '[')
    {
        mSlot = -1;
        for (int j = 0; j < kSlots; ++j)
        {
            const char* header = mLayout.headers[j];
            const size_t h = std::strlen(header);
            // Headers match as prefixes of the line, and the first slot in order wins, so "[L->L]
            // direct" selects the "[L->L]" slot; empty headers never match.
            if (h > 0 && h <= n && std::memcmp(text, header, h) == 0)
            {
                // A header met again starts its section afresh.
                mSlot = j;
                mTable.ClearSection(j / 2, j % 2);
                mSkipNext = true;
                break;
            }
        }
        return;
    }
    if (mSlot < 0)
        return;
    // Lines holding only space characters, including a lone '\r', neither store a tap nor count as
    // refused.
    if (SkipSpace(text, text + n) == text + n)
        return; // blank line

    SAmbienceTap tap;
    const int set = mSlot / 2;
    const int side = mSlot % 2;
    int32_t& count = mTable.counts[set][side];
    // Once a section has 36 taps, every further line in it is refused, well formed or not.
    if (count >= kTapsPerSection || !AmbienceParseTap(text, n, tap))
    {
        ++mRefused;
        return;
    }
    mTable.taps[set][side][count++] = tap;
    ++mStored;
}

void AmbienceParseText(const char* text, size_t size, const SAmbienceLayout& layout, SAmbienceTable& table) noexcept
{
    table.Clear();
    if (text == nullptr)
        return;
    CAmbienceTextParser parser(layout, table);
    size_t start = 0;
    while (start < size)
    {
        // Each line is passed without its '\n'; a last line with no line end is still passed, and
        // a trailing '\n' adds no extra empty line.
        const void* nl = std::memchr(text + start, '\n', size - start);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : size;
        parser.Line(text + start, end - start);
        start = end + 1;
    }
}

void AmbienceReadStream(std::FILE* file, const SAmbienceLayout& layout, SAmbienceTable& table) noexcept
{
    table.Clear();
    if (file == nullptr)
        return;
    CAmbienceTextParser parser(layout, table);
    // Characters beyond the 255th of a line are still read and counted but dropped, cutting the
    // line as Line would.
    char line[kMaxLineLength + 1];
    size_t n = 0;
    bool pending = false; // characters read since the last line end
    long total = 0;
    int c;
    // The byte bound is checked before each read, so at most kMaxFileBytes characters are taken;
    // the stream is not closed here.
    while (total < kMaxFileBytes && (c = std::getc(file)) != EOF)
    {
        ++total;
        if (c == '\n')
        {
            parser.Line(line, n);
            n = 0;
            pending = false;
            continue;
        }
        pending = true;
        if (n < sizeof line - 1)
            line[n++] = static_cast<char>(c);
    }
    // Parses a last line that had no line end, including one cut off by the byte bound.
    if (pending)
        parser.Line(line, n);
}

// ---------------------------------------------------------------- binary form

bool AmbienceLoadBinary(const unsigned char* data, size_t size, const SAmbienceLayout& layout,
                        SAmbienceTable& table) noexcept
{
    table.Clear();
    // The size check covers the farthest read: source 19's taps end at byte 5824 and its count at
    // byte 5840.
    if (data == nullptr || size < static_cast<size_t>(kTableBytes))
        return false;
    for (int j = 0; j < kSlots; ++j)
    {
        const int h = layout.sources[j];
        if (h < 0 || h >= kSources)
            continue;
        // Example: source 9 is sub-table 1 of block 2; the block starts at byte 2336, its taps at
        // byte 2624 and its count at byte 3492.
        const unsigned char* block = data + (h / kSubTables) * kBlockBytes;
        const int sub = h % kSubTables;
        const unsigned char* places = block + sub * kSubTableBytes;
        const int set = j / 2;
        const int side = j % 2;
        // All 36 places are read whatever the count, and gains are copied bit for bit, without
        // rescaling.
        for (int t = 0; t < kTapsPerSection; ++t)
        {
            SAmbienceTap& tap = table.taps[set][side][t];
            tap.delay = ReadLE32(places + 8 * t);
            const int32_t g = ReadLE32(places + 8 * t + 4);
            std::memcpy(&tap.gain, &g, sizeof tap.gain);
        }
        const int32_t count = ReadLE32(block + kSubTables * kSubTableBytes + 4 * sub);
        // Counts from the data are clamped to 0..36, so a negative or oversized count cannot index
        // past a section.
        table.counts[set][side] = std::clamp<int32_t>(count, 0, kTapsPerSection);
    }
    return true;
}

void AmbienceStoreBlock(const SAmbienceTable& table, unsigned char* block) noexcept
{
    // Zeroing the whole block first leaves every place beyond a count, and any unwritten count, at
    // zero; the caller must supply kBlockBytes writable bytes.
    std::memset(block, 0, kBlockBytes);
    // Sub-table sub holds section (sub / 2, sub % 2), so only sets 0 and 1 are written.
    for (int sub = 0; sub < kSubTables; ++sub)
    {
        const int set = sub / 2;
        const int side = sub % 2;
        const int n = std::clamp(static_cast<int>(table.counts[set][side]), 0, kTapsPerSection);
        unsigned char* places = block + sub * kSubTableBytes;
        for (int t = 0; t < n; ++t)
        {
            const SAmbienceTap& tap = table.taps[set][side][t];
            uint32_t g;
            std::memcpy(&g, &tap.gain, sizeof g);
            // The delay's int32 bits are written unchanged, so ReadLE32 later returns the same
            // value, negative ones included.
            WriteLE32(places + 8 * t, static_cast<uint32_t>(tap.delay));
            WriteLE32(places + 8 * t + 4, g);
        }
        WriteLE32(block + kSubTables * kSubTableBytes + 4 * sub, static_cast<uint32_t>(n));
    }
}
