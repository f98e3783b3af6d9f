#pragma once
// The Standalone's JACK ports carry the layout's labels. JUCE's JACK device
// registers its ports as in_1.. and out_1.. and gives no way to rename them,
// so a client of our own (never activated, owning no port) renames them
// through the server: output n is named after the label the output routing
// puts on it (L, R, C, LFE, Ls, ... for the current output mode), input n
// "in_" + its label; a channel without a label keeps JUCE's name. Polled on
// the message thread, so a new output mode, a routing change or a device
// that was opened again is followed within a poll. Does nothing while
// libjack is not loaded or no JACK server answers.

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>

class StandaloneJackPorts : private juce::Timer
{
public:
    // `processor` outlives this object; `clientName` is the JACK client name
    // of JUCE's device (the plug-in's name).
    StandaloneJackPorts(juce::AudioProcessor& processor, juce::String clientName);
    ~StandaloneJackPorts() override;

    // The name port `channel` (from 0) of the given direction gets, given
    // the channel's name as the processor reports it (a number when no
    // label is routed there).
    static juce::String portName(bool isInput, int channel, const juce::String& channelName);

private:
    void timerCallback() override;
    bool connect();
    void disconnect();
    void renamePorts();

    struct Jack;
    juce::AudioProcessor& processor;
    const juce::String clientName;
    std::unique_ptr<Jack> jack;
    std::map<std::uint64_t, int> channelOfPort; // JACK port uuid -> channel
};
