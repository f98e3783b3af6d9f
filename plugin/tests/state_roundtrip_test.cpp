// A saved project brings the plug-in back as it was: the state one instance
// saves through its format's own state interface (LV2 through lilv's state
// API, VST3 through the host's getStateInformation) restores every parameter
// value, mode and routing into a fresh instance, which then renders the very
// same samples. Chunks that hold no parameter values (older ones, the legacy
// record) leave every value as it is.
#include "lv2_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace state_roundtrip_test {

using namespace qptest;

namespace
{

constexpr int kParams = 15;

using Attributes = std::map<std::string, std::string>;

std::string readText(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>() };
}

std::filesystem::path scratch(const std::string& stem)
{
    static int counter = 0;
    return scratchDir() / (stem + std::to_string(counter++));
}

// The attributes of the element `tag` (the first one in the text).
Attributes attributesOf(const std::string& xml, const std::string& tag = "Quin-Tara-Pro")
{
    Attributes out;
    size_t pos = xml.find("<" + tag + " ");
    if (pos == std::string::npos)
        return out;
    pos += tag.size() + 1;
    for (;;)
    {
        while (pos < xml.size() && xml[pos] == ' ')
            ++pos;
        const size_t eq = xml.find("=\"", pos);
        if (pos >= xml.size() || xml[pos] == '/' || xml[pos] == '>' || eq == std::string::npos)
            break;
        const size_t end = xml.find('"', eq + 2);
        if (end == std::string::npos)
            break;
        out[xml.substr(pos, eq - pos)] = xml.substr(eq + 2, end - eq - 2);
        pos = end + 1;
    }
    return out;
}

// The plug-in's whole chunk (its XML text) in a state lv2render saved: the
// string property "<plugin URI>:StateString" of lilv's Turtle text.
std::string lv2SavedXml(const std::filesystem::path& path)
{
    const std::string text = readText(path);
    const size_t key = text.find(":StateString>");
    const size_t open = key == std::string::npos ? key : text.find('"', key);
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return qphost::juceChunkXml(qphost::juceBase64Decode(text.substr(open + 1, close - open - 1)));
}

Attributes lv2SavedAttributes(const std::filesystem::path& path) { return attributesOf(lv2SavedXml(path)); }

// The plug-in's chunk in a state vst3render saved: the host's binary XML
// whose "IComponent" element holds the component state.
Attributes vst3SavedAttributes(const std::filesystem::path& path)
{
    const std::string host = qphost::juceChunkXml(readText(path));
    const size_t open = host.find("<IComponent>");
    const size_t close = host.find("</IComponent>");
    if (open == std::string::npos || close == std::string::npos)
        return {};
    const size_t from = open + std::strlen("<IComponent>");
    return attributesOf(qphost::juceChunkXml(qphost::juceBase64Decode(host.substr(from, close - from))));
}

// Silence, noise, silence: parameter ramps and unit changes settle in the
// silence before the noise, and the rooms' tails sound after it.
Channels program(size_t channels, unsigned seed)
{
    Channels in = noise(channels, kRate, seed, 0.25f);
    for (auto& c : in)
    {
        c.insert(c.begin(), kRate / 2, 0.0f);
        c.resize(c.size() + kRate / 2, 0.0f);
    }
    return in;
}

// Where two renders differ by more than the advanced centre's timing, as
// text; empty when they agree. Two instances with the same settings have been
// seen to differ far below hearing (an advanced centre mode on a loaded
// machine: 4.9487e-07 against 4.9479e-07, at -126 dBFS), so each channel is
// judged by the energy of the difference: it must stay 80 dB under the
// channel's own. A setting restored wrong differs by far more.
std::string firstDifference(const Channels& a, const Channels& b)
{
    if (a.size() != b.size())
        return "channel counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t c = 0; c < a.size(); ++c)
    {
        if (a[c].size() != b[c].size())
            return "lengths differ on channel " + std::to_string(c);
        double difference = 0.0, signal = 0.0;
        size_t first = a[c].size();
        for (size_t i = 0; i < a[c].size(); ++i)
        {
            const double d = static_cast<double>(a[c][i]) - static_cast<double>(b[c][i]);
            if (d != 0.0 && first == a[c].size())
                first = i;
            difference += d * d;
            signal += std::max(static_cast<double>(a[c][i]) * a[c][i], static_cast<double>(b[c][i]) * b[c][i]);
        }
        if (difference > 1e-8 * signal + 1e-20)
        {
            char text[160];
            std::snprintf(text, sizeof text,
                          "channel %zu from sample %zu: %.9g vs %.9g, difference %.1f dB under the signal", c, first,
                          a[c][first], b[c][first], signal > 0.0 ? 10.0 * std::log10(signal / difference) : 0.0);
            return text;
        }
    }
    return {};
}

// Settings away from the defaults: parameter values by index and state attributes.
struct Settings
{
    const char* name;
    std::vector<std::pair<int, float>> params;
    std::string attributes;
};

std::string paramArgs(const Settings& s)
{
    std::string args;
    for (const auto& [index, value] : s.params)
        args += " --param " + std::to_string(index) + "=" + std::to_string(value);
    return args;
}

// The labels of an output mode's layout on the outputs in reverse order (a
// routing no default produces), every other label on none, and the page
// index away from 0.
std::string reversedRouting(const std::vector<int>& layout)
{
    std::string attrs = " PanelIndex=\"1\"";
    for (int l = 0; l < 17; ++l)
    {
        const auto it = std::find(layout.begin(), layout.end(), l);
        const int out = it == layout.end() ? -1 : static_cast<int>(layout.size() - 1 - static_cast<size_t>(it - layout.begin()));
        attrs += " OutputRouting_" + std::to_string(l) + "=\"" + std::to_string(out) + "\"";
    }
    return attrs;
}

// Kivo 13.1 and Kivo 13.1 (7+5+1) by internal label (L R C LFE Ls Rs Lb Rb
// Cs HL HR HC HLs HRs HCs T LF2 are 0 to 16).
const std::vector<int> kKivo13_1 = {0, 1, 2, 3, 4, 5, 9, 10, 12, 13, 15, 11, 8, 14};
const std::vector<int> kKivo13_1Backs = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 11};

// What a saved chunk must hold for these settings; `given` are the attributes
// handed to the first instance.
void expectSettingsIn(const Attributes& saved, const Settings& s, const std::string& given)
{
    ASSERT_FALSE(saved.empty()) << s.name;
    for (const auto& [key, value] : attributesOf("<Quin-Tara-Pro " + given + "/>"))
        EXPECT_EQ(saved.count(key) != 0 ? saved.at(key) : "(none)", value) << s.name << " " << key;
    for (const auto& [index, value] : s.params)
    {
        const std::string key = "Param_" + std::to_string(index);
        ASSERT_EQ(saved.count(key), 1u) << s.name << " " << key;
        // The value the host sent, as a float, to the last bit.
        EXPECT_EQ(std::stof(saved.at(key)), std::stof(std::to_string(value))) << s.name << " " << key;
    }
    for (int i = 0; i < kParams; ++i)
        EXPECT_EQ(saved.count("Param_" + std::to_string(i)), 1u) << s.name << " Param_" << i;
}

const std::vector<Settings>& settingsTable()
{
    static const std::vector<Settings> table = {
        {"late room, Kivo 13.1, classic centre",
         {{0, 0.25f}, {1, 0.8f}, {2, 0.6875f}, {3, 0.2f}, {4, 0.9f}, {5, 0.3f}, {6, 0.7f}, {7, 0.4f},
          {8, 0.6f}, {9, 1.0f}, {10, 0.7f}, {11, 0.3f}, {14, 1.0f}},
         "Output_Mode=\"4\" Center_Mode=\"1\"" + reversedRouting(kKivo13_1)},
        {"convolution room, Kivo 13.1 (7+5+1), Adv Medium centre",
         {{0, 0.6f}, {1, 0.35f}, {2, 0.0625f}, {3, 0.9f}, {4, 0.1f}, {6, 0.2f}, {7, 0.8f}, {8, 0.3f},
          {10, 0.2f}, {11, 0.85f}},
         "Output_Mode=\"6\" Center_Mode=\"4\" EQ_On=\"0\"" + reversedRouting(kKivo13_1Backs)},
    };
    return table;
}

} // namespace

// The EQ parameter is the EQ switch as the host sees it, through the real
// LV2 binary: on by default, what a fresh instance plays, so Bass changes the
// sound; set off before the first block (a value the wrapper drops when it is
// the parameter's already), Bass changes nothing. A state whose "EQ_On" and
// EQ value disagree plays as its "EQ_On" says, and saves the two agreeing.
TEST(StateRoundTrip, TheEQParameterSwitchesTheEQFromTheFirstBlock)
{
    const Channels in = program(2, 58);
    const Channels plain = render(in, "--block 512");
    const Channels bass = render(in, "--block 512 --param 10=1");
    const Channels off = render(in, "--block 512 --param 9=0");
    ASSERT_EQ(plain.size(), kOutputs);
    ASSERT_EQ(bass.size(), kOutputs);
    ASSERT_EQ(off.size(), kOutputs);
    EXPECT_NE(firstDifference(plain, bass), "") << "Bass changes the sound: the EQ is on by default";
    EXPECT_EQ(firstDifference(plain, render(in, "--block 512 --param 9=1")), "") << "on is the default";
    EXPECT_EQ(firstDifference(off, render(in, "--block 512 --param 9=0 --param 10=1")), "")
        << "with the EQ off before the first block Bass changes nothing";

    struct Case
    {
        const char* attributes;
        const Channels& plays;
        const char* eqOn;
    };
    const Case cases[] = {
        {"EQ_On=\"0\" Param_9=\"1\" Param_10=\"1\"", off, "0"},
        {"EQ_On=\"1\" Param_9=\"0\" Param_10=\"1\"", bass, "1"},
    };
    for (const Case& c : cases)
    {
        const auto xml = writeText(scratch("eq-given").filename().string() + ".xml",
                                   std::string("<Quin-Tara-Pro ") + c.attributes + "/>");
        const auto saved = scratch("eq-saved");
        const Channels restored =
            render(in, "--block 512 --state-xml '" + xml.string() + "' --save-state '" + saved.string() + "'");
        EXPECT_EQ(firstDifference(restored, c.plays), "") << c.attributes;
        const Attributes state = lv2SavedAttributes(saved);
        ASSERT_EQ(state.count("EQ_On"), 1u) << c.attributes;
        ASSERT_EQ(state.count("Param_9"), 1u) << c.attributes;
        EXPECT_EQ(state.at("EQ_On"), c.eqOn) << c.attributes;
        EXPECT_EQ(state.at("Param_9"), c.eqOn) << c.attributes;
    }
}

TEST(StateRoundTrip, LV2StateRestoresEverySettingAndTheSoundInAFreshInstance)
{
    const Channels in = program(2, 41);
    for (const Settings& s : settingsTable())
    {
        const auto xml = writeText(scratch("lv2given").filename().string() + ".xml", "<Quin-Tara-Pro " + s.attributes + "/>");
        const auto savedA = scratch("lv2a"), savedB = scratch("lv2b");
        const Channels a = render(in, "--block 512 --state-xml '" + xml.string() + "'" + paramArgs(s) + " --save-state '"
                                          + savedA.string() + "'");
        const Channels b = render(in, "--block 512 --load-state '" + savedA.string() + "' --save-state '"
                                          + savedB.string() + "'");
        ASSERT_EQ(a.size(), kOutputs) << s.name;
        ASSERT_EQ(b.size(), kOutputs) << s.name;

        const Attributes stateA = lv2SavedAttributes(savedA), stateB = lv2SavedAttributes(savedB);
        expectSettingsIn(stateA, s, s.attributes);
        EXPECT_EQ(stateB, stateA) << s.name << ": the restored instance saves what it was given";
        EXPECT_EQ(firstDifference(a, b), "") << s.name;

        // Not vacuous: the same modes and routing with the parameters at
        // their defaults (what the restore gave before) sound otherwise.
        const Channels defaults = render(in, "--block 512 --state-xml '" + xml.string() + "'");
        EXPECT_NE(firstDifference(a, defaults), "") << s.name;
    }
}

#ifdef QP_VST3RENDER
// Mono, 5.1 and 7.1 (the layouts only the VST3 reaches), each a test of its
// own so that the program's parts share them out: its channels and seed.
class StateRoundTripVST3 : public testing::TestWithParam<std::pair<size_t, unsigned>>
{
};

TEST_P(StateRoundTripVST3, VST3StateRestoresEverySettingAndTheSoundInAFreshInstance)
{
    const auto [channels, seed] = GetParam();
    const Channels in = program(channels, seed);
    for (const Settings& s : settingsTable())
    {
        // A 7.1 input's backs are routed the way the settings page would.
        const std::string given = s.attributes + (channels == 8 ? " InputRouting_6=\"6\" InputRouting_7=\"7\"" : "");
        const auto savedA = scratch("vst3a"), savedB = scratch("vst3b");
        const Channels a =
            renderVst3(in, static_cast<int>(kOutputs), given, paramArgs(s) + " --save-state '" + savedA.string() + "'");
        const Channels b = renderVst3(in, static_cast<int>(kOutputs), "",
                                      "--load-state '" + savedA.string() + "' --save-state '" + savedB.string() + "'");
        ASSERT_EQ(a.size(), kOutputs) << s.name << ", " << channels << " in";
        ASSERT_EQ(b.size(), kOutputs) << s.name << ", " << channels << " in";

        const Attributes stateA = vst3SavedAttributes(savedA), stateB = vst3SavedAttributes(savedB);
        expectSettingsIn(stateA, s, given);
        EXPECT_EQ(stateA.at("Input_Mode"), channels == 1 ? "0" : channels == 6 ? "2" : "3");
        EXPECT_EQ(stateB, stateA) << s.name << ", " << channels << " in";
        EXPECT_EQ(firstDifference(a, b), "") << s.name << ", " << channels << " in";

        const Channels defaults = renderVst3(in, static_cast<int>(kOutputs), given);
        EXPECT_NE(firstDifference(a, defaults), "") << s.name << ", " << channels << " in";
    }
}
INSTANTIATE_TEST_SUITE_P(EveryLayout, StateRoundTripVST3,
                         testing::Values(std::pair<size_t, unsigned>{1, 42}, std::pair<size_t, unsigned>{6, 43},
                                         std::pair<size_t, unsigned>{8, 44}));
#endif

// The legacy record: 2792 bytes, the engine record first. Its own parameter
// block (all 0.9 here) is not taken, its output mode (5) and its EQ switch
// (off) are.
std::string legacyRecord()
{
    std::string bytes(2792, '\0');
    auto put = [&](size_t offset, auto value) { std::memcpy(bytes.data() + offset, &value, sizeof value); };
    put(0, int32_t{1});
    for (int i = 0; i < kParams; ++i)
        put(4 + 4 * static_cast<size_t>(i), 0.9f);
    put(132, int32_t{1}); // stereo
    put(136, int32_t{5}); // Kivo 11.1 (7+4)
    put(140, int32_t{1});
    for (int l = 0; l < 17; ++l)
    {
        put(144 + 4 * static_cast<size_t>(l), int32_t{l < 2 ? l : -1});
        put(212 + 4 * static_cast<size_t>(l), int32_t{l < 2 ? l : -1});
    }
    put(284, int32_t{0});  // EQ off
    put(1308, int32_t{2}); // tap table
    return bytes;
}

// The EQ parameter is the EQ switch: a chunk that holds the switch sets it.
TEST(StateRoundTrip, ChunksWithoutParameterValuesChangeNone)
{
    const Channels in = noise(2, kRate / 4, 45, 0.25f);
    const Settings& s = settingsTable()[0];

    // LV2: a session saved with the settings, then a chunk of the older kind
    // restored over it (a modes-only chunk, the legacy record).
    const auto session = scratch("lv2session");
    ASSERT_EQ(render(in, "--block 512" + paramArgs(s) + " --save-state '" + session.string() + "'").size(), kOutputs);
    const Attributes before = lv2SavedAttributes(session);
    ASSERT_EQ(before.at("Param_0"), "0.25");
    struct Chunk
    {
        const char* name;
        std::string lv2Option; // how lv2render takes it
        std::string vst3Bytes; // the bytes vst3render takes with --state
        const char* outputMode;
        const char* eqSwitch; // the EQ parameter follows the chunk's EQ switch, if it has one
    };
    const auto modesOnly = writeText("modes-only.xml", "<Quin-Tara-Pro Output_Mode=\"2\" Center_Mode=\"1\"/>");
    const auto legacyText = writeText("legacy.txt", qphost::juceBase64(legacyRecord()));
    // The chunk's output mode is taken, and every parameter keeps the value
    // it had but the EQ switch of a chunk that holds one.
    const auto expectTaken = [](const Chunk& c, const Attributes& restored, const Attributes& kept) {
        EXPECT_EQ(restored.at("Output_Mode"), c.outputMode) << c.name << ": the chunk was taken";
        for (int i = 0; i < kParams; ++i)
        {
            const std::string key = "Param_" + std::to_string(i);
            EXPECT_EQ(restored.at(key), i == 9 && c.eqSwitch != nullptr ? c.eqSwitch : kept.at(key))
                << c.name << " " << key;
        }
    };
    const std::vector<Chunk> chunks = {
        {"modes only", "--state-xml '" + modesOnly.string() + "'", stateChunk("Output_Mode=\"2\" Center_Mode=\"1\""),
         "2", nullptr},
        {"legacy record", "--state '" + legacyText.string() + "'", legacyRecord(), "5", "0"},
    };
    for (const Chunk& c : chunks)
    {
        const auto after = scratch("lv2after");
        ASSERT_EQ(render(in, "--block 512 --load-state '" + session.string() + "' " + c.lv2Option + " --save-state '"
                                 + after.string() + "'")
                      .size(),
                  kOutputs)
            << c.name;
        expectTaken(c, lv2SavedAttributes(after), before);
    }

#ifdef QP_VST3RENDER
    const auto vsession = scratch("vst3session");
    ASSERT_EQ(renderVst3(in, static_cast<int>(kOutputs), "", paramArgs(s) + " --save-state '" + vsession.string() + "'").size(),
              kOutputs);
    const Attributes vbefore = vst3SavedAttributes(vsession);
    ASSERT_EQ(vbefore.at("Param_0"), "0.25");
    for (const Chunk& c : chunks)
    {
        const auto bytes = writeText(std::string("vchunk-") + c.outputMode + ".bin", c.vst3Bytes);
        const auto after = scratch("vst3after");
        ASSERT_EQ(renderVst3(in, static_cast<int>(kOutputs), "",
                             "--load-state '" + vsession.string() + "' --state '" + bytes.string() + "' --save-state '"
                                 + after.string() + "'")
                      .size(),
                  kOutputs)
            << c.name;
        expectTaken(c, vst3SavedAttributes(after), vbefore);
    }
#endif
}

namespace
{

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(StateRoundTrip, LV2StateKeepsTheSessionConfigurationWithEverythingElse)
{
    const Channels in = noise(2, kRate / 4, 46, 0.25f);
    // A configuration as a project holds it: the instance's id and name, a
    // direct connection to its bus, one to a mixer the bus owns, a wired one,
    // the mute state (solo), the page, both processor flags and the modes.
    const std::string config =
        "<Quin-Tara-Pro ClientID=\"roundtrip-client_1\" ClientName=\"Lead vocal\" MuteState=\"2\""
        " Output_Mode=\"6\" Center_Mode=\"1\" EQ_On=\"0\" HdxAuxTrackInsert=\"1\" FollowDAWvolume=\"0\""
        + reversedRouting(kKivo13_1Backs) + ">"
        "<Connection index=\"0\" ConnectedClientId=\"bus-1\" Direction=\"1\" SourceClient=\"roundtrip-client_1\""
        " TargetClient=\"bus-1\" IsDirect=\"1\"/>"
        "<Connection index=\"1\" ConnectedClientId=\"mix-1\" Direction=\"1\" SourceClient=\"roundtrip-client_1\""
        " TargetClient=\"mix-1\" IsDirect=\"1\" Owner=\"bus-1\"/>"
        "<Connection index=\"2\" ConnectedClientId=\"other-1\" Direction=\"0\" IsDirect=\"0\">"
        "<Wire Index=\"0\" From=\"2\" To=\"0\"/><Wire Index=\"1\" From=\"3\" To=\"1\"/></Connection>"
        "</Quin-Tara-Pro>";
    const auto given = writeText("client-config.xml", config);
    const std::string params = " --param 13=1 --param 3=0.2 --param 8=0.6";
    const auto savedA = scratch("lv2clientA"), savedB = scratch("lv2clientB");
    ASSERT_EQ(render(in, "--block 512 --state-xml '" + given.string() + "'" + params + " --save-state '" + savedA.string()
                             + "'")
                  .size(),
              kOutputs);
    // The fresh instance restores from the saved state alone.
    ASSERT_EQ(render(in, "--block 512 --load-state '" + savedA.string() + "' --save-state '" + savedB.string() + "'").size(),
              kOutputs);

    const std::string a = lv2SavedXml(savedA);
    const std::string b = lv2SavedXml(savedB);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(b, a) << "the restored instance saves the very same chunk";

    const Attributes saved = attributesOf(a);
    const std::map<std::string, std::string> expected = {
        {"ClientID", "roundtrip-client_1"}, {"ClientName", "Lead vocal"}, {"MuteState", "2.0"},
        {"Output_Mode", "6"},               {"Center_Mode", "1"},         {"EQ_On", "0"},
        {"PanelIndex", "1"},                {"HdxAuxTrackInsert", "1"},   {"FollowDAWvolume", "0"},
        {"Param_13", "1"},                  {"Param_3", "0.2"},           {"Param_8", "0.6"},
        {"OutputRouting_6", "7"}, // Lb, the seventh of 14 labels reversed
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(saved.count(key) != 0 ? saved.at(key) : "(none)", value) << key;
    // Connections: the two direct ones without wires, the wired one with all 32.
    EXPECT_EQ(occurrences(a, "<Connection "), 3u) << a;
    EXPECT_EQ(occurrences(a, "<Wire "), 32u) << a;
    EXPECT_EQ(occurrences(a, "Owner=\"bus-1\""), 1u) << a;
    EXPECT_NE(a.find("TargetClient=\"roundtrip-client_1\""), std::string::npos) << a;
    EXPECT_NE(a.find("From=\"3\" To=\"1\""), std::string::npos) << a;
    EXPECT_NE(a.find("Index=\"31\" From=\"-1\" To=\"-1\""), std::string::npos) << a;

    // A legacy record's name and id reach the client.
    std::string record = legacyRecord();
    std::memcpy(record.data() + 2276, "Legacy track", 13);
    std::memcpy(record.data() + 2532, "legacy-client_7", 16);
    const auto legacyText = writeText("legacy-named.txt", qphost::juceBase64(record));
    const auto savedL = scratch("lv2legacy");
    ASSERT_EQ(render(in, "--block 512 --state '" + legacyText.string() + "' --save-state '" + savedL.string() + "'").size(),
              kOutputs);
    const Attributes legacy = lv2SavedAttributes(savedL);
    EXPECT_EQ(legacy.count("ClientID") != 0 ? legacy.at("ClientID") : "(none)", "legacy-client_7");
    EXPECT_EQ(legacy.count("ClientName") != 0 ? legacy.at("ClientName") : "(none)", "Legacy track");
}

} // namespace state_roundtrip_test
