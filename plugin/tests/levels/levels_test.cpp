// Output levels and headroom as a user meets them, through the real binaries:
// pink noise peaking at -6 dBFS through every room (Ambience 0..7), the 13.1
// layout (and 11.1, 13.1 7+5+1), every centre mode of a stereo source, and
// the mono, 5.1 and 7.1 chains through the VST3. Nothing may clip (-1 dBFS at
// most), every upmixed channel sits between 18 dB below and level with the
// louder front (L or R; the centre for a mono source, whose L and R are the
// room alone), and the height centre within 3 dB of the heights beside it.
//
// The stereo source also runs at every rate from 8000 to 48000 Hz, every
// output finite. The whole matrix (288 stereo renders at 48 kHz, 108 over
// the rates, and the other layouts, 10 s each) runs when QP_LEVELS_FULL=1; by
// default a representative subset renders 3 s each.
// QP_LEVELS_TABLE=1 prints every case's channel levels relative to the front.
#include "pink_noise.h"
#include "session_isolation.h" // the plug-ins it renders join a session of its own
#include "../layouts.h"
#include "../lv2_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace qptest;

namespace
{

constexpr int kOutputs = 14;

enum class Source
{
    mono,
    stereoCorrelated,
    stereoUncorrelated,
    surround51,
    surround71
};

const char* sourceName(Source s)
{
    switch (s)
    {
    case Source::mono: return "mono";
    case Source::stereoCorrelated: return "stereo L=R";
    case Source::stereoUncorrelated: return "stereo";
    case Source::surround51: return "5.1";
    case Source::surround71: return "7.1";
    }
    return "?";
}

const char* const kAmbience[8] = {"Small 1", "Small 2", "Medium 1", "Medium 2",
                                  "Large 1", "Large 2", "Open 1",   "Open 2"};

struct SCase
{
    Source source;
    int ambience;   // 0..7
    int outputMode; // 3, 4 or 6
    int centreMode; // 0..5 (stereo)
    int rate = 48000; // Hz, of the input file and so of the plug-in
};

std::string describe(const SCase& c)
{
    std::ostringstream s;
    s << sourceName(c.source) << ", " << kAmbience[c.ambience] << ", output mode " << c.outputMode;
    if (c.source == Source::stereoCorrelated || c.source == Source::stereoUncorrelated)
        s << ", centre mode " << c.centreMode;
    if (c.rate != 48000)
        s << ", " << c.rate << " Hz";
    return s.str();
}

// Pink noise (Kellet's filter on white noise), every channel its own unless
// `correlated`, scaled to peak exactly at -6 dBFS.
Channels pinkNoise(size_t channels, size_t frames, unsigned seed, bool correlated)
{
    TestSupport::CPinkNoise pink(seed);
    Channels out;
    for (size_t c = 0; c < channels; ++c)
        out.push_back(correlated && c > 0 ? std::vector<float>(out[0]) : pink.Next(frames));
    return out;
}

std::string attributes(const SCase& c)
{
    std::string a = "Output_Mode=\"" + std::to_string(c.outputMode) + "\"" + routeLayout(c.outputMode);
    if (c.source == Source::stereoCorrelated || c.source == Source::stereoUncorrelated)
        a += " Center_Mode=\"" + std::to_string(c.centreMode) + "\"";
    // The surround files' channels in the order L R Ls Rs C LFE (Lb Rb),
    // routed whatever the plug-in's default for the host.
    if (c.source == Source::surround51 || c.source == Source::surround71)
        a += " InputRouting_0=\"0\" InputRouting_1=\"1\" InputRouting_2=\"4\" InputRouting_3=\"5\""
             " InputRouting_4=\"2\" InputRouting_5=\"3\"";
    if (c.source == Source::surround71)
        a += " InputRouting_6=\"6\" InputRouting_7=\"7\"";
    return a;
}

// Renders one case; every scratch file goes again at once (the full matrix
// would otherwise leave gigabytes behind).
Channels renderCase(const SCase& c, const Channels& input)
{
    static std::atomic<int> counter {0};
    const int n = counter++;
    const auto dir = scratchDir();
    const auto in = dir / ("lin" + std::to_string(n) + ".wav");
    const auto out = dir / ("lout" + std::to_string(n) + ".wav");
    const auto state = dir / ("lstate" + std::to_string(n));
    if (!writeWav(in, input, c.rate))
        return {};
    const std::string ambience = "--param 2=" + std::to_string((c.ambience + 0.5) / 8.0);
    std::string cmd;
    if (c.source == Source::stereoCorrelated || c.source == Source::stereoUncorrelated)
    {
        std::ofstream(state, std::ios::binary) << "<Quin-Tara-Pro " << attributes(c) << "/>";
        cmd = std::string("'") + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE + "' --block 512 " + ambience
              + " --state-xml '" + state.string() + "'";
    }
    else
    {
#ifdef QP_VST3RENDER
        std::ofstream(state, std::ios::binary) << stateChunk(attributes(c));
        cmd = std::string("'") + QP_VST3RENDER + "' --plugin '" + vst3Bundle() + "' --outputs "
              + std::to_string(kOutputs) + " --block 512 --plugin-routing " + ambience + " --state '" + state.string()
              + "'";
#else
        return {};
#endif
    }
    cmd += " --in '" + in.string() + "' --out '" + out.string() + "' >/dev/null 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    Channels result = ok ? readWav(out) : Channels {};
    std::error_code ec;
    for (const auto& f : {in, out, state})
        std::filesystem::remove(f, ec);
    return result;
}

struct SLevels
{
    std::map<int, double> rmsDb;  // by label, over the settled part
    std::map<int, double> peakDb; // by label, over the whole render
    double referenceDb = 0.0;     // the louder front
};

double toDb(double x)
{
    return x > 0.0 ? 20.0 * std::log10(x) : -999.0;
}

SLevels measure(const SCase& c, const Channels& out, size_t settled)
{
    SLevels m;
    const auto& labels = layoutLabels(c.outputMode);
    for (size_t o = 0; o < labels.size() && o < out.size(); ++o)
    {
        const auto& x = out[o];
        const size_t from = std::min(settled, x.size());
        const double e = energy(x, from);
        m.rmsDb[labels[o]] = toDb(std::sqrt(e / static_cast<double>(std::max<size_t>(1, x.size() - from))));
        m.peakDb[labels[o]] = toDb(peak(x));
    }
    m.referenceDb = c.source == Source::mono ? m.rmsDb[C] : std::max(m.rmsDb[L], m.rmsDb[R]);
    return m;
}

// The channels an upmix derives, where the layout has them. Not among them:
// the source's own channels (a mono source is the centre; a surround source
// brings C, Ls and Rs), the centre of a stereo source with centre mode 0
// (none: it would come from a C input), and the centre that the advanced
// modes (3 to 5) extract from a correlated source: all of such a source is
// centre, so the extracted centre carries it at the source's level or above
// while L and R keep only what is left.
std::vector<int> upmixedLabels(const SCase& c)
{
    std::vector<int> result;
    const auto& labels = layoutLabels(c.outputMode);
    const bool surround = c.source == Source::surround51 || c.source == Source::surround71;
    for (int l : {C, Ls, Rs, HL, HR, HLs, HRs, T, HC, Cs, HCs})
    {
        if (std::find(labels.begin(), labels.end(), l) == labels.end())
            continue;
        if (surround && (l == C || l == Ls || l == Rs))
            continue;
        if (l == C && c.source == Source::mono)
            continue;
        if (l == C && c.centreMode == 0)
            continue;
        if (l == C && c.source == Source::stereoCorrelated && c.centreMode >= 3)
            continue;
        result.push_back(l);
    }
    return result;
}

std::string tableRow(const SCase& c, const SLevels& m)
{
    std::ostringstream s;
    char buf[64];
    s << describe(c) << ":";
    for (int l : layoutLabels(c.outputMode))
    {
        if (l == LFE || l == Lb || l == Rb)
            if (m.rmsDb.at(l) < -200.0)
                continue;
        std::snprintf(buf, sizeof buf, " %s %+.1f", kLabelNames[l], m.rmsDb.at(l) - m.referenceDb);
        s << buf;
    }
    double maxPeak = -999.0;
    for (const auto& [l, p] : m.peakDb)
        maxPeak = std::max(maxPeak, p);
    std::snprintf(buf, sizeof buf, " | front %.1f dBFS RMS, peak %.1f dBFS", m.referenceDb, maxPeak);
    s << buf;
    return s.str();
}

bool envOn(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && std::string(v) == "1";
}

bool full()
{
    return envOn("QP_LEVELS_FULL");
}

double seconds()
{
    return full() ? 10.0 : 3.0;
}

// The pink noise of a source, `frames` long, each source with a seed of its own.
Channels sourceInput(Source s, size_t frames)
{
    switch (s)
    {
    case Source::mono: return pinkNoise(1, frames, 151, false);
    case Source::stereoCorrelated: return pinkNoise(2, frames, 152, true);
    case Source::stereoUncorrelated: return pinkNoise(2, frames, 153, false);
    case Source::surround51: return pinkNoise(6, frames, 154, false);
    case Source::surround71: break;
    }
    return pinkNoise(8, frames, 155, false);
}

void runCases(const std::vector<SCase>& cases)
{
    std::map<std::pair<Source, int>, Channels> inputs;
    for (const SCase& c : cases)
        if (inputs.count({c.source, c.rate}) == 0)
            inputs[{c.source, c.rate}] = sourceInput(c.source, static_cast<size_t>(seconds() * c.rate));

    std::vector<std::string> rows(cases.size());
    std::vector<SLevels> levels(cases.size());
    std::vector<bool> rendered(cases.size(), false);
    std::vector<bool> finite(cases.size(), true);
    std::atomic<size_t> next {0};
    auto worker = [&] {
        for (size_t i = next++; i < cases.size(); i = next++)
        {
            const SCase& c = cases[i];
            const Channels out = renderCase(c, inputs.at({c.source, c.rate}));
            if (out.size() != static_cast<size_t>(kOutputs))
                continue;
            rendered[i] = true;
            for (const auto& x : out)
                finite[i] = finite[i] && std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
            // Past the ramps, the advanced centres' 4095 samples and the rooms' build-up.
            const auto rate = static_cast<size_t>(c.rate);
            levels[i] = measure(c, out, std::max(rate / 2, 4096 + rate / 10));
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();

    const double kCeilingDb = -1.0;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const SCase& c = cases[i];
        SCOPED_TRACE(describe(c));
        ASSERT_TRUE(rendered[i]) << "render failed";
        EXPECT_TRUE(finite[i]) << "an output holds NaN or infinity";
        const SLevels& m = levels[i];
        if (envOn("QP_LEVELS_TABLE"))
            std::printf("%s\n", tableRow(c, m).c_str());
        for (const auto& [l, p] : m.peakDb)
            EXPECT_LE(p, kCeilingDb) << kLabelNames[l] << " peaks at " << p << " dBFS";
        for (int l : upmixedLabels(c))
        {
            const double rel = m.rmsDb.at(l) - m.referenceDb;
            EXPECT_GE(rel, -18.0) << kLabelNames[l] << " RMS relative to the front";
            // Level with the front is allowed (centre mode 1 of L = R is L itself).
            EXPECT_LE(rel, 0.01) << kLabelNames[l] << " RMS relative to the front";
        }
        if (m.rmsDb.count(HC) != 0)
        {
            const double side = 10.0 * std::log10(0.5 * (std::pow(10.0, m.rmsDb.at(HL) / 10.0)
                                                         + std::pow(10.0, m.rmsDb.at(HR) / 10.0)));
            EXPECT_NEAR(m.rmsDb.at(HC), side, 3.0) << "HC against the mean of HL and HR";
        }
    }
}

} // namespace

// Stereo through the LV2: every room with the default centre, Kivo 13.1; the
// centre modes and the other two height-centre layouts on one room each
// (all of them, crossed, with QP_LEVELS_FULL=1).
TEST(Levels, StereoPinkNoiseThroughTheLV2)
{
    std::vector<SCase> cases;
    for (Source s : {Source::stereoCorrelated, Source::stereoUncorrelated})
    {
        if (full())
        {
            for (int a = 0; a < 8; ++a)
                for (int mode : {4, 3, 6})
                    for (int centre = 0; centre <= 5; ++centre)
                        cases.push_back({s, a, mode, centre});
            continue;
        }
        for (int a = 0; a < 8; ++a)
            cases.push_back({s, a, 4, 2});
        for (int centre : {0, 1, 3, 4, 5})
            cases.push_back({s, 2, 4, centre});
        cases.push_back({s, 4, 3, 2});
        cases.push_back({s, 6, 6, 5});
    }
    runCases(cases);
}

// Mono, 5.1 and 7.1 through the VST3: every room in Kivo 13.1 (and in 11.1
// and 13.1 7+5+1 with QP_LEVELS_FULL=1; by default one room each).
TEST(Levels, MonoAndSurroundPinkNoiseThroughTheVST3)
{
#ifndef QP_VST3RENDER
    GTEST_SKIP() << "no VST3 host in this build";
#else
    std::vector<SCase> cases;
    for (Source s : {Source::mono, Source::surround51, Source::surround71})
    {
        for (int a = 0; a < 8; ++a)
            for (int mode : {4, 3, 6})
                if (full() || (mode == 4 && a % 2 == 0) || (mode != 4 && a == 3 + mode / 3))
                    cases.push_back({s, a, mode, 2});
    }
    runCases(cases);
#endif
}

// Every rate the engine runs at, from 8000 to 48000 Hz, in every centre mode,
// the rooms taken in turn: every output finite, the headroom and the levels
// as at 48 kHz. Each rate renders every centre mode once, half of them in
// Kivo 11.1 and half in 13.1, the halves swapping from one rate to the next;
// QP_LEVELS_FULL=1 renders every mode in both.
TEST(Levels, StereoPinkNoiseAtEveryRateTheEngineRuns)
{
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    std::vector<SCase> cases;
    for (int r = 0; r < 9; ++r)
        for (int mode : {3, 4})
            for (int centre = 0; centre <= 5; ++centre)
                if (full() || (centre + r) % 2 == mode - 3)
                    cases.push_back(
                        {Source::stereoUncorrelated, static_cast<int>(cases.size() % 8), mode, centre, rates[r]});
    runCases(cases);
}
