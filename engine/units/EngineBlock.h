#pragma once
// The engine block of a convolution unit follows the blocks that arrive.
//
// A zero-latency engine computes a whole partition of its block on every
// call, however few samples the call brings: an engine built for the
// announced maximum (8192 from a validator, 1024 from a host that then cuts
// its cycle at automation points) and fed 64 at a time costs as much per
// call as per full block. So the audio thread watches the blocks
// (CBlockWatch), a control-side thread builds an engine of the block they
// ask for, and the audio thread hands over to it without a seam
// (CEngineRingOut): from the hand-over on the new engine takes the input and
// the replaced one is fed silence until it has rung out, the two summed. The
// convolution is linear, so the sum is the same signal to float rounding, and
// the latency does not change.

#include "ThreadScope.h"

#include "convolution/SConvolution.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// Audio thread: while one lives on a thread, the units that block runs keep
// the engine block they have (they neither ask for another nor take one that
// waits, nor leave the engine path). An offline render holds them: the block
// a hand-over lands at depends on when a control-side thread looks, and a
// render must not depend on thread timing. Nested scopes restore the outer
// state.
class CEngineBlocksHeld : CThreadScope<CEngineBlocksHeld, bool>
{
public:
    explicit CEngineBlocksHeld(bool hold) noexcept : CThreadScope(hold) {}

    static bool Active() noexcept { return Current(); }
};

// A request that a unit's engines go back to its announced block: the start
// of a render that follows real-time blocks, where the block a hand-over
// landed at depends on when the unit's thread looked. The unit's thread
// serves it (CServe, under the unit's configuration lock) by publishing an
// engine of the announced block as a hand-over, which the unit's next block
// without history takes; the caller waits for that with a bound.
class CEngineHome
{
public:
    // Any thread; the caller wakes the unit's thread.
    void Ask() noexcept { asked.store(true, std::memory_order_release); }
    bool Asked() const noexcept { return asked.load(std::memory_order_acquire); }

    // Control side: whether the present look serves a request; it counts as
    // served (published, or nothing to do) once the look is over.
    class CServe
    {
    public:
        explicit CServe(CEngineHome& h) noexcept : home(h), serving(h.Asked()) {}
        ~CServe()
        {
            if (serving)
                home.asked.store(false, std::memory_order_release);
        }
        CServe(const CServe&) = delete;
        CServe& operator=(const CServe&) = delete;
        bool Serving() const noexcept { return serving; }

    private:
        CEngineHome& home;
        const bool serving;
    };

    // A thread that may wait, not a unit's own: ask(unit) asks each of
    // `units` that is of the kind meant and returns its request (null for
    // the others); returns once all are served, or after waitMs.
    template <class TUnit, class TAsk>
    static void ReturnAll(TUnit* const* units, int count, int waitMs, TAsk&& ask) noexcept
    {
        std::array<const CEngineHome*, 16> waiting{};
        size_t n = 0;
        for (int k = 0; k < count && n < waiting.size(); ++k)
            if (const CEngineHome* h = units[k] != nullptr ? ask(units[k]) : nullptr; h != nullptr)
                waiting[n++] = h;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        for (size_t k = 0; k < n; ++k)
            while (waiting[k]->Asked() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    std::atomic<bool> asked{false};
};

// Audio thread: proposes an engine block for the blocks seen. Blocks of the
// engine's own size never move it; a longer block raises it at once (capped
// at the announced maximum), a window of blocks that would all fit in half of
// it lowers it to the power of two above the window's longest block (at least
// kMinBlock), so that a host whose blocks vary settles on one block.
class CBlockWatch
{
public:
    static constexpr int kMinBlock = 64;        // smallest engine block proposed
    static constexpr int kWindowBlocks = 8;     // blocks a lowering looks at
    static constexpr int kWindowSamples = 4096; // and samples at least

    // cap: the announced maximum (the engine block to start with).
    void Start(int cap) noexcept
    {
        maxBlock = std::max(1, cap);
        windowMax = 0;
        windowBlocks = 0;
        windowSamples = 0;
    }

    // A block of n samples ran on an engine of `current`: the block to
    // build instead, or 0 to keep it.
    int Observe(int n, int current) noexcept
    {
        if (n <= 0 || current <= 0)
            return 0;
        if (n > current)
        {
            windowMax = windowBlocks = windowSamples = 0;
            lastWindowMax = 0;
            const int up = std::min(maxBlock, Ceil(n));
            return up > current ? up : 0;
        }
        windowMax = std::max(windowMax, n);
        ++windowBlocks;
        windowSamples += n;
        if (windowBlocks < kWindowBlocks || windowSamples < kWindowSamples)
            return 0;
        const int want = std::min(maxBlock, std::max(kMinBlock, Ceil(windowMax)));
        lastWindowMax = windowMax;
        windowMax = windowBlocks = windowSamples = 0;
        return want <= current / 2 ? want : 0;
    }

    // The longest block of the last whole window (0: none since a longer
    // block than the engine's came).
    int LastWindowMax() const noexcept { return lastWindowMax; }

private:
    static int Ceil(int n) noexcept
    {
        int p = 1;
        while (p < n && p < (1 << 20))
            p <<= 1;
        return p;
    }

    int maxBlock = 1;
    int lastWindowMax = 0;
    int windowMax = 0;
    int windowBlocks = 0;
    int windowSamples = 0;
};

// Audio thread: a replaced engine rings out under silence. It is run in
// whole blocks of its own (as cheap per sample as it can be) ahead into a
// buffer, and each call hands out the next n samples of every output.
class CEngineRingOut
{
public:
    static constexpr int kMaxOutputs = 3;
    static constexpr int kMaxInputs = 2;

    // maxCall: the longest call; maxBlock: the longest engine block (0 and 0:
    // one that never rings, holding nothing).
    CEngineRingOut(int maxCall, int maxBlock)
        : rowLength(maxCall + maxBlock),
          // Written before they are read: left untouched (no pages) until a
          // hand-over rings.
          rows(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(kMaxOutputs)
                                                       * static_cast<size_t>(maxCall + maxBlock))),
          silence(static_cast<size_t>(maxBlock), 0.0f),
          callLimit(maxCall),
          blockLimit(maxBlock)
    {
    }

    // engine (not owned) has rung out after `samples` more samples of silence.
    void Start(SConvolution* e, int inputs, int outputs, int block, long long samples) noexcept
    {
        if (blockLimit < 1 || callLimit < 1)
            return; // made without room: nothing can ring here
        engine = e;
        engineInputs = std::clamp(inputs, 1, kMaxInputs);
        engineOutputs = std::clamp(outputs, 1, kMaxOutputs);
        engineBlock = std::clamp(block, 1, blockLimit);
        remaining = samples;
        have = 0;
        read = 0;
        rung = 0;
    }
    bool Active() const noexcept { return engine != nullptr; }
    // The ringing is over (or nothing rings): the engine may go.
    bool Done() const noexcept { return engine == nullptr || (remaining <= 0 && rung <= 0); }
    void Stop() noexcept
    {
        engine = nullptr;
        remaining = 0;
        have = 0;
        rung = 0;
    }

    // The next n samples (n <= maxCall) of output o are at Row(o) after Pull.
    void Pull(int n) noexcept
    {
        if (engine == nullptr || n <= 0 || n > callLimit)
            return;
        if (have < n && read > 0)
        {
            for (int o = 0; o < engineOutputs; ++o)
            {
                float* r = rows.get() + static_cast<size_t>(o) * static_cast<size_t>(rowLength);
                std::copy(r + read, r + read + have, r);
            }
            read = 0;
        }
        while (have < n)
        {
            float* outs[kMaxOutputs] = {};
            for (int o = 0; o < engineOutputs; ++o)
                outs[o] = rows.get() + static_cast<size_t>(o) * static_cast<size_t>(rowLength) + have;
            if (remaining > 0)
            {
                float* in[kMaxInputs] = {silence.data(), silence.data()};
                engine->process(true, engineBlock, in, outs);
                remaining -= engineBlock;
                rung += engineBlock;
            }
            else
                for (int o = 0; o < engineOutputs; ++o)
                    std::fill(outs[o], outs[o] + engineBlock, 0.0f);
            have += engineBlock;
        }
    }
    const float* Row(int o) const noexcept
    {
        return rows.get() + static_cast<size_t>(o) * static_cast<size_t>(rowLength) + read;
    }
    int Outputs() const noexcept { return engine != nullptr ? engineOutputs : 0; }
    // After the caller has used n samples.
    void Advance(int n) noexcept
    {
        const int used = std::min(n, have);
        read += used;
        have -= used;
        rung -= used;
    }

private:
    const int rowLength;
    std::unique_ptr<float[]> rows;
    std::vector<float> silence;
    const int callLimit;
    const int blockLimit;
    SConvolution* engine = nullptr;
    int engineInputs = 1;
    int engineOutputs = 1;
    int engineBlock = 1;
    long long remaining = 0;
    int have = 0; // samples buffered from `read` on
    int read = 0;
    long long rung = 0; // of them (and before), samples the engine gave: the ringing not yet handed out
};
