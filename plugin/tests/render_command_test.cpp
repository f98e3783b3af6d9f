// The render command of the main job (lv2render) end to end: every input
// layout the plug-in takes renders each of its channels (a stereo file
// through the LV2 build, mono, 5.1 and 7.1 through the VST3 build), a surround
// file's speakers reach the inputs of their positions, what the plug-in would
// not render as asked is refused (one line, exit 1, nothing written, the input
// untouched), the output names its speakers in a WAVE_FORMAT_EXTENSIBLE
// channel mask that SoX reads without a warning, and the plug-in renders in a
// private session that a running graph host never sees.
#include "layouts.h"
#include "lv2_harness.h"
#include "lipc/tests/test_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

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

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A folder of the scratch folder, made anew.
std::filesystem::path freshDir(const std::string& name)
{
    const auto dir = scratchDir() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A path as one word of a shell command.
std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The start of a shell command that runs lv2render on the bundle with its
// private session in `tmp`.
std::string lv2renderIn(const std::filesystem::path& tmp)
{
    return "env TMPDIR=" + quote(tmp) + " '" + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE + "' ";
}

// A shell command's exit status (-1 when it did not exit).
int shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs lv2render with `args` (the bundle is given) and `env` assignments
// before it, and TMPDIR set to `tmp` (where its private session goes).
RenderRun runLv2render(const std::string& args, const std::filesystem::path& tmp, const std::string& env = "")
{
    static int counter = 0;
    RenderRun run;
    const auto err = scratchDir() / ("run-err" + std::to_string(counter++) + ".txt");
    const std::string cmd = env + " TMPDIR='" + tmp.string() + "' '" + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE
                            + "' " + args + " 2>'" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = fileText(err);
    return run;
}

// Interleaves `ch` and writes it as our hosts write their output: float
// WAVE_FORMAT_EXTENSIBLE with channel mask `mask` (0: no speaker named).
bool writeMaskedWav(const std::filesystem::path& path, const Channels& ch, uint32_t mask, int rate = 48000)
{
    const size_t frames = ch[0].size();
    std::vector<float> inter(frames * ch.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < ch.size(); ++c)
            inter[i * ch.size() + c] = ch[c][i];
    return qprender::writeFloatWav(path.string(), inter.data(), frames, static_cast<int>(ch.size()), rate, mask);
}

// Arguments and environment for posix_spawn: this process's environment with
// TMPDIR set to a folder of the test's. Owns the strings the pointers name.
struct SpawnVector
{
    explicit SpawnVector(std::vector<std::string> items) : strings(std::move(items))
    {
        for (std::string& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    static SpawnVector EnvironmentWithTmp(const std::filesystem::path& tmp)
    {
        std::vector<std::string> vars{"TMPDIR=" + tmp.string()};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0)
                vars.emplace_back(*e);
        return SpawnVector(std::move(vars));
    }
    char** data() { return pointers.data(); }
    char* operator[](size_t i) const { return pointers[i]; }

    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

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
    for (const char* option : {"--bundle", "--in", "--out", "--state-xml", "--vary", "--vst3", "--block"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    // The formats it reads besides WAV, from standard input too, and what a
    // block longer than the plug-in's own largest does.
    for (const char* says : {"FLAC", "AIFF", "Ogg", ".flac", "standard input", "runs in pieces"})
        EXPECT_NE(text.find(says), std::string::npos) << says;
}

TEST(RenderCommand, ABundleWithoutThePlugInIsOneLine)
{
    // A --bundle that is no plug-in's is refused in one line, with the
    // reason where the manifest cannot be read; serd's and lilv's own lines
    // about it stay quiet.
    const auto dir = freshDir("no-bundle");
    const auto empty = freshDir("no-bundle/empty.lv2");
    const auto garbled = freshDir("no-bundle/garbled.lv2");
    writeText("no-bundle/garbled.lv2/manifest.ttl", "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\nnot turtle\n");
    const auto in = dir / "in.wav", out = dir / "out.wav", err = dir / "err.txt";
    ASSERT_TRUE(writeWav(in, noise(2, 480, 73, 0.25f)));
    const struct
    {
        std::filesystem::path bundle;
        std::string says;
    } cases[] = {
        {dir / "missing.lv2", "manifest.ttl: No such file or directory (ENOENT)"},
        {empty, "manifest.ttl: No such file or directory (ENOENT)"},
        {garbled, "no plug-in in bundle " + garbled.string()},
    };
    for (const auto& c : cases)
    {
        const int status =
            shell("TMPDIR='" + dir.string() + "' '" + QP_LV2RENDER + "' --bundle '" + c.bundle.string() + "' --in '"
                  + in.string() + "' --out '" + out.string() + "' 2>'" + err.string() + "'");
        const std::string said = fileText(err);
        EXPECT_EQ(status, 1) << c.bundle;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.bundle << ": " << said;
        EXPECT_EQ(said.rfind("lv2render: no plug-in in bundle " + c.bundle.string(), 0), 0u) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.bundle << ": " << said;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.bundle;
    }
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
        // The default routing keeps the eighth output for T, which 9.1 does
        // not have: HR HLs HRs follow an empty output, which no mask can say.
        {"Kivo 9.1 with the default routing", 2, "Output_Mode=\"1\"", 0},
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

TEST(RenderCommand, RefusesWhatThePlugInWouldNotRenderAsAsked)
{
    const auto dir = freshDir("refusals");
    const auto tmp = freshDir("refusals-tmp");
    const auto text = writeText("not-xml.txt", "Output_Mode=4\n");
    const auto otherRoot = writeText("other-root.xml", "<Session Output_Mode=\"4\"/>");
    const auto unclosed = writeText("unclosed.xml", "<Quin-Tara-Pro Output_Mode=\"4\">");
    const auto modes = stateFile("Output_Mode=\"99\" Center_Mode=\"-3\"");
    const auto misspelt = stateFile("Output_mode=\"4\"");
    const auto volume = stateFile("Param_0=\"5\"");
    const auto routing = stateFile("OutputRouting_3=\"16\"");
    const auto notText = writeText("not-state.txt", "<Quin-Tara-Pro/>");
    const auto notTurtle = writeText("not-turtle.ttl", "@prefix x: <urn:x#> .\nthis is not turtle\n");
    enum class Out
    {
        beside,
        input,
        symlink,
        hardLink,
        dotted,
        missingFolder,   // in a folder that does not exist
        full,            // /dev/full: every write fails with ENOSPC
        savedStateIsOut, // --save-state names the output (not there yet)
        savedStateDotted // ... through "..", the output there from before
    };
    const struct
    {
        const char* what;
        size_t channels;
        int rate;
        uint32_t mask;
        std::string args;
        Out out;
        const char* says;
    } cases[] = {
        // Rates the plug-in silences, and rates that are none.
        {"a 96 kHz file", 2, 96000, 0, "", Out::beside, "sox"},
        {"a 48001 Hz file", 2, 48001, 0, "", Out::beside, "48001 Hz"},
        {"a 96 kHz 5.1 file", 6, 96000, 0, "", Out::beside, "plays 1 to 48000 Hz"},
        {"--rate 96000", 2, 48000, 0, "--rate 96000", Out::beside, "plays 1 to 48000 Hz"},
        {"--rate 96000 for 7.1", 8, 48000, 0, "--rate 96000", Out::beside, "plays 1 to 48000 Hz"},
        {"--rate nan", 2, 48000, 0, "--rate nan", Out::beside, "positive number"},
        {"--rate -48000", 2, 48000, 0, "--rate -48000", Out::beside, "positive number"},
        {"--rate inf", 2, 48000, 0, "--rate inf", Out::beside, "positive number"},
        {"--rate 0", 2, 48000, 0, "--rate 0", Out::beside, "positive number"},
        {"--rate 48k", 2, 48000, 0, "--rate 48k", Out::beside, "positive number"},
        {"--rate 0.4, 0 Hz once rounded", 2, 48000, 0, "--rate 0.4", Out::beside, "rounds to 0 Hz"},
        {"--rate 0x1p14 (hex)", 2, 48000, 0, "--rate 0x1p14", Out::beside, "positive number"},
        {"--any-rate --rate 1e9: the byte-rate field", 2, 48000, 0, "--any-rate --rate 1e9", Out::beside,
         "byte-rate field"},
        // The output is the input, however it is named.
        {"--out the input", 2, 48000, 0, "", Out::input, "itself"},
        {"--out a symbolic link to the input", 2, 48000, 0, "", Out::symlink, "itself"},
        {"--out a hard link to the input", 2, 48000, 0, "", Out::hardLink, "itself"},
        {"--out the input through ..", 2, 48000, 0, "", Out::dotted, "itself"},
        {"--out the 5.1 input", 6, 48000, 0, "", Out::input, "itself"},
        // States the plug-in would not take as given.
        {"--state-xml a text file", 2, 48000, 0, "--state-xml " + quote(text), Out::beside, "not an XML document"},
        {"--state-xml another root", 2, 48000, 0, "--state-xml " + quote(otherRoot), Out::beside, "<Session>"},
        {"--state-xml unclosed", 2, 48000, 0, "--state-xml " + quote(unclosed), Out::beside, "not an XML document"},
        {"--state-xml modes out of range", 2, 48000, 0, "--state-xml " + quote(modes), Out::beside,
         "Output_Mode=\"99\" is out of range"},
        {"--state-xml modes out of range for 5.1", 6, 48000, 0, "--state-xml " + quote(modes), Out::beside,
         "Output_Mode=\"99\" is out of range"},
        {"--state-xml a misspelt attribute", 2, 48000, 0, "--state-xml " + quote(misspelt), Out::beside,
         "no attribute Output_mode"},
        {"--state-xml Volume 5", 2, 48000, 0, "--state-xml " + quote(volume), Out::beside, "Param_0=\"5\""},
        {"--state-xml a routing past the channels", 2, 48000, 0, "--state-xml " + quote(routing), Out::beside,
         "OutputRouting_3=\"16\""},
        {"--state not the wrapper's text", 2, 48000, 0, "--state " + quote(notText), Out::beside, "not the state text"},
        // Parameter values outside 0..1 and indexes past the parameters.
        {"--param 0=5", 2, 48000, 0, "--param 0=5", Out::beside, "normalised, 0 to 1"},
        {"--param 0=-0.5", 2, 48000, 0, "--param 0=-0.5", Out::beside, "normalised, 0 to 1"},
        {"--param 0=nan (not a decimal number)", 2, 48000, 0, "--param 0=nan", Out::beside, "bad --param 0=nan"},
        {"--param-at 100:0=2", 2, 48000, 0, "--param-at 100:0=2", Out::beside, "normalised, 0 to 1"},
        {"--param 0=5 for 5.1", 6, 48000, 0, "--param 0=5", Out::beside, "normalised, 0 to 1"},
        {"--param 99=0.5", 2, 48000, 0, "--param 99=0.5", Out::beside, "parameter index 99 out of range"},
        {"--param 99=0.5 for 5.1", 6, 48000, 0, "--param 99=0.5", Out::beside, "parameter index 99 out of range"},
        // Numbers are decimal, with the same rules for indices and values.
        {"--param 0=0x1", 2, 48000, 0, "--param 0=0x1", Out::beside, "bad --param 0=0x1"},
        {"--param 0=0x0.8p0", 2, 48000, 0, "--param 0=0x0.8p0", Out::beside, "bad --param 0=0x0.8p0"},
        {"--param ' 1=0.5'", 2, 48000, 0, "--param ' 1=0.5'", Out::beside, "bad --param  1=0.5"},
        {"--param +1=0.5", 2, 48000, 0, "--param +1=0.5", Out::beside, "bad --param +1=0.5"},
        {"--param '0= 0.5'", 2, 48000, 0, "--param '0= 0.5'", Out::beside, "bad --param 0= 0.5"},
        {"--param-at 0x10:0=0.5", 2, 48000, 0, "--param-at 0x10:0=0.5", Out::beside, "bad --param-at"},
        // A change at or past the end would never be made.
        {"--param-at the end", 2, 48000, 0, "--param-at 4800:0=0.5", Out::beside, "frame 4800 is past the end"},
        {"--param-at past the end of 5.1", 6, 48000, 0, "--param-at 9999:0=0.5", Out::beside,
         "frame 9999 is past the end"},
        // An input file gives the length.
        {"--frames with --in", 2, 48000, 0, "--frames 100", Out::beside, "--frames goes without --in"},
        // A device that is no sound file is refused from its first bytes.
        {"--in /dev/zero", 2, 48000, 0, "--in /dev/zero", Out::beside, "cannot read /dev/zero: Format not recognised"},
        // Speakers that no input of the layout takes.
        {"5.1 with backs and a side (0x237)", 6, 48000, 0x237, "", Out::beside, "channel 4 of"},
        {"5.1 with backs and sides (0x637)", 6, 48000, 0x637, "", Out::beside, "BL (back left)"},
        {"5.1 with a back centre (0x70F)", 6, 48000, 0x70F, "", Out::beside, "BC (back centre)"},
        {"7.1 wide (0xFF)", 8, 48000, 0xFF, "", Out::beside, "FLC (front left of centre)"},
        {"7.1 with two unnamed channels (0x3F)", 8, 48000, 0x3F, "", Out::beside, "channel 7 of"},
        {"stereo as top front left and right (0x5000)", 2, 48000, 0x5000, "", Out::beside, "TFL (top front left)"},
        {"stereo as sides (0x600)", 2, 48000, 0x600, "", Out::beside, "SL (side left), which no input of the stereo"},
        {"mono tagged LFE (0x8)", 1, 48000, 0x8, "", Out::beside, "LFE, which no input of the mono layout"},
        // A helper that fails without a word, or ends well without output.
        {"a helper that writes nothing", 6, 48000, 0, "--vst3render /bin/true", Out::beside, "wrote no output"},
        {"a helper that fails silently", 6, 48000, 0, "--vst3render /bin/false", Out::beside, "exit status 1"},
        // Numbers that are not whole numbers, or out of range.
        {"--frames abc", 2, 48000, 0, "--frames abc", Out::beside, "--frames abc: a whole number"},
        {"--frames 1e3", 2, 48000, 0, "--frames 1e3", Out::beside, "--frames 1e3: a whole number"},
        {"--frames 10x", 2, 48000, 0, "--frames 10x", Out::beside, "--frames 10x: a whole number"},
        {"--frames -5", 2, 48000, 0, "--frames -5", Out::beside, "--frames -5: a whole number"},
        {"--frames with a blank", 2, 48000, 0, "--frames ' 5'", Out::beside, "a whole number"},
        {"--vary abc", 2, 48000, 0, "--vary abc", Out::beside, "--vary abc: a seed is a whole number"},
        {"--vary -1", 6, 48000, 0, "--vary -1", Out::beside, "--vary -1: a seed is a whole number"},
        {"--vary past 32 bits", 2, 48000, 0, "--vary 4294967296", Out::beside, "0 to 4294967295"},
        {"--block 512x", 2, 48000, 0, "--block 512x", Out::beside, "--block 512x: a block is a whole number"},
        {"--block 0", 6, 48000, 0, "--block 0", Out::beside, "1 to 1048576"},
        {"--block past the largest", 2, 48000, 0, "--block 1048577", Out::beside, "1 to 1048576"},
        {"--inputs abc", 2, 48000, 0, "--inputs abc", Out::beside, "--inputs abc"},
        // States to load that are none, each in one line.
        {"--load-state a text that is not Turtle", 2, 48000, 0, "--load-state " + quote(notTurtle), Out::beside,
         "not-turtle.ttl: not a saved state"},
        {"--load-state a folder", 2, 48000, 0, "--load-state " + quote(dir), Out::beside, "is a folder"},
        // The saved state would replace the output.
        {"--save-state the output", 2, 48000, 0, "", Out::savedStateIsOut, "is the output"},
        {"--save-state the output through ..", 2, 48000, 0, "", Out::savedStateDotted, "is the output"},
        // The output's folder is checked before anything renders: here the
        // helper would fail too, but the folder is named first.
        {"a missing output folder", 6, 48000, 0, "--vst3render /bin/false", Out::missingFolder,
         "No such file or directory"},
        // A write that fails says why.
        {"--out a full device", 2, 48000, 0, "", Out::full, "No space left on device (ENOSPC)"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const auto in = dir / ("in" + std::to_string(n) + ".wav");
        ASSERT_TRUE(writeMaskedWav(in, tones(c.channels, 4800), c.mask, c.rate)) << c.what;
        std::filesystem::path out = dir / ("out" + std::to_string(n) + ".wav");
        switch (c.out)
        {
        case Out::beside: break;
        case Out::input: out = in; break;
        case Out::symlink: std::filesystem::create_symlink(in.filename(), out); break;
        case Out::hardLink: std::filesystem::create_hard_link(in, out); break;
        case Out::dotted: out = dir / ".." / dir.filename() / in.filename(); break;
        case Out::missingFolder: out = dir / "missing" / "out.wav"; break;
        case Out::full: out = "/dev/full"; break;
        case Out::savedStateIsOut: break;
        case Out::savedStateDotted: writeText("refusals/" + out.filename().string(), "before"); break;
        }
        std::string args = c.args;
        if (c.out == Out::savedStateIsOut)
            args += " --save-state " + quote(out);
        if (c.out == Out::savedStateDotted)
            args += " --save-state " + quote(dir / ".." / dir.filename() / out.filename());
        ++n;
        const std::string before = fileText(in);
        const RenderRun run = runLv2render("--in " + quote(in) + " --out " + quote(out) + " " + args, tmp);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << c.what << ": " << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << c.what << ": " << run.errors;
        EXPECT_EQ(fileText(in), before) << c.what << ": the input changed";
        if (c.out == Out::beside || c.out == Out::savedStateIsOut)
        {
            EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        }
        if (c.out == Out::savedStateDotted)
        {
            EXPECT_EQ(fileText(out), "before") << c.what;
        }
        // Its private session is gone, and no unfinished output is left.
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string()[0], '.') << c.what << ": " << e.path();
    }
}

TEST(RenderCommand, TheVst3HelperChecksWhatItIsGivenAlike)
{
    // lv2render checks what it hands over; vst3render, run by itself, checks
    // the same options (and its own --outputs and --parent) alike.
    const auto tmp = freshDir("vst3-numbers-tmp");
    const auto out = scratchDir() / "vst3-numbers.wav";
    const auto err = scratchDir() / "vst3-numbers.txt";
    const struct
    {
        const char* args;
        const char* says;
    } cases[] = {
        {"--frames abc", "--frames abc: a whole number"},
        {"--frames 1e3", "--frames 1e3: a whole number"},
        {"--frames 480 --vary x1", "--vary x1: a seed"},
        {"--frames 480 --block 64k", "--block 64k: a block"},
        {"--frames 480 --outputs 14.0", "--outputs 14.0"},
        {"--frames 480 --parent -1", "--parent -1"},
        {"--frames 480 --param 0=0x1", "bad --param 0=0x1"},
        {"--frames 480 --param-at 480:0=0.5", "frame 480 is past the end"},
        {"--frames 480 --any-rate --rate 1e9", "byte-rate field"},
        {"--frames 480 --in /dev/zero", "--frames goes without --in"},
        {"--in /dev/zero", "cannot read /dev/zero: Format not recognised"},
    };
    for (const auto& c : cases)
    {
        const int status = shell("TMPDIR='" + tmp.string() + "' '" + QP_VST3RENDER + "' --plugin '" + vst3Bundle()
                                 + "' --out '" + out.string() + "' " + c.args + " 2>'" + err.string() + "'");
        const std::string said = fileText(err);
        EXPECT_EQ(status, 1) << c.args;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.args << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.args << ": " << said;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(RenderCommand, AnInputThatCannotBeOpenedIsNamedWithItsCause)
{
    // The system's reason, not libsndfile's "System error" or "Format not
    // recognised", from both tools and for each way of reaching the VST3
    // build. An unreadable file needs a user the mode binds: root runs the
    // tools as nobody.
    const auto dir = freshDir("unopened");
    const auto tmp = freshDir("unopened-tmp");
    // nobody passes through the scratch folder (mkdtemp's 0700) to these.
    std::filesystem::permissions(scratchDir(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::filesystem::permissions(tmp, std::filesystem::perms::all);
    const auto stereo = dir / "stereo.wav", mono = dir / "mono.wav";
    ASSERT_TRUE(writeWav(stereo, noise(2, 480, 71, 0.25f)));
    ASSERT_TRUE(writeWav(mono, noise(1, 480, 72, 0.25f)));
    std::filesystem::permissions(stereo, std::filesystem::perms::none);
    std::filesystem::permissions(mono, std::filesystem::perms::none);
    const auto junk = writeText("unopened/junk.wav", "not a sound file\n");
    const std::string asUser = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    if (!asUser.empty() && shell("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
        GTEST_SKIP() << "setpriv cannot run the tools as nobody here";
    // A TMPDIR inside a folder of 0700 (mktemp -d's) keeps nobody out above
    // the scratch folder: every case would fail on the output's folder.
    if (!asUser.empty() && shell(asUser + "test -w '" + dir.string() + "'") != 0)
        GTEST_SKIP() << "nobody cannot reach " << dir.string() << " (a folder above it is closed to others)";
    const std::string lv2 = "'" + std::string(QP_LV2RENDER) + "' --bundle '" + QP_LV2_BUNDLE + "'";
    const std::string vst3 = "'" + std::string(QP_VST3RENDER) + "' --plugin '" + vst3Bundle() + "'";
    const struct
    {
        const char* what;
        std::string tool;
        std::filesystem::path in;
        const char* says;
    } cases[] = {
        {"lv2render, an unreadable stereo file", lv2, stereo, "Permission denied (EACCES)"},
        {"lv2render, an unreadable mono file", lv2, mono, "Permission denied (EACCES)"},
        {"vst3render, an unreadable file", vst3, mono, "Permission denied (EACCES)"},
        {"vst3render, a missing file", vst3, dir / "missing.wav", "No such file or directory (ENOENT)"},
        {"vst3render, a folder", vst3, dir, "it is a folder, not a sound file"},
        {"vst3render, a file that is no sound", vst3, junk, "Format not recognised"},
    };
    const auto err = dir / "err.txt", out = dir / "out.wav";
    for (const auto& c : cases)
    {
        const int status =
            shell("env TMPDIR='" + tmp.string() + "' HOME='" + dir.string() + "' " + asUser + c.tool + " --in '"
                  + c.in.string() + "' --out '" + out.string() + "' 2>'" + err.string() + "'");
        const std::string said = fileText(err);
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.what << ": " << said;
        EXPECT_NE(said.find("cannot read " + c.in.string() + ": " + c.says), std::string::npos)
            << c.what << ": " << said;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
    }
}

TEST(RenderCommand, SurroundSpeakersReachTheInputsOfTheirPositions)
{
    const auto dir = freshDir("speakers");
    const auto tmp = freshDir("speakers-tmp");
    // 7.1 renders into Kivo 13.1 (7+5+1), which has outputs for the backs.
    const std::vector<int> withBacks{L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs, T, HC};
    const auto backsState = stateFile("Output_Mode=\"6\"" + outputsInOrder(withBacks));
    const struct
    {
        const char* what;
        uint32_t mask;
        std::vector<int> labels; // the input label of each file channel
    } cases[] = {
        {"5.1 in the WAV order (no mask)", 0, {L, R, C, LFE, Ls, Rs}},
        {"5.1 with sides (0x60F)", 0x60F, {L, R, C, LFE, Ls, Rs}},
        {"5.1 with backs (0x3F): the backs take the surround inputs", 0x3F, {L, R, C, LFE, Ls, Rs}},
        {"7.1 in the WAV order (no mask)", 0, {L, R, C, LFE, Lb, Rb, Ls, Rs}},
        {"7.1 with backs and sides (0x63F)", 0x63F, {L, R, C, LFE, Lb, Rb, Ls, Rs}},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const size_t channels = c.labels.size();
        const Channels in = tones(channels, kRate / 2);
        const auto inPath = dir / ("in" + std::to_string(n) + ".wav");
        const auto outPath = dir / ("out" + std::to_string(n++) + ".wav");
        ASSERT_TRUE(writeMaskedWav(inPath, in, c.mask)) << c.what;
        const std::string state = channels == 8 ? " --state-xml '" + backsState.string() + "'" : "";
        const RenderRun run =
            runLv2render("--in '" + inPath.string() + "' --out '" + outPath.string() + "'" + state, tmp);
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.errors;
        const Channels out = readWav(outPath);
        ASSERT_EQ(out.size(), kOutputs) << c.what;
        // Each file channel's tone is loudest by far on the output of its
        // label among the layout's bed outputs (L R C LFE Ls Rs, and Lb Rb on
        // outputs 6 and 7 for 7.1).
        const std::vector<int> bed =
            channels == 8 ? std::vector<int>{L, R, C, LFE, Ls, Rs, Lb, Rb} : std::vector<int>{L, R, C, LFE, Ls, Rs};
        const auto outputOf = [&](int label) { return static_cast<size_t>(label == Lb ? 6 : label == Rb ? 7 : label); };
        for (size_t ch = 0; ch < channels; ++ch)
        {
            const double hz = toneHz(ch);
            const double own = tonePower(out[outputOf(c.labels[ch])], hz, kSettled);
            EXPECT_GT(own, tonePower(in[ch], hz, kSettled) / 16.0) << c.what << ", channel " << ch;
            for (const int other : bed)
            {
                if (other != c.labels[ch])
                {
                    EXPECT_GT(own, 4.0 * tonePower(out[outputOf(other)], hz, kSettled))
                        << c.what << ": channel " << ch << " (" << kLabelNames[c.labels[ch]] << ") on "
                        << kLabelNames[other];
                }
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

namespace {

// The names in `dir`, sorted.
std::vector<std::string> fileNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(RenderCommand, PipesAndFifosRenderTheBytesOfTheFile)
{
    // The file a render reads once from standard input or a FIFO is the
    // file it renders, whichever build takes the layout (the VST3 helper for
    // 1, 6 and 8 channels reads the render's own copy). A render that hangs
    // is ended by timeout, and fails the case.
    const auto dir = freshDir("pipes");
    const auto tmp = freshDir("pipes-tmp");
    const std::string render = "timeout -s KILL 120 " + lv2renderIn(tmp);
    const struct
    {
        size_t channels;
        int format; // of the input file
    } cases[] = {
        {1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},   {2, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {6, SF_FORMAT_WAV | SF_FORMAT_FLOAT},   {8, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string what = std::to_string(c.channels) + " channels, format 0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.format));
            return std::string(hex);
        }();
        const auto in =
            dir / ("in" + std::to_string(n) + ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac" : ".wav"));
        const Channels tone = tones(c.channels, kRate / 4);
        {
            SF_INFO info{};
            info.channels = static_cast<int>(c.channels);
            info.samplerate = static_cast<int>(kRate);
            info.format = c.format;
            SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
            ASSERT_NE(f, nullptr) << what;
            std::vector<float> inter(tone[0].size() * c.channels);
            for (size_t i = 0; i < tone[0].size(); ++i)
                for (size_t ch = 0; ch < c.channels; ++ch)
                    inter[i * c.channels + ch] = tone[ch][i];
            sf_writef_float(f, inter.data(), static_cast<sf_count_t>(tone[0].size()));
            sf_close(f);
        }
        const auto fromFile = dir / ("file" + std::to_string(n) + ".wav");
        const auto fromPipe = dir / ("pipe" + std::to_string(n) + ".wav");
        const auto fromFifo = dir / ("fifo" + std::to_string(n) + ".wav");
        const auto fifo = dir / ("fifo" + std::to_string(n));
        const auto err = dir / ("err" + std::to_string(n++) + ".txt");
        ASSERT_EQ(shell(render + "--in " + quote(in) + " --out " + quote(fromFile) + " 2>" + quote(err)), 0)
            << what << ": " << fileText(err);
        EXPECT_EQ(shell("cat " + quote(in) + " | " + render + "--in - --out " + quote(fromPipe) + " 2>" + quote(err)),
                  0)
            << what << ": " << fileText(err);
        EXPECT_TRUE(fileText(fromPipe) == fileText(fromFile)) << what << ": standard input renders otherwise";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(shell("(cat " + quote(in) + " >" + quote(fifo) + " &) ; " + render + "--in " + quote(fifo) + " --out "
                        + quote(fromFifo) + " 2>" + quote(err)),
                  0)
            << what << ": " << fileText(err);
        EXPECT_TRUE(fileText(fromFifo) == fileText(fromFile)) << what << ": a FIFO renders otherwise";
        // The names of standard input are "-" for every layout (the VST3
        // helper, whose standard input is another, reads the render's copy).
        for (const char* stdinName : {"/dev/stdin", "/proc/self/fd/0"})
        {
            if (n > 2 && stdinName[1] == 'p')
                continue; // one name is enough for the rest
            const auto fromName = dir / ("named" + std::to_string(n) + ".wav");
            EXPECT_EQ(shell(render + "--in " + stdinName + " --out " + quote(fromName) + " <" + quote(in) + " 2>"
                            + quote(err)),
                      0)
                << what << ", " << stdinName << ": " << fileText(err);
            EXPECT_TRUE(fileText(fromName) == fileText(fromFile)) << what << ": " << stdinName << " renders otherwise";
        }
        // --out - writes the WAV file to standard output, which a pipe takes.
        if (n <= 2)
        {
            const auto toPipe = dir / ("topipe" + std::to_string(n) + ".wav");
            EXPECT_EQ(shell(render + "--in " + quote(in) + " --out - 2>" + quote(err) + " | cat >" + quote(toPipe)), 0)
                << what << ": " << fileText(err);
            EXPECT_TRUE(fileText(toPipe) == fileText(fromFile)) << what << ": --out - writes otherwise";
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what;
    }
    // --out - on a terminal (script gives the render one) is refused: the
    // bytes of a WAV file would only fill the screen.
    if (shell("script -qec true /dev/null >/dev/null 2>&1") == 0)
    {
        const auto in = dir / "in0.wav", said = dir / "terminal.txt";
        const int status =
            shell("script -qec \"" + render + "--in " + quote(in) + " --out -\" /dev/null >" + quote(said) + " 2>&1");
        EXPECT_EQ(status, 1) << fileText(said);
        EXPECT_NE(fileText(said).find("cannot write - (standard output): it is a terminal"), std::string::npos)
            << fileText(said);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

TEST(RenderCommand, AnEndlessInputIsKeptOnlyUpToWhatTheOutputHolds)
{
    // An input read once is opened as a sound file from its first bytes: what
    // is none is refused at once, and an endless one is kept only up to the
    // frames a WAV file of the outputs holds (4 GiB), then refused; nothing
    // of it stays. Before, /dev/zero or an endless pipe filled $TMPDIR.
    const auto dir = freshDir("endless");
    const auto tmp = freshDir("endless-tmp");
    const std::string render = "timeout -s KILL 120 " + lv2renderIn(tmp);
    // A mono 8-bit WAV header whose sizes say "unknown" (as a writer that
    // cannot seek puts them), then zeros without end: one byte a frame, so
    // the 76695843 frames of 14 outputs are 77 MB kept.
    std::string header = "RIFF\xff\xff\xff\xffWAVEfmt \x10";
    header += std::string("\0\0\0\x01\0\x01\0\x80\xbb\0\0\x80\xbb\0\0\x01\0\x08\0", 19);
    header += "data\xff\xff\xff\xff";
    const auto head = writeText("endless/head.wav", header);
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto out = dir / "out.wav", err = dir / "err.txt";
    const struct
    {
        const char* what;
        std::string command; // the render's --in and what feeds it
        const char* says;
    } cases[] = {
        {"/dev/zero", render + "--in /dev/zero", "cannot read /dev/zero: Format not recognised"},
        {"text on a pipe", "yes | " + render + "--in -", "cannot read -: Format not recognised"},
        {"an endless WAV on a pipe", "cat " + quote(head) + " /dev/zero | " + render + "--in -",
         "cannot read -: it goes on past the 76695843 frames a WAV file of 14 outputs holds"},
        {"an endless WAV as /dev/stdin", "cat " + quote(head) + " /dev/zero | " + render + "--in /dev/stdin",
         "it goes on past the 76695843 frames"},
        {"an endless WAV in a FIFO",
         "(cat " + quote(head) + " /dev/zero >" + quote(fifo) + " 2>/dev/null &) ; " + render + "--in " + quote(fifo),
         "it goes on past the 76695843 frames"},
    };
    for (const auto& c : cases)
    {
        const int status = shell(c.command + " --out " + quote(out) + " 2>" + quote(err));
        const std::string said = fileText(err);
        EXPECT_EQ(status, 1) << c.what << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.what << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
    }
}

TEST(RenderCommand, AFileShorterThanItsHeaderRendersWhatItHoldsWithAWarning)
{
    // Cut after `held` frames and `partial` bytes of the next, the file
    // renders the frames it holds, and one line says both counts. Before, it
    // rendered them without a word.
    const auto dir = freshDir("short");
    const auto tmp = freshDir("short-tmp");
    const std::string render = lv2renderIn(tmp);
    constexpr size_t kFrames = 4800;
    const struct
    {
        size_t channels, held, partial;
        bool pipe;
    } cases[] = {
        {2, 3000, 0, false}, {2, 3000, 5, false}, {1, 2000, 3, false}, {6, 1234, 0, false},
        {8, 999, 17, false}, {2, 3000, 5, true},  {6, 1234, 7, true},  {2, kFrames, 0, false},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string what = std::to_string(c.channels) + " channels, " + std::to_string(c.held) + " frames and "
                                 + std::to_string(c.partial) + " bytes" + (c.pipe ? " on a pipe" : "");
        const auto whole = dir / ("whole" + std::to_string(n) + ".wav");
        const auto cut = dir / ("cut" + std::to_string(n) + ".wav");
        const auto out = dir / ("out" + std::to_string(n) + ".wav");
        const auto err = dir / ("err" + std::to_string(n++) + ".txt");
        ASSERT_TRUE(writeMaskedWav(whole, noise(c.channels, kFrames, 75, 0.25f), 0));
        const std::string bytes = fileText(whole);
        const size_t keep = qprender::kFloatWavHeaderBytes + c.held * 4 * c.channels + c.partial;
        writeText("short/" + cut.filename().string(), bytes.substr(0, keep));
        const std::string in = c.pipe ? "- <" + quote(cut) : quote(cut);
        EXPECT_EQ(shell(render + "--in " + in + " --out " + quote(out) + " 2>" + quote(err)), 0)
            << what << ": " << fileText(err);
        const std::string said = fileText(err);
        const Channels rendered = readWav(out);
        ASSERT_FALSE(rendered.empty()) << what;
        EXPECT_EQ(rendered[0].size(), c.held) << what;
        if (c.held == kFrames)
        {
            EXPECT_EQ(said, "") << what;
            continue;
        }
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << what << ": " << said;
        const std::string counts = "holds " + std::to_string(c.held) + " frames"
                                   + (c.partial != 0 ? " and " + std::to_string(c.partial) + " bytes of another" : "")
                                   + " where its header says " + std::to_string(kFrames);
        EXPECT_NE(said.find("warning: "), std::string::npos) << what << ": " << said;
        EXPECT_NE(said.find(counts), std::string::npos) << what << ": " << said;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what;
    }
}

TEST(RenderCommand, OutputNamesUpToTheFoldersLongestWork)
{
    // The temporary file beside the output is made with a shorter name where
    // the output's own is near the longest: a name of 248 to 255 bytes works
    // (it was refused with ENAMETOOLONG), one past the longest is refused.
    const auto dir = freshDir("long-names");
    const auto tmp = freshDir("long-names-tmp");
    const auto in2 = dir / "in2.wav", in1 = dir / "in1.wav";
    ASSERT_TRUE(writeWav(in2, noise(2, 480, 76, 0.25f)));
    ASSERT_TRUE(writeWav(in1, noise(1, 480, 77, 0.25f)));
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 8);
    const auto err = dir / "err.txt";
    for (const auto& in : {in2, in1})
        for (const long length : {longest - 8, longest - 1, longest, longest + 1})
        {
            const std::string name = std::string(static_cast<size_t>(length) - 4, 'n') + ".wav";
            const auto out = dir / name;
            const int status =
                shell(lv2renderIn(tmp) + "--in " + quote(in) + " --out " + quote(out) + " 2>" + quote(err));
            const std::string said = fileText(err);
            if (length <= longest)
            {
                EXPECT_EQ(status, 0) << in << ", a name of " << length << " bytes: " << said;
                EXPECT_EQ(readWav(out).size(), kOutputs) << in << ", " << length;
                std::filesystem::remove(out);
            }
            else
            {
                EXPECT_EQ(status, 1) << in << ", " << length;
                EXPECT_NE(said.find("File name too long (ENAMETOOLONG)"), std::string::npos) << said;
            }
            EXPECT_EQ(fileNames(dir), (std::vector<std::string>{"err.txt", "in1.wav", "in2.wav"}))
                << in << ", " << length;
            EXPECT_TRUE(std::filesystem::is_empty(tmp));
        }
}

TEST(RenderCommand, TheHeaderSaysTheRateThePlugInRanAt)
{
    // The plug-in runs at the rate rounded to whole Hz: the rate is checked
    // and written so (--rate 0.6 ran at 1 Hz under a header of 48000), and a
    // value inside 0..1 is taken however small.
    const auto dir = freshDir("header-rate");
    const auto tmp = freshDir("header-rate-tmp");
    const auto in2 = dir / "in2.wav", in1 = dir / "in1.wav";
    ASSERT_TRUE(writeWav(in2, noise(2, 480, 78, 0.25f)));
    ASSERT_TRUE(writeWav(in1, noise(1, 480, 79, 0.25f)));
    const struct
    {
        std::string args;
        int rate;
    } cases[] = {
        {"--rate 0.6", 1},    {"--rate 44100.4", 44100},   {"--rate 47999.5", 48000},
        {"--rate 1e3", 1000}, {"--param 0=1e-320", 48000},
    };
    const auto out = dir / "out.wav", err = dir / "err.txt";
    for (const auto& in : {in2, in1})
        for (const auto& c : cases)
        {
            const int status =
                shell("env TMPDIR='" + tmp.string() + "' '" + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE + "' --in '"
                      + in.string() + "' --out '" + out.string() + "' " + c.args + " 2>'" + err.string() + "'");
            ASSERT_EQ(status, 0) << in << " " << c.args << ": " << fileText(err);
            SF_INFO info{};
            SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr) << c.args;
            sf_close(f);
            EXPECT_EQ(info.samplerate, c.rate) << in << " " << c.args;
            EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.args;
        }
}

namespace {

// The ids of a process's children (from /proc).
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> ids;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long id = 0; f >> id;)
        ids.push_back(static_cast<pid_t>(id));
    return ids;
}

// The names in /dev/shm of a render's session: its stem, then the process's id.
bool shmLeft(const std::string& stem, pid_t pid)
{
    const std::string prefix = stem + std::to_string(pid) + "x";
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ignored))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// True when the process that renders (lv2render itself, or its one VST3
// helper) holds an instance of the plug-in: the instance's session client
// runs its connection thread there.
bool instanceRuns(pid_t pid, bool inHelper)
{
    const std::vector<pid_t> where = inHelper ? childrenOf(pid) : std::vector<pid_t>{pid};
    std::error_code ignored;
    for (const pid_t p : where)
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ignored))
        {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("LIPC Client", 0) == 0)
                return true;
        }
    return false;
}

} // namespace

// A render long enough to be stopped in the middle: the stereo one runs
// in lv2render itself, the 5.1 one in its VST3 helper. Each runs in a
// process group of its own, so that the group's signal reaches lv2render
// and its helper alone.
struct SStopCase
{
    size_t channels;
    int signal;
    bool group;
};
const SStopCase kStopCases[] = {
    {2, SIGINT, false},  {2, SIGTERM, false}, {2, SIGINT, true},  {2, SIGTERM, true}, {6, SIGINT, false},
    {6, SIGTERM, false}, {6, SIGINT, true},   {6, SIGTERM, true}, {2, SIGHUP, false}, {6, SIGHUP, true},
};
void PrintTo(const SStopCase& c, std::ostream* os)
{
    *os << c.channels << " channels, signal " << c.signal << (c.group ? " to the group" : " to lv2render");
}

// One test per case, so that the program's parts share them out.
class RenderCommandStop : public testing::TestWithParam<SStopCase>
{
};

TEST_P(RenderCommandStop, AStopSignalLeavesNothingBehind)
{
    const SStopCase& c = GetParam();
    const auto dir = freshDir("signals");
    const auto in = dir / "in51.wav";
    if (c.channels != 2)
    {
        ASSERT_TRUE(writeWav(in, noise(6, 30 * kRate, 66, 0.25f)));
    }
    const std::string what = std::to_string(c.channels) + " channels, signal " + std::to_string(c.signal)
                             + (c.group ? " to the group" : " to lv2render");
    const auto tmp = freshDir("signals-tmp");
    const auto out = dir / "out.wav";
    const auto err = dir / "err.txt";
    std::vector<std::string> args{QP_LV2RENDER, "--bundle", QP_LV2_BUNDLE, "--out", out.string(), "--block", "64"};
    if (c.channels == 2)
        args.insert(args.end(), {"--frames", std::to_string(60 * kRate)});
    else
        args.insert(args.end(), {"--in", in.string()});
    SpawnVector argv(args);
    SpawnVector envp = SpawnVector::EnvironmentWithTmp(tmp);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()), 0) << what;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    // Started: the instance runs (in the helper for the 5.1 file).
    std::vector<pid_t> helpers;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (!instanceRuns(pid, c.channels != 2) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    {
        if ((ended = waitpid(pid, &status, WNOHANG) == pid))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.channels != 2)
        helpers = childrenOf(pid);
    ASSERT_FALSE(ended) << what << ": ended before the signal: " << fileText(err);
    ASSERT_TRUE(instanceRuns(pid, c.channels != 2)) << what;
    ASSERT_EQ(helpers.size(), c.channels == 2 ? 0u : 1u) << what;
    ::kill(c.group ? -pid : pid, c.signal);

    // It ends soon after; a render that does not is killed and fails.
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
    {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended)
    {
        ::kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << what << ": did not end";
    ASSERT_TRUE(WIFEXITED(status)) << what << ": killed by signal " << WTERMSIG(status);
    const std::string said = fileText(err);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << what << ": " << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << what << ": " << said;
    EXPECT_NE(said.find("stopped by SIG"), std::string::npos) << what << ": " << said;
    // No process of its group, no session folder, nothing in /dev/shm,
    // no output, finished or not.
    EXPECT_EQ(::kill(-pid, 0), -1) << what << ": a process of its group is left";
    EXPECT_EQ(fileNames(tmp), std::vector<std::string>{}) << what;
    EXPECT_FALSE(shmLeft("QPRender", pid)) << what;
    for (const pid_t helper : helpers)
        EXPECT_FALSE(shmLeft("QPRendV3", helper)) << what;
    EXPECT_FALSE(std::filesystem::exists(out)) << what;
    for (const std::string& name : fileNames(dir))
        EXPECT_NE(name[0], '.') << what << ": " << name << " left";
}
INSTANTIATE_TEST_SUITE_P(EveryStop, RenderCommandStop, testing::ValuesIn(kStopCases));

TEST(RenderCommand, AHelperKilledOutrightLeavesNothing)
{
    // The VST3 helper's private session lives inside lv2render's, which goes
    // however the helper ended: SIGKILL to it left its folder in $TMPDIR.
    const auto dir = freshDir("killed-helper");
    const auto tmp = freshDir("killed-helper-tmp");
    const auto in = dir / "in51.wav", out = dir / "out.wav", err = dir / "err.txt";
    ASSERT_TRUE(writeWav(in, noise(6, 30 * kRate, 80, 0.25f)));
    std::vector<std::string> args{QP_LV2RENDER, "--bundle",   QP_LV2_BUNDLE, "--in", in.string(),
                                  "--out",      out.string(), "--block",     "64"};
    SpawnVector argv(args);
    SpawnVector envp = SpawnVector::EnvironmentWithTmp(tmp);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The helper holds the instance.
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (!instanceRuns(pid, true) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    {
        if ((ended = waitpid(pid, &status, WNOHANG) == pid))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<pid_t> helpers = childrenOf(pid);
    if (ended || helpers.size() != 1)
    {
        ::kill(pid, SIGKILL);
        if (!ended)
            waitpid(pid, &status, 0);
        FAIL() << "no helper to kill: " << fileText(err);
    }
    ::kill(helpers[0], SIGKILL);
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
    {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "lv2render did not end";
    const std::string said = fileText(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("was killed by signal 9"), std::string::npos) << said;
    EXPECT_EQ(fileNames(tmp), std::vector<std::string>{});
    EXPECT_FALSE(shmLeft("QPRender", pid));
    EXPECT_FALSE(shmLeft("QPRendV3", helpers[0]));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(RenderCommand, AFailedWriteLeavesTheOldOutputAndSaysWhy)
{
    // A render that fails keeps an existing output as it was: a helper that
    // fails, and a file system that fills up (a small tmpfs in a mount
    // namespace of the render's own), which the line names.
    const auto dir = freshDir("failed-write");
    const auto tmp = freshDir("failed-write-tmp");
    const std::string old = "an output from before";
    const auto in2 = dir / "in2.wav", in1 = dir / "in1.wav";
    ASSERT_TRUE(writeWav(in2, noise(2, kRate, 67, 0.25f)));
    ASSERT_TRUE(writeWav(in1, noise(1, kRate, 68, 0.25f)));
    const std::string render = lv2renderIn(tmp);

    const auto out = writeText("failed-write/out.wav", old);
    const auto err = dir / "err.txt";
    EXPECT_EQ(
        shell(render + "--in " + quote(in1) + " --out " + quote(out) + " --vst3render /bin/false 2>" + quote(err)), 1);
    EXPECT_NE(fileText(err).find("exit status 1"), std::string::npos) << fileText(err);
    EXPECT_EQ(fileText(out), old);

    // The mount: as root in a mount namespace, else in a user namespace too.
    const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const auto mountPoint = dir / "full";
    std::filesystem::create_directories(mountPoint);
    if (shell(unshare + " mount -t tmpfs -o size=64k tmpfs " + quote(mountPoint) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << unshare << " mount -t tmpfs refused)";
    const auto old0 = writeText("failed-write/old.wav", old);
    for (const auto& in : {in2, in1})
    {
        const auto listing = dir / "listing.txt", same = dir / "same.txt";
        std::filesystem::remove(same);
        const auto target = mountPoint / "out.wav";
        const std::string script = "mount -t tmpfs -o size=64k tmpfs " + quote(mountPoint) + " && cp " + quote(old0)
                                   + " " + quote(target) + " && { " + render + "--in " + quote(in) + " --out "
                                   + quote(target) + " 2>" + quote(err) + "; echo $? >" + quote(dir / "status.txt")
                                   + "; cmp -s " + quote(old0) + " " + quote(target) + " && echo same >" + quote(same)
                                   + "; ls -A " + quote(mountPoint) + " >" + quote(listing) + "; }";
        const auto scriptFile = writeText("failed-write/full.sh", script + "\n");
        ASSERT_EQ(shell(unshare + " sh " + quote(scriptFile)), 0) << in;
        const std::string said = fileText(err);
        EXPECT_EQ(fileText(dir / "status.txt"), "1\n") << in << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("cannot write " + target.string() + ": No space left on device (ENOSPC)"),
                  std::string::npos)
            << in << ": " << said;
        EXPECT_TRUE(std::filesystem::exists(same)) << in << ": the old output changed";
        EXPECT_EQ(fileText(listing), "out.wav\n") << in << ": something was left beside it";
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << in;
    }

    // A $TMPDIR the render cannot use, whose line says why: a full one (the
    // VST3 helper cannot write into the private session there, and its line
    // saying so reaches the user), a read-only one (the private folder
    // cannot be made). Nothing of the render stays in it.
    const auto target = dir / "out-tmp.wav";
    const struct
    {
        const char* name;    // of the script
        const char* options; // of the tmpfs
        std::string fill;    // done in it before the render
        std::filesystem::path in;
        const char* says;
        const char* left; // in the tmpfs after
    } tmpCases[] = {
        {"full-tmp", "size=64k", "dd if=/dev/zero of=" + quote(mountPoint / "fill") + " bs=1k count=128 2>/dev/null;",
         in1, "No space left on device (ENOSPC)", "fill\n"},
        {"read-only-tmp", "size=64k,ro", "", in2, "Read-only file system (EROFS)", ""},
    };
    for (const auto& c : tmpCases)
    {
        const std::string script = "mount -t tmpfs -o " + std::string(c.options) + " tmpfs " + quote(mountPoint)
                                   + " && { " + c.fill + lv2renderIn(mountPoint) + "--in " + quote(c.in) + " --out "
                                   + quote(target) + " 2>" + quote(err) + "; echo $? >" + quote(dir / "status.txt")
                                   + "; ls -A " + quote(mountPoint) + " >" + quote(dir / "listing.txt") + "; }";
        const auto scriptFile = writeText("failed-write/" + std::string(c.name) + ".sh", script + "\n");
        ASSERT_EQ(shell(unshare + " sh " + quote(scriptFile)), 0) << c.name;
        const std::string said = fileText(err);
        EXPECT_EQ(fileText(dir / "status.txt"), "1\n") << c.name << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
        EXPECT_EQ(fileText(dir / "listing.txt"), c.left) << c.name << ": the private session was left";
    }
}

#ifdef QP_Q3DHOST

namespace {

// Q3DHost on the session `env` names (NAME=VALUE entries over this process's
// environment), its output in `log`; stopped in order by its destructor.
struct RunningHost
{
    pid_t pid = -1;
    std::filesystem::path log;

    RunningHost(const std::vector<std::string>& env, const std::filesystem::path& logFile) : log(logFile)
    {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string var = *e;
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
                return var.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
            });
            if (!replaced)
                vars.push_back(var);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = QP_Q3DHOST;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Waits for `text` in the log while the host runs (at most 20 s).
    bool waitFor(const std::string& text) const
    {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        {
            if (fileText(log).find(text) != std::string::npos)
                return true;
            if (pid < 0 || waitpid(pid, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGTERM, then its exit status (-1 when it did not exit by itself).
    int stop()
    {
        if (pid < 0)
            return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~RunningHost() { stop(); }
};

} // namespace

TEST(RenderCommand, RendersInAPrivateSessionThatARunningHostNeverSees)
{
    // The session the environment names, served by Q3DHost, which is also
    // installed where the plug-in looks for it: a plug-in that joined it
    // would hand its audio to the session and give the DAW silence.
    const auto root = freshDir("host-session");
    const auto library = freshDir("host-library");
    const auto tmp = freshDir("host-tmp");
    const auto programDir = library / "Application Support" / "Kivo Technologies" / "Q3DHost";
    std::filesystem::create_directories(programDir);
    std::filesystem::create_symlink(QP_Q3DHOST, programDir / "Q3DHost");
    const std::vector<std::string> session = {"LIPC_ROOT=" + root.string(),
                                              "LIPC_SESSION_PREFIX=" + lipctest::processUniqueName("QPRH"),
                                              "QP_LIBRARY_ROOT=" + library.string()};
    std::string env;
    for (const std::string& v : session)
        env += " " + v.substr(0, v.find('=') + 1) + "'" + v.substr(v.find('=') + 1) + "'";

    // Stereo through the LV2 build, 5.1 through the VST3 build (vst3render).
    const Channels inputs[] = {noise(2, kRate / 2, 64, 0.25f), noise(6, kRate / 2, 65, 0.25f)};
    std::vector<std::filesystem::path> ins, alone;
    for (size_t i = 0; i < std::size(inputs); ++i)
    {
        ins.push_back(scratchDir() / ("host-in" + std::to_string(i) + ".wav"));
        alone.push_back(scratchDir() / ("host-alone" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(writeWav(ins[i], inputs[i]));
        const RenderRun run = runLv2render("--in '" + ins[i].string() + "' --out '" + alone[i].string() + "'", tmp);
        ASSERT_EQ(run.status, 0) << run.errors;
    }

    RunningHost host(session, scratchDir() / "host.log");
    ASSERT_TRUE(host.waitFor("start Audio process start requested")) << fileText(host.log);
    const std::vector<std::string> sessionFiles = fileNames(root);
    for (size_t i = 0; i < std::size(inputs); ++i)
    {
        const auto out = scratchDir() / ("host-beside" + std::to_string(i) + ".wav");
        const RenderRun run = runLv2render("--in '" + ins[i].string() + "' --out '" + out.string() + "'", tmp, env);
        ASSERT_EQ(run.status, 0) << run.errors;
        // The same file, byte for byte, as with no host anywhere.
        EXPECT_TRUE(fileText(out) == fileText(alone[i])) << "input " << i << " renders otherwise beside the host";
        EXPECT_GT(peak(readWav(out)[0]), 0.01f) << "input " << i;
    }
    // The host's session never saw a client: no registration, no key file.
    EXPECT_EQ(fileText(host.log).find("CLIENT REGISTRATION"), std::string::npos) << fileText(host.log);
    EXPECT_EQ(fileNames(root), sessionFiles);
    EXPECT_EQ(host.stop(), 0) << fileText(host.log);
    // Nothing of the renders' own sessions is left.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

#endif

#endif

} // namespace render_command_test
