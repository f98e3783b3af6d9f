// The LV2 bundle's description of every input variant, made from the one
// JUCE's wrapper writes for the stereo plug-in: JUCE numbers its audio ports
// "Audio In 1" and puts them in one plain group, and knows of one plug-in
// per binary. Each variant's plug-in here is JUCE's description under the
// variant's URI and name, with audio ports that say which channel they carry
// (names, port groups, designations) and the other ports numbered after
// them. Parameters, the UI and the state are the stereo plug-in's, shared.
#include "Lv2VariantTurtle.h"

#include "InputVariants.h"
#include "OutputRouting.h"
#include "QPState.h"

#include <array>
#include <regex>
#include <string>
#include <vector>

namespace QPLv2Turtle {

namespace {

struct SPort
{
    std::string name;        // lv2:name
    std::string designation; // a pg: designation, empty for none
};

// The LV2 designation of a label, where the port-groups vocabulary has one.
// The surrounds of a 5.1 are LV2's rear pair; a 7.1 has both pairs, its
// backs (Lb Rb) rear and its surrounds (Ls Rs) side, as pg:SevenPointOneGroup.
std::string designationOf(int label, bool withBacks)
{
    switch (label)
    {
    case kLabelL: return "pg:left";
    case kLabelR: return "pg:right";
    case kLabelC: return "pg:center";
    case kLabelLFE: return "pg:lowFrequencyEffects";
    case kLabelLs: return withBacks ? "pg:sideLeft" : "pg:rearLeft";
    case kLabelRs: return withBacks ? "pg:sideRight" : "pg:rearRight";
    case kLabelLb: return "pg:rearLeft";
    case kLabelRb: return "pg:rearRight";
    default: return {};
    }
}

// The inputs of a variant: its channels in the WAV order, as the plug-in
// routes them by default on these hosts (ERoutingHost::Wave).
std::vector<SPort> inputPorts(int variant)
{
    std::vector<int> labels;
    switch (variant)
    {
    case 1: return {{"In Mono", "pg:center"}};
    case 2: labels = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs}; break;
    case 3: labels = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLb, kLabelRb, kLabelLs, kLabelRs}; break;
    default: labels = {kLabelL, kLabelR}; break;
    }
    std::vector<SPort> ports;
    for (const int label : labels)
        ports.push_back({std::string("In ") + g_szChannelsShort[label], designationOf(label, variant == 3)});
    return ports;
}

// The outputs as a new instance routes them: the default state's routing
// made whole for its output mode (what the plug-in does before the user
// picks another mode or routing), an output without a label by number.
std::vector<SPort> outputPorts(int count)
{
    const SQPState& s = QPState::s_StateDefault;
    std::array<int, COutputRouting::kPlanChannels> outToLabel;
    outToLabel.fill(-1);
    for (int label = 0; label < kNumLabels; ++label)
    {
        const int h = s.nOutputRouting[label];
        if (h >= 0 && h < COutputRouting::kPlanChannels && outToLabel[static_cast<size_t>(h)] < 0)
            outToLabel[static_cast<size_t>(h)] = label;
    }
    const auto planned = COutputRouting::PlanOutputChannels(s.nOutputMode, outToLabel);
    std::vector<SPort> ports;
    for (int h = 0; h < count; ++h)
    {
        const int label = h < COutputRouting::kPlanChannels ? planned[static_cast<size_t>(h)] : -1;
        if (IsValidLabel(label))
            ports.push_back({g_szChannelsShort[label], designationOf(label, false)});
        else
            ports.push_back({"Out " + std::to_string(h + 1), {}});
    }
    return ports;
}

std::string groupSymbol(int variant)
{
    switch (variant)
    {
    case 1: return "input_group_mono";
    case 2: return "input_group_5_1";
    case 3: return "input_group_7_1";
    default: return "input_group_1"; // JUCE's, which saved sessions know
    }
}

bool replaceOnce(std::string& text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    text.replace(at, from.size(), to);
    return true;
}

std::string audioPort(bool input, int index, int number, const SPort& port, const std::string& group)
{
    std::string out = std::string("\t\ta lv2:") + (input ? "InputPort" : "OutputPort") + " , lv2:AudioPort ;\n";
    out += "\t\tlv2:index " + std::to_string(index) + " ;\n";
    out += std::string("\t\tlv2:symbol \"") + (input ? "audio_in_" : "audio_out_") + std::to_string(number) + "\" ;\n";
    out += "\t\tlv2:name \"" + port.name + "\" ;\n";
    out += "\t\tpg:group plug:" + group + " ;\n";
    if (!port.designation.empty())
        out += "\t\tlv2:designation " + port.designation + " ;\n";
    return out;
}

struct SPluginText
{
    std::string head;                  // the subject and its properties up to the ports
    std::vector<std::string> controls; // the ports after the audio ones, as JUCE wrote them
    int audioPorts = 0;                // JUCE's count of audio ports
    std::string tail;                  // the port list's end and what follows it
};

const char kPortsOpen[] = "\tlv2:port [\n";
const char kPortSeparator[] = "\t] , [\n";
const char kPortsClose[] = "\t] ;\n\topts:supportedOption";

std::string splitPlugin(const std::string& block, SPluginText& out)
{
    const size_t open = block.find(kPortsOpen);
    const size_t close = block.find(kPortsClose);
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "no port list in the plug-in's description";
    out.head = block.substr(0, open);
    out.tail = block.substr(close);
    const std::string ports = block.substr(open + sizeof kPortsOpen - 1, close - open - (sizeof kPortsOpen - 1));
    for (size_t from = 0; from <= ports.size();)
    {
        size_t end = ports.find(kPortSeparator, from);
        if (end == std::string::npos)
            end = ports.size();
        const std::string entry = ports.substr(from, end - from);
        if (entry.find("lv2:AudioPort") != std::string::npos)
            ++out.audioPorts;
        else
            out.controls.push_back(entry);
        from = end + sizeof kPortSeparator - 1;
    }
    return {};
}

// One variant's plug-in: JUCE's description with this variant's subject,
// name, input group and audio ports, the other ports numbered after them.
std::string variantPlugin(const SPluginText& juceText, const std::string& baseUri, int variant, int outputs)
{
    const QPVariants::SVariant& v = QPVariants::kVariants[static_cast<size_t>(variant)];
    std::string head = juceText.head;
    replaceOnce(head, "<" + baseUri + ">\n", "<" + baseUri + v.uriSuffix + ">\n");
    replaceOnce(head, "\tdoap:name \"" JucePlugin_Name "\" ;\n",
                std::string("\tdoap:name \"" JucePlugin_Name) + v.nameSuffix + "\" ;\n");
    replaceOnce(head, "\tpg:mainInput plug:input_group_1 ;\n", "\tpg:mainInput plug:" + groupSymbol(variant) + " ;\n");

    const std::vector<SPort> ins = inputPorts(variant);
    const std::vector<SPort> outs = outputPorts(outputs);
    std::vector<std::string> entries;
    int index = 0;
    for (size_t i = 0; i < ins.size(); ++i, ++index)
        entries.push_back(audioPort(true, index, static_cast<int>(i) + 1, ins[i], groupSymbol(variant)));
    for (size_t i = 0; i < outs.size(); ++i, ++index)
        entries.push_back(audioPort(false, index, static_cast<int>(i) + 1, outs[i], "output_group_1"));
    static const std::regex portIndex("lv2:index ([0-9]+) ;");
    for (const std::string& control : juceText.controls)
    {
        std::smatch m;
        std::string entry = control;
        if (std::regex_search(control, m, portIndex))
        {
            const int juceIndex = std::stoi(m[1].str());
            entry = m.prefix().str() + "lv2:index " + std::to_string(juceIndex - juceText.audioPorts + index) + " ;"
                    + m.suffix().str();
        }
        entries.push_back(entry);
    }
    std::string out = head + kPortsOpen;
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i == 0 ? "" : kPortSeparator) + entries[i];
    return out + juceText.tail;
}

std::string groups()
{
    std::string out;
    const std::pair<int, const char*> variants[] = {{1, " , pg:MonoGroup"}, {2, ""}, {3, ""}};
    for (const auto& [variant, type] : variants)
        out += "plug:" + groupSymbol(variant) + "\n\ta pg:InputGroup" + type + " ;\n\tlv2:name \""
               + QPVariants::kVariants[static_cast<size_t>(variant)].key + " in\" ;\n\tlv2:symbol \""
               + groupSymbol(variant) + "\" .\n\n";
    return out;
}

} // namespace

std::string AddVariants(const juce::File& library, const std::string& baseUri)
{
    const juce::File dspFile = library.getSiblingFile("dsp.ttl");
    const juce::File manifestFile = library.getSiblingFile("manifest.ttl");
    std::string dsp = dspFile.loadFileAsString().toStdString();
    std::string manifest = manifestFile.loadFileAsString().toStdString();

    const std::string subject = "<" + baseUri + ">\n";
    const size_t at = dsp.find(subject);
    if (at == std::string::npos)
        return dspFile.getFullPathName().toStdString() + ": no plug-in " + baseUri;
    SPluginText juceText;
    if (const std::string why = splitPlugin(dsp.substr(at), juceText); !why.empty())
        return dspFile.getFullPathName().toStdString() + ": " + why;
    // JUCE's stereo plug-in: two inputs, then the outputs every variant has.
    const int outputs = juceText.audioPorts - 2;
    if (outputs < 1)
        return dspFile.getFullPathName().toStdString() + ": no outputs";
    std::string head = dsp.substr(0, at);
    if (!replaceOnce(head, "plug:input_group_1\n\ta pg:InputGroup ;\n\tlv2:name \"Input\" ;\n",
                     "plug:input_group_1\n\ta pg:InputGroup , pg:StereoGroup ;\n\tlv2:name \"stereo in\" ;\n"))
        return dspFile.getFullPathName().toStdString() + ": no input group (has JUCE's Turtle changed?)";

    std::string plugins;
    for (size_t v = 0; v < QPVariants::kVariants.size(); ++v)
        plugins += (v == 0 ? "" : "\n") + variantPlugin(juceText, baseUri, static_cast<int>(v), outputs);
    dsp = head + groups() + plugins;

    // The manifest: every plug-in in the one binary; presets apply to all.
    const std::string binaryLine = "\tlv2:binary <";
    const size_t entry = manifest.find(subject);
    const size_t binary = manifest.find(binaryLine, entry);
    if (entry == std::string::npos || binary == std::string::npos)
        return manifestFile.getFullPathName().toStdString() + ": no plug-in " + baseUri;
    const std::string binaryText = manifest.substr(binary, manifest.find('\n', binary) - binary + 1);
    std::string appliesTo = "<" + baseUri + ">";
    for (size_t v = 1; v < QPVariants::kVariants.size(); ++v)
    {
        const std::string uri = "<" + baseUri + QPVariants::kVariants[v].uriSuffix + ">";
        manifest += "\n" + uri + "\n\ta lv2:Plugin ;\n" + binaryText + "\trdfs:seeAlso <dsp.ttl> .\n";
        appliesTo += " , " + uri;
    }
    const std::string applies = "\tlv2:appliesTo <" + baseUri + "> ;\n";
    for (size_t p = manifest.find(applies); p != std::string::npos; p = manifest.find(applies, p + 1))
        manifest.replace(p, applies.size(), "\tlv2:appliesTo " + appliesTo + " ;\n");

    if (!dspFile.replaceWithText(juce::String::fromUTF8(dsp.c_str()), false, false, "\n")
        || !manifestFile.replaceWithText(juce::String::fromUTF8(manifest.c_str()), false, false, "\n"))
        return "cannot write the Turtle beside " + library.getFullPathName().toStdString();
    return {};
}

} // namespace QPLv2Turtle
