#pragma once
// Per-channel block meters and the anti-denormal offset for audio buffers.
// No allocation, no locks: audio-thread safe.

namespace LIPC {

// Peak magnitude of each channel over `frames` samples.
// out[c] for c < channelCount gets the channel's peak; the entries from
// channelCount to outCount - 1 get 0; with frames == 0 every entry gets 0.
// Channels beyond outCount are not measured (nothing is written past
// out[outCount - 1]); a null channel pointer counts as silence.
void computeVU_peak(const float* const* channels, unsigned channelCount, unsigned frames, float* out,
                    unsigned outCount) noexcept;

// Mean power in dB of each channel: 10 log10(mean of squares); a silent
// channel gives -infinity. Entries from channelCount on, and all entries when
// frames == 0, get -144. Same bounds as computeVU_peak.
void computeVU_RMS(const float* const* channels, unsigned channelCount, unsigned frames, float* out,
                   unsigned outCount) noexcept;

// Adds 2^-103 and then -9.607615e-26 to every sample, each step through a
// stored temporary so that the two additions are not merged into one.
void undenormalizeBuffer(float* const* channels, unsigned channelCount, unsigned frames) noexcept;

// The same for any buffer with getNumChannels / getNumSamples /
// getWritePointer (juce::AudioBuffer<float>), without tying this library to it.
template <class Buffer>
void undenormalizeBuffer(Buffer& buffer) noexcept
{
    const int channels = buffer.getNumChannels();
    const int frames = buffer.getNumSamples();
    if (channels <= 0 || frames <= 0)
        return;
    for (int c = 0; c < channels; ++c)
    {
        float* p = buffer.getWritePointer(c);
        undenormalizeBuffer(&p, 1u, static_cast<unsigned>(frames));
    }
}

} // namespace LIPC
