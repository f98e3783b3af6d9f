// The render command of the main job (lv2render) end to end: every input
// layout the plug-in takes renders each of its channels (a stereo file
// through the LV2 build, mono, 5.1 and 7.1 through the VST3 build), a file of
// another channel count is refused, and the output names its speakers in a
// WAVE_FORMAT_EXTENSIBLE channel mask that SoX reads without a warning.
#include "layouts.h"
#include "lv2_harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <numbers>

namespace render_command_test {

using namespace qptest;

#ifdef QP_VST3RENDER

namespace {

struct RenderRun
{
    int status = -1;
    std::string errors;
    std::filesystem::path out;
};

// Runs lv2render on `input` (written as a WAV file) with extra arguments.
RenderRun runRenderCommand(const Channels& input, const std::string& args)
{
    static int counter = 0;
    const int n = counter++;
    const auto dir = scratchDir();
    const auto in = dir / ("cmd-in" + std::to_string(n) + ".wav");
    RenderRun run;
    run.out = dir / ("cmd-out" + std::to_string(n) + ".wav");
    const auto err = dir / ("cmd-err" + std::to_string(n) + ".txt");
    if (!writeWav(in, input))
        return run;
    const std::string cmd = std::string("'") + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE + "' --in '" + in.string()
                            + "' --out '" + run.out.string() + "' " + args + " 2>'" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream e(err);
    run.errors.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return run;
}

// The tone of input channel c: apart from every other and its harmonics.
double toneHz(size_t c) { return 310.0 + 170.0 * static_cast<double>(c); }

// A sine of its own on each input channel.
Channels tones(size_t channels, size_t frames)
{
    Channels ch(channels, std::vector<float>(frames));
    for (size_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i)
            ch[c][i] = 0.25f
                       * static_cast<float>(std::sin(2.0 * std::numbers::pi * toneHz(c) * static_cast<double>(i)
                                                     / static_cast<double>(kRate)));
    return ch;
}

// Power of frequency `hz` in x[from, end) (Goertzel), per sample.
double tonePower(const std::vector<float>& x, double hz, size_t from)
{
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / static_cast<double>(kRate));
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < x.size(); ++i)
    {
        const double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double n = static_cast<double>(x.size() - from);
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// Output routing attributes: order[o] on output o, every other label on none.
std::string outputsInOrder(const std::vector<int>& order)
{
    std::string attrs;
    for (int l = 0; l < kLabels; ++l)
    {
        const auto it = std::find(order.begin(), order.end(), l);
        attrs += " OutputRouting_" + std::to_string(l) + "=\""
                 + std::to_string(it == order.end() ? -1 : static_cast<int>(it - order.begin())) + "\"";
    }
    return attrs;
}

std::filesystem::path stateFile(const std::string& attributes)
{
    static int counter = 0;
    return writeText("cmd-state" + std::to_string(counter++) + ".xml", "<Quin-Tara-Pro " + attributes + "/>");
}

// The format tag and channel mask of a WAV file's fmt chunk.
std::pair<unsigned, uint32_t> wavFormat(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::string head(256, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(head[at + static_cast<size_t>(i)])) << (8 * i);
        return v;
    };
    for (size_t at = 12; at + 8 <= head.size();)
    {
        const uint32_t size = le(at + 4, 4);
        if (head.compare(at, 4, "fmt ") == 0)
            return {le(at + 8, 2), size >= 24 && at + 32 <= head.size() ? le(at + 28, 4) : 0};
        at += 8 + size + (size & 1);
    }
    return {0, 0};
}

} // namespace

TEST(RenderCommand, EveryInputLayoutRendersEachOfItsChannels)
{
    // 7.1 into Kivo 13.1 (7+5+1), which has outputs for the backs; the
    // render command routes every input by the file's order.
    const std::vector<int> withBacks{L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs, T, HC};
    const struct
    {
        size_t channels;
        std::string state;
    } cases[] = {
        {1, ""},
        {2, ""},
        {6, ""},
        {8, "Output_Mode=\"6\"" + outputsInOrder(withBacks)},
    };
    for (const auto& c : cases)
    {
        const Channels in = tones(c.channels, kRate);
        const RenderRun run =
            runRenderCommand(in, c.state.empty() ? "" : "--state-xml '" + stateFile(c.state).string() + "'");
        ASSERT_EQ(run.status, 0) << c.channels << " channels: " << run.errors;
        const Channels out = readWav(run.out);
        ASSERT_EQ(out.size(), kOutputs) << c.channels;
        ASSERT_EQ(out[0].size(), in[0].size()) << c.channels;
        for (size_t ch = 0; ch < c.channels; ++ch)
        {
            const double inPower = tonePower(in[ch], toneHz(ch), kSettled);
            double outPower = 0.0;
            for (const auto& o : out)
                outPower += tonePower(o, toneHz(ch), kSettled);
            // Each input's tone reaches the outputs at no less than -12 dB.
            EXPECT_GT(outPower, inPower / 16.0) << c.channels << " channels, input " << ch;
        }
        if (c.channels >= 6)
        {
            // The file's third channel is its centre (the WAV order): it
            // sounds on output C, not on the surrounds that the plug-in's
            // own default routing would take it for.
            const double centre = tonePower(out[2], toneHz(2), kSettled);
            EXPECT_GT(centre, 4.0 * tonePower(out[4], toneHz(2), kSettled)) << c.channels;
            EXPECT_GT(centre, 4.0 * tonePower(out[5], toneHz(2), kSettled)) << c.channels;
        }
    }
}

TEST(RenderCommand, MonoRendersInTheMonoInputModeNotAsALeftInput)
{
    const Channels in = noise(1, kRate, 61);
    const RenderRun run = runRenderCommand(in, "");
    ASSERT_EQ(run.status, 0) << run.errors;
    const Channels out = readWav(run.out);
    ASSERT_EQ(out.size(), kOutputs);
    // The mono mode's single input feeds C; a left-only stereo input would
    // sound on L alone.
    for (size_t i = kSettled; i < in[0].size(); ++i)
        ASSERT_EQ(out[2][i], in[0][i]) << i;
    const double left = energy(out[0], kSettled), right = energy(out[1], kSettled);
    EXPECT_GT(left, 1.0);
    EXPECT_GT(right, left / 4.0);
    EXPECT_LT(right, left * 4.0);
}

TEST(RenderCommand, RefusesChannelCountsThePlugInDoesNotTake)
{
    for (size_t channels : {3, 4, 5, 7, 9})
    {
        const RenderRun run = runRenderCommand(noise(channels, 4800, 62), "");
        EXPECT_EQ(run.status, 1) << channels;
        EXPECT_FALSE(std::filesystem::exists(run.out)) << channels;
        // One line naming the count.
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_NE(run.errors.find("has " + std::to_string(channels) + " channels"), std::string::npos) << run.errors;
    }
}

TEST(RenderCommand, HelpPrintsTheUsage)
{
    const auto out = scratchDir() / "help.txt";
    const int status = std::system((std::string("'") + QP_LV2RENDER + "' --help >'" + out.string() + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream f(out);
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text.rfind("usage: lv2render", 0), 0u) << text;
    for (const char* option : {"--bundle", "--in", "--out", "--state-xml", "--vary", "--vst3"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(RenderCommand, OutputNamesItsSpeakersInTheChannelMask)
{
    const std::vector<int> kivo91{L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs};
    const struct
    {
        const char* what;
        size_t channels;
        std::string state;
        uint32_t mask;
    } cases[] = {
        // The layout's order is the mask's: FL FR FC LFE SL SR TFL TFR TBL TBR.
        {"Kivo 9.1", 2, "Output_Mode=\"1\"" + outputsInOrder(kivo91), 0x2D60F},
        {"Kivo 9.1 through the VST3", 6, "Output_Mode=\"1\"" + outputsInOrder(kivo91), 0x2D60F},
        // T (top centre) after the top backs: not the mask's order.
        {"Kivo 10.1", 2, "Output_Mode=\"2\"" + outputsInOrder({L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T}), 0},
        // ... and in it, T before the top fronts.
        {"Kivo 10.1 in the mask's order", 2,
         "Output_Mode=\"2\"" + outputsInOrder({L, R, C, LFE, Ls, Rs, T, HL, HR, HLs, HRs}), 0x2DE0F},
        // The demo's Kivo 13.1.
        {"Kivo 13.1", 2, "Output_Mode=\"4\"" + routeLayout(4), 0},
        // 7+5+1: backs (BL BR) before sides (SL SR) in the mask's order.
        {"Kivo 13.1 (7+5+1)", 2,
         "Output_Mode=\"6\"" + outputsInOrder({L, R, C, LFE, Lb, Rb, Ls, Rs, T, HL, HC, HR, HLs, HRs}), 0x2FE3F},
        // A label the state leaves without an output gets the next free
        // one (the plug-in's rule), which the mask follows.
        {"Kivo 9.1 with HRs unrouted", 2, "Output_Mode=\"1\"" + outputsInOrder({L, R, C, LFE, Ls, Rs, HL, HR, HLs}),
         0x2D60F},
        // The heights before the sides.
        {"Kivo 9.1 heights first", 2, "Output_Mode=\"1\"" + outputsInOrder({L, R, C, LFE, HL, HR, HLs, HRs, Ls, Rs}),
         0},
    };
    const bool haveSox = std::system("command -v sox >/dev/null 2>&1") == 0;
    for (const auto& c : cases)
    {
        const RenderRun run =
            runRenderCommand(noise(c.channels, 4800, 63), "--state-xml '" + stateFile(c.state).string() + "'");
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.errors;
        const auto [tag, mask] = wavFormat(run.out);
        EXPECT_EQ(tag, 0xFFFEu) << c.what;
        EXPECT_EQ(mask, c.mask) << c.what << ": 0x" << std::hex << mask;
        EXPECT_EQ(readWav(run.out).size(), kOutputs) << c.what;
        if (haveSox)
        {
            const auto log = scratchDir() / "sox.txt";
            const std::string cmd = "sox '" + run.out.string() + "' -n stat >'" + log.string() + "' 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << c.what;
            std::ifstream f(log);
            const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
            EXPECT_EQ(text.find("WARN"), std::string::npos) << c.what << ": " << text;
        }
    }
}

#endif

} // namespace render_command_test
