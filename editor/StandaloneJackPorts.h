#pragma once
// The Standalone on JACK: every output of the layout is a port, named after
// its channel.
//
// JUCE 7.0.5's JACK device registers one output port for each input port of
// the JACK client chosen as its output device ("system": one per playback
// port of the card), and hands the processor only the ports that are
// connected, in order. On a stereo card the upmix would have two outputs.
// So a client of our own, "<plug-in name> outputs", holds one input port per
// output of the layout, and the Standalone's device is pointed at it: JUCE
// then registers every output and keeps all of them live. The device the
// user picked (the card, or any other client) is remembered; when the
// device is opened, the first outputs are connected to that client's input
// ports in order, as JUCE would have done. Every further output is a port
// of its own that the user connects elsewhere (a binaural decoder, a
// recorder). A link to our client that someone removes is made again, so
// no output ever goes missing from the processor's channels.
//
// The ports carry the layout's labels, renamed through the server (JUCE
// names them out_1.. and in_1..): output n after the label the output
// routing puts on it (L, R, C, LFE, Ls, ... for the current output mode),
// input n "in_" + its label; a channel without a label keeps JUCE's name.
//
// Polled on the message thread, and told when the device manager changes,
// so a new output mode, a routing change, a device opened again or another
// device picked is followed within a poll. Does nothing while libjack is
// not loaded, no JACK server answers or the device type is not JACK, nor
// in a second Standalone on the same server, which finds our client's
// name taken and keeps JUCE's device as it is.

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>

namespace juce {
class AudioDeviceManager;
}

class StandaloneJackPorts : private juce::Timer, private juce::ChangeListener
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

    // The name of our client that holds the outputs open.
    static juce::String holderName(const juce::String& clientName);

private:
    void timerCallback() override;
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void update();
    bool connect();
    void disconnect();
    // Renames JUCE's ports; returns its output ports by channel.
    std::map<int, std::string> renamePorts();
    // Points the device at our client when it is JACK's and not ours yet;
    // true when it tried.
    bool chooseHolder(juce::AudioDeviceManager& devices);
    // Links every output to our client, and after an open the first
    // outputs to the picked client's inputs.
    void linkOutputs(const std::map<int, std::string>& outputs);

    struct Jack;
    juce::AudioProcessor& processor;
    const juce::String clientName;
    const int outputCount; // the layout's outputs: our client's ports
    std::unique_ptr<Jack> jack;
    std::map<std::uint64_t, int> channelOfPort; // JACK port uuid -> channel
    juce::AudioDeviceManager* watched = nullptr; // the device manager we listen to
    juce::String target;                         // the client the user picked as output device
    juce::String refused;                        // a picked device our client could not stand in for
    bool playbackDue = false;                    // the device was (re)opened: link the first outputs to `target`
};
