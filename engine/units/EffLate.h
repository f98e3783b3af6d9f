#pragma once
// CEffLate: the algorithmic late reverberation of the "... 2" ambience rooms.
//
// Sixteen recirculating delay lines, each with an all-pass section, a
// seven-tap loop filter (decay b at mid, a at high frequencies) and a
// one-pole low-frequency term (decay d near DC), are fed from two input
// mixes and read out through a sign matrix into up to 15 effect buffers.
// All lines live in one mirrored drum: line j's loop from its start place to
// its loop end, plus one 30 ms cross-feed segment per line from which the
// outputs read, undelayed or delayed by the cross-feed delay.
//
// Threading: the setters run on control threads and serialise among
// themselves on a configuration mutex the audio thread never touches. What a
// block reads of the network (line records, output matrix, the drum's
// places, the input mix gains) the control side publishes whole through a
// CLatestSlot; the audio thread takes the newest at the start of a block, so
// it never meets half a change and never calls a lock, not even a try.
// SetMS, SetFB and SetMasterGain are lock-free single stores. History is
// cleared by the audio thread itself, at the start of the block after a
// Reset, a room change or a new output list. The drum is sized for the
// largest room at the rate, so only a rate change replaces it; the control
// side frees the old one only after a gap between blocks (the audio thread
// counts the blocks it enters and leaves).
//
// Changes that can be heard glide: the decay (RT60 and its low and high
// factors) and the group gains move the line coefficients and the output
// matrix sample by sample in a straight line over kDecayGlideMs (the loop
// filter's coefficients are linear in the band decays, so every set on the
// way is a network whose loop gains stay below one); the master gain and the
// input mix gains glide over kGainGlideMs. A value that does not change
// leaves the block's arithmetic exactly as it was. Room, output list and
// low-pass change at once; a pre- or post-delay moved while its history
// plays crossfades to the new read over 15 ms (CEffDelay).
//
// ProcessBlock / TriggerProcessBlock allocate nothing. The four
// CEffLateThread workers exist but get no work; every line runs on the
// calling thread.
//
// Untrusted values (presets, state chunks) are bounded here: times and
// factors are clamped to a stable range, the cross-feed delay to its segment,
// pre- and post-delays to the 50 ms their delay lines hold, and output list
// entries outside the valid effect buffers clear the matrix.

#include "Delay.h"
#include "EffEQ.h"
#include "EffLateThread.h"
#include "EffectBuffers.h"
#include "LatestSlot.h"
#include "LinearGlide.h"
#include "RingBuffer.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CEffLate : public CEffDelayBase
{
public:
    static constexpr int kLines = 16;          // recirculating lines
    static constexpr int kMaxOutputs = kNumGroupBuffers; // the group outputs, effect buffers 0..14
    static constexpr int kGroups = 9;          // effect groups
    static constexpr int kWorkers = 4;         // idle worker threads
    static constexpr int kMaxBlock = 4096;     // samples per inner pass
    static constexpr int kRooms = 3;           // small, medium, large
    static constexpr float kMaxDelayMs = 50.0f; // pre- and post-delay lines
    static constexpr float kDecayGlideMs = 20.0f; // a new decay or group gain is reached over this time
    static constexpr float kGainGlideMs = 10.0f;  // a new master gain or input mix over this time

    // Bounds applied to times and factors from presets or the state: every
    // loop keeps a gain below one, so the network cannot run away.
    static constexpr float kMinRT60 = 0.05f, kMaxRT60 = 30.0f;
    static constexpr float kMinLowFac = 0.05f, kMaxLowFac = 10.0f;
    static constexpr float kMinHiFac = 0.01f, kMaxHiFac = 2.0f;

    CEffLate(CKivoProcessor* owner, int sampleRate);
    ~CEffLate() override;

    CEffLate(const CEffLate&) = delete;
    CEffLate& operator=(const CEffLate&) = delete;

    // Room 0 small, 1 medium, 2 large (clamped). A change clears all history.
    void SetRoom(int room);
    void SetRT60(float seconds);
    void SetLowFac(float factor);
    void SetHiFac(float factor);
    void SetGain(int group, float factor);   // group 0..8, others ignored
    void SetMasterGain(float factor);        // lock-free, any thread
    void SetMS(float ms);                    // lock-free, any thread, clamped to -1..1
    void SetFB(float fb);                    // lock-free, any thread, clamped to -1..1
    void SetCS(float cs);                    // clamped to -1..1
    void SetPreDelay(float ms);              // 0..50 ms
    void SetXFeedDelay(float ms);            // 48 samples .. cross-feed segment - 1
    void SetPostDelay(int group, float ms);  // 48 samples .. 50 ms
    // The same list again changes nothing; another one clears the post
    // delays' history.
    void SetOutConfig(const int* list, int count);
    void SetLowpass(float hz);
    // True when setting this room, cross-feed delay and low-pass would change
    // what the unit plays at once (none of them glides): a unit that plays
    // on is better replaced at a fade. Control side.
    bool ChangesAtOnce(int room, float xFeedMs, float lowpassHz) const;

    // Audio thread. Mixes 1, 2, 4 or 5 input channels and writes
    // min(numOut, output count) channels; any other input count leaves the
    // outputs as they were. Blocks longer than kMaxBlock run in pieces.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Runs ProcessBlock when a room is set and numOut equals the output
    // count; otherwise clears numOut channels.
    void TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept;
    // Returns at once: no work is ever handed to the workers.
    void WaitForDone(float** out, int numSamples) noexcept;
    // The next block clears the drum, the low-pass state and the pre- and
    // post-delays before it plays. Any thread; lock-free.
    void Reset() noexcept override;
    // Any thread, lock-free: the input fades in over 15 ms from the next
    // block on (at the pre-delay, which all of it passes), so that a unit
    // that starts while the user listens sets in without a step. A unit that
    // has played since its last clearing ignores it: its lines hold the
    // input, and a fade from nothing would splice it into the whole tail.
    void StartWithInputFade() noexcept override { fadePending.store(true, std::memory_order_release); }
    // Any thread, lock-free: the next block, if one has run since
    // construction or the last reset, clears the history (as Reset) and
    // fades the input in: a switch gives the unit another input at silence,
    // and the tail would carry the splice past the fade in.
    void RestartInput() noexcept override { restartPending.store(true, std::memory_order_release); }

    // Read back (tests, the developer view): of the control side's newest
    // settings.
    int GetRoom() const noexcept { return roomIndex; }
    float GetRT60() const noexcept { return fRT60; }
    float GetRTLow() const noexcept { return fRTLow; }
    float GetRTHigh() const noexcept { return fRTHigh; }
    int GetOutputCount() const noexcept { return outCount; }
    int GetXFeedSamples() const noexcept { return xFeedSamples; }
    int GetPostDelaySamples(int group) const noexcept;
    int GetDrumPlaces() const noexcept { return drumPlaces; }
    // The drum in force (tests: read it between blocks).
    const CEffDelayBase& GetDrum() const noexcept { return *drum; }
    // The loop filter at a rate: the shape of its seven taps (tap[0] at 3
    // samples each side of the centre, tap[1] at 2, tap[2] at 1, tap[3] the
    // centre; a line's taps are (b - a) x shape, plus a at the centre) and the
    // low term's one-pole. The taps pass b at DC and a near Nyquist, with the
    // crossover between them near 6 kHz at 48 kHz; the same taps at another
    // rate would move the crossover with the rate, and every band's decay
    // with it. Below 48 kHz the taps are fitted (least squares, evenly over
    // the octaves from 30 Hz to Nyquist, b kept exactly at DC) to the 48 kHz
    // response in Hz, and the low term is the bilinear one-pole of the 48 kHz
    // one's corner (its input then the loop end and the sample after it, not
    // before); each line's taps are then fitted again so that its loop gain,
    // low term included, has the 48 kHz magnitude in Hz. At 48 kHz they are
    // the tabled ones.
    struct SLoopShape
    {
        float tap[4] = {0.04206454f, 0.12385554f, 0.21024135f, 0.24767727f};
        float lowPole = kLateLowPole;
        float lowZero = kLateLowZero;
    };
    static SLoopShape LoopShapeAt(int rate);

    // The mid-frequency decay per loop of a line (b), for checks of the tables.
    // It spreads the decay over the loop's effective round trip, which the
    // all-pass inside the loop makes longer than the line's delay.
    float GetLineDecay(int line) const noexcept;

protected:
    bool _OnSampleRate(int oldRate) override;

private:
    // What a block reads of the network, published whole.
    struct SNetwork
    {
        CEffDelayBase* drum = nullptr; // the drum the places address (the unit owns it)
        bool hasRoom = false;
        float roomFactor = 0.0f; // 1 for the large room
        int outCount = 0;
        float mainGain = 1.0f, centreGain = 1.0f, surroundGain = 1.0f; // four-input mix
        float front5 = 1.0f, centre5 = 1.0f;                           // five-input mix
        SLateLine lines[kLines];
        int xFeedPlace[kLines] = {};
        float outFac[kMaxOutputs][kLines] = {};
        int outPlace[kMaxOutputs][kLines] = {};
        unsigned layout = 0;    // changes with any place, the room, the output count or the drum: no glide across
        unsigned clear = 0;     // changes when all history must go
        unsigned clearPost = 0; // changes when the post delays' history must go
    };
    // The coefficients a decay glide moves: per line c0..c3 and the low
    // term, then the output matrix.
    static constexpr int kLineCoefs = 5;
    static constexpr int kGlided = kLines * kLineCoefs + kMaxOutputs * kLines;
    // The input mix gains that glide: MS, the four-input gains, the
    // five-input gains, front and back.
    static constexpr int kMixGains = 8;

    // Control side (configMutex held): copies the settings into the slot
    // and publishes them.
    void _Publish();
    // Control side: a drum for the largest room at the rate, zeroed.
    std::unique_ptr<CEffDelayBase> _MakeDrum() const;
    // Control side: frees a replaced drum once no block can still use it.
    void _RetireDrum(std::unique_ptr<CEffDelayBase> old);
    // Audio thread, at the start of a block: the newest network, the
    // history clears it asks for, a pending Reset.
    void _BeginBlock() noexcept;
    void _ClearHistory() noexcept;
    // Audio thread: lines and output factors into the glided layout, and back
    // into the live lines and factors.
    static void _GatherGlidedCoefficients(const SLateLine (&from)[kLines], const float (&fac)[kMaxOutputs][kLines],
                                          float* values) noexcept;
    void _ApplyGlidedCoefficients(const float* values) noexcept;
    void _Process(float** in, float** out, int numIn, int numOut, int numSamples) noexcept;
    void _CalcDelays();
    void _CalcDecay();
    // After a change of RT60 or of its low or high factor (lock held): the
    // band times, the decay and the output matrix follow.
    void _OnReverbTimes();
    void _MakeOutMatrix();
    void _ApplyPostDelays();
    void _RunBlock(float** in, float** out, int numIn, int n, int numSamples) noexcept;
    int _MaxXFeed() const noexcept;
    // The bounded values the setters would keep.
    int _XFeedSamplesFor(float ms) const noexcept;
    float _LowpassFor(float hz) const noexcept;

    mutable std::mutex configMutex; // serialises the setters; never taken by the audio thread

    // Control side (configMutex).
    int outCount = 0;                        // entries in outList
    int outList[kMaxOutputs];                // effect buffer per output position
    std::atomic<float> fMS{0.0f};            // mid/side cross-mix
    float fCS = 0.0f;                        // last centre/surround
    float mainGain = 1.0f, centreGain = 1.0f, surroundGain = 1.0f; // four-input mix
    float front5 = 1.0f, centre5 = 1.0f;     // five-input mix
    std::atomic<float> fFrontGain{0.70710677f}, fBackGain{0.70710677f};
    float fLowpassHz = 8000.0f;
    float fRT60 = 1.0f, fRTLow = 4.0f, fRTHigh = 0.2f, fHiFac = 0.2f, fLowFac = 4.0f;
    float groupGain[kGroups] = {};
    std::atomic<float> masterGain{0.0f};
    int postDelay[kGroups] = {};             // samples per effect group
    int xFeedSamples = 0;                    // cross-feed delay in samples
    int memNeeded[kWorkers] = {};            // drum places per line group
    float roomFactor = 0.0f;                 // 1 for the large room
    const int (*roomTable)[2] = nullptr;     // 16 {early, loop} pairs at 48 kHz
    int roomIndex = -1;
    float inputScale = 0.0625f;              // 1/16
    float outFac[kMaxOutputs][kLines] = {};  // output matrix factors
    int outPlace[kMaxOutputs][kLines] = {};  // output matrix drum places
    int xFeedPlace[kLines] = {};             // undelayed cross-feed place
    int xFeedTapPlace[kLines] = {};          // delayed cross-feed place
    SLateLine lines[kLines];
    SLoopShape loopShape;                    // the loop filter at the rate
    double loopFactor[kLines] = {};          // effective round trip / loop delay
    int factorRoom = -1;                     // room and RT60 loopFactor was made for
    float factorRT60 = 0.0f;
    std::unique_ptr<CEffIIR> lowpass;        // first-order, on the two feeds
    std::array<std::unique_ptr<CEffLateThread>, kWorkers> workers;
    std::unique_ptr<float[]> feedA, feedB;   // kMaxBlock each
    [[maybe_unused]] int lineGroupStart = 0, lineGroups = 1, linesPerGroup = kLines;
    int drumPlaces = 0;                      // places the room's layout uses
    int postMaxSamples = 0;                  // longest own-lane post delay
    std::unique_ptr<CEffDelay> preDelay;     // 2 channels, 50 ms
    std::unique_ptr<CEffDelay> postDelayLine; // 15 channels, 50 ms
    std::unique_ptr<CEffDelayBase> drum;      // the newest drum (the lines' memory)
    std::vector<std::unique_ptr<CEffDelayBase>> oldDrums; // replaced while a block seemed stuck
    unsigned clearSerial = 0, clearPostSerial = 0, layoutSerial = 0;
    SNetwork staged;               // the last network published
    CLatestSlot<SNetwork> network; // control side -> audio thread

    // Audio thread.
    std::atomic<bool> resetPending{false}; // a Reset for the next block
    std::atomic<bool> restartPending{false}; // a RestartInput for the next block
    std::atomic<bool> fadePending{false};    // a StartWithInputFade for the next block
    bool heard = false;                      // audio thread: input processed since the last clearing
    std::atomic<unsigned> blockEpoch{0};   // odd while a block runs
    bool networkTaken = false;             // a network has been taken
    unsigned seenLayout = 0, seenClear = 0, seenClearPost = 0;
    SLateLine liveLines[kLines];             // the lines as the block runs them (coefficients glide)
    float liveFac[kMaxOutputs][kLines] = {}; // the output factors as the block runs them
    CLinearGlide<kGlided> decayGlide;
    CLinearGlide<kMixGains> mixGlide;
    CLinearGlide<1> masterGlide;
};
