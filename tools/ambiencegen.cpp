// ambiencegen: writes the two ambience tap tables in their text form and
// builds their binary form by reading the text back through the engine's own
// table reader, so the embedded copy and a placed file always agree.
//
//   ambiencegen <out-dir>
//
// writes QPAmbience1.txt, QPAmbience2.txt, QPAmbience1.txt.bin and
// QPAmbience2.txt.bin. The taps are drawn from a fixed-seed generator: a
// direct tap for every same-side section, then early reflections at rising
// delays with falling gains and mixed polarity, each section then set to the
// level of the output it feeds (kSectionTrimDb). Table 2 is table 1 with three
// taps changed: the first early gain of "[R->R]" and the direct delays of
// "[L->HL]" and "[R->HR]". Exit code 0 on success, 1 on a write or check
// failure, 2 on bad arguments.

#include "AmbienceTable.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

struct SSection
{
    const char* header;
    bool sameSide; // tap 0 is the section's direct tap
    int region;    // 0 front, 1 centre, 2 surround, 3 height, 4 upper surround
};

// Every section header of the tables, in file order (block by block).
const SSection kSections[] = {
    {"[L->L]", true, 0},    {"[R->L]", false, 0},   {"[L->R]", false, 0},   {"[R->R]", true, 0},
    {"[L->C]", true, 1},    {"[R->C]", true, 1},
    {"[L->LS]", true, 2},   {"[R->LS]", false, 2},  {"[L->RS]", false, 2},  {"[R->RS]", true, 2},
    {"[L->HL]", true, 3},   {"[R->HL]", false, 3},  {"[L->HR]", false, 3},  {"[R->HR]", true, 3},
    {"[L->HLS]", true, 4},  {"[R->HLS]", false, 4}, {"[L->HRS]", false, 4}, {"[R->HRS]", true, 4},
};
constexpr int kNumSections = sizeof kSections / sizeof kSections[0];

struct STextTap
{
    int delay;     // samples at 48000 Hz, before the reader's offset
    double gainDb;
    int polarity;  // 1 inverts
};

// splitmix64: small, fixed, identical on every platform.
struct SRandom
{
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    int Range(int lo, int hi) { return lo + static_cast<int>(Unit() * (hi - lo + 1)); }
};

// Inverted reflections stay at or below this linear magnitude.
const double kMaxInvertedDb = 20.0 * std::log10(0.130);

// Level of each section relative to the drawn taps, dB, in kSections order:
// what puts every output of a stereo source (Medium Stereo preset, the
// height factors of the HC and T sets included) about 10 dB below the dry
// front, the derived centre about 4 dB below. The HC sets ([L->L], [R->R])
// are read at +14 dB (direct) and +13 dB (early), the T sets ([R->L],
// [L->R]) at +10 dB, hence their depth.
const double kSectionTrimDb[] = {
    -30.8, -19.0, -19.0, -30.8, // [L->L] [R->L] [L->R] [R->R]
    -7.5, -7.5,                 // [L->C] [R->C]
    -11.3, -11.3, -14.3, -14.3, // [L->LS] [R->LS] [L->RS] [R->RS]
    -16.9, -16.9, -11.7, -11.7, // [L->HL] [R->HL] [L->HR] [R->HR]
    -11.7, -11.7, -11.8, -11.8, // [L->HLS] [R->HLS] [L->HRS] [R->HRS]
};

// A tap's gain lowered by trim (<= 0) dB. The quietest taps do not follow
// all the way: they settle softly above -59 dB, since the reader drops a tap
// of -60 dB or less and every section must keep its count.
double Trimmed(double db, double trim)
{
    const double lowered = db + trim;
    constexpr double kKnee = -56.0;
    if (lowered >= kKnee)
        return lowered;
    return kKnee - 3.0 * (1.0 - std::exp((lowered - kKnee) / 10.0));
}

std::vector<STextTap> MakeSection(int index)
{
    const SSection& s = kSections[index];
    SRandom rnd{0x51A7B1E5ull * static_cast<uint64_t>(index + 1)};

    int count = rnd.Range(34, 36);
    if (index == 4)
        count = 36; // [L->C]
    if (index == 5)
        count = 35; // [R->C]

    static const double kDirectDb[] = {-1.5246, -3.0, -4.0, -2.5, -5.0};
    static const int kFirstEarly[] = {45, 70, 170, 165, 190};

    std::vector<STextTap> taps;
    int first = 0;
    if (s.sameSide)
    {
        const int direct = s.region <= 1 ? -1 : 10;
        taps.push_back({direct, kDirectDb[s.region], 0});
        first = 1;
    }

    const int earlyCount = count - first;
    const int start = kFirstEarly[s.region] + rnd.Range(0, 40) + (s.sameSide ? 0 : 60);
    const int last = index == 9 ? 3300 : rnd.Range(2750, 3290);
    const double firstDb = -8.0 - rnd.Unit() * 4.0;
    const double lastDb = -44.0 - rnd.Unit() * 4.0;
    int previous = taps.empty() ? -1000 : taps.back().delay;
    for (int k = 0; k < earlyCount; ++k)
    {
        const double x = earlyCount > 1 ? static_cast<double>(k) / (earlyCount - 1) : 0.0;
        int delay = start + static_cast<int>(std::lround(std::pow(x, 1.25) * (last - start)));
        if (k > 0 && k < earlyCount - 1)
            delay += rnd.Range(-12, 12);
        if (delay <= previous)
            delay = previous + 1 + rnd.Range(0, 6);
        previous = delay;

        double db = firstDb + (lastDb - firstDb) * std::pow(x, 0.8) + (rnd.Unit() - 0.5) * 6.0;
        int polarity = rnd.Unit() < 0.35 ? 1 : 0;
        if (polarity && db > kMaxInvertedDb - 0.1)
            db = kMaxInvertedDb - 0.1 - rnd.Unit() * 6.0;
        if (db < -54.0)
            db = -54.0 + rnd.Unit();
        taps.push_back({delay, db, polarity});
    }

    // Each section at the level of the output it feeds (kSectionTrimDb); the
    // fixed points below keep theirs.
    for (STextTap& t : taps)
        t.gainDb = Trimmed(t.gainDb, kSectionTrimDb[index]);

    // Fixed points of table 1: the quiet first reflection of [R->R]; the
    // table's extremes, the strongest inverted tap (-0.130) and the strongest
    // tap (+0.839), on the last two places of [L->C], which a unit keeps but
    // does not read (it reads the first 24): at the levels above no read tap
    // may be that strong.
    if (index == 3)
        taps[1] = {taps[1].delay, 20.0 * std::log10(0.01243), 0};
    if (index == 4)
    {
        taps[34] = {taps[34].delay, kMaxInvertedDb, 1};
        taps[35] = {taps[35].delay, kDirectDb[0], 0};
    }
    return taps;
}

std::string TableText(int table, const std::vector<std::vector<STextTap>>& sections)
{
    std::string text;
    char line[128];
    std::snprintf(line, sizeof line,
                  "; QuintaraPro ambience tap table %d\n"
                  "; delay in samples at 48000 Hz; gain in dB; polarity (1 inverts)\n",
                  table);
    text += line;
    for (int i = 0; i < kNumSections; ++i)
    {
        text += kSections[i].header;
        text += "\nDelay;Gain;Polarity\n";
        for (const STextTap& t : sections[static_cast<size_t>(i)])
        {
            std::snprintf(line, sizeof line, "%d;%.4f;%d\n", t.delay, t.gainDb, t.polarity);
            text += line;
        }
    }
    return text;
}

bool WriteFile(const std::string& path, const void* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Reads a written text table back, block by block, through the reader the
// tap-delay unit uses for a placed file.
bool MakeBinary(const std::string& textPath, const std::string& binPath)
{
    std::vector<unsigned char> bin(Ambience::kTableBytes, 0);
    for (int group = 0; group < Ambience::kBlocks; ++group)
    {
        SAmbienceLayout layout;
        if (!AmbienceLayoutFor(group, 2, layout))
            return false;
        std::FILE* f = std::fopen(textPath.c_str(), "r");
        if (f == nullptr)
            return false;
        SAmbienceTable table;
        AmbienceReadStream(f, layout, table);
        std::fclose(f);
        // Every section of the block must have come through whole.
        for (int sub = 0; sub < Ambience::kSubTables; ++sub)
        {
            const int n = table.counts[sub / 2][sub % 2];
            const bool used = layout.headers[sub][0] != '\0';
            if (used ? (n < 34 || n > Ambience::kTapsPerSection) : n != 0)
            {
                std::fprintf(stderr, "ambiencegen: block %d section %d has %d taps\n", group, sub, n);
                return false;
            }
        }
        AmbienceStoreBlock(table, bin.data() + group * Ambience::kBlockBytes);
    }
    return WriteFile(binPath, bin.data(), bin.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: ambiencegen <out-dir>\n");
        return 2;
    }
    const std::string dir = argv[1];

    std::vector<std::vector<STextTap>> one;
    for (int i = 0; i < kNumSections; ++i)
        one.push_back(MakeSection(i));

    // Table 2: three taps differ.
    std::vector<std::vector<STextTap>> two = one;
    two[3][1].gainDb = 20.0 * std::log10(0.01696); // [R->R], first reflection
    two[10][0].delay = 138;                        // [L->HL], direct
    two[13][0].delay = 139;                        // [R->HR], direct

    const std::vector<std::vector<STextTap>>* tables[2] = {&one, &two};
    for (int t = 1; t <= 2; ++t)
    {
        const std::string text = TableText(t, *tables[t - 1]);
        const std::string textPath = dir + "/QPAmbience" + std::to_string(t) + ".txt";
        if (!WriteFile(textPath, text.data(), text.size()) || !MakeBinary(textPath, textPath + ".bin"))
        {
            std::fprintf(stderr, "ambiencegen: cannot write table %d in %s\n", t, dir.c_str());
            return 1;
        }
    }
    return 0;
}
