// lv2render: a small offline LV2 host. Renders a WAV file through one plug-in
// bundle at a chosen block size and sample rate, with parameters set by index.
//
//   lv2render --bundle DIR.lv2 [--in IN.wav | --frames N] --out OUT.wav
//             [--block N] [--vary SEED] [--rate HZ] [--param I=V ...]
//             [--param-at FRAME:I=V ...] [--inputs N] [--state FILE]
//             [--state-xml FILE] [--load-state FILE] [--save-state FILE]
//             [--list]
//
// --block N     the largest block (default 512); the host announces it as
//               maxBlockLength.
// --vary SEED   cut the input into blocks of random length 1..N instead.
// --rate HZ     the sample rate given to the plug-in (default: the input's);
//               may be 0 or fractional, so the plug-in's own rules are tested.
// --frames N    no input file: N frames of silence on every input.
// --param I=V   sets parameter I (0-based) to the normalised value V before the
//               first block; --param-at does so at the block that holds FRAME.
// --state FILE  restores the plug-in's state before it is activated: FILE
//               holds the text of its "<plugin URI>:StateString" property (an
//               atom:String, the way JUCE's LV2 wrapper saves a state chunk).
// --state-xml FILE  the same from an XML document: it becomes the state chunk
//               a JUCE plug-in's getStateInformation writes for that element
//               (its binary XML) in the wrapper's text encoding.
// --load-state FILE  restores a state saved by --save-state, through lilv's
//               state API, before the plug-in is activated (and before --state
//               or --state-xml when one is given too).
// --save-state FILE  after the last block, saves the instance's state through
//               the plug-in's state interface (lilv_state_new_from_instance)
//               and writes it as lilv's Turtle text, as a host's session would.
// --list        prints the ports and the parameters' URIs, renders nothing.
//
// Parameters travel as patch:Set messages on the plug-in's atom input, which
// is what lv2apply cannot send. Exit code 0 on success, 1 on any failure.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

struct UridMap
{
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> names { "" };

    LV2_URID map(const char* uri)
    {
        auto [it, added] = ids.emplace(uri, static_cast<LV2_URID>(names.size()));
        if (added)
            names.emplace_back(uri);
        return it->second;
    }

    static LV2_URID mapC(LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }

    static const char* unmapC(LV2_URID_Unmap_Handle h, LV2_URID id)
    {
        auto* self = static_cast<UridMap*>(h);
        return id < self->names.size() ? self->names[id].c_str() : nullptr;
    }
};

struct ParamChange
{
    long frame;
    int index;
    float value;
};

struct Options
{
    std::string bundle, in, out, state, stateXml, loadState, saveState;
    int block = 512;
    long frames = -1;
    bool vary = false;
    unsigned seed = 0;
    double rate = -1.0;
    int inputs = -1;
    bool list = false;
    std::vector<ParamChange> params;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "lv2render: %s\n", what.c_str());
    std::exit(1);
}

bool parseParam(const std::string& text, long frame, std::vector<ParamChange>& out)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    char* end = nullptr;
    const long index = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + eq || index < 0)
        return false;
    const float value = std::strtof(text.c_str() + eq + 1, &end);
    if (*end != '\0')
        return false;
    out.push_back({ frame, static_cast<int>(index), value });
    return true;
}

Options parseArgs(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--bundle") o.bundle = next();
        else if (a == "--in") o.in = next();
        else if (a == "--out") o.out = next();
        else if (a == "--block") o.block = std::atoi(next().c_str());
        else if (a == "--frames") o.frames = std::atol(next().c_str());
        else if (a == "--vary") { o.vary = true; o.seed = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10)); }
        else if (a == "--rate") o.rate = std::strtod(next().c_str(), nullptr);
        else if (a == "--inputs") o.inputs = std::atoi(next().c_str());
        else if (a == "--list") o.list = true;
        else if (a == "--state") o.state = next();
        else if (a == "--state-xml") o.stateXml = next();
        else if (a == "--load-state") o.loadState = next();
        else if (a == "--save-state") o.saveState = next();
        else if (a == "--param")
        {
            if (! parseParam(next(), 0, o.params))
                fail("bad --param, expected INDEX=VALUE");
        }
        else if (a == "--param-at")
        {
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos || ! parseParam(v.substr(colon + 1), std::atol(v.c_str()), o.params))
                fail("bad --param-at, expected FRAME:INDEX=VALUE");
        }
        else fail("unknown argument " + a);
    }
    if (o.bundle.empty())
        fail("--bundle is required");
    if (! o.list && (o.out.empty() || (o.in.empty() && o.frames < 0)))
        fail("--out and one of --in or --frames are required");
    if (o.block < 1 || o.block > (1 << 20))
        fail("--block must be 1..1048576");
    std::stable_sort(o.params.begin(), o.params.end(), [](auto& x, auto& y) { return x.frame < y.frame; });
    return o;
}

enum class PortKind { AudioIn, AudioOut, ControlIn, ControlOut, AtomIn, AtomOut, Other };

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (! f)
        fail("cannot read " + path);
    return { std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>() };
}

// JUCE's binary XML (magic "VC2!", text length, text, NUL) of an XML text, in
// the text form JUCE's LV2 wrapper stores a chunk as: the byte count, '.',
// then six bits per character, least significant first.
std::string juceStateText(std::string xml)
{
    while (! xml.empty() && (xml.back() == '\n' || xml.back() == '\r' || xml.back() == ' '))
        xml.pop_back();
    std::string chunk(8, '\0');
    const uint32_t magic = 0x21324356u, length = static_cast<uint32_t>(xml.size());
    for (int i = 0; i < 4; ++i)
    {
        chunk[static_cast<size_t>(i)] = static_cast<char>((magic >> (8 * i)) & 0xff);
        chunk[static_cast<size_t>(4 + i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    chunk += xml;
    chunk += '\0';
    static const char table[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    std::string text = std::to_string(chunk.size()) + ".";
    const size_t chars = (chunk.size() * 8 + 5) / 6;
    for (size_t i = 0; i < chars; ++i)
    {
        int value = 0;
        for (size_t b = 0; b < 6; ++b)
        {
            const size_t bit = i * 6 + b;
            if (bit / 8 < chunk.size() && ((static_cast<unsigned char>(chunk[bit / 8]) >> (bit % 8)) & 1) != 0)
                value |= 1 << b;
        }
        text += table[value];
    }
    return text;
}

// What the plug-in's state restore asks for: one string property.
struct StateSource
{
    LV2_URID key = 0;
    LV2_URID stringType = 0;
    std::string text;

    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        const auto* self = static_cast<const StateSource*>(handle);
        if (key != self->key)
            return nullptr;
        *size = self->text.size() + 1;
        *type = self->stringType;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return self->text.c_str();
    }
};

struct Port
{
    PortKind kind = PortKind::Other;
    std::string symbol;
    float value = 0.0f;
};

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parseArgs(argc, argv);

    LilvWorld* world = lilv_world_new();
    {
        std::string dir = opt.bundle;
        if (dir.empty() || dir.back() != '/')
            dir += '/';
        LilvNode* b = lilv_new_file_uri(world, nullptr, dir.c_str());
        lilv_world_load_bundle(world, b);
        lilv_node_free(b);
    }
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    const LilvPlugin* plugin = nullptr;
    LILV_FOREACH(plugins, it, plugins)
    {
        plugin = lilv_plugins_get(plugins, it);
        break;
    }
    if (plugin == nullptr)
        fail("no plug-in in bundle " + opt.bundle);
    const std::string pluginUri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));

    UridMap urids;
    LV2_URID_Map mapFeature { &urids, UridMap::mapC };
    LV2_URID_Unmap unmapFeature { &urids, UridMap::unmapC };

    LilvNode* audioClass = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* controlClass = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* enabledDesignation = lilv_new_uri(world, LV2_CORE__enabled);
    LilvNode* freeWheelDesignation = lilv_new_uri(world, LV2_CORE__freeWheeling);
    LilvNode* designation = lilv_new_uri(world, LV2_CORE__designation);

    const uint32_t numPorts = lilv_plugin_get_num_ports(plugin);
    std::vector<Port> ports(numPorts);
    std::vector<float> mins(numPorts), maxs(numPorts), defs(numPorts);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    std::vector<uint32_t> audioIns, audioOuts;
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const bool isInput = lilv_port_is_a(plugin, port, inputClass);
        Port& d = ports[p];
        d.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (lilv_port_is_a(plugin, port, audioClass))
        {
            d.kind = isInput ? PortKind::AudioIn : PortKind::AudioOut;
            (isInput ? audioIns : audioOuts).push_back(p);
        }
        else if (lilv_port_is_a(plugin, port, controlClass))
        {
            d.kind = isInput ? PortKind::ControlIn : PortKind::ControlOut;
            d.value = std::isnan(defs[p]) ? 0.0f : defs[p];
            LilvNode* des = lilv_port_get(plugin, port, designation);
            if (des != nullptr)
            {
                if (lilv_node_equals(des, enabledDesignation))
                    d.value = 1.0f;
                else if (lilv_node_equals(des, freeWheelDesignation))
                    d.value = 1.0f; // offline render
                lilv_node_free(des);
            }
        }
        else if (lilv_port_is_a(plugin, port, atomClass))
            d.kind = isInput ? PortKind::AtomIn : PortKind::AtomOut;
    }

    // Parameter URIs by index, in the order the plug-in lists them.
    std::vector<std::string> paramUris;
    {
        LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
        LilvNodes* params = lilv_world_find_nodes(world, lilv_plugin_get_uri(plugin), writable, nullptr);
        std::vector<std::string> all;
        LILV_FOREACH(nodes, it, params)
            all.emplace_back(lilv_node_as_uri(lilv_nodes_get(params, it)));
        lilv_nodes_free(params);
        lilv_node_free(writable);
        // The parameter objects are named after their index ("p0", "p1", ...);
        // fall back to the bare index for plug-ins that name them so.
        for (size_t i = 0; i < all.size(); ++i)
        {
            for (const std::string& candidate : { pluginUri + ":p" + std::to_string(i), pluginUri + ":" + std::to_string(i) })
                if (std::find(all.begin(), all.end(), candidate) != all.end())
                {
                    paramUris.push_back(candidate);
                    break;
                }
            if (paramUris.size() != i + 1)
                break;
        }
        if (paramUris.size() != all.size())
            paramUris = all; // unknown naming: keep the plug-in's own order
    }

    if (opt.list)
    {
        std::printf("plugin %s\n", pluginUri.c_str());
        for (uint32_t p = 0; p < numPorts; ++p)
            std::printf("port %u %s kind %d default %g\n", p, ports[p].symbol.c_str(), static_cast<int>(ports[p].kind), ports[p].value);
        for (size_t i = 0; i < paramUris.size(); ++i)
            std::printf("param %zu %s\n", i, paramUris[i].c_str());
        return 0;
    }

    // Input.
    std::vector<float> inData;
    long frames = opt.frames;
    int inChannels = 0;
    double fileRate = 48000.0;
    if (! opt.in.empty())
    {
        SF_INFO info {};
        SNDFILE* f = sf_open(opt.in.c_str(), SFM_READ, &info);
        if (f == nullptr)
            fail("cannot read " + opt.in + ": " + sf_strerror(nullptr));
        inChannels = info.channels;
        frames = info.frames;
        fileRate = info.samplerate;
        inData.resize(static_cast<size_t>(frames) * static_cast<size_t>(inChannels));
        if (sf_readf_float(f, inData.data(), frames) != frames)
            fail("short read from " + opt.in);
        sf_close(f);
    }
    const double rate = opt.rate >= 0.0 ? opt.rate : fileRate;

    // Features the JUCE wrapper requires: URID map, options with the block
    // bounds, bounded block length.
    const int32_t maxBlock = opt.block, minBlock = opt.vary ? 1 : opt.block, nominal = opt.block;
    const float rateF = static_cast<float>(rate);
    const LV2_URID intType = urids.map(LV2_ATOM__Int), floatType = urids.map(LV2_ATOM__Float);
    LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType, &nominal },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rateF },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    LV2_Feature mapF { LV2_URID__map, &mapFeature };
    LV2_Feature unmapF { LV2_URID__unmap, &unmapFeature };
    LV2_Feature optF { LV2_OPTIONS__options, options };
    LV2_Feature boundedF { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] = { &mapF, &unmapF, &optF, &boundedF, nullptr };

    LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, features);
    if (instance == nullptr)
        fail("instantiation failed");

    if (! opt.loadState.empty())
    {
        LilvState* saved = lilv_state_new_from_string(world, &mapFeature, readFile(opt.loadState).c_str());
        if (saved == nullptr)
            fail("no state in " + opt.loadState);
        if (lilv_state_get_num_properties(saved) == 0)
            fail("the state in " + opt.loadState + " holds no property");
        lilv_state_restore(saved, instance, nullptr, nullptr, 0, features);
        lilv_state_free(saved);
    }

    if (! opt.state.empty() || ! opt.stateXml.empty())
    {
        StateSource source;
        source.text = opt.stateXml.empty() ? readFile(opt.state) : juceStateText(readFile(opt.stateXml));
        source.key = urids.map((pluginUri + ":StateString").c_str());
        source.stringType = urids.map(LV2_ATOM__String);
        const auto* iface = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance, LV2_STATE__interface));
        if (iface == nullptr || iface->restore == nullptr)
            fail("the plug-in has no state interface");
        if (iface->restore(lilv_instance_get_handle(instance), StateSource::retrieve, &source, 0, features) != LV2_STATE_SUCCESS)
            fail("the plug-in refused the state in " + (opt.state.empty() ? opt.stateXml : opt.state));
    }

    // Buffers.
    const size_t block = static_cast<size_t>(opt.block);
    std::vector<std::vector<float>> audio(numPorts);
    constexpr size_t atomCapacity = 1 << 16;
    std::vector<std::unique_ptr<uint64_t[]>> atomBufs(numPorts);
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        switch (ports[p].kind)
        {
        case PortKind::AudioIn:
        case PortKind::AudioOut:
            audio[p].assign(block, 0.0f);
            lilv_instance_connect_port(instance, p, audio[p].data());
            break;
        case PortKind::ControlIn:
        case PortKind::ControlOut:
            lilv_instance_connect_port(instance, p, &ports[p].value);
            break;
        case PortKind::AtomIn:
        case PortKind::AtomOut:
            atomBufs[p].reset(new uint64_t[atomCapacity / 8]());
            lilv_instance_connect_port(instance, p, atomBufs[p].get());
            break;
        default:
            lilv_instance_connect_port(instance, p, nullptr);
        }
    }

    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &mapFeature);
    const LV2_URID patchSet = urids.map(LV2_PATCH__Set), patchProperty = urids.map(LV2_PATCH__property),
                   patchValue = urids.map(LV2_PATCH__value), chunkType = urids.map(LV2_ATOM__Chunk);

    const int useInputs = opt.inputs >= 0 ? opt.inputs : inChannels;
    const size_t outChannels = audioOuts.size();
    std::vector<float> outData(static_cast<size_t>(frames) * outChannels, 0.0f);
    std::mt19937 rng(opt.seed);
    std::uniform_int_distribution<int> blockDist(1, opt.block);
    size_t nextParam = 0;

    lilv_instance_activate(instance);
    for (long pos = 0; pos < frames;)
    {
        const long n = std::min<long>(frames - pos, opt.vary ? blockDist(rng) : opt.block);

        for (uint32_t p = 0; p < numPorts; ++p)
        {
            if (ports[p].kind == PortKind::AtomIn)
            {
                lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(atomBufs[p].get()), atomCapacity);
                LV2_Atom_Forge_Frame seqFrame;
                lv2_atom_forge_sequence_head(&forge, &seqFrame, 0);
                while (nextParam < opt.params.size() && opt.params[nextParam].frame < pos + n)
                {
                    const ParamChange& c = opt.params[nextParam++];
                    if (c.index < 0 || static_cast<size_t>(c.index) >= paramUris.size())
                        fail("parameter index " + std::to_string(c.index) + " out of range");
                    LV2_Atom_Forge_Frame objFrame;
                    lv2_atom_forge_frame_time(&forge, 0);
                    lv2_atom_forge_object(&forge, &objFrame, 0, patchSet);
                    lv2_atom_forge_key(&forge, patchProperty);
                    lv2_atom_forge_urid(&forge, urids.map(paramUris[static_cast<size_t>(c.index)].c_str()));
                    lv2_atom_forge_key(&forge, patchValue);
                    lv2_atom_forge_float(&forge, c.value);
                    lv2_atom_forge_pop(&forge, &objFrame);
                }
                lv2_atom_forge_pop(&forge, &seqFrame);
            }
            else if (ports[p].kind == PortKind::AtomOut)
            {
                auto* atom = reinterpret_cast<LV2_Atom*>(atomBufs[p].get());
                atom->size = atomCapacity - sizeof(LV2_Atom);
                atom->type = chunkType;
            }
        }

        for (size_t c = 0; c < audioIns.size(); ++c)
        {
            float* dst = audio[audioIns[c]].data();
            for (long i = 0; i < n; ++i)
                dst[i] = static_cast<int>(c) < std::min(useInputs, inChannels)
                             ? inData[static_cast<size_t>(pos + i) * static_cast<size_t>(inChannels) + c]
                             : 0.0f;
        }

        lilv_instance_run(instance, static_cast<uint32_t>(n));

        for (size_t c = 0; c < outChannels; ++c)
        {
            const float* src = audio[audioOuts[c]].data();
            for (long i = 0; i < n; ++i)
                outData[static_cast<size_t>(pos + i) * outChannels + c] = src[i];
        }
        pos += n;
    }
    if (! opt.saveState.empty())
    {
        LilvState* state = lilv_state_new_from_instance(plugin, instance, &mapFeature, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
        if (state == nullptr || lilv_state_get_num_properties(state) == 0)
            fail("the plug-in saved no state");
        char* text = lilv_state_to_string(world, &mapFeature, &unmapFeature, state, "urn:qp:lv2render:state", nullptr);
        if (text == nullptr)
            fail("cannot write the state as text");
        std::ofstream f(opt.saveState, std::ios::binary);
        f << text;
        lilv_free(text);
        lilv_state_free(state);
        if (! f.flush())
            fail("cannot write " + opt.saveState);
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);

    SF_INFO outInfo {};
    outInfo.channels = static_cast<int>(outChannels);
    outInfo.samplerate = rate >= 1.0 ? static_cast<int>(rate + 0.5) : 48000;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* of = sf_open(opt.out.c_str(), SFM_WRITE, &outInfo);
    if (of == nullptr)
        fail("cannot write " + opt.out + ": " + sf_strerror(nullptr));
    sf_writef_float(of, outData.data(), frames);
    sf_close(of);

    for (LilvNode* n : { audioClass, controlClass, atomClass, inputClass, enabledDesignation, freeWheelDesignation, designation })
        lilv_node_free(n);
    lilv_world_free(world);
    return 0;
}
