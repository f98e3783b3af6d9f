#include "StandaloneJackPorts.h"

#include <jack/jack.h>

#include <atomic>
#include <dlfcn.h>
#include <vector>

namespace {

constexpr int kPollMs = 500;

// libjack's messages for a server that is not there would come each poll.
extern "C" void quietJack(const char*) {}

} // namespace

// libjack's entry points, taken from the copy JUCE's JACK device loaded.
struct StandaloneJackPorts::Jack
{
    decltype(&::jack_client_open) clientOpen = nullptr;
    decltype(&::jack_client_close) clientClose = nullptr;
    decltype(&::jack_on_shutdown) onShutdown = nullptr;
    decltype(&::jack_get_ports) getPorts = nullptr;
    decltype(&::jack_port_by_name) portByName = nullptr;
    decltype(&::jack_port_short_name) shortName = nullptr;
    decltype(&::jack_port_flags) portFlags = nullptr;
    decltype(&::jack_port_uuid) portUuid = nullptr;
    decltype(&::jack_port_rename) portRename = nullptr;
    decltype(&::jack_free) free = nullptr;
    jack_client_t* client = nullptr;
    std::atomic<bool> serverGone{false};

    bool load()
    {
        // Only the copy already in the process: without it JUCE has no
        // JACK device and there is nothing to name.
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
                         && take(onShutdown, "jack_on_shutdown") && take(getPorts, "jack_get_ports")
                         && take(portByName, "jack_port_by_name") && take(shortName, "jack_port_short_name")
                         && take(portFlags, "jack_port_flags") && take(portUuid, "jack_port_uuid")
                         && take(portRename, "jack_port_rename") && take(free, "jack_free")
                         && take(setError, "jack_set_error_function") && take(setInfo, "jack_set_info_function");
        ::dlclose(lib); // JUCE keeps its reference
        if (!all)
            return false;
        setError(quietJack);
        setInfo(quietJack);
        return true;
    }
};

StandaloneJackPorts::StandaloneJackPorts(juce::AudioProcessor& p, juce::String name)
    : processor(p),
      clientName(std::move(name))
{
    startTimer(kPollMs);
}

StandaloneJackPorts::~StandaloneJackPorts()
{
    stopTimer();
    disconnect();
}

juce::String StandaloneJackPorts::portName(bool isInput, int channel, const juce::String& channelName)
{
    const bool labelled = channelName.isNotEmpty() && !channelName.containsOnly("0123456789");
    if (!labelled)
        return (isInput ? "in_" : "out_") + juce::String(channel + 1);
    return isInput ? "in_" + channelName : channelName;
}

void StandaloneJackPorts::timerCallback()
{
    if (jack != nullptr && jack->serverGone.load())
        disconnect();
    if (!connect())
        return;
    renamePorts();
}

bool StandaloneJackPorts::connect()
{
    if (jack != nullptr)
        return true;
    auto fresh = std::make_unique<Jack>();
    if (!fresh->load())
        return false;
    jack_status_t status{};
    fresh->client = fresh->clientOpen((clientName + " names").toRawUTF8(), JackNoStartServer, &status);
    if (fresh->client == nullptr)
        return false;
    fresh->onShutdown(
        fresh->client, [](void* arg) { static_cast<Jack*>(arg)->serverGone.store(true); }, fresh.get());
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

void StandaloneJackPorts::renamePorts()
{
    const juce::String pattern = "^" + juce::String(clientName).replace(".", "\\.") + ":";
    const char** names = jack->getPorts(jack->client, pattern.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, 0);
    if (names == nullptr)
    {
        channelOfPort.clear(); // no device of ours now: its next ports are new
        return;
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

    bool changed = false;
    for (const Port& p : ports)
        changed = changed || p.name != p.wanted;
    if (!changed)
        return;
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
}
