#pragma once
// CEffLateThread: a worker that can run a range of the late reverberation's
// lines on a drum of its own, and the per-line step both it and CEffLate use.
//
// The engine never splits the lines (g_nThreading is 0): CEffLate creates four
// of these, sizes the first one's drum and otherwise leaves them waiting. A
// waiting worker sleeps on its event without a time-out, so it costs no CPU.

#include "RingBuffer.h"

#include <juce_core/juce_core.h>

#include <atomic>

// Constants of the network at 48 kHz: the low term's pole, its complement
// and the all-pass coefficient (which, on a delay that keeps its length in
// seconds, is the same at every rate).
inline constexpr float kLateLowPole = 0.990234375f;   // 16224 / 16384
inline constexpr float kLateLowZero = 0.009765625f;   // 1 - pole
inline constexpr float kLateAllpass = 0.6180419921875f;

// One line of the network: its drum places and loop coefficients.
struct SLateLine
{
    int parity = 0;          // 0: fed from A, 1: fed from B
    int start = 0;           // where the loop input is written
    int allpassEnd = 0;      // end of the all-pass section
    int loopEnd = 0;         // where the loop output is read
    int loopEnd3 = 0;        // loop end - 3, first tap of the loop filter
    int lowState = 0;        // one-pole state of the low-frequency term
    int lowRead = 0;         // the first of the two places the low term sums:
                             // loop end - 1 at 48 kHz, the loop end below
    float b = 0, d = 0, a = 0;             // mid, low, high decay per loop
    float c0 = 0, c1 = 0, c2 = 0, c3 = 0;  // seven-tap loop filter
    float lowTerm = 0;       // (d - b) / 2
    float lowPole = kLateLowPole, lowZero = kLateLowZero; // the low term's one-pole at the rate
    float outWeight = 0;     // sqrt(1 - b)
    float loopSeconds = 0;   // loop length at 48 kHz, in seconds
};


// One sample of one line. D is the drum's read pointer (D[k] = k places from
// the current position); write(k, v) stores v at place k and its mirror.
template <typename Write>
inline void LateLineStep(const float* D, Write&& write, const SLateLine& r, float feed,
                         float roomFactor, int xFeedPlace) noexcept
{
    const float* e = D + r.loopEnd;
    float v = (D[r.lowRead] + D[r.lowRead + 1]) * r.lowTerm;
    v += r.lowPole * D[r.lowState + 1];
    write(r.lowState, v);
    const float w = r.lowZero * v + r.c0 * (e[-3] + e[3]) + r.c1 * (e[-2] + e[2]) + r.c2 * (e[-1] + e[1]) + r.c3 * e[0];
    const float z = D[r.allpassEnd];
    const float t = kLateAllpass * z;
    write(xFeedPlace, roomFactor * t + w);
    const float u = t + w + feed;
    write(r.start, u);
    write(r.allpassEnd, kLateAllpass * u - z);
}

class CEffLateThread : public CEffDelayBase, public juce::Thread
{
public:
    static constexpr int kMaxOutputs = 15;
    static constexpr int kLines = 16;

    CEffLateThread(CKivoProcessor* owner, int sampleRate);
    ~CEffLateThread() override;

    // Sizes the worker's own drum (control thread; allocates).
    void SetMemNeeded(int places);

    // Hands the worker a share of the lines: the feeds, its partial output
    // blocks, the line range and the unit's matrices and records, all owned by
    // the unit and valid while the worker is configured.
    struct SParams
    {
        juce::WaitableEvent* done = nullptr;  // signalled after each run
        const float* feedA = nullptr;         // input mix A
        const float* feedB = nullptr;         // input mix B
        float* const* outputs = nullptr;      // partial sums, numOut blocks
        int numOut = 0;                       // at most kMaxOutputs
        int firstLine = 0, endLine = 0;       // lines [first, end)
        const float (*fac)[kLines] = nullptr; // output factors
        const int (*place)[kLines] = nullptr; // output drum places
        const SLateLine* lines = nullptr;     // line records
        const int* xFeedPlace = nullptr;      // cross-feed place per line
        float roomFactor = 0.0f;
    };
    void SetParams(const SParams& params);

    // Starts a run over numSamples samples of the configured feeds. Takes no
    // lock of the worker's, but waking the thread signals JUCE's event,
    // which does: the unit never calls it from a block (no work is handed
    // out).
    void Notify(int numSamples);

private:
    void run() override;

    juce::CriticalSection paramLock;  // guards params and the drum against run(); control side and worker only
    SParams params;                   // current share of the work
    std::atomic<int> pendingSamples{0}; // samples of the notified run
};
