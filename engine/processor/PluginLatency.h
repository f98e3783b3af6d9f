#pragma once
// The plug-in's latencies as a session client: what the connected mixer
// clients (and, under AAX, the settings client) tell, and what follows from
// it for the DAW, for the delay of what the plug-in sends and for the latency
// it announces to the session.
//
// The numbers come from other processes' offline parameters and are not
// trusted: each is taken only when finite and is bounded to
// 0..kMaxSessionLatency. Everything derived from them is bounded too, so
// the send delay always fits what prepareToPlay sized.
//
// Pure functions, no JUCE, any thread (the audio thread included: nothing
// here allocates).

#include <cstddef>

namespace PluginLatency {

// The largest latency taken from another client, in samples.
inline constexpr int kMaxSessionLatency = 16384;
// The largest engine latency (the advanced centre's compensation).
inline constexpr int kMaxEngineLatency = 4096;
// The largest send delay: a session latency that also covers the engine's.
inline constexpr int kMaxSendDelay = kMaxSessionLatency + kMaxEngineLatency;
// The fader link's latency term is limited to this.
inline constexpr int kMaxLinkLatency = 8192;

// Offline parameters read from other clients.
inline constexpr int kMixerHostLatencyParam = 54;   // AAX only
inline constexpr int kMixerLatencyParam = 55;
inline constexpr int kMixerActiveParam = 57;        // active above 0.5
inline constexpr int kSettingsLatencyCodeParam = 32; // "KivoSettings", AAX only

// A latency another client published: rounded, 0 when not finite, bounded
// to 0..kMaxSessionLatency.
int BoundedLatency(float value) noexcept;

// The host latency a "KivoSettings" latency code stands for (AAX): 0 for
// s <= 0, 2 x blockSize + 4 for 1, (128 << (s - 2)) + 2052 above; bounded.
int SettingsHostLatency(float code, int blockSize) noexcept;

struct SMixerReading
{
    float hostLatency = 0.0f;  // parameter 54
    float mixerLatency = 0.0f; // parameter 55
    float active = 0.0f;       // parameter 57
};

struct SMixerScan
{
    int activeMixers = 0;
    int hostLatency = 0;  // samples, 0..kMaxSessionLatency
    int mixerLatency = 0; // samples, 0..kMaxSessionLatency
};

// One pass over the connected mixers. Without mixers: no latency, except
// under AAX from the settings client's code when that client exists
// (`settingsCode` null when it does not).
SMixerScan ScanMixers(const SMixerReading* mixers, std::size_t count, bool aax, const float* settingsCode,
                      int blockSize) noexcept;

struct SLatencyInputs
{
    int engineLatency = 0;  // L, the engine's own delay
    bool aax = false;       // loaded through the AAX wrapper
    int hostLatency = 0;    // from the scan (used under AAX)
    int mixerLatency = 0;   // from the scan
    int hdxAuxTrack = 0;    // the plug-in sits on an HDX auxiliary track
    bool linkOn = false;    // fader link flags non-zero
    int linkActive = 0;     // the DAW values' link-latency switch
    int linkLatency = 0;    // the link's extra latency term (already limited)
    bool hostMissing = true;
    int blockSize = 0;      // the prepared block size
};

struct SLatencyResult
{
    int engineLatency = 0;  // L after the link and AAX terms (announced to the session)
    int dawLatency = 0;     // what the DAW is told
    int sendDelay = 0;      // 0..kMaxSendDelay
    int sendRingBlocks = 0; // the send delay in whole blocks, rounded
};

// The latency computation. Where the host program is missing outside AAX,
// the DAW hears the engine's own delay too, so the larger of the mixer and
// the engine latency is reported; with the host installed the DAW is told 0.
SLatencyResult ComputeLatencies(const SLatencyInputs& in) noexcept;

// The send delay in whole blocks: (delay + B / 2) / B, 0 for B <= 0.
int RingBlocks(int sendDelay, int blockSize) noexcept;

} // namespace PluginLatency
