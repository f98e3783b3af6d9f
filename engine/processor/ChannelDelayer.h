#pragma once
// Kivo::ChannelDelayer: a one-channel integer delay (the delay of what the
// plug-in sends into the session).
//
// Unlike a delay that reallocates on every change, the buffer is sized once
// for the largest delay it will be asked for (reserve, off the audio thread);
// setDelay then never allocates: a delay beyond the reserved one is cut to
// it. A change of delay loses the delayed history, as any change does.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace Kivo {

class ChannelDelayer
{
public:
    // For a delay of 0 or more: delay + 1 zeroed samples, the read index at 0
    // and the write index at delay. A negative delay leaves it empty.
    ChannelDelayer(int channel, int delay);

    // Room for delays up to maxDelay (never shrinks). Not the audio thread.
    void reserve(int maxDelay);
    int capacity() const noexcept { return static_cast<int>(mBuffer.size()) - 1; }

    // Nothing for a negative delay or the delay already set; else the history
    // is zeroed and the indexes reset. Never allocates.
    void setDelay(int delay) noexcept;
    int getDelay() const noexcept { return mSize - 1; }

    // out = in delayed by getDelay() samples (a delay of 0 passes through).
    void delay(const float* in, float* out, int n) noexcept;
    void delay(float* io, int n) noexcept;
    // In place on channel mChannel of the buffer.
    void delay(juce::AudioBuffer<float>& buffer) noexcept;
    void reset() noexcept;

private:
    std::vector<float> mBuffer; // capacity + 1 samples; the first mSize are the ring
    int mChannel = 0;
    int mSize = 0;              // delay + 1; 0 while empty
    int mReadIndex = 0;
    int mWriteIndex = 0;
};

} // namespace Kivo
