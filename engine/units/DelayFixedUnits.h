#pragma once
// The processor's fixed filters and delays: the 30 Hz high-pass, the Bass and
// Treble shelves, the delays of the top and the two derived centre channels,
// and the 4095-sample compensation delays that match the advanced centre's
// latency. The processor owns one CFixedUnits and calls Prepare from
// prepareToPlay and Reset with its own Reset.
//
// Threading: Prepare runs on a DAW thread while no block is processed (it may
// allocate); Reset runs on the audio thread and never allocates.

#include "Delay.h"
#include "EffEQ.h"

#include <memory>

class CFixedUnits
{
public:
    static constexpr int kCompDelaySamples = 4095;
    static constexpr float kCentreDelayMaxMs = 20.0f;
    static constexpr float kTopDelayMs = 15.0f;
    static constexpr float kRearCentreDelayMs = 6.0f;

    explicit CFixedUnits(CKivoProcessor* owner = nullptr) noexcept : mOwner(owner) {}

    // Creates the units that do not exist yet at the given rate and sets their
    // parameters, on every call. Units that already exist follow a changed
    // rate, so the shelves keep their corner frequencies and the centre delays
    // their milliseconds.
    void Prepare(int sampleRate);

    // Forgets the audio history of the units the engine restarts on a
    // transport jump. compDelay4, compDelayA and dryDelay keep theirs: they
    // carry the pass-through and dry paths across the jump.
    void Reset() noexcept;
    // Any thread, lock-free: compDelayA, compDelayB, compDelay1 and
    // compDelays2 forget their history at their next block (for a latency
    // change made while blocks run, instead of calling their Reset).
    void RequestLatencyReset() noexcept;

    // Centre delays on effect buffers 11 (T), 13 (HCs) and 14 (Cs), each one
    // channel in place over n samples. Buffers are addressed by effect-buffer
    // index; effectBuffers must hold at least 15.
    void _DelayCenters(int n, float* const* effectBuffers) noexcept;

    std::unique_ptr<CEffIIR> highPass;         // type 4, 30 Hz, Q 2
    std::unique_ptr<CEffDelay> compDelay4;     // 4 channels, 4095 samples
    std::unique_ptr<CEffDelay> compDelayA;     // 5 channels, 4095 samples
    std::unique_ptr<CEffDelay> compDelayB;     // 5 channels, 4095 samples
    std::unique_ptr<CEffDelay> compDelay1;     // 1 channel, 4095 samples
    std::unique_ptr<CEffDelay> compDelays2[5]; // 2 channels each, 4095 samples
    std::unique_ptr<CEffDelay> delayT;         // 1 channel, 15.0 ms (max 20.0)
    std::unique_ptr<CEffDelay> delayHCs;       // 1 channel, 6.0 ms (max 20.0)
    std::unique_ptr<CEffDelay> delayCs;        // 1 channel, 6.0 ms (max 20.0)
    std::unique_ptr<CEffDelay> dryDelay;       // 17 channels, 4095 samples
    std::unique_ptr<CEffIIR> bassShelf;        // type 5, 150 Hz, Bass gain
    std::unique_ptr<CEffIIR> trebleShelf;      // type 6, 4000 Hz, Treble gain

private:
    CKivoProcessor* mOwner;
};

// Shelf gain in dB of a Bass or Treble parameter value (0..1): 12 v - 6.
inline float ShelfGainDb(float value) noexcept
{
    return 12.0f * value - 6.0f;
}
