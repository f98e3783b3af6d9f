// vst3render: a small offline VST3 host on JUCE's VST3 hosting. Renders a WAV
// file through one VST3 bundle with a chosen input layout and output channel
// count, which a plug-in's fixed LV2 ports cannot offer; lv2render hands it
// the mono, 5.1 and 7.1 files. `vst3render --help` prints the usage (kUsage
// below).
//
// The host never links the plug-in's code: it loads the bundle as any host
// does. The output is WAVE_FORMAT_EXTENSIBLE with the channel mask of the
// speakers on the outputs (tools/renderio.h). Exit code 0 on success, 1 on
// any failure, with one line on stderr and nothing written: a rate, state or
// parameter value the plug-in would not take as given, an output that is the
// input, or a file speaker that no input of the layout takes is refused
// before the render. The plug-in runs in a private session
// (qprender::PrivateSession). Nothing is left behind (tools/renderguard.h):
// the outputs are written beside their names and renamed at the end, a stop
// signal unwinds the render from its block loop and exits with 128 + signal,
// and with --parent (lv2render gives it) the host ends with the process that
// started it.

#include "renderguard.h"
#include "renderinput.h"
#include "renderio.h"
#include "renderrun.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kUsage[] = R"(usage: vst3render --plugin DIR.vst3 --out OUT.wav [--in IN.wav | --frames N]
                  [--name NAME] [--input mono|stereo|5.1|7.1] [--outputs N] [--block N]
                  [--vary SEED] [--rate HZ] [--param I=V ...]
                  [--param-at FRAME:I=V ...] [--state FILE] [--state-xml FILE]
                  [--realtime] [--load-state FILE] [--save-state FILE]
                  [--plugin-routing] [--any-rate] [--print-tail] [--print-latency]
                  [--in-name TEXT] [--parent PID] [--list] [--help]

  --in IN       a sound file as libsndfile reads it (WAV, AIFF, FLAC, Ogg,
                CAF and others); "-" (or /dev/stdin) reads it from standard
                input, kept, as a pipe's or FIFO's, only up to what OUT.wav
                can hold. A file shorter than its header renders what it
                holds, with a warning. OUT.wav "-" is standard output.

  --name NAME   the plug-in of that name in the bundle, one of its input
                variants (Quin-Tara Pro 3D (5.1 in) and the like); by
                default the first one, the stereo plug-in.
  --input L     the input bus layout (default: by the input file's channel
                count: 1 mono, 2 stereo, 6 5.1, 8 7.1; other counts, or a file
                whose count is not the layout's, are refused). 5.1 and 7.1 are
                the film order JUCE announces (L R C LFE Ls Rs [Lb Rb]) as the
                VST3 arrangement. The plug-in's inputs are routed by the
                file's speakers: the positions a WAVE_FORMAT_EXTENSIBLE file
                names, else the WAV order (L R C LFE Ls Rs; 7.1: L R C LFE
                Lb Rb Ls Rs, backs before sides); a 5.1 file's backs take the
                surround inputs when it has no sides. A speaker that no input
                of the layout takes is refused. A state given below can route
                them otherwise.
  --plugin-routing  leaves the input routing as the plug-in has it (its
                default takes channels 3-6 as Ls Rs C LFE).
  --outputs N   the output bus as N channels (default 14).
  --block N     the block length (1 to 1048576, default 512), announced as
                the largest; --vary SEED (0 to 4294967295) cuts the input
                into blocks of random length 1..N instead. The plug-in
                processes a block of any length; one longer than its own
                largest block runs in pieces inside it.
  --rate HZ     the sample rate (default: the input's, else 48000), rounded
                to whole Hz as the plug-in and OUT.wav's header take it. The
                plug-in plays 1 to 48000 Hz; other rates are refused (resample
                the file, e.g. sox in.wav -r 48000 in-48k.wav).
  --any-rate    hands the plug-in any rate of 0 or more instead, as a test of
                its own rules (it silences 0 and rates above 48000 Hz).
  --param I=V   sets parameter I (0-based) to the normalised value V (0 to 1)
                before the first block; --param-at does so at the block
                holding FRAME.
  --state FILE  restores the plug-in's own state chunk (the bytes its
                getStateInformation writes) before preparing it.
  --state-xml FILE  the same from an XML document (the plug-in's state
                element), made into the chunk as JUCE's copyXmlToBinary does.
                A state that is not the plug-in's, or holds a value it would
                clamp, is refused.
  --load-state FILE  restores a state that --save-state wrote (the host's
                form: component and controller state) through the instance's
                setStateInformation before preparing it, as a DAW reopening a
                project does; before --state/--state-xml when given too.
  --save-state FILE  after the last block, writes the instance's
                getStateInformation (the host's form) to FILE.
  --realtime    renders as a real-time host would; by default the host asks
                for offline processing, as a DAW's export does.
  --in-name TEXT  the name messages give the input (lv2render gives the
                file it was asked to read when it hands over its own copy).
  --parent PID  ends, as at SIGTERM, when process PID (its parent) ends.
  --print-tail  after the last block, prints "tail N" on stdout: the tail the
                plug-in reports (getTailSamples), in samples, once it reports
                one (it waits up to 10 s for that).
  --print-latency  prints "latency N" on stdout after the first block (the
                latency the plug-in reports, getLatencySamples), then
                "latency N at FRAME" for each block after which it differs.
  --list        prints the bus layouts and parameters, renders nothing.
  --help        prints this text.
The plug-in runs in a session of its own, whatever LIPC_ROOT,
LIPC_SESSION_PREFIX and QP_LIBRARY_ROOT say: a graph host never sees it.
Exit status 0 on success, 1 on any failure (one line on stderr, no output
written: an existing OUT.wav stays as it was). SIGINT, SIGTERM or SIGHUP
stops the render, removes what it made and exits with 128 + signal.
)";

struct Options : qprender::CommonOptions
{
    std::string plugin, name, inName, input;
    long long parent = -1;
    int outputs = 14;
    bool realtime = false;
    bool pluginRouting = false;
    bool printTail = false;
};

using qprender::fail;
using qprender::Failure;

Options parseArgs(int argc, char** argv)
{
    Options o;
    qprender::parseCommandLine(argc, argv, "vst3render", o, [&](const std::string& a, const qprender::NextValue& next) {
        if (a == "--help" || a == "-h")
        {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        else if (a == "--plugin")
            o.plugin = next();
        else if (a == "--name")
            o.name = next();
        else if (a == "--in-name")
            o.inName = next();
        else if (a == "--parent")
        {
            const std::string v = next();
            if ((o.parent = qprender::parseWhole(v, std::numeric_limits<pid_t>::max())) < 1)
                fail("--parent " + v + ": a process id");
        }
        else if (a == "--input")
            o.input = next();
        else if (a == "--outputs")
        {
            const std::string v = next();
            if ((o.outputs = static_cast<int>(qprender::parseWhole(v, 64))) < 1)
                fail("--outputs " + v + ": a whole number of channels, 1 to 64");
        }
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--plugin-routing")
            o.pluginRouting = true;
        else if (a == "--print-tail")
            o.printTail = true;
        else
            return false;
        return true;
    });
    if (o.plugin.empty())
        fail("--plugin is required (vst3render --help prints the usage)");
    qprender::checkCommonOptions(o);
    if (o.inName.empty())
        o.inName = o.in;
    return o;
}

// The input layout: the one named, else the file's (no file: stereo). A
// file is never truncated or padded to a layout of another count.
juce::AudioChannelSet inputSet(const std::string& name, int fileChannels)
{
    using S = juce::AudioChannelSet;
    const std::pair<const char*, S> layouts[] = {
        {"mono", S::mono()}, {"stereo", S::stereo()}, {"5.1", S::create5point1()}, {"7.1", S::create7point1()}};
    for (const auto& [n, set] : layouts)
    {
        const bool named = name.empty() ? set.size() == (fileChannels == 0 ? 2 : fileChannels) : name == n;
        if (!named)
            continue;
        if (fileChannels != 0 && fileChannels != set.size())
            fail("the input file has " + std::to_string(fileChannels) + " channels, the " + n + " layout "
                 + std::to_string(set.size()));
        return set;
    }
    if (!name.empty())
        fail("unknown input layout " + name);
    fail("the input file has " + std::to_string(fileChannels)
         + " channels; the plug-in takes 1 (mono), 2 (stereo), 6 (5.1) or 8 (7.1)");
}

// Output layouts of n channels to try, in order.
std::vector<juce::AudioChannelSet> outputSetsFor(int n)
{
    using S = juce::AudioChannelSet;
    std::vector<S> sets{S::discreteChannels(n)};
    if (n <= 8 && !S::namedChannelSet(n).isDisabled())
        sets.push_back(S::namedChannelSet(n));
    // The named layouts above eight channels; where JUCE has no name for a
    // count, a named one with the top centre added.
    auto withTop = [](S set) {
        set.addChannel(S::topMiddle);
        return set;
    };
    const std::pair<int, S> named[] = {
        {9, S::create7point0point2()},           {10, S::create5point1point4()},
        {11, S::create7point0point4()},          {12, S::create7point1point4()},
        {13, withTop(S::create7point1point4())}, {14, S::create7point1point6()},
        {15, withTop(S::create7point1point6())}, {16, S::create9point1point6()},
    };
    for (const auto& [count, set] : named)
        if (count == n)
            sets.push_back(set);
    return sets;
}

std::vector<char> readFile(const std::string& path)
{
    const std::string text = qprender::readWholeFile(path);
    return {text.begin(), text.end()};
}

// The plug-in's input routing for a surround file, as state attributes
// (InputRouting_<label> = file channel; labels L R C LFE Ls Rs Lb Rb are
// 0..7, those the layout has no input for -1): by the speaker positions the
// file names, else in the WAV order, in which a 7.1 file's backs come before
// its sides. The 5.1 layout's surround inputs take the file's sides, or its
// backs when it has no sides; 7.1 has inputs for both. A speaker that no
// input takes (a 5.1 file with backs and a side, a top or wide speaker, a
// channel the mask leaves unnamed) is refused by name: dropping it would lose
// the channel, and giving it another input would move it.
std::string inputRoutingFor(SNDFILE* f, int channels, const std::string& file)
{
    enum
    {
        L,
        R,
        C,
        LFE,
        Ls,
        Rs,
        Lb,
        Rb,
        kInputLabels
    };
    const char* const labelNames[kInputLabels] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb"};
    const bool sevenOne = channels == 8;
    const std::string layout = sevenOne ? "7.1" : "5.1";
    std::vector<int> labels =
        sevenOne ? std::vector<int>{L, R, C, LFE, Lb, Rb, Ls, Rs} : std::vector<int>{L, R, C, LFE, Ls, Rs};
    std::vector<int> map(static_cast<size_t>(channels));
    if (sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
    {
        const auto has = [&](int position) { return std::find(map.begin(), map.end(), position) != map.end(); };
        const bool sides = has(SF_CHANNEL_MAP_SIDE_LEFT) || has(SF_CHANNEL_MAP_SIDE_RIGHT);
        const bool backs = has(SF_CHANNEL_MAP_REAR_LEFT) || has(SF_CHANNEL_MAP_REAR_RIGHT);
        for (size_t channel = 0; channel < map.size(); ++channel)
        {
            int label = -1;
            switch (map[channel])
            {
            case SF_CHANNEL_MAP_LEFT:
            case SF_CHANNEL_MAP_FRONT_LEFT: label = L; break;
            case SF_CHANNEL_MAP_RIGHT:
            case SF_CHANNEL_MAP_FRONT_RIGHT: label = R; break;
            case SF_CHANNEL_MAP_CENTER:
            case SF_CHANNEL_MAP_FRONT_CENTER: label = C; break;
            case SF_CHANNEL_MAP_LFE: label = LFE; break;
            case SF_CHANNEL_MAP_SIDE_LEFT: label = Ls; break;
            case SF_CHANNEL_MAP_SIDE_RIGHT: label = Rs; break;
            case SF_CHANNEL_MAP_REAR_LEFT: label = sevenOne ? Lb : (sides ? -1 : Ls); break;
            case SF_CHANNEL_MAP_REAR_RIGHT: label = sevenOne ? Rb : (sides ? -1 : Rs); break;
            default: break;
            }
            const std::string speaker = "channel " + std::to_string(channel + 1) + " of " + file + " is "
                                        + qprender::speakerName(map[channel]) + ", ";
            if (label < 0)
                fail(speaker + "which no input of the " + layout + " layout takes"
                     + (!sevenOne && sides && backs ? " (its Ls and Rs take the file's sides)" : "")
                     + "; render a file of the layout's speakers");
            const auto before = std::find(map.begin(), map.begin() + static_cast<long>(channel), map[channel]);
            if (before != map.begin() + static_cast<long>(channel)
                || std::find(labels.begin(), labels.begin() + static_cast<long>(channel), label)
                       != labels.begin() + static_cast<long>(channel))
                fail(speaker + "a second one for the " + labelNames[label] + " input");
            labels[channel] = label;
        }
    }
    std::string attributes;
    for (int label = 0; label < kInputLabels; ++label)
    {
        const auto at = std::find(labels.begin(), labels.end(), label);
        attributes += " InputRouting_" + std::to_string(label) + "=\""
                      + std::to_string(at == labels.end() ? -1 : static_cast<int>(at - labels.begin())) + "\"";
    }
    return attributes;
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

// The plug-in's state element, as text, from the host's form of its state
// (empty when there is none).
std::string pluginStateXml(const juce::MemoryBlock& hostState)
{
    const std::unique_ptr<juce::XmlElement> host =
        juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    const juce::XmlElement* component = host != nullptr ? host->getChildByName("IComponent") : nullptr;
    if (component == nullptr)
        return {};
    juce::MemoryBlock chunk;
    if (!chunk.fromBase64Encoding(component->getAllSubText()))
        return {};
    const std::unique_ptr<juce::XmlElement> xml =
        juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize()));
    return xml != nullptr ? xml->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString()
                          : std::string();
}

int run(const Options& opt, qprender::RenderOutputs& files, const qprender::PrivateSession& session)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, opt.plugin);
    if (types.isEmpty())
        fail("no VST3 plug-in in " + opt.plugin);
    const juce::PluginDescription* type = types[0];
    if (!opt.name.empty())
    {
        type = nullptr;
        std::string names;
        for (const juce::PluginDescription* t : types)
        {
            if (t->name.toStdString() == opt.name)
                type = t;
            names += (names.empty() ? "" : ", ") + t->name.toStdString();
        }
        if (type == nullptr)
            fail("no plug-in named " + opt.name + " in " + opt.plugin + " (it has " + names + ")");
    }

    // Input: the file itself, or what a pipe, FIFO or device gave, kept in
    // the session's folder up to what the outputs can hold.
    std::vector<float> inData;
    long frames = opt.frames;
    int fileChannels = 0;
    double fileRate = 48000.0;
    std::string routing, warning;
    if (!opt.in.empty())
    {
        qprender::RenderInput input(opt.in, session.folder(), opt.inName);
        fileRate = input.info().samplerate;
        if (opt.rateText.empty())
            if (const std::string why = qprender::rateProblem(
                    fileRate, opt.inName + " is at " + std::to_string(input.info().samplerate) + " Hz", opt.inName,
                    opt.anyRate);
                !why.empty())
                fail(why);
        input.keepAll(opt.outputs);
        SF_INFO info{};
        SNDFILE* f = sf_open(input.file().c_str(), SFM_READ, &info);
        if (f == nullptr)
            fail("cannot read " + opt.inName + ": " + sf_strerror(nullptr));
        fileChannels = info.channels;
        try
        {
            if ((fileChannels == 6 || fileChannels == 8) && !opt.pluginRouting)
                routing = inputRoutingFor(f, fileChannels, opt.inName);
            if (!opt.pluginRouting)
                if (const std::string why = qprender::plainSpeakerProblem(f, fileChannels, opt.inName); !why.empty())
                    fail(why);
        }
        catch (const Failure&)
        {
            sf_close(f);
            throw;
        }
        frames = qprender::readFrames(f, info, inData);
        sf_close(f);
        warning = qprender::shortFileWarning(input.file(), opt.inName, info, frames);
    }
    if (!opt.list)
        if (const std::string why = qprender::paramPastEnd(opt.params, frames); !why.empty())
            fail(why);
    // The plug-in runs at whole Hz; the file's header says the same rate.
    const double rate = std::round(opt.rate >= 0.0 ? opt.rate : fileRate);

    qprender::stopIfAsked();
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin =
        format.createInstanceFromDescription(*type, rate, opt.block, error);
    if (plugin == nullptr)
        fail("instantiation failed: " + error.toStdString());
    for (const qprender::ParamChange& c : opt.params)
        if (c.index >= plugin->getParameters().size())
            fail("parameter index " + std::to_string(c.index) + " out of range (the plug-in has "
                 + std::to_string(plugin->getParameters().size()) + ")");

    // The input bus as the plug-in offers it, before the host sets one.
    const juce::AudioChannelSet defaultInputs = plugin->getChannelLayoutOfBus(true, 0);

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
    const int wavRate = qprender::wavRateFor(rate);
    if (!opt.list)
        if (const std::string why = qprender::floatWavProblem(static_cast<size_t>(frames), outs, wavRate); !why.empty())
            fail(why);

    if (opt.list)
    {
        std::printf("plugin %s\ndefault inputs %d (%s)\ninputs %d (%s)\noutputs %d\n", type->name.toRawUTF8(),
                    defaultInputs.size(), defaultInputs.getDescription().toRawUTF8(), ins,
                    layout.inputBuses[0].getDescription().toRawUTF8(), outs);
        auto& params = plugin->getParameters();
        for (int i = 0; i < params.size(); ++i)
            std::printf("param %d %s\n", i, params[i]->getName(64).toRawUTF8());
        return 0;
    }

    if (!routing.empty())
    {
        // With the input mode of the file's layout, so that preparing the
        // plug-in does not route its inputs from the mode anew.
        const std::string xml =
            "<Quin-Tara-Pro Input_Mode=\"" + std::to_string(fileChannels == 8 ? 3 : 2) + "\"" + routing + "/>";
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(juce::String(xml)), chunk);
        const juce::MemoryBlock state = hostStateFor(
            {static_cast<const char*>(chunk.getData()), static_cast<const char*>(chunk.getData()) + chunk.getSize()});
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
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
        const std::vector<char> bytes = readFile(opt.state);
        if (const std::string why = qprender::checkStateChunk({bytes.data(), bytes.size()}); !why.empty())
            fail(opt.state + ": " + why);
        const juce::MemoryBlock state = hostStateFor(bytes);
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }
    if (!opt.stateXml.empty())
    {
        const std::vector<char> text = readFile(opt.stateXml);
        if (const std::string why = qprender::checkStateXml({text.data(), text.size()}); !why.empty())
            fail(opt.stateXml + ": " + why);
        const std::unique_ptr<juce::XmlElement> xml = juce::XmlDocument::parse(
            juce::File(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(opt.stateXml))));
        if (xml == nullptr)
            fail("no XML document in " + opt.stateXml);
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary(*xml, chunk);
        const juce::MemoryBlock state = hostStateFor(
            {static_cast<const char*>(chunk.getData()), static_cast<const char*>(chunk.getData()) + chunk.getSize()});
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    plugin->setNonRealtime(!opt.realtime);
    plugin->prepareToPlay(rate, opt.block);
    auto& params = plugin->getParameters();
    size_t nextParam = 0;
    // The changes due at the block [pos, pos + n).
    auto applyParams = [&](long pos, long n) {
        for (; nextParam < opt.params.size() && opt.params[nextParam].frame < pos + n; ++nextParam)
        {
            const qprender::ParamChange& c = opt.params[nextParam];
            if (c.index < 0 || c.index >= params.size())
                fail("parameter index " + std::to_string(c.index) + " out of range");
            params[c.index]->setValue(c.value);
        }
    };

    const int channels = std::max(ins, outs);
    juce::AudioBuffer<float> buffer(channels, opt.block);
    juce::MidiBuffer midi;
    std::vector<float> outData = qprender::stoppableZeroes(static_cast<size_t>(frames) * static_cast<size_t>(outs));
    qprender::BlockCutter blocks(opt.block, opt.vary, opt.seed);
    qprender::LatencyLines latencyLines;
    for (long pos = 0, n = 0; pos < frames; pos += n)
    {
        qprender::stopIfAsked();
        n = blocks.next(pos, frames);
        applyParams(pos, n);
        buffer.setSize(channels, static_cast<int>(n), false, false, true);
        buffer.clear();
        for (int c = 0; c < std::min(ins, fileChannels); ++c)
            qprender::takeChannel(inData, static_cast<size_t>(fileChannels), static_cast<size_t>(c), pos, n,
                                  buffer.getWritePointer(c));
        plugin->processBlock(buffer, midi);
        if (opt.printLatency)
            latencyLines.after(pos, pos + n, plugin->getLatencySamples());
        for (int c = 0; c < outs; ++c)
            qprender::putChannel(outData, static_cast<size_t>(outs), static_cast<size_t>(c), pos, n,
                                 buffer.getReadPointer(c));
    }
    if (opt.printTail)
    {
        // The plug-in learns its room's tail on its own message thread.
        const double until = juce::Time::getMillisecondCounterHiRes() + 10000.0;
        double tail = plugin->getTailLengthSeconds();
        while (tail <= 0.0 && juce::Time::getMillisecondCounterHiRes() < until)
        {
            juce::Thread::sleep(10);
            tail = plugin->getTailLengthSeconds();
        }
        std::printf("tail %lld\n", static_cast<long long>(std::llround(tail * rate)));
        std::fflush(stdout);
    }
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    if (!opt.saveState.empty())
    {
        if (state.isEmpty())
            fail("the plug-in saved no state");
        files.writeState(state.getData(), state.getSize());
    }
    plugin->releaseResources();
    plugin.reset();

    // The speakers on the outputs, as the state the render ended with places
    // them.
    const uint32_t mask = qprender::speakerMask(pluginStateXml(state), outs);
    files.finish(outData, static_cast<size_t>(frames), outs, wavRate, mask, "vst3render", warning);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return qprender::runTool("vst3render", [&] {
        const Options opt = parseArgs(argc, argv);
        if (opt.parent > 0 && !qprender::endWithParent(static_cast<pid_t>(opt.parent)))
            fail("process " + std::to_string(opt.parent) + " (--parent) has ended");
        qprender::RenderOutputs files(opt);
        // Before the plug-in library is loaded: it reads the session's names
        // from the environment.
        const qprender::PrivateSession session("QPRendV3");
        const juce::ScopedJuceInitialiser_GUI gui; // message thread for the VST3 calls
        return run(opt, files, session);
    });
}
