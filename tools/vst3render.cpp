// vst3render: a small offline VST3 host on JUCE's VST3 hosting. Renders a WAV
// file through one VST3 bundle with a chosen input layout and output channel
// count, which a plug-in's fixed LV2 ports cannot offer.
//
//   vst3render --plugin DIR.vst3 --out OUT.wav [--in IN.wav | --frames N]
//              [--input mono|stereo|5.1|7.1] [--outputs N] [--block N]
//              [--rate HZ] [--param I=V ...] [--state FILE] [--realtime]
//              [--load-state FILE] [--save-state FILE] [--list]
//
// --input L     the input bus layout (default: by the input file's channel
//               count: 1 mono, 2 stereo, 6 5.1, 8 7.1). 5.1 and 7.1 are the
//               film order JUCE announces (L R C LFE Ls Rs [Lb Rb]) as the
//               VST3 arrangement; the plug-in sees the channels in that order.
// --outputs N   the output bus as N discrete channels (default 14).
// --block N     block size (default 512); --rate HZ the sample rate (default:
//               the input's, else 48000).
// --param I=V   sets parameter I (0-based) to the normalised value V before the
//               first block.
// --state FILE  restores the plug-in's own state chunk (the bytes its
//               getStateInformation writes) before preparing it.
// --load-state FILE  restores a state that --save-state wrote (the host's
//               form: component and controller state) through the instance's
//               setStateInformation before preparing it, as a DAW reopening
//               a project does; before --state when both are given.
// --save-state FILE  after the last block, writes the instance's
//               getStateInformation (the host's form) to FILE.
// --realtime    renders as a real-time host would; by default the host asks
//               for offline processing, as a DAW's export does.
// --list        prints the bus layouts and parameters, renders nothing.
//
// The host never links the plug-in's code: it loads the bundle as any host
// does. Exit code 0 on success, 1 on any failure.

#include <juce_audio_processors/juce_audio_processors.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Options
{
    std::string plugin, in, out, state, input, loadState, saveState;
    int outputs = 14;
    int block = 512;
    long frames = -1;
    double rate = -1.0;
    bool realtime = false;
    bool list = false;
    std::vector<std::pair<int, float>> params;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "vst3render: %s\n", what.c_str());
    std::exit(1);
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
        if (a == "--plugin")
            o.plugin = next();
        else if (a == "--in")
            o.in = next();
        else if (a == "--out")
            o.out = next();
        else if (a == "--state")
            o.state = next();
        else if (a == "--load-state")
            o.loadState = next();
        else if (a == "--save-state")
            o.saveState = next();
        else if (a == "--input")
            o.input = next();
        else if (a == "--outputs")
            o.outputs = std::atoi(next().c_str());
        else if (a == "--block")
            o.block = std::atoi(next().c_str());
        else if (a == "--frames")
            o.frames = std::atol(next().c_str());
        else if (a == "--rate")
            o.rate = std::strtod(next().c_str(), nullptr);
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--list")
            o.list = true;
        else if (a == "--param")
        {
            const std::string v = next();
            const auto eq = v.find('=');
            if (eq == std::string::npos)
                fail("bad --param, expected INDEX=VALUE");
            o.params.emplace_back(std::atoi(v.substr(0, eq).c_str()), std::strtof(v.c_str() + eq + 1, nullptr));
        }
        else
            fail("unknown argument " + a);
    }
    if (o.plugin.empty())
        fail("--plugin is required");
    if (!o.list && (o.out.empty() || (o.in.empty() && o.frames < 0)))
        fail("--out and one of --in or --frames are required");
    if (o.block < 1 || o.block > 65536)
        fail("--block must be 1..65536");
    if (o.outputs < 1 || o.outputs > 64)
        fail("--outputs must be 1..64");
    return o;
}

juce::AudioChannelSet inputSet(const std::string& name, int fileChannels)
{
    const std::string n = name.empty() ? (fileChannels == 1   ? "mono"
                                          : fileChannels == 6 ? "5.1"
                                          : fileChannels == 8 ? "7.1"
                                                              : "stereo")
                                       : name;
    if (n == "mono")
        return juce::AudioChannelSet::mono();
    if (n == "stereo")
        return juce::AudioChannelSet::stereo();
    if (n == "5.1")
        return juce::AudioChannelSet::create5point1();
    if (n == "7.1")
        return juce::AudioChannelSet::create7point1();
    fail("unknown input layout " + n);
}

// Output layouts of n channels to try, in order.
std::vector<juce::AudioChannelSet> outputSetsFor(int n)
{
    using S = juce::AudioChannelSet;
    std::vector<S> sets{S::discreteChannels(n)};
    if (n <= 8 && !S::namedChannelSet(n).isDisabled())
        sets.push_back(S::namedChannelSet(n));
    switch (n)
    {
    case 10:
        sets.push_back(S::create5point1point4());
        break;
    case 11:
        sets.push_back(S::create7point0point4());
        break;
    case 12:
        sets.push_back(S::create7point1point4());
        break;
    case 14:
        sets.push_back(S::create7point1point6());
        break;
    case 16:
        sets.push_back(S::create9point1point6());
        break;
    default:
        break;
    }
    return sets;
}

std::vector<char> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        fail("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The plug-in's chunk in the form JUCE's VST3 host hands to a plug-in's
// component (what a host would have saved from getStateInformation).
juce::MemoryBlock hostStateFor(const std::vector<char>& pluginChunk)
{
    juce::MemoryBlock chunk(pluginChunk.data(), pluginChunk.size());
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(state, out);
    return out;
}

int run(const Options& opt)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, opt.plugin);
    if (types.isEmpty())
        fail("no VST3 plug-in in " + opt.plugin);

    // Input.
    std::vector<float> inData;
    long frames = opt.frames;
    int fileChannels = 0;
    double fileRate = 48000.0;
    if (!opt.in.empty())
    {
        SF_INFO info{};
        SNDFILE* f = sf_open(opt.in.c_str(), SFM_READ, &info);
        if (f == nullptr)
            fail("cannot read " + opt.in);
        fileChannels = info.channels;
        frames = info.frames;
        fileRate = info.samplerate;
        inData.resize(static_cast<size_t>(frames) * static_cast<size_t>(fileChannels));
        if (sf_readf_float(f, inData.data(), frames) != frames)
            fail("short read from " + opt.in);
        sf_close(f);
    }
    const double rate = opt.rate >= 0.0 ? opt.rate : fileRate;

    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin =
        format.createInstanceFromDescription(*types[0], rate, opt.block, error);
    if (plugin == nullptr)
        fail("instantiation failed: " + error.toStdString());

    // VST3 has no arrangement of N plain channels that survives the trip to
    // the plug-in and back, so N outputs are asked for as the named layout of
    // that many channels; a plug-in that only counts channels takes either.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(inputSet(opt.input, fileChannels));
    bool accepted = false;
    for (const juce::AudioChannelSet& out : outputSetsFor(opt.outputs))
    {
        layout.outputBuses.clear();
        layout.outputBuses.add(out);
        if ((accepted = plugin->setBusesLayout(layout)))
            break;
    }
    if (!accepted)
        fail("the plug-in refuses " + layout.inputBuses[0].getDescription().toStdString() + " in, "
             + std::to_string(opt.outputs) + " out");
    const int ins = plugin->getTotalNumInputChannels();
    const int outs = plugin->getTotalNumOutputChannels();

    if (opt.list)
    {
        std::printf("plugin %s\ninputs %d (%s)\noutputs %d\n", types[0]->name.toRawUTF8(), ins,
                    layout.inputBuses[0].getDescription().toRawUTF8(), outs);
        auto& params = plugin->getParameters();
        for (int i = 0; i < params.size(); ++i)
            std::printf("param %d %s\n", i, params[i]->getName(64).toRawUTF8());
        return 0;
    }

    if (!opt.loadState.empty())
    {
        const std::vector<char> saved = readFile(opt.loadState);
        const std::unique_ptr<juce::XmlElement> xml =
            juce::AudioProcessor::getXmlFromBinary(saved.data(), static_cast<int>(saved.size()));
        if (xml == nullptr || !xml->hasTagName("VST3PluginState"))
            fail("no saved VST3 state in " + opt.loadState);
        plugin->setStateInformation(saved.data(), static_cast<int>(saved.size()));
    }
    if (!opt.state.empty())
    {
        const juce::MemoryBlock state = hostStateFor(readFile(opt.state));
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    plugin->setNonRealtime(!opt.realtime);
    plugin->prepareToPlay(rate, opt.block);
    auto& params = plugin->getParameters();
    for (const auto& [index, value] : opt.params)
    {
        if (index < 0 || index >= params.size())
            fail("parameter index " + std::to_string(index) + " out of range");
        params[index]->setValue(value);
    }

    const int channels = std::max(ins, outs);
    juce::AudioBuffer<float> buffer(channels, opt.block);
    juce::MidiBuffer midi;
    std::vector<float> outData(static_cast<size_t>(frames) * static_cast<size_t>(outs), 0.0f);
    for (long pos = 0; pos < frames; pos += opt.block)
    {
        const int n = static_cast<int>(std::min<long>(opt.block, frames - pos));
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        for (int c = 0; c < std::min(ins, fileChannels); ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, inData[static_cast<size_t>(pos + i) * static_cast<size_t>(fileChannels)
                                              + static_cast<size_t>(c)]);
        plugin->processBlock(buffer, midi);
        for (int c = 0; c < outs; ++c)
            for (int i = 0; i < n; ++i)
                outData[static_cast<size_t>(pos + i) * static_cast<size_t>(outs) + static_cast<size_t>(c)] =
                    buffer.getSample(c, i);
    }
    if (!opt.saveState.empty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        if (state.isEmpty())
            fail("the plug-in saved no state");
        if (!juce::File(juce::File::getCurrentWorkingDirectory().getChildFile(opt.saveState)).replaceWithData(
                state.getData(), state.getSize()))
            fail("cannot write " + opt.saveState);
    }
    plugin->releaseResources();
    plugin.reset();

    SF_INFO outInfo{};
    outInfo.channels = outs;
    outInfo.samplerate = rate >= 1.0 ? static_cast<int>(rate + 0.5) : 48000;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* of = sf_open(opt.out.c_str(), SFM_WRITE, &outInfo);
    if (of == nullptr)
        fail("cannot write " + opt.out);
    sf_writef_float(of, outData.data(), frames);
    sf_close(of);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parseArgs(argc, argv);
    const juce::ScopedJuceInitialiser_GUI gui; // message thread for the VST3 calls
    return run(opt);
}
