#include "StandaloneJackPorts.h"

// The Standalone's holder, for its device manager; what the header needs
// first, as JUCE's Standalone wrapper includes it.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <jack/jack.h>

#include <atomic>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

constexpr int kPollMs = 500;

// libjack's messages for a server that is not there would come each poll.
extern "C" void quietJack(const char*) {}

// `name` as a literal in the regular expression jack_get_ports takes.
juce::String literal(const juce::String& name)
{
    juce::String out;
    for (const juce::juce_wchar c : name)
    {
        if (juce::String("\\^$.|?*+()[]{}").containsChar(c))
            out << '\\';
        out << juce::String::charToString(c);
    }
    return out;
}

} // namespace

// libjack's entry points, taken from the copy JUCE's JACK device loaded.
struct StandaloneJackPorts::Jack
{
    decltype(&::jack_client_open) clientOpen = nullptr;
    decltype(&::jack_client_close) clientClose = nullptr;
    decltype(&::jack_activate) activate = nullptr;
    decltype(&::jack_on_shutdown) onShutdown = nullptr;
    decltype(&::jack_get_ports) getPorts = nullptr;
    decltype(&::jack_port_by_name) portByName = nullptr;
    decltype(&::jack_port_short_name) shortName = nullptr;
    decltype(&::jack_port_name) fullName = nullptr;
    decltype(&::jack_port_flags) portFlags = nullptr;
    decltype(&::jack_port_uuid) portUuid = nullptr;
    decltype(&::jack_port_rename) portRename = nullptr;
    decltype(&::jack_port_register) portRegister = nullptr;
    decltype(&::jack_port_get_all_connections) connections = nullptr;
    decltype(&::jack_connect) connectPorts = nullptr;
    decltype(&::jack_free) free = nullptr;
    jack_client_t* client = nullptr;
    std::vector<std::string> holders; // our input ports, by channel
    std::atomic<bool> serverGone{false};

    bool load()
    {
        // Only the copy already in the process: without it JUCE has no
        // JACK device and there is nothing to do.
        void* lib = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr)
            return false;
        const auto take = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        decltype(&::jack_set_error_function) setError = nullptr;
        decltype(&::jack_set_info_function) setInfo = nullptr;
        const bool all = take(clientOpen, "jack_client_open") && take(clientClose, "jack_client_close")
                         && take(activate, "jack_activate") && take(onShutdown, "jack_on_shutdown")
                         && take(getPorts, "jack_get_ports") && take(portByName, "jack_port_by_name")
                         && take(shortName, "jack_port_short_name") && take(fullName, "jack_port_name")
                         && take(portFlags, "jack_port_flags") && take(portUuid, "jack_port_uuid")
                         && take(portRename, "jack_port_rename") && take(portRegister, "jack_port_register")
                         && take(connections, "jack_port_get_all_connections") && take(connectPorts, "jack_connect")
                         && take(free, "jack_free") && take(setError, "jack_set_error_function")
                         && take(setInfo, "jack_set_info_function");
        ::dlclose(lib); // JUCE keeps its reference
        if (!all)
            return false;
        setError(quietJack);
        setInfo(quietJack);
        return true;
    }

    // The full names of the ports matching `pattern` with the given flags.
    std::vector<std::string> ports(const juce::String& pattern, unsigned long flags) const
    {
        std::vector<std::string> names;
        if (const char** found = getPorts(client, pattern.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, flags))
        {
            for (const char** n = found; *n != nullptr; ++n)
                names.emplace_back(*n);
            free(static_cast<void*>(found));
        }
        return names;
    }

    // Where the port `name` is connected to.
    std::vector<std::string> linksOf(const std::string& name) const
    {
        std::vector<std::string> names;
        if (jack_port_t* port = portByName(client, name.c_str()))
            if (const char** found = connections(client, port))
            {
                for (const char** n = found; *n != nullptr; ++n)
                    names.emplace_back(*n);
                free(static_cast<void*>(found));
            }
        return names;
    }
};

StandaloneJackPorts::StandaloneJackPorts(juce::AudioProcessor& p, juce::String name)
    : processor(p),
      clientName(std::move(name)),
      outputCount(p.getBus(false, 0) != nullptr ? p.getBus(false, 0)->getDefaultLayout().size() : 0)
{
    startTimer(kPollMs);
}

StandaloneJackPorts::~StandaloneJackPorts()
{
    stopTimer();
    if (watched != nullptr)
        watched->removeChangeListener(this);
    disconnect();
}

juce::String StandaloneJackPorts::portName(bool isInput, int channel, const juce::String& channelName)
{
    const bool labelled = channelName.isNotEmpty() && !channelName.containsOnly("0123456789");
    if (!labelled)
        return (isInput ? "in_" : "out_") + juce::String(channel + 1);
    return isInput ? "in_" + channelName : channelName;
}

juce::String StandaloneJackPorts::holderName(const juce::String& name) { return name + " outputs"; }

void StandaloneJackPorts::timerCallback() { update(); }

void StandaloneJackPorts::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // A device opened (again) comes with its outputs linked to our client
    // only: the first ones go to the picked client once more.
    playbackDue = true;
    update();
}

void StandaloneJackPorts::update()
{
    if (jack != nullptr && jack->serverGone.load())
        disconnect();
    if (!connect())
        return;
    const std::map<int, std::string> outputs = renamePorts();

    auto* holder = juce::StandalonePluginHolder::getInstance();
    if (holder == nullptr)
        return;
    juce::AudioDeviceManager& devices = holder->deviceManager;
    if (watched != &devices)
    {
        devices.addChangeListener(this);
        watched = &devices;
    }
    if (devices.getCurrentAudioDeviceType() != "JACK")
        return;
    // A device just opened has new ports: they are linked in the next pass,
    // under the names it gives them.
    if (chooseHolder(devices))
        return;
    if (devices.getAudioDeviceSetup().outputDeviceName == holderName(clientName))
        linkOutputs(outputs);
}

bool StandaloneJackPorts::connect()
{
    if (jack != nullptr)
        return true;
    auto fresh = std::make_unique<Jack>();
    if (!fresh->load())
        return false;
    jack_status_t status{};
    // By its exact name: a second Standalone on the server (whose JUCE
    // client is "<name>-01") must not take over the first one's ports.
    fresh->client = fresh->clientOpen(holderName(clientName).toRawUTF8(),
                                      static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (fresh->client == nullptr)
        return false;
    fresh->onShutdown(
        fresh->client, [](void* arg) { static_cast<Jack*>(arg)->serverGone.store(true); }, fresh.get());
    // Input ports of an active client, with no process callback: the server
    // runs nothing of ours in its cycle, and links to them count.
    for (int channel = 0; channel < outputCount; ++channel)
    {
        const juce::String name = "in_" + juce::String(channel + 1);
        jack_port_t* port =
            fresh->portRegister(fresh->client, name.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (port == nullptr)
            break;
        fresh->holders.emplace_back(fresh->fullName(port));
    }
    if (static_cast<int>(fresh->holders.size()) != outputCount || fresh->activate(fresh->client) != 0)
    {
        fresh->clientClose(fresh->client);
        return false;
    }
    jack = std::move(fresh);
    return true;
}

void StandaloneJackPorts::disconnect()
{
    if (jack == nullptr)
        return;
    if (!jack->serverGone.load())
        jack->clientClose(jack->client);
    jack.reset();
    channelOfPort.clear();
}

std::map<int, std::string> StandaloneJackPorts::renamePorts()
{
    std::map<int, std::string> outputs;
    const char** names =
        jack->getPorts(jack->client, ("^" + literal(clientName) + ":").toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, 0);
    if (names == nullptr)
    {
        channelOfPort.clear(); // no device of ours now: its next ports are new
        return outputs;
    }
    struct Port
    {
        jack_port_t* port;
        bool isInput;
        int channel;
        juce::String name;
        juce::String wanted;
    };
    std::vector<Port> ports;
    for (const char** n = names; *n != nullptr; ++n)
    {
        jack_port_t* port = jack->portByName(jack->client, *n);
        if (port == nullptr)
            continue;
        const bool isInput = (jack->portFlags(port) & JackPortIsInput) != 0;
        const juce::String name = jack->shortName(port);
        const std::uint64_t uuid = jack->portUuid(port);
        // JUCE's own names give the channel; renamed ports are known by uuid.
        const juce::String prefix = isInput ? "in_" : "out_";
        const juce::String number = name.fromFirstOccurrenceOf(prefix, false, false);
        if (name.startsWith(prefix) && number.isNotEmpty() && number.containsOnly("0123456789"))
            channelOfPort[uuid] = number.getIntValue() - 1;
        const auto known = channelOfPort.find(uuid);
        if (known == channelOfPort.end())
            continue;
        const int channel = known->second;
        const juce::String channelName =
            isInput ? processor.getInputChannelName(channel) : processor.getOutputChannelName(channel);
        ports.push_back({port, isInput, channel, name, portName(isInput, channel, channelName)});
    }
    jack->free(static_cast<void*>(names));

    for (const Port& p : ports)
        if (!p.isInput)
            outputs[p.channel] = (clientName + ":" + p.wanted).toStdString();
    bool changed = false;
    for (const Port& p : ports)
        changed = changed || p.name != p.wanted;
    if (!changed)
        return outputs;
    // Through JUCE's names first, so that no two ports share a name on the
    // way (a label moving from one output to another).
    for (const Port& p : ports)
    {
        const juce::String plain = portName(p.isInput, p.channel, {});
        if (p.name != p.wanted && p.name != plain)
            jack->portRename(jack->client, p.port, plain.toRawUTF8());
    }
    for (const Port& p : ports)
        if (p.name != p.wanted)
            jack->portRename(jack->client, p.port, p.wanted.toRawUTF8());
    return outputs;
}

bool StandaloneJackPorts::chooseHolder(juce::AudioDeviceManager& devices)
{
    const juce::AudioDeviceManager::AudioDeviceSetup picked = devices.getAudioDeviceSetup();
    const juce::String ours = holderName(clientName);
    if (picked.outputDeviceName.isEmpty() || picked.outputDeviceName == ours || picked.outputDeviceName == refused)
        return false;
    // JUCE lists the clients it saw at its last scan: ours came later.
    if (auto* type = devices.getCurrentDeviceTypeObject())
        type->scanForDevices();
    target = picked.outputDeviceName;
    juce::AudioDeviceManager::AudioDeviceSetup setup = picked;
    setup.outputDeviceName = ours;
    setup.useDefaultOutputChannels = false;
    setup.outputChannels.clear();
    setup.outputChannels.setRange(0, outputCount, true);
    channelOfPort.clear(); // the ports of the device that was
    // Not kept as the user's choice: the saved settings go on naming the
    // device the user picked, which the next start links to again.
    if (devices.setAudioDeviceSetup(setup, false).isEmpty())
    {
        playbackDue = true;
        return true;
    }
    // JUCE closed the picked device on the way: it comes back as it was,
    // and is left so until the user picks another.
    refused = picked.outputDeviceName;
    devices.setAudioDeviceSetup(picked, false);
    return true;
}

void StandaloneJackPorts::linkOutputs(const std::map<int, std::string>& outputs)
{
    if (static_cast<int>(outputs.size()) < outputCount)
        return; // JUCE's ports are not all there yet
    bool linkedElsewhere = false;
    for (const auto& [channel, name] : outputs)
    {
        if (channel < 0 || channel >= outputCount)
            continue;
        const std::string& holder = jack->holders[static_cast<std::size_t>(channel)];
        bool held = false;
        for (const std::string& link : jack->linksOf(name))
        {
            held = held || link == holder;
            linkedElsewhere = linkedElsewhere || link != holder;
        }
        if (!held)
            jack->connectPorts(jack->client, name.c_str(), holder.c_str());
    }
    // After an open, as JUCE links its outputs to its output device; but
    // never over links someone has made meanwhile.
    if (!playbackDue)
        return;
    playbackDue = false;
    if (linkedElsewhere || target.isEmpty())
        return;
    const std::vector<std::string> inputs = jack->ports("^" + literal(target) + ":", JackPortIsInput);
    for (const auto& [channel, name] : outputs)
        if (channel >= 0 && static_cast<std::size_t>(channel) < inputs.size())
            jack->connectPorts(jack->client, name.c_str(), inputs[static_cast<std::size_t>(channel)].c_str());
}
