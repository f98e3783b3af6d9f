// The LV2 bundle's plug-in per input layout, as a plain LV2 host (lilv)
// finds and runs it: each variant's ports say which channel they carry, it
// runs in the input mode of its layout with its inputs in the WAV order, and
// what it renders from a file is what the render command renders from it.
#include "lv2_harness.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace input_variants_test {

using namespace qptest;

const std::string kBaseUri = "https://kivo-technologies.invalid/plugins/quin-tara-pro-3d";
const std::string kPg = "http://lv2plug.in/ns/ext/port-groups#";

struct SVariant
{
    std::string uriSuffix;
    std::string name;
    int inputMode;
    // Each input port: its name, its designation (port-groups), and the
    // label the plug-in routes it to by default (InputRouting_<label>).
    std::vector<std::pair<std::string, std::string>> inputs;
    std::vector<int> labels;
};

// Labels: L 0, R 1, C 2, LFE 3, Ls 4, Rs 5, Lb 6, Rb 7.
const SVariant kVariants[] = {
    {"", "Quin-Tara Pro 3D", 1, {{"In L", "left"}, {"In R", "right"}}, {0, 1}},
    {"-mono", "Quin-Tara Pro 3D (mono in)", 0, {{"In Mono", "center"}}, {2}},
    {"-5.1",
     "Quin-Tara Pro 3D (5.1 in)",
     2,
     {{"In L", "left"},
      {"In R", "right"},
      {"In C", "center"},
      {"In LFE", "lowFrequencyEffects"},
      {"In Ls", "rearLeft"},
      {"In Rs", "rearRight"}},
     {0, 1, 2, 3, 4, 5}},
    {"-7.1",
     "Quin-Tara Pro 3D (7.1 in)",
     3,
     {{"In L", "left"},
      {"In R", "right"},
      {"In C", "center"},
      {"In LFE", "lowFrequencyEffects"},
      {"In Lb", "rearLeft"},
      {"In Rb", "rearRight"},
      {"In Ls", "sideLeft"},
      {"In Rs", "sideRight"}},
     {0, 1, 2, 3, 6, 7, 4, 5}},
};

// The outputs of every variant, as a new instance routes them (Kivo 11.1).
const char* const kOutputNames[] = {"L", "R",  "C",   "LFE", "Ls",  "Rs", "HL",
                                    "T", "HR", "HLs", "HRs", "LF2", "HC", "Out 14"};

struct SPortInfo
{
    std::string name, symbol, designation, group;
    bool input = false;
};

// The audio ports of a plug-in of the bundle, as lilv reads them.
std::vector<SPortInfo> audioPorts(const std::string& uri, std::string& name)
{
    LilvWorld* world = lilv_world_new();
    const std::string dir = std::string(QP_LV2_BUNDLE) + "/";
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, dir.c_str());
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* pluginUri = lilv_new_uri(world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
    lilv_node_free(pluginUri);
    std::vector<SPortInfo> ports;
    if (plugin == nullptr)
    {
        lilv_world_free(world);
        return ports;
    }
    LilvNode* pluginName = lilv_plugin_get_name(plugin);
    name = lilv_node_as_string(pluginName);
    lilv_node_free(pluginName);
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* designation = lilv_new_uri(world, LV2_CORE__designation);
    LilvNode* group = lilv_new_uri(world, "http://lv2plug.in/ns/ext/port-groups#group");
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (!lilv_port_is_a(plugin, port, audio))
            continue;
        SPortInfo info;
        LilvNode* portName = lilv_port_get_name(plugin, port);
        info.name = lilv_node_as_string(portName);
        lilv_node_free(portName);
        info.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        info.input = lilv_port_is_a(plugin, port, input);
        if (LilvNode* d = lilv_port_get(plugin, port, designation))
        {
            info.designation = lilv_node_as_uri(d);
            lilv_node_free(d);
        }
        if (LilvNode* g = lilv_port_get(plugin, port, group))
        {
            info.group = lilv_node_as_uri(g);
            lilv_node_free(g);
        }
        ports.push_back(info);
    }
    for (LilvNode* n : {audio, input, designation, group})
        lilv_node_free(n);
    lilv_world_free(world);
    return ports;
}

TEST(InputVariants, EveryLayoutIsAPlugInWhosePortsSayWhatTheyCarry)
{
    for (const SVariant& v : kVariants)
    {
        SCOPED_TRACE(v.name);
        std::string name;
        const std::vector<SPortInfo> ports = audioPorts(kBaseUri + v.uriSuffix, name);
        ASSERT_EQ(ports.size(), v.inputs.size() + kOutputs);
        EXPECT_EQ(name, v.name);
        std::string inputGroup;
        for (size_t i = 0; i < ports.size(); ++i)
        {
            const SPortInfo& p = ports[i];
            const bool isInput = i < v.inputs.size();
            EXPECT_EQ(p.input, isInput) << i;
            // Port symbols are JUCE's, which saved sessions of the stereo plug-in know.
            const size_t n = isInput ? i + 1 : i - v.inputs.size() + 1;
            EXPECT_EQ(p.symbol, (isInput ? "audio_in_" : "audio_out_") + std::to_string(n));
            if (isInput)
            {
                EXPECT_EQ(p.name, v.inputs[i].first);
                EXPECT_EQ(p.designation, kPg + v.inputs[i].second) << p.name;
                if (i == 0)
                    inputGroup = p.group;
                EXPECT_EQ(p.group, inputGroup) << p.name;
            }
            else
            {
                EXPECT_EQ(p.name, kOutputNames[i - v.inputs.size()]);
                EXPECT_EQ(p.group, kBaseUri + ":output_group_1");
            }
        }
        EXPECT_FALSE(inputGroup.empty());
    }
}

// Runs `input` through the variant in `uri` with lilv, 512-frame blocks,
// freewheeling as an offline render; its state afterwards in `stateXml`.
Channels runVariant(const std::string& uri, const Channels& input, std::string& stateXml)
{
    constexpr size_t kBlock = 512;
    LilvHost host(kBlock, 1 << 16, uri);
    auto& plugin = host.plugin;
    auto& instance = host.instance;
    const auto& ports = plugin.ports();
    if (plugin.audioInputs().size() != input.size())
        return {};
    for (uint32_t p = 0; p < ports.size(); ++p)
        if (ports[p].freeWheel)
            instance.controls[p] = 1.0f;
    const size_t frames = input.empty() ? 0 : input[0].size();
    Channels out(plugin.audioOutputs().size(), std::vector<float>(frames));
    for (size_t pos = 0; pos < frames; pos += kBlock)
    {
        const size_t n = std::min(kBlock, frames - pos);
        for (size_t c = 0; c < input.size(); ++c)
            std::copy_n(input[c].begin() + static_cast<long>(pos), n, instance.audio[plugin.audioInputs()[c]].begin());
        host.run(n);
        for (size_t c = 0; c < out.size(); ++c)
            std::copy_n(instance.audio[plugin.audioOutputs()[c]].begin(), n, out[c].begin() + static_cast<long>(pos));
    }
    stateXml = qphost::juceStateXml(plugin.saveStateText(instance));
    return out;
}

std::string attribute(const std::string& xml, const std::string& name)
{
    const size_t at = xml.find(" " + name + "=\"");
    if (at == std::string::npos)
        return {};
    const size_t from = at + name.size() + 3;
    return xml.substr(from, xml.find('"', from) - from);
}

// A 5.1 or 7.1 file in the WAV order (no channel mask) and a mono one, each
// through its variant: the input mode and default routing of the layout, and
// the render command's result for the same file (which hands these layouts
// to the VST3 with the file's channels routed by the WAV order).
TEST(InputVariants, EachRunsInItsLayoutsModeAndRendersAsTheRenderCommand)
{
    for (const SVariant& v : kVariants)
    {
        SCOPED_TRACE(v.name);
        const Channels in = noise(v.inputs.size(), kRate / 2, 71 + static_cast<unsigned>(v.inputs.size()));
        std::string state;
        const Channels out = runVariant(kBaseUri + v.uriSuffix, in, state);
        ASSERT_EQ(out.size(), kOutputs);
        EXPECT_EQ(attribute(state, "Input_Mode"), std::to_string(v.inputMode));
        for (size_t channel = 0; channel < v.labels.size(); ++channel)
            EXPECT_EQ(attribute(state, "InputRouting_" + std::to_string(v.labels[channel])), std::to_string(channel))
                << v.inputs[channel].first;

        const Channels reference = render(in, "--block 512");
        ASSERT_EQ(reference.size(), kOutputs);
        double difference = 0.0, level = 0.0;
        for (size_t c = 0; c < kOutputs; ++c)
            for (size_t i = 0; i < out[c].size(); ++i)
            {
                const double d = static_cast<double>(out[c][i]) - reference[c][i];
                difference += d * d;
                level += static_cast<double>(reference[c][i]) * reference[c][i];
            }
        ASSERT_GT(level, 0.0);
        EXPECT_LT(std::sqrt(difference / level), 1e-5);
    }
}

// The variants share one state property: what one saved, another restores
// (here the output mode, which every layout has).
TEST(InputVariants, AStateSavedByOneVariantLoadsInAnother)
{
    qphost::Plugin stereo(QP_LV2_BUNDLE, static_cast<double>(kRate), 512, 1, kBaseUri);
    const qphost::Instance from = stereo.instantiate(512, 1 << 16);
    stereo.restoreStateText(from, qphost::juceStateText("<Quin-Tara-Pro Output_Mode=\"4\" Center_Mode=\"1\"/>"));
    const std::string saved = stereo.saveStateText(from);
    ASSERT_EQ(attribute(qphost::juceStateXml(saved), "Output_Mode"), "4");
    for (const char* suffix : {"-mono", "-5.1", "-7.1"})
    {
        SCOPED_TRACE(suffix);
        qphost::Plugin variant(QP_LV2_BUNDLE, static_cast<double>(kRate), 512, 1, kBaseUri + suffix);
        const qphost::Instance to = variant.instantiate(512, 1 << 16);
        ASSERT_EQ(attribute(qphost::juceStateXml(variant.saveStateText(to)), "Output_Mode"), "3");
        variant.restoreStateText(to, saved);
        const std::string xml = qphost::juceStateXml(variant.saveStateText(to));
        EXPECT_EQ(attribute(xml, "Output_Mode"), "4");
        EXPECT_EQ(attribute(xml, "Center_Mode"), "1");
    }
}

#ifdef QP_VST3RENDER

// The VST3 variants, as our JUCE-based VST3 host finds them in the bundle:
// each offers its layout as its default input bus (what a host that keeps
// the default sees), and renders a file handed over by speaker, as such a
// host hands a track over, as the render command renders it.
TEST(InputVariants, EveryVST3VariantOffersItsLayoutAndRendersAsTheRenderCommand)
{
    struct SCase
    {
        const char* name;
        int channels;
        const char* layout;
        std::vector<size_t> bySpeaker; // the WAV file's channels in JUCE's order
    };
    const SCase cases[] = {
        {"Quin-Tara Pro 3D", 2, "Stereo", {0, 1}},
        {"Quin-Tara Pro 3D (mono in)", 1, "Mono", {0}},
        {"Quin-Tara Pro 3D (5.1 in)", 6, "5.1 Surround", {0, 1, 2, 3, 4, 5}},
        {"Quin-Tara Pro 3D (7.1 in)", 8, "7.1 Surround", {0, 1, 2, 3, 6, 7, 4, 5}},
    };
    const std::string plugin = "'" + std::string(QP_VST3RENDER) + "' --plugin '" + vst3Bundle() + "' --name '";
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto list = scratchDir() / "variant-list.txt";
        const auto unused = scratchDir() / "variant-list.wav";
        ASSERT_EQ(std::system((plugin + c.name + "' --frames 16 --list --out '" + unused.string() + "' > '"
                               + list.string() + "'")
                                  .c_str()),
                  0);
        std::ifstream text(list);
        std::string line, defaults;
        while (std::getline(text, line))
            if (line.rfind("default inputs ", 0) == 0)
                defaults = line;
        EXPECT_EQ(defaults, "default inputs " + std::to_string(c.channels) + " (" + c.layout + ")");

        const Channels wav = noise(static_cast<size_t>(c.channels), kRate / 4, 91 + static_cast<unsigned>(c.channels));
        Channels bySpeaker;
        for (const size_t channel : c.bySpeaker)
            bySpeaker.push_back(wav[channel]);
        const auto in = scratchDir() / "variant-in.wav";
        const auto out = scratchDir() / "variant-out.wav";
        ASSERT_TRUE(writeWav(in, bySpeaker));
        ASSERT_EQ(std::system((plugin + c.name + "' --plugin-routing --block 512 --in '" + in.string() + "' --out '"
                               + out.string() + "'")
                                  .c_str()),
                  0);
        const Channels ours = readWav(out);
        const Channels reference = render(wav, "--block 512");
        ASSERT_EQ(ours.size(), kOutputs);
        ASSERT_EQ(reference.size(), kOutputs);
        double difference = 0.0, level = 0.0;
        for (size_t ch = 0; ch < kOutputs; ++ch)
            for (size_t i = 0; i < ours[ch].size(); ++i)
            {
                const double d = static_cast<double>(ours[ch][i]) - reference[ch][i];
                difference += d * d;
                level += static_cast<double>(reference[ch][i]) * reference[ch][i];
            }
        ASSERT_GT(level, 0.0);
        EXPECT_LT(std::sqrt(difference / level), 1e-5);
    }
}

#endif

} // namespace input_variants_test
