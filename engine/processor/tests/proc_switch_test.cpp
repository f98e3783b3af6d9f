// Switches the user hears, made while blocks run in real time on a sine:
// each fades out and in (or crosses over), so no output sample steps further
// than the sine and the fade envelope allow, and no block is silent unless a
// control thread held the output at silence for the switch.
#include "proc_fixture.h"

#include "EffAdvCenter.h"
#include "EffTapDelay.h"
#include "ParameterTexts.h"
#include "QPControl.h"
#include "SwitchFade.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace proc_switch_test {

using namespace proctest;

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr float kAmplitude = 0.5f; // -6 dBFS
constexpr float kFrequency = 440.0f;

// What the audio thread saw, block by block.
struct SRun
{
    std::vector<std::vector<float>> outputs = std::vector<std::vector<float>>(kOutputs);
    std::vector<bool> held;   // a control thread held the output around this block
    std::vector<bool> missed; // the block found the processor lock taken
    std::vector<float> gapMs; // since the block before ended (the control side's view of the blocks)
    std::vector<float> gain;  // the switch envelope after the block
};

// Blocks the runner stores without growing its buffers (11 s): a buffer
// that grows copies megabytes on the audio thread, and on a loaded machine
// that delays the next block by 50 to 130 ms, long enough for the control
// side to take the blocks for stopped and switch at once, unfaded.
constexpr size_t kStoredBlocks = 2048;

class SwitchRunner
{
public:
    explicit SwitchRunner(CQPProcessor& processor) : p(processor)
    {
        // Allocated and touched before the first block.
        for (auto& o : run.outputs)
            o.assign(kStoredBlocks * kBlock, 0.0f);
        run.held.reserve(kStoredBlocks);
        run.missed.reserve(kStoredBlocks);
        run.gapMs.reserve(kStoredBlocks);
        run.gain.reserve(kStoredBlocks);
        audio = std::thread([this] { loop(); });
    }
    ~SwitchRunner() { stop(); }

    // The audio thread is held up (as a busy machine may do) until resume:
    // returns once it has stopped running blocks.
    void pause()
    {
        paused = true;
        while (!idle.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void resume() { paused = false; }

    void stop()
    {
        stopping = true;
        if (audio.joinable())
            audio.join();
        for (auto& o : run.outputs)
            o.resize(run.held.size() * kBlock);
    }
    // Waits (bounded against a hang only) until `count` more blocks ran.
    bool waitBlocks(int count)
    {
        const int target = blocks.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (blocks.load() < target)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    const SRun& result() const { return run; }
    int blockCount() const { return blocks.load(); }

private:
    void loop()
    {
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        juce::MidiBuffer midi;
        long long t = 0;
        // Paced as a DAW's audio thread: a block every 5.3 ms.
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * kBlock / kRate));
        while (!stopping.load())
        {
            if (paused.load())
            {
                idle = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                next = std::chrono::steady_clock::now();
                continue;
            }
            idle = false;
            fillSine(b, kBlock, t, kAmplitude, kFrequency, static_cast<float>(kRate));
            t += kBlock;
            const bool heldBefore = p.getSwitchFade().IsHeld();
            const int missesBefore = p.getLockMissCount();
            p.processBlock(b, midi);
            const size_t k = run.held.size();
            run.held.push_back(heldBefore || p.getSwitchFade().IsHeld());
            run.missed.push_back(p.getLockMissCount() != missesBefore);
            run.gain.push_back(p.getSwitchFade().GetGain());
            const auto ended = std::chrono::steady_clock::now();
            run.gapMs.push_back(k == 0 ? 0.0f : std::chrono::duration<float, std::milli>(ended - lastEnd).count());
            lastEnd = ended;
            for (int c = 0; c < kOutputs; ++c)
            {
                auto& o = run.outputs[static_cast<size_t>(c)];
                if (o.size() < (k + 1) * kBlock)
                    o.resize(2 * o.size()); // past the stored blocks: a late block, recorded as such
                std::copy(b.getReadPointer(c), b.getReadPointer(c) + kBlock, o.begin() + static_cast<long>(k * kBlock));
            }
            ++blocks;
            next += period;
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() > next + 10 * period)
                next = std::chrono::steady_clock::now(); // a loaded machine: no catching up
        }
    }

    CQPProcessor& p;
    SRun run;
    std::chrono::steady_clock::time_point lastEnd{};
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> idle{false};
    std::atomic<int> blocks{0};
    std::thread audio;
};

struct SCheck
{
    float worstExcess = 0.0f; // largest step beyond the allowed one, relative to the channel's peak
    int worstChannel = -1;
    long worstSample = -1;
    int silentBlocks = 0;   // silent on every output with no hold around them nor a miss after silence
    int missNearWorst = -1; // a missed block near the worst step: its distance in blocks
    float worstResidual = 0.0f; // largest part of a sample the sine does not explain, relative to the peak
    int residualChannel = -1;
    long residualSample = -1;
    float gapNearWorst = 0.0f; // ms, the longest wait for a block end over the 20 blocks up to the worst step
    float longestGap = 0.0f;   // ms, the longest over the judged blocks
};

// A channel holding a sine (and its delayed, filtered copies) of peak P steps
// by at most P x 2 pi f / rate per sample; the fade envelope adds P / fade.
SCheck check(const SRun& run, int fadeSamples, int skipBlocks)
{
    SCheck r;
    const float sineStep = 2.0f * 3.14159265f * kFrequency / static_cast<float>(kRate);
    const float fadeStep = 1.0f / static_cast<float>(fadeSamples);
    const size_t start = static_cast<size_t>(skipBlocks) * kBlock;
    for (int c = 0; c < kOutputs; ++c)
    {
        const auto& x = run.outputs[static_cast<size_t>(c)];
        float peak = 0.0f;
        for (size_t i = start; i < x.size(); ++i)
            peak = std::max(peak, std::fabs(x[i]));
        if (peak < 1e-4f)
            continue;
        // 3 % of the peak on top: a new tap delay starts from an empty line,
        // its taps set in one by one (a cut steps by 30 % and more).
        const float allowed = peak * (1.25f * sineStep + fadeStep + 0.03f);
        // A sine of any level and phase keeps x[i] = 2 cos(w) x[i-1] - x[i-2];
        // a level that moves smoothly leaves little of it, a step all of it.
        const float twoCos = 2.0f * std::cos(sineStep);
        for (size_t i = start + 2; i < x.size(); ++i)
        {
            const float residual = std::fabs(x[i] - twoCos * x[i - 1] + x[i - 2]) / peak;
            if (residual > r.worstResidual)
            {
                r.worstResidual = residual;
                r.residualChannel = c;
                r.residualSample = static_cast<long>(i);
            }
        }
        for (size_t i = start + 1; i < x.size(); ++i)
        {
            const float excess = (std::fabs(x[i] - x[i - 1]) - allowed) / peak;
            if (excess > r.worstExcess)
            {
                r.worstExcess = excess;
                r.worstChannel = c;
                r.worstSample = static_cast<long>(i);
            }
        }
    }
    const size_t blocks = run.held.size();
    for (long k = r.worstSample / kBlock - 3; r.worstSample >= 0 && k <= r.worstSample / kBlock + 1; ++k)
        if (k >= 0 && static_cast<size_t>(k) < blocks && run.missed[static_cast<size_t>(k)])
            r.missNearWorst = static_cast<int>(r.worstSample / kBlock - k);
    // A block that ends long after the one before (the runner preempted on
    // a loaded machine) lets the control side take the blocks for stopped
    // and switch at once, unfaded (20 blocks: an echo of 4095 samples too).
    for (long k = r.worstSample / kBlock - 20; r.worstSample >= 0 && k <= r.worstSample / kBlock; ++k)
        if (k >= 0 && static_cast<size_t>(k) < run.gapMs.size())
            r.gapNearWorst = std::max(r.gapNearWorst, run.gapMs[static_cast<size_t>(k)]);
    for (size_t k = static_cast<size_t>(skipBlocks); k < run.gapMs.size(); ++k)
        r.longestGap = std::max(r.longestGap, run.gapMs[k]);
    for (size_t k = static_cast<size_t>(skipBlocks); k < blocks; ++k)
    {
        float peak = 0.0f;
        for (int c = 0; c < kOutputs; ++c)
            for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i)
                peak = std::max(peak, std::fabs(run.outputs[static_cast<size_t>(c)][i]));
        const bool held = run.held[k] || (k > 0 && run.held[k - 1]);
        // A missed block ramps down from what the outputs held, so only a
        // miss after silence (another miss: a lock holder the loaded machine
        // preempted for longer than a block, or a fade that had just come
        // down) may leave a block silent.
        bool afterSilence = k > 0;
        for (int c = 0; c < kOutputs && afterSilence; ++c)
            afterSilence = run.outputs[static_cast<size_t>(c)][k * kBlock - 1] == 0.0f;
        if (peak == 0.0f && !held && !(run.missed[k] && afterSilence))
            ++r.silentBlocks;
    }
    return r;
}

// Blocks held up longer than this count as stopped (the processor's running
// window at these blocks): a switch meanwhile is made at once, at the
// silence the host's own gap left, with no fade to judge.
constexpr float kStoppedAfterMs = 150.0f;

// No exact-zero sample from 20 blocks before `change` on, on every output
// that plays (level over 20 blocks from 1e-3 up) both then and at the end.
template <typename Level>
void expectNoSilentSampleWhereBothPlay(const SRun& run, const Level& level, int change, int blocks)
{
    for (int channel = 0; channel < kOutputs; ++channel)
    {
        if (level(channel, change - 20) < 1e-3f || level(channel, blocks - 20) < 1e-3f)
            continue;
        const auto& x = run.outputs[static_cast<size_t>(channel)];
        const auto silent = std::count(x.begin() + (change - 20) * kBlock, x.end(), 0.0f);
        EXPECT_EQ(silent, 0) << "silent samples on output " << channel;
    }
}

// Stops the runner and judges what it played from block `from` on: no silent
// block and, where no block missed the lock (a gap in the units' history),
// no step beyond the envelope and no more than the fade's corners that a
// sine does not explain.
void expectSetsInWithoutAStep(SwitchRunner& runner, const CQPProcessor& p, int from, const char* after)
{
    runner.stop();
    const int fade = p.getSwitchFade().GetFadeSamples();
    const SCheck r = check(runner.result(), fade, from);
    EXPECT_EQ(r.silentBlocks, 0);
    if (p.getLockMissCount() != 0)
        return;
    EXPECT_LE(r.worstExcess, 0.0f) << "a step beyond the envelope on output " << r.worstChannel << ", "
                                   << r.worstSample - from * kBlock << " samples after " << after;
    EXPECT_LE(r.worstResidual, 4.0f / static_cast<float>(fade))
        << "on output " << r.residualChannel << ", " << r.residualSample - from * kBlock << " samples after " << after
        << "; the longest wait for a block end " << r.longestGap << " ms";
}

// Renders `blocks` blocks of the sine on a thread of their own, as an
// offline render does (the processor set non-realtime by the caller);
// `before(k)` runs before block k, as a host's automation does.
SRun renderOffline(CQPProcessor& p, int blocks, const std::function<void(int)>& before)
{
    SRun run;
    std::thread audio([&] {
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        juce::MidiBuffer midi;
        for (int k = 0; k < blocks; ++k)
        {
            before(k);
            fillSine(b, kBlock, static_cast<long long>(k) * kBlock, kAmplitude, kFrequency, static_cast<float>(kRate));
            p.processBlock(b, midi);
            run.held.push_back(false);
            run.missed.push_back(false);
            run.gapMs.push_back(0.0f);
            run.gain.push_back(p.getSwitchFade().GetGain());
            for (int c = 0; c < kOutputs; ++c)
                run.outputs[static_cast<size_t>(c)].insert(run.outputs[static_cast<size_t>(c)].end(),
                                                           b.getReadPointer(c), b.getReadPointer(c) + kBlock);
        }
    });
    audio.join();
    return run;
}

// The envelope's dips from block `first` on (each time it turns down is
// one, whether it came back all the way or only part of it), and the
// longest wait for a block end meanwhile (ms).
std::pair<int, float> countDips(const SRun& run, int first)
{
    int dips = 0;
    float longestGap = 0.0f;
    bool falling = false;
    for (size_t k = static_cast<size_t>(first); k < run.gain.size(); ++k)
    {
        const float before = k == 0 ? 1.0f : run.gain[k - 1];
        if (run.gain[k] < before && !falling)
            ++dips;
        if (run.gain[k] != before)
            falling = run.gain[k] < before;
        longestGap = std::max(longestGap, run.gapMs[k]);
    }
    return {dips, longestGap};
}

class ProcSwitch : public ProcessorTest
{
protected:
    // A controlled processor prepared at the tests' rate and block length,
    // its first room in.
    static std::unique_ptr<CQPProcessor> preparedProcessor()
    {
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    }
};

struct SSwitchCase
{
    const char* name;
    std::function<void(CQPProcessor&)> to;   // the switch
    std::function<void(CQPProcessor&)> back; // and back (none: stays)
    bool silentByMeaning = false;            // the switch silences blocks (Mute)
    bool staged = false;                     // prepared while the output plays: never held at silence
    bool stepFree = true;                    // no sample steps beyond the envelope
    bool sineOnly = false;                   // nothing but the sine's level moves (residual within the fades')
    bool stalled = false;                    // the audio thread is held up while the switch is made
};

// Each switch there and back on a settled processor. Steps are judged only
// in a run without a missed processor lock: a missed block never reaches the
// units, and the gap it leaves in their history steps when its echo comes
// round, later and outside the switch (a machine far busier than its cores
// does that: six copies beside six busy loops on eight).
const std::vector<SSwitchCase>& switchCases()
{
    static const std::vector<SSwitchCase> cases = {
        {"centre mode 1 <-> 2", [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); },
         [](CQPProcessor& p) { p.getControl()->SetCenterMode(2); }, false, true, true, true},
        // The new advanced centre runs ahead until its history has filled
        // (the block of the take-over included: a block missing from its
        // history steps out 4095 samples later), then the switch fades over
        // to it. The groups' inputs come 4095 samples later from then on:
        // the tap delays, rooms and late reverb and the delays of the top
        // and derived centres restart on them with their inputs fading in,
        // else the splice they held would step out after the fade in (each
        // reflection of a room by 1 to 5 % of the peak). A runner that holds
        // up its own blocks (a buffer that grows) has the control side take
        // them for stopped and switch unfaded: hence the stored blocks.
        {"centre mode 1 <-> 3", [](CQPProcessor& p) { p.getControl()->SetCenterMode(3); },
         [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); }, false, true, true, true},
        // The groups' inputs come from other channels: the units restart as
        // above; the new surround delays fade their inputs in, and the
        // room's surround delay and gains, set after the switch while the
        // output plays, crossfade and glide.
        {"input mode stereo <-> 5.1", [](CQPProcessor& p) { p.getControl()->SetInputMode(2); },
         [](CQPProcessor& p) { p.getControl()->SetInputMode(1); }, false, true},
        {"input mode stereo <-> 7.1", [](CQPProcessor& p) { p.getControl()->SetInputMode(3); },
         [](CQPProcessor& p) { p.getControl()->SetInputMode(1); }, false, true},
        // The tap delays of every group but the centre's take tables for
        // another input count: new units, built for it while the output
        // plays, are taken over with the switch at its silence, their inputs
        // fading in (a running unit that clears its history while the output
        // fades in or plays steps by 1 to 16 % of the peak).
        {"input mode stereo <-> mono", [](CQPProcessor& p) { p.getControl()->SetInputMode(0); },
         [](CQPProcessor& p) { p.getControl()->SetInputMode(1); }, false, true},
        // Between advanced modes the running centre takes the new gains,
        // gliding over 15 ms (its outputs stepped by 40 % of the peak).
        // The rooms' reflections of the splice at 1 -> 3 (above) stepped on
        // the height outputs when the sine's phase fell badly there.
        {"centre mode 1 -> 3 -> 5 <-> 4",
         [](CQPProcessor& p) {
             p.getControl()->SetCenterMode(3);
             p.getControl()->SetCenterMode(5);
         },
         [](CQPProcessor& p) { p.getControl()->SetCenterMode(4); }, false, true, true, true},
        {"EQ off <-> on", [](CQPProcessor& p) { p.getControl()->SetEQOn(false); },
         [](CQPProcessor& p) { p.getControl()->SetEQOn(true); }, false, true},
        {"output mode 4 <-> 6", [](CQPProcessor& p) { p.SetOutputMode(6); },
         [](CQPProcessor& p) { p.SetOutputMode(4); }, false, true},
        {"room 1 <-> 3", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.3f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.05f); }},
        {"amb 5 -> 6", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.687500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.812500f); }},
        {"amb 7 -> 0", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.937500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.062500f); }},
        {"amb 1 -> 2", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.187500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.312500f); }},
        {"amb 3 -> 4", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.437500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.562500f); }},
        {"amb 6 -> 7", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.812500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.937500f); }},
        {"amb 0 -> 1", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.062500f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.187500f); }},

        // Ambience k plays room k / 2, the convolution variant for even k.
        // A room change builds the units it needs first and crosses over to
        // them in one fade; a running unit that stays only takes settings
        // that glide or crossfade, and the delays behind the units (top,
        // derived centres) play on with the crossing sum. The tap delays' spread differs between
        // rooms, and the late reverberation's room between its presets.
        {"room 2 -> 3 (Ambience 5 -> 6)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.6875f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.8125f); }},
        {"room 3 -> 0 (Ambience 7 -> 0)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.9375f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.0625f); }},
        {"room 0 -> 1 (Ambience 1 -> 2)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.1875f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.3125f); }},
        {"room 1 -> 2 (Ambience 3 -> 4)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.4375f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.5625f); }},
        {"room 3, other variant (Ambience 6 -> 7)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.8125f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.9375f); }},
        {"room 0, other variant (Ambience 0 -> 1)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.0625f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.1875f); }},
        // Units built while the audio thread is held up (a busy machine)
        // still take over from the ones the user heard: their inputs fade in
        // (else each early reflection of a new room sets in with a step).
        {"room 2 -> 3, blocks held up (Ambience 5 -> 6)",
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.6875f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.8125f); }, false, false, true, false, true},
        // The late reverberation plays on from room to room.
        {"room 0 -> 2, late (Ambience 1 -> 5)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.1875f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.6875f); }},
        {"room 1 -> 3, late (Ambience 3 -> 7)", [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.4375f); },
         [](CQPProcessor& p) { p.setParameter(kParamAmbience, 0.9375f); }},
        {"mute", [](CQPProcessor& p) { p.setParameter(kParamMute, 1.0f); },
         [](CQPProcessor& p) { p.setParameter(kParamMute, 0.0f); }, true},
    };
    return cases;
}

// One test per switch, so that the program's parts share them out.
class ProcSwitchFade : public ProcSwitch, public testing::WithParamInterface<size_t>
{
};

TEST_P(ProcSwitchFade, SwitchesFadeWithoutAStepOrAnUnheldSilentBlock)
{
    const SSwitchCase& c = switchCases()[GetParam()];
    SCOPED_TRACE(c.name);
    auto p = preparedProcessor();
    SwitchRunner runner(*p);
    // Settled first: the first units' build-up is no switch.
    ASSERT_TRUE(runner.waitBlocks(100));
    for (const auto* step : {&c.to, &c.back})
    {
        if (!*step)
            continue;
        if (c.stalled)
        {
            runner.pause();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (p->isPlayingInRealTime() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(p->isPlayingInRealTime());
        }
        (*step)(*p);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        runner.resume();
        ASSERT_TRUE(runner.waitBlocks(60));
        Inside(p)._ServiceMessageThread();
    }
    runner.stop();
    const SCheck r = check(runner.result(), p->getSwitchFade().GetFadeSamples(), 100);
    if (c.stepFree && p->getLockMissCount() == 0 && r.gapNearWorst < kStoppedAfterMs)
    {
        EXPECT_LE(r.worstExcess, 0.0f) << "a step beyond the envelope on output " << r.worstChannel << " at sample "
                                       << r.worstSample << " of " << runner.result().outputs[0].size()
                                       << "; lock misses " << p->getLockMissCount()
                                       << ", one this many blocks before (-1 none near) " << r.missNearWorst
                                       << "; the longest wait for a block end before it " << r.gapNearWorst << " ms";
    }
    // The fade envelope's corners leave 1 / fade of the peak that the
    // sine does not explain (0.14 %), the glides less; a step of 1 %,
    // at any phase of the sine, leaves 1 %.
    if (c.sineOnly && p->getLockMissCount() == 0)
    {
        EXPECT_LE(r.worstResidual, 4.0f / static_cast<float>(p->getSwitchFade().GetFadeSamples()))
            << "on output " << r.residualChannel << " at sample " << r.residualSample
            << "; the longest wait for a block end " << r.longestGap << " ms";
    }
    if (!c.silentByMeaning)
    {
        EXPECT_EQ(r.silentBlocks, 0) << "lock misses " << p->getLockMissCount();
    }
    if (c.staged)
    {
        const auto& held = runner.result().held;
        EXPECT_EQ(std::count(held.begin(), held.end(), true), 0)
            << "blocks held at silence for the switch; the longest wait for a block end " << r.longestGap << " ms";
    }
}
INSTANTIATE_TEST_SUITE_P(EverySwitch, ProcSwitchFade, testing::Range<size_t>(0, switchCases().size()));

// A user clicking through the modes and the EQ, as the editor makes them: a
// switch every tenth of a second, each before the last one's units and room
// have settled (the settings before the clicks are made and settled first).
// - Only a stereo input runs the advanced centre: one that stood still in
//   mono played its stale history when stereo came back (15 silent blocks,
//   then steps on every group output as the new input spliced in).
// - The rooms take the new input layout while the output plays, with new
//   engines that have no history: each reflection stepped in (1 to 3 % of
//   the peak on the surround and height outputs, 40 to 60 ms after the
//   switch) until their inputs faded in.
// - Output modes below 2 take the centre from the rooms of the height
//   groups: the processor gave those units two outputs at the switch while
//   their engines still had three, and they fell silent until the engines
//   without the centre came (a step of 15 to 25 % of the peak).
// - Output mode 1 to a mode with a top starts the top's delay from silence:
//   its input stepped in once the delay (15 ms) had passed, right at the
//   end of the fade in.
// - The EQ's shelves sit before the effect units: switched with the bass and
//   treble away from 0 dB at a fade's silence, the splice of the units' old
//   and new input stepped out of the reflections after the fade in (20 % of
//   the peak). The switch crosses over now, and the units' input with it.
// Nothing but the sine's level may move: what it does not explain stays
// within what the fade envelope's corners leave.
TEST_F(ProcSwitch, SwitchesClickedThroughSetInWithoutAStep)
{
    using Step = std::function<void(CQPProcessor&)>;
    const auto input = [](int m) -> Step { return [m](CQPProcessor& p) { p.getControl()->SetInputMode(m); }; };
    const auto centre = [](int m) -> Step { return [m](CQPProcessor& p) { p.getControl()->SetCenterMode(m); }; };
    const auto output = [](int m) -> Step { return [m](CQPProcessor& p) { p.SetOutputMode(m); }; };
    const auto eq = [](bool on) -> Step { return [on](CQPProcessor& p) { p.getControl()->SetEQOn(on); }; };
    const auto parameter = [](int index, float value) -> Step {
        return [index, value](CQPProcessor& p) {
            p.setParameter(index, value);
            EXPECT_TRUE(p.waitForParameterApplier(10000));
        };
    };
    struct SSequence
    {
        const char* name;
        std::vector<Step> settled, clicked;
    };
    const std::vector<SSequence> sequences = {
        {"mono, centre 4, output 4; then stereo, centre 5", {input(0), centre(4), output(4)}, {input(1), centre(5)}},
        {"mono, centre 2, output 4; then stereo, centre 3", {input(0), centre(2), output(4)}, {input(1), centre(3)}},
        {"mono, centre 0, output 5; then stereo, centre 1", {input(0), centre(0), output(5)}, {input(1), centre(1)}},
        {"mono, centre 0, output 4; then stereo", {input(0), centre(0), output(4)}, {input(1)}},
        {"bass +6 dB, treble -6 dB; then EQ off, EQ on",
         {parameter(kParamBass, 1.0f), parameter(kParamTreble, 0.0f)},
         {eq(false), eq(true)}},
        {"output 6; then output 1", {output(6)}, {output(1)}},
        {"output 1; then output 6", {output(1)}, {output(6)}},
    };
    for (const auto& s : sequences)
    {
        SCOPED_TRACE(s.name);
        auto p = preparedProcessor();
        SwitchRunner runner(*p);
        ASSERT_TRUE(runner.waitBlocks(100));
        for (const auto& step : s.settled)
        {
            step(*p);
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
            ASSERT_TRUE(runner.waitBlocks(60));
            Inside(p)._ServiceMessageThread();
        }
        const int from = runner.blockCount();
        for (const auto& step : s.clicked)
        {
            step(*p);
            ASSERT_TRUE(runner.waitBlocks(19));
            Inside(p)._ServiceMessageThread();
        }
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(runner.waitBlocks(60));
        expectSetsInWithoutAStep(runner, *p, from, "the first click");
    }
}

// A control thread that comes late to the work after an output- or
// input-mode switch (a late block, then blocks played back to back) reaches
// it inside the fade-in. Nothing it does there may step: what a new output
// mode changes in the running units was taken over with the switch, at its
// silence; a room's engine loaded again for a new input count (mono to
// stereo and back) crosses over to its successor. The default room plays.
TEST_F(ProcSwitch, AModeSwitchSetsInWithoutAStepWhenTheControlThreadComesLate)
{
    using Step = std::function<void(CQPProcessor&)>;
    const auto input = [](int m) -> Step { return [m](CQPProcessor& p) { p.getControl()->SetInputMode(m); }; };
    const auto output = [](int m) -> Step { return [m](CQPProcessor& p) { p.SetOutputMode(m); }; };
    struct SCase
    {
        const char* name;
        Step settled, clicked;
    };
    const SCase cases[] = {
        {"output 6; then output 1", output(6), output(1)}, {"output 1; then output 6", output(1), output(6)},
        {"stereo; then mono", input(1), input(0)},         {"mono; then stereo", input(0), input(1)},
        {"stereo; then 5.1", input(1), input(2)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = preparedProcessor();
        SwitchRunner runner(*p);
        ASSERT_TRUE(runner.waitBlocks(100));
        c.settled(*p);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(runner.waitBlocks(60));
        Inside(p)._ServiceMessageThread();
        // The control thread goes on half way through the fade-in.
        const int lateBlocks = p->getSwitchFade().GetFadeSamples() / (2 * kBlock) + 1;
        bool waited = false;
        p->getControl()->afterSwitchForTests = [&] { waited = runner.waitBlocks(lateBlocks); };
        const int from = runner.blockCount();
        // A click that builds units leaves the switch to the control thread.
        c.clicked(*p);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        p->getControl()->afterSwitchForTests = nullptr;
        EXPECT_TRUE(waited);
        ASSERT_TRUE(runner.waitBlocks(19));
        Inside(p)._ServiceMessageThread();
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(runner.waitBlocks(60));
        expectSetsInWithoutAStep(runner, *p, from, "the click");
    }
}

// On the engine path (host blocks above 511) a tap delay that plays on
// across a room change keeps its engine: one built again has no history, and
// the early taps would cut out and set in again. The other variant of the
// same room keeps the table and the spread, so the units play on.
TEST_F(ProcSwitch, ARoomChangeBuildsNoEngineAgainForATapDelayThatPlaysOn)
{
    constexpr int kLongBlock = 1024;
    auto p = makeControlledProcessor();
    p->prepareToPlay(kRate, kLongBlock);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    unsigned seed = 70;
    // Sets the room, then runs blocks until every unit has taken over.
    const auto room = [&](float ambience) {
        p->setParameter(kParamAmbience, ambience);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        for (int k = 0; k < 4 || (p->hasPendingUnits() && k < 100); ++k)
        {
            auto b = noiseBuffer(kOutputs, 2, kLongBlock, ++seed);
            process(*p, b);
        }
        ASSERT_FALSE(p->hasPendingUnits());
    };
    room(0.8125f); // room 3, convolution
    std::vector<std::pair<CEffTapDelay*, int>> before;
    for (int i = 0; i <= 4; ++i)
        if (auto* u = dynamic_cast<CEffTapDelay*>(p->getTapDelay(i)))
        {
            ASSERT_TRUE(u->IsConvolutionPath());
            before.emplace_back(u, u->GetEngineBuildCount());
        }
    ASSERT_FALSE(before.empty());
    room(0.9375f); // room 3, late reverberation
    std::vector<std::pair<CEffTapDelay*, int>> after;
    for (int i = 0; i <= 4; ++i)
        if (auto* u = dynamic_cast<CEffTapDelay*>(p->getTapDelay(i)))
            after.emplace_back(u, u->GetEngineBuildCount());
    EXPECT_EQ(after, before);
}

// A state recalled while the output plays (a host's preset or snapshot) is
// one change. Where it keeps the layout (input and output mode, routing,
// the centre's class) and changes the room, the EQ switch, a centre mode
// within its class and levels, it crosses over as those do one by one: the
// envelope never turns down, no output that plays has a silent sample, and
// nothing steps beyond what the sine and a fade allow (the same input mode
// set again cleared the shelves and the centre's latency delays, which made
// every restore a fade out and in). Where it changes the layout, every mode,
// route, value and the room fade out and in together, once per restore
// (each setting faded on its own: four to five dips per restore). The
// legacy binary record likewise.
TEST_F(ProcSwitch, AStateRestoredWhilePlayingCrossesOverOrFadesOnce)
{
    struct SCase
    {
        const char* name;
        int centreMode;               // before the first restore
        int otherCentre, otherOutput; // in the other state (-1: the same)
        int dips;                     // per restore
        bool legacy = false;          // the binary record: the modes and EQ, not the values
    };
    const SCase cases[] = {
        {"room, EQ, levels, centre 0 -> 1", 0, 1, -1, 0},
        {"room, EQ, levels, centre 1 -> 2", 1, 2, -1, 0},
        {"room, EQ, levels, centre 3 -> 5", 3, 5, -1, 0},
        {"and the centre's class, 1 -> 3", 1, 3, -1, 1},
        {"and the output mode, 4 -> 6", 1, 2, 6, 1},
        {"legacy record: EQ, centre 1 -> 2", 1, 2, -1, 0, true},
        {"legacy record: and the output mode, 4 -> 6", 1, 2, 6, 1, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        p->getControl()->SetCenterMode(c.centreMode);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        std::array<juce::MemoryBlock, 2> states;
        p->getStateInformation(states[0]);
        std::unique_ptr<juce::XmlElement> xml =
            juce::AudioProcessor::getXmlFromBinary(states[0].getData(), static_cast<int>(states[0].getSize()));
        ASSERT_NE(xml, nullptr);
        xml->setAttribute("Center_Mode", c.otherCentre);
        if (c.otherOutput >= 0)
            xml->setAttribute("Output_Mode", c.otherOutput);
        xml->setAttribute("EQ_On", xml->getBoolAttribute("EQ_On") ? 0 : 1);
        for (const auto& [index, value] : {std::pair{kParamAmbience, 5.5 / 8.0}, std::pair{kParamStrength, 0.8},
                                           std::pair{kParamBass, 0.7}, std::pair{kParamCenterLevel, 0.3}})
            xml->setAttribute("Param_" + juce::String(index), value);
        juce::AudioProcessor::copyXmlToBinary(*xml, states[1]);
        if (c.legacy)
        {
            std::array<SQPState, 2> records{};
            p->getControl()->_GetState(records[0]);
            records[1] = records[0];
            records[1].nCenterMode = c.otherCentre;
            if (c.otherOutput >= 0)
                records[1].nOutputMode = c.otherOutput;
            records[1].nEqOn = records[0].nEqOn != 0 ? 0 : 1;
            for (size_t i = 0; i < states.size(); ++i)
            {
                states[i].setSize(static_cast<size_t>(CQPControl::kLegacyStateSize), true);
                std::memcpy(states[i].getData(), &records[i], sizeof records[i]);
            }
        }

        SwitchRunner runner(*p);
        ASSERT_TRUE(runner.waitBlocks(60));
        const int first = runner.blockCount();
        constexpr int kRestores = 4;
        std::array<int, kRestores> at{}; // the block count at each restore
        for (int r = 0; r < kRestores; ++r)
        {
            at[static_cast<size_t>(r)] = runner.blockCount();
            const juce::MemoryBlock& state = states[static_cast<size_t>((r + 1) % 2)];
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
            ASSERT_TRUE(runner.waitBlocks(80));
        }
        runner.stop();
        const auto [dips, longestGap] = countDips(runner.result(), first);
        // Blocks held up past the running window (150 ms; a machine far
        // busier than its cores) count as stopped: the restore is then made
        // at once.
        if (longestGap >= kStoppedAfterMs || p->getLockMissCount() != 0)
            continue;
        EXPECT_EQ(dips, c.dips * kRestores) << "the longest wait for a block end " << longestGap << " ms";
        if (c.dips != 0)
            continue;
        const SCheck r = check(runner.result(), p->getSwitchFade().GetFadeSamples(), first - 20);
        EXPECT_EQ(r.silentBlocks, 0);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << ", "
                                       << r.worstSample - first * kBlock << " samples after the first restore";
        // Outputs that play in both states (the centre of mode 0 does not).
        for (int channel = 0; channel < kOutputs; ++channel)
        {
            const auto& x = runner.result().outputs[static_cast<size_t>(channel)];
            const auto peakBefore = [&](int block) {
                const auto end = x.begin() + static_cast<long>(block) * kBlock;
                return std::accumulate(end - 20 * kBlock, end, 0.0f,
                                       [](float m, float v) { return std::max(m, std::fabs(v)); });
            };
            if (peakBefore(at[0]) >= 1e-3f && peakBefore(at[1]) >= 1e-3f)
            {
                EXPECT_EQ(std::count(x.begin() + (first - 20) * kBlock, x.end(), 0.0f), 0)
                    << "silent samples on output " << channel;
            }
        }
    }
}

// A room change while a sine plays crosses from the old room's units to the
// new room's: the direct outputs (dry L and R, the centre of the Classic and
// Standard modes) keep their level, no output that plays before and after
// the change has a silent sample in between, and nothing steps beyond what
// the sine and one fade allow. Offline, so that each change is in before the
// next block and the render does not depend on timing.
TEST_F(ProcSwitch, ARoomChangeCrossesOverWithoutADipOrASilentSample)
{
    struct SCase
    {
        const char* name;
        int centreMode;
        int outputMode;
        float from, to; // Ambience
    };
    // Output modes 4 and 6 derive the height and rear centres from the
    // rooms' outputs and have a top.
    const SCase cases[] = {
        {"room 1 -> 3", 1, 3, 0.3f, 0.05f},
        {"room 2 -> 3 (Ambience 5 -> 6)", 1, 3, 0.6875f, 0.8125f},
        {"room 3 -> 0 (Ambience 7 -> 0)", 1, 3, 0.9375f, 0.0625f},
        {"room 0, other variant (Ambience 0 -> 1)", 1, 3, 0.0625f, 0.1875f},
        {"room 1 -> 3, late (Ambience 3 -> 7)", 1, 3, 0.4375f, 0.9375f},
        {"room 0 -> 1, Standard centre (Ambience 1 -> 2)", 2, 3, 0.1875f, 0.3125f},
        {"room 3 -> 0, Standard centre (Ambience 6 -> 1)", 2, 3, 0.8125f, 0.1875f},
        {"room 2 -> 3, Kivo 13.1 (Ambience 5 -> 6)", 1, 4, 0.6875f, 0.8125f},
        {"room 3, other variant, Kivo 13.1 (7+5+1) (Ambience 6 -> 7)", 1, 6, 0.8125f, 0.9375f},
        {"room 0 -> 2, late, Kivo 13.1 (7+5+1) (Ambience 1 -> 5)", 2, 6, 0.1875f, 0.6875f},
    };
    constexpr int kChange = 200, kBlocks = 400;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = makeControlledProcessor();
        p->setNonRealtime(true);
        p->prepareToPlay(kRate, kBlock);
        p->getControl()->SetCenterMode(c.centreMode);
        p->SetOutputMode(c.outputMode);
        p->setParameter(kParamAmbience, c.from);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        const SRun run = renderOffline(*p, kBlocks, [&](int k) {
            if (k == kChange)
                p->setParameter(kParamAmbience, c.to);
        });
        ASSERT_GT(p->getControl()->GetPresetApplyCount(), 1);
        const auto blockPeak = [&](int channel, int k) {
            const auto& x = run.outputs[static_cast<size_t>(channel)];
            const auto begin = x.begin() + static_cast<long>(k) * kBlock;
            float peak = 0.0f;
            std::for_each(begin, begin + kBlock, [&](float v) { peak = std::max(peak, std::fabs(v)); });
            return peak;
        };
        // The settled level before the change and at the end of the render.
        const auto level = [&](int channel, int first) {
            float sum = 0.0f;
            for (int k = first; k < first + 20; ++k)
                sum += blockPeak(channel, k);
            return sum / 20.0f;
        };
        // The Standard centre comes from the centre's own tap delay, which
        // the room renews: two filters of one tone crossing may lose a little
        // mid-fade where their phases differ (8 % at most here), never the
        // level. The dry outputs keep it.
        for (const int label : {kLabelL, kLabelR, kLabelC})
        {
            const int channel = p->getLabelOutput(label);
            ASSERT_GE(channel, 0);
            ASSERT_LT(channel, kOutputs);
            const float keeps = label == kLabelC && c.centreMode == 2 ? 0.85f : 0.97f;
            const float floor = keeps * std::min(level(channel, kChange - 20), level(channel, kBlocks - 20));
            ASSERT_GT(floor, 0.0f);
            int dips = 0, first = -1;
            float lowest = floor;
            for (int k = kChange - 20; k < kBlocks; ++k)
                if (const float peak = blockPeak(channel, k); peak < floor)
                {
                    first = dips++ == 0 ? k - kChange : first;
                    lowest = std::min(lowest, peak);
                }
            EXPECT_EQ(dips, 0) << "output " << channel << " (" << g_szChannelsShort[label] << ") dips to "
                               << lowest / floor * keeps << " of its level, first " << first
                               << " blocks after the change";
        }
        expectNoSilentSampleWhereBothPlay(run, level, kChange, kBlocks);
        const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), kChange - 50);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << " at sample " << r.worstSample;
        EXPECT_EQ(r.silentBlocks, 0);
    }
}

// The EQ switched, or the centre mode changed within the Classic and
// Standard modes (0 to 2) or within the advanced ones (3 to 5), while a sine
// plays crosses from the old signal to the new: the output envelope never
// turns down (each was a fade out to silence and in), no output that plays
// before and after the change has a silent sample, and nothing steps beyond
// what the sine and one fade allow. The shelves sit away from 0 dB, so the
// two signals differ. Offline, so that each change is in before the next
// block; made on a thread of their own, as the editor's are, or between two
// blocks on the thread that renders them.
TEST_F(ProcSwitch, AnEQOrCentreSwitchCrossesOverWithoutADipOrASilentSample)
{
    using Step = std::function<void(CQPControl&)>;
    const auto eq = [](bool on) -> Step { return [on](CQPControl& c) { c.SetEQOn(on); }; };
    const auto centre = [](int m) -> Step { return [m](CQPControl& c) { c.SetCenterMode(m); }; };
    struct SCase
    {
        const char* name;
        int centreMode;
        bool eqOn;
        std::vector<Step> changes;   // one every kApart blocks
        bool onRenderThread = false; // as a host's automation between two blocks
    };
    // The Standard centre (2) plays the centre's own tap delay, which comes
    // and goes with the mode: it crosses with the room crossfade.
    const SCase cases[] = {
        {"EQ on -> off -> on", 1, true, {eq(false), eq(true)}},
        {"EQ off -> on, Standard centre", 2, false, {eq(true)}},
        {"EQ on -> off -> on, advanced centre", 3, true, {eq(false), eq(true)}},
        {"EQ off -> on -> off within one fade", 1, false, {eq(true), eq(false)}},
        {"centre 0 -> 1 -> 0", 0, true, {centre(1), centre(0)}},
        {"centre 1 -> 2 -> 1", 1, true, {centre(2), centre(1)}},
        {"centre 0 -> 2 -> 0", 0, true, {centre(2), centre(0)}},
        {"centre 3 -> 5 -> 4 -> 3", 3, true, {centre(5), centre(4), centre(3)}},
        {"EQ on -> off -> on, on the render thread", 1, true, {eq(false), eq(true)}, true},
        {"centre 0 -> 1 -> 0, on the render thread", 0, true, {centre(1), centre(0)}, true},
    };
    constexpr int kChange = 420, kBlocks = 620;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Within one fade for the row that turns round, else settled between.
        const int apart = std::string(c.name).find("within") != std::string::npos ? 1 : 50;
        int fade = 0;
        const auto render = [&](bool change, int& resets) {
            auto p = makeControlledProcessor();
            p->setNonRealtime(true);
            p->prepareToPlay(kRate, kBlock);
            p->getControl()->SetCenterMode(c.centreMode);
            p->getControl()->SetEQOn(c.eqOn);
            p->setParameter(kParamBass, 1.0f);
            p->setParameter(kParamTreble, 0.0f);
            EXPECT_TRUE(p->waitForParameterApplier(10000));
            EXPECT_TRUE(p->getControl()->WaitForPresetThread());
            const int before = p->getResetCount();
            SRun run = renderOffline(*p, kBlocks, [&](int k) {
                const int step = (k - kChange) / apart;
                if (change && k >= kChange && (k - kChange) % apart == 0 && step < static_cast<int>(c.changes.size()))
                {
                    const Step& edit = c.changes[static_cast<size_t>(step)];
                    if (c.onRenderThread)
                        edit(*p->getControl());
                    else
                        std::thread([&] { edit(*p->getControl()); }).join();
                }
            });
            resets = p->getResetCount() - before;
            fade = p->getSwitchFade().GetFadeSamples();
            return run;
        };
        // The advanced centre's own output is no pure sine: what the switch
        // may leave comes on top of what the same render leaves untouched.
        int resets = 0;
        const SRun reference = render(false, resets);
        const SCheck untouched = check(reference, fade, kChange - 50);
        const SRun run = render(true, resets);
        EXPECT_EQ(resets, 0);
        const auto [dips, longestGap] = countDips(run, kChange - 20);
        EXPECT_EQ(dips, 0) << "the output faded out and in";
        const auto level = [&](int channel, int first) {
            const auto& x = run.outputs[static_cast<size_t>(channel)];
            float peak = 0.0f;
            std::for_each(x.begin() + first * kBlock, x.begin() + (first + 20) * kBlock,
                          [&](float v) { peak = std::max(peak, std::fabs(v)); });
            return peak;
        };
        expectNoSilentSampleWhereBothPlay(run, level, kChange, kBlocks);
        const SCheck r = check(run, fade, kChange - 50);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << " at sample "
                                       << r.worstSample - kChange * kBlock << " after the first change";
        EXPECT_LE(r.worstResidual, untouched.worstResidual + 4.0f / static_cast<float>(fade))
            << "on output " << r.residualChannel << " at sample " << r.residualSample - kChange * kBlock
            << " after the first change (untouched " << untouched.worstResidual << ")";
        EXPECT_EQ(r.silentBlocks, 0);
    }
}

// A mode switch made while the output plays changes the modes, routes,
// lists and delays together: the output fades out once, switches at silence
// and fades in once (one part faded on its own: a second dip). The EQ and a
// centre mode within its class cross over in real time too: no dip at all.
TEST_F(ProcSwitch, AModeSwitchWhilePlayingDipsOnceOrCrossesOver)
{
    using Step = std::function<void(CQPProcessor&)>;
    const auto input = [](int m) -> Step { return [m](CQPProcessor& p) { p.getControl()->SetInputMode(m); }; };
    const auto output = [](int m) -> Step { return [m](CQPProcessor& p) { p.SetOutputMode(m); }; };
    struct SCase
    {
        const char* name;
        Step click;
        Step from; // the layout before, made and settled first (none: stereo in, Kivo 13.1 out, mode 3)
        int dips = 1;
    };
    const SCase cases[] = {
        {"output 3 -> 6", output(6), {}},
        {"output 3 -> 1", output(1), {}},
        {"output 3 -> 2", output(2), {}},
        {"output 4 -> 3", output(3), output(4)},
        // The same mode again (as a restored state sets it) changes nothing heard.
        {"output 3 -> 3", output(3), {}, 0},
        {"stereo -> stereo", input(1), {}, 0},
        {"output 3 -> 5", output(5), {}},
        {"output 1 -> 4", output(4), output(1)},
        {"output 6 -> 2", output(2), output(6)},
        {"stereo -> 5.1", input(2), {}},
        {"stereo -> 7.1", input(3), {}},
        {"stereo -> mono", input(0), {}},
        {"mono -> stereo", input(1), input(0)},
        {"5.1 -> stereo", input(1), input(2)},
        {"7.1 -> mono", input(0), input(3)},
        // A stereo input in an advanced centre mode builds a new centre,
        // which fills its history before the switch fades over to it.
        {"stereo -> mono, centre 3", input(0), [](CQPProcessor& p) { p.getControl()->SetCenterMode(3); }},
        {"mono -> stereo, centre 3", input(1),
         [](CQPProcessor& p) {
             p.getControl()->SetCenterMode(3);
             p.getControl()->SetInputMode(0);
         }},
        {"centre 2 -> 4", [](CQPProcessor& p) { p.getControl()->SetCenterMode(4); }, {}},
        {"centre 2 -> 1", [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); }, {}, 0},
        {"centre 2 -> 0", [](CQPProcessor& p) { p.getControl()->SetCenterMode(0); }, {}, 0},
        {"EQ on -> off", [](CQPProcessor& p) { p.getControl()->SetEQOn(false); }, {}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = preparedProcessor();
        if (c.from)
        {
            c.from(*p);
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        }
        SwitchRunner runner(*p);
        ASSERT_TRUE(runner.waitBlocks(100));
        const int first = runner.blockCount();
        c.click(*p);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(runner.waitBlocks(80));
        runner.stop();
        const auto [dips, longestGap] = countDips(runner.result(), first);
        // Blocks held up past the running window count as stopped: the
        // switch is then made at once, with no fade to count.
        if (longestGap < kStoppedAfterMs && p->getLockMissCount() == 0)
        {
            EXPECT_EQ(dips, c.dips) << "the longest wait for a block end " << longestGap << " ms";
        }
    }
}

// A centre mode asked for while a switch to a stereo input waits for its
// fade comes in the same version as the switch: the new advanced centre
// fills ahead on the stereo input that version gives it. Read from the mono
// input in force (no L), it ran on nothing, waited out the second's bound
// and took over empty: every output silent for its 4095 samples. The blocks
// are held up while both calls are made, so that neither version has
// played before the other is published.
TEST_F(ProcSwitch, ACentreAskedForBeforeAStereoSwitchPlaysFillsOnTheStereoInput)
{
    auto p = preparedProcessor();
    p->getControl()->SetInputMode(0);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    SwitchRunner runner(*p);
    ASSERT_TRUE(runner.waitBlocks(100));
    const int first = runner.blockCount();
    runner.pause();
    p->getControl()->SetInputMode(1);
    p->getControl()->SetCenterMode(3);
    // The centre is built on the control thread: its version is published
    // once the decided state holds its mode.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p->getCenterMode() != 3 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runner.resume();
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    // The second's bound, then the centre's latency and the fade in, played.
    ASSERT_TRUE(runner.waitBlocks(static_cast<int>(kRate / kBlock) + 40));
    runner.stop();
    EXPECT_EQ(p->getPlayingInputMode(), 1);
    EXPECT_EQ(p->getPlayingCenterMode(), 3);
    const SRun& run = runner.result();
    int silent = 0, longest = 0;
    float longestGap = 0.0f;
    for (size_t k = static_cast<size_t>(first); k < run.gain.size(); ++k)
    {
        bool zero = true;
        for (const auto& o : run.outputs)
            zero = zero
                   && std::all_of(o.begin() + static_cast<long>(k * kBlock),
                                  o.begin() + static_cast<long>((k + 1) * kBlock), [](float v) { return v == 0.0f; });
        silent = zero ? silent + 1 : 0;
        longest = std::max(longest, silent);
        longestGap = std::max(longestGap, run.gapMs[k]);
    }
    // Blocks held up past the running window count as stopped: the switch
    // is then made at once, the centre taken over as it stands.
    if (longestGap < kStoppedAfterMs && p->getLockMissCount() == 0)
    {
        EXPECT_EQ(longest, 0) << "silent blocks in a row after the switch";
    }
    else
        std::printf("(blocks held up %.0f ms, %d lock misses: counted as stopped)\n", static_cast<double>(longestGap),
                    p->getLockMissCount());
}

// The units of a switched layout are set up once the blocks play the
// switch, however late a block comes: the blocks stall right after the
// switch is decided, before its fade has played, for longer than a fade and
// two blocks (the control thread's wait once gave up there and set up the
// running room units for the new layout while the old one still played: a
// step of a third of the peak on the outputs only one layout has) and less
// than the time after which blocks count as stopped.
TEST_F(ProcSwitch, ALayoutsUnitsAreSetUpOnlyOnceALateBlockPlaysItsSwitch)
{
    using Step = std::function<void(CQPProcessor&)>;
    using Playing = std::function<int(const CQPProcessor&)>;
    const Playing in = [](const CQPProcessor& p) { return p.getPlayingInputMode(); };
    const Playing out = [](const CQPProcessor& p) { return p.getPlayingOutputMode(); };
    struct SCase
    {
        const char* name;
        Step click;
        Playing playing;
        int to;
    };
    const SCase cases[] = {
        {"stereo -> 7.1", [](CQPProcessor& p) { p.getControl()->SetInputMode(3); }, in, 3},
        {"7.1 -> stereo", [](CQPProcessor& p) { p.getControl()->SetInputMode(1); }, in, 1},
        {"stereo -> mono", [](CQPProcessor& p) { p.getControl()->SetInputMode(0); }, in, 0},
        {"output 3 -> 6", [](CQPProcessor& p) { p.SetOutputMode(6); }, out, 6},
    };
    constexpr auto kStall = std::chrono::milliseconds(80);
    auto p = preparedProcessor();
    SwitchRunner runner(*p);
    ASSERT_TRUE(runner.waitBlocks(100));
    int judged = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.playing(*p), c.to);
        std::mutex mutex;
        std::condition_variable setUp;
        int playingAtSetUp = -1; // the mode the blocks played when the units were set up
        bool playedWhenStalled = true;
        p->getControl()->afterSwitchForTests = [&] {
            runner.pause();
            playedWhenStalled = c.playing(*p) == c.to;
        };
        p->getControl()->beforeLayoutUnitsForTests = [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            if (playingAtSetUp < 0)
                playingAtSetUp = c.playing(*p);
            setUp.notify_all();
        };
        // While blocks play, the switch itself may be made on the control
        // thread after the click returns.
        c.click(*p);
        {
            std::unique_lock<std::mutex> lock(mutex);
            setUp.wait_for(lock, kStall, [&] { return playingAtSetUp >= 0; });
        }
        runner.resume();
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        p->getControl()->afterSwitchForTests = nullptr;
        p->getControl()->beforeLayoutUnitsForTests = nullptr;
        // A switch the control thread made after the stall's wait (a loaded
        // machine) paused the blocks after the resume above.
        runner.resume();
        ASSERT_TRUE(runner.waitBlocks(40));
        ASSERT_EQ(c.playing(*p), c.to);
        ASSERT_GE(playingAtSetUp, 0) << "the layout's units were never set up";
        // A switch the blocks played before they stalled tells nothing.
        if (playedWhenStalled)
            continue;
        ++judged;
        EXPECT_EQ(playingAtSetUp, c.to) << "the units were set up while the blocks played the old layout";
    }
    EXPECT_GT(judged, 0);
}

// A mode switch made while blocks play returns once it is decided: the
// blocks fade over to it on their own, and the work that builds on it goes
// to the control thread. A caller that waited for the blocks to play it
// spent a fade and more on its thread (16 to 25 ms at these blocks; the
// editor's thread froze).
TEST_F(ProcSwitch, AModeSwitchReturnsBeforeTheBlocksPlayIt)
{
    using Step = std::function<void(CQPProcessor&)>;
    using Playing = std::function<int(const CQPProcessor&)>;
    const Playing in = [](const CQPProcessor& p) { return p.getPlayingInputMode(); };
    const Playing out = [](const CQPProcessor& p) { return p.getPlayingOutputMode(); };
    const Playing centre = [](const CQPProcessor& p) { return p.getPlayingCenterMode(); };
    struct SCase
    {
        const char* name;
        Step click;
        Playing playing;
        int to;
        bool fills = false; // a new advanced centre fills its history first
    };
    const SCase cases[] = {
        {"output 4 -> 6", [](CQPProcessor& p) { p.SetOutputMode(6); }, out, 6},
        {"output 6 -> 4", [](CQPProcessor& p) { p.SetOutputMode(4); }, out, 4},
        {"stereo -> 5.1", [](CQPProcessor& p) { p.getControl()->SetInputMode(2); }, in, 2},
        {"5.1 -> stereo", [](CQPProcessor& p) { p.getControl()->SetInputMode(1); }, in, 1},
        {"centre 0 -> 1", [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); }, centre, 1},
        {"centre 1 -> 0", [](CQPProcessor& p) { p.getControl()->SetCenterMode(0); }, centre, 0},
        // A new advanced centre fills its history first (4095 samples), the
        // old mode sounding on: the blocks wait for it, not the caller.
        {"centre 0 -> 3", [](CQPProcessor& p) { p.getControl()->SetCenterMode(3); }, centre, 3, true},
        {"centre 3 -> 0", [](CQPProcessor& p) { p.getControl()->SetCenterMode(0); }, centre, 0},
    };
    auto p = preparedProcessor();
    SwitchRunner runner(*p);
    ASSERT_TRUE(runner.waitBlocks(100));
    const double blockMs = 1000.0 * kBlock / kRate;
    std::vector<double> callMs;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.playing(*p), c.to);
        const unsigned waits = CQPProcessorTestAccess::_BlockWaitsHere();
        const auto start = std::chrono::steady_clock::now();
        c.click(*p);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        callMs.push_back(ms);
        // Not a guess from the call's time, which a busy machine stretches:
        // the caller's own count of waits for the blocks.
        EXPECT_EQ(CQPProcessorTestAccess::_BlockWaitsHere(), waits)
            << "the call waited for the blocks to play the switch (" << ms << " ms)";
        // A new centre is built on the control thread (50 to 170 ms), then
        // takes 4095 samples of blocks to fill: a call that returns before
        // it is in, or before it has filled, waited for neither.
        if (c.fills)
        {
            const auto* unit =
                dynamic_cast<const CEffAdvCenter*>(Inside(p)._Unit(IQPControlProcessor::EUnit::advCenter));
            if (unit != nullptr)
            {
                EXPECT_FALSE(unit->HasFilled()) << "the call waited " << ms << " ms for the new centre to fill";
            }
        }
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.playing(*p) != c.to && std::chrono::steady_clock::now() < deadline)
            ASSERT_TRUE(runner.waitBlocks(1));
        ASSERT_EQ(c.playing(*p), c.to) << "the blocks never played the switch";
        ASSERT_TRUE(runner.waitBlocks(20));
    }
    std::sort(callMs.begin(), callMs.end());
    std::printf("mode calls: median %.2f ms, slowest %.2f ms (a block is %.2f ms)\n", callMs[callMs.size() / 2],
                callMs.back(), blockMs);
}

// Holds the thread that builds the next advanced centre until letGo (or a
// minute), with the control mutex it builds under, and records whether each
// build ran on the control thread. The control thread must be done with
// its work before the hold goes.
class CentreBuildHold
{
public:
    explicit CentreBuildHold(CQPControl& c) : control(c)
    {
        control.beforeCentreBuildForTests = [this] {
            std::unique_lock<std::mutex> lock(m);
            builds.push_back(juce::Thread::getCurrentThread() == &control);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        };
    }
    ~CentreBuildHold()
    {
        letGo();
        control.beforeCentreBuildForTests = nullptr;
    }
    CentreBuildHold(const CentreBuildHold&) = delete;
    CentreBuildHold& operator=(const CentreBuildHold&) = delete;

    bool waitForBuild()
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return !builds.empty(); });
    }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }
    std::vector<bool> builtOnControlThread()
    {
        const std::lock_guard<std::mutex> lock(m);
        return builds;
    }

private:
    CQPControl& control;
    std::mutex m;
    std::condition_variable changed;
    std::vector<bool> builds;
    bool released = false;
};

// Clicks from threads standing for the editor's, one per click, each made
// just after a block (the blocks play in real time when it looks); true
// when the call returned within 10 s.
class EditorClicks
{
public:
    explicit EditorClicks(SwitchRunner& r) : runner(r) {}
    ~EditorClicks() { join(); }
    EditorClicks(const EditorClicks&) = delete;
    EditorClicks& operator=(const EditorClicks&) = delete;

    bool operator()(std::function<void()> call)
    {
        EXPECT_TRUE(runner.waitBlocks(1));
        calls.push_back(std::async(std::launch::async, std::move(call)));
        return calls.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    void join()
    {
        for (auto& call : calls)
            call.get();
        calls.clear();
    }

private:
    SwitchRunner& runner;
    std::vector<std::future<void>> calls;
};

// Waits (bounded against a hang only) until the blocks play centre mode m.
bool playsCentre(const CQPProcessor& p, SwitchRunner& runner, int m)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p.getPlayingCenterMode() != m && std::chrono::steady_clock::now() < deadline)
        if (!runner.waitBlocks(1))
            return false;
    return p.getPlayingCenterMode() == m;
}

// The editor's thread neither builds a new advanced centre nor waits for
// the control thread while it builds one: the call leaves the build to the
// control thread and returns, and the mode reads back as asked at once. A
// newer click replaces one still waiting (no stale build), what the
// editor's periodic update reads meanwhile answers without waiting, the
// state saves the newest mode asked for without waiting either, and the
// centre arrives and plays. A call that built or waited would not return
// before the hold is let go.
TEST_F(ProcSwitch, ACentreModeClickedWhilePlayingIsBuiltOnTheControlThread)
{
    auto p = preparedProcessor();
    CQPControl& control = *p->getControl();
    CentreBuildHold hold(control);
    SwitchRunner runner(*p);
    EditorClicks click(runner);
    const auto centre = [&control](int m) { return [&control, m] { control.SetCenterMode(m); }; };
    ASSERT_TRUE(runner.waitBlocks(50));
    ASSERT_LT(p->getPlayingCenterMode(), 3); // no advanced centre yet
    // What the editor's periodic update asks the model: the routing presets and the bus.
    control.setBus("Bus 2");
    const auto editorReads = [&control] {
        return std::make_pair(
            std::array<bool, 4>{control.IsRtC24(), control.IsRtSMPTE(), control.IsRtDTS(), control.IsRtD()},
            control.GetBusName());
    };
    const auto before = editorReads();

    const bool returned3 = click(centre(3));
    EXPECT_EQ(control.GetRequestedModes().centre, 3);
    EXPECT_TRUE(hold.waitForBuild()) << "no centre was built";
    // While the control thread builds (holding the control mutex): two more
    // clicks, the newest of which is shown and saved.
    const bool returned0 = click(centre(0));
    const bool returned4 = click(centre(4));
    EXPECT_EQ(control.GetRequestedModes().centre, 4);
    auto asked = std::async(std::launch::async, editorReads);
    const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto saved = std::async(std::launch::async, [&p] {
        juce::MemoryBlock block;
        p->getStateInformation(block);
        return block;
    });
    const bool savedAtOnce = saved.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    hold.letGo();
    click.join();
    EXPECT_TRUE(returned3 && returned0 && returned4) << "a click waited for the centre's build";
    EXPECT_TRUE(savedAtOnce) << "the save waited for the centre's build";
    EXPECT_TRUE(answered) << "the editor's reads waited for the centre's build";
    EXPECT_EQ(asked.get(), before);

    ASSERT_TRUE(control.WaitForPresetThread());
    ASSERT_TRUE(playsCentre(*p, runner, 4)) << "the blocks never played the centre";
    EXPECT_EQ(control.GetRequestedModes().centre, -1);
    EXPECT_EQ(hold.builtOnControlThread(), std::vector<bool>{true}) << "one build, on the control thread";
    const juce::MemoryBlock block = saved.get();
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getIntAttribute("Center_Mode", -1), 4);

    // It plays: the centre channel carries the sine.
    const auto* unit = dynamic_cast<const CEffAdvCenter*>(Inside(p)._Unit(IQPControlProcessor::EUnit::advCenter));
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(runner.waitBlocks(40));
    runner.stop();
    const auto& out = runner.result().outputs[static_cast<size_t>(p->getLabelOutput(kLabelC))];
    float peak = 0.0f;
    for (size_t i = out.size() - 20 * kBlock; i < out.size(); ++i)
        peak = std::max(peak, std::fabs(out[i]));
    EXPECT_GT(peak, 0.05f);
}

// The processor's state as it stands, with some fields changed: as the
// legacy binary record or as the attribute chunk (empty if none was read).
juce::MemoryBlock ChangedState(CQPProcessor& p, bool legacy, const std::function<void(SQPState&)>& inRecord,
                               const std::function<void(juce::XmlElement&)>& inAttributes)
{
    juce::MemoryBlock changed;
    if (legacy)
    {
        SQPState s;
        p.getControl()->_GetState(s);
        inRecord(s);
        changed.setSize(static_cast<size_t>(CQPControl::kLegacyStateSize), true);
        std::memcpy(changed.getData(), &s, sizeof s);
        return changed;
    }
    juce::MemoryBlock now;
    p.getStateInformation(now);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(now.getData(), static_cast<int>(now.getSize()));
    if (xml == nullptr)
        return changed;
    inAttributes(*xml);
    juce::AudioProcessor::copyXmlToBinary(*xml, changed);
    return changed;
}

// A state restored while a centre is built and another mode waits replaces
// what was asked for before it: the mode waiting is not made after it. The
// restore waits neither for the control mutex the build holds nor for the
// build: it goes to the control thread, behind the build, and the editor
// reads the modes it asks for meanwhile. The attribute chunk and the legacy
// binary record alike.
TEST_F(ProcSwitch, AStateRestoredWhileACentreIsBuiltOutranksTheModesAskedBefore)
{
    for (const bool legacy : {false, true})
    {
        SCOPED_TRACE(legacy ? "legacy record" : "attributes");
        auto p = preparedProcessor();
        CQPControl& control = *p->getControl();
        const juce::MemoryBlock restored = ChangedState(
            *p, legacy, [](SQPState& s) { s.nCenterMode = 1; },
            [](juce::XmlElement& xml) { xml.setAttribute("Center_Mode", 1); });
        ASSERT_GT(restored.getSize(), 0u);
        CentreBuildHold hold(control);
        SwitchRunner runner(*p);
        EditorClicks click(runner);
        ASSERT_TRUE(runner.waitBlocks(50));
        EXPECT_TRUE(click([&control] { control.SetCenterMode(3); }));
        ASSERT_TRUE(hold.waitForBuild());
        EXPECT_TRUE(click([&control] { control.SetCenterMode(4); }));
        EXPECT_TRUE(click([&control] { control.SetOutputMode(6); }));
        auto restore = std::async(std::launch::async, [&p, &restored] {
            p->setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
        });
        EXPECT_EQ(restore.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the restore waited for the centre's build";
        EXPECT_TRUE(control.IsRestoreWaiting());
        const CQPControl::SModeRequests shown = control.GetRequestedModes();
        EXPECT_EQ(shown.centre, 1);
        EXPECT_NE(shown.output, 6);
        hold.letGo();
        click.join();
        restore.get();
        ASSERT_TRUE(control.WaitForPresetThread());
        EXPECT_TRUE(playsCentre(*p, runner, 1));
        EXPECT_NE(p->getOutputMode(), 6);
        const CQPControl::SModeRequests asked = control.GetRequestedModes();
        EXPECT_EQ(asked.centre, -1);
        EXPECT_EQ(asked.output, -1);
    }
}

// Every attribute of chunk `a` that `b` holds too, compared: those that differ, by name.
std::vector<juce::String> differingAttributes(const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    const auto x = juce::AudioProcessor::getXmlFromBinary(a.getData(), static_cast<int>(a.getSize()));
    const auto y = juce::AudioProcessor::getXmlFromBinary(b.getData(), static_cast<int>(b.getSize()));
    if (x == nullptr || y == nullptr)
        return {"(no chunk)"};
    std::vector<juce::String> differ;
    for (int i = 0; i < x->getNumAttributes(); ++i)
        if (y->getStringAttribute(x->getAttributeName(i), "(none)") != x->getAttributeValue(i))
            differ.push_back(x->getAttributeName(i));
    return differ;
}

// A state restored while blocks play in real time neither builds the
// advanced centre it asks for nor waits while the control thread builds it:
// the host's call returns at once (it built the centre on the host's thread,
// 110 ms and more, and loaded the room there), a save right after it holds
// the restored state, and the centre arrives, built once, on the control
// thread, with the rest of the state. The same for the attribute chunk and
// the legacy binary record.
TEST_F(ProcSwitch, AStateRestoredWhilePlayingLeavesItsCentreToTheControlThread)
{
    for (const bool legacy : {false, true})
    {
        SCOPED_TRACE(legacy ? "legacy record" : "attributes");
        auto p = preparedProcessor();
        CQPControl& control = *p->getControl();
        ASSERT_LT(p->getPlayingCenterMode(), 3); // no advanced centre yet
        int restoredEq = 0;
        const juce::MemoryBlock restored = ChangedState(
            *p, legacy,
            [&](SQPState& s) {
                s.nCenterMode = 3;
                s.nOutputMode = 6;
                s.nEqOn = restoredEq = s.nEqOn != 0 ? 0 : 1;
            },
            [&](juce::XmlElement& xml) {
                xml.setAttribute("Center_Mode", 3);
                xml.setAttribute("Output_Mode", 6);
                xml.setAttribute("EQ_On", restoredEq = xml.getBoolAttribute("EQ_On") ? 0 : 1);
                xml.setAttribute("Param_" + juce::String(kParamAmbience), 5.5 / 8.0);
                xml.setAttribute("Param_" + juce::String(kParamStrength), 0.8);
            });
        ASSERT_GT(restored.getSize(), 0u);
        CentreBuildHold hold(control);
        SwitchRunner runner(*p);
        ASSERT_TRUE(runner.waitBlocks(50));
        std::atomic<double> callMs{-1.0};
        auto restore = std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            p->setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
            callMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        });
        const bool returned = restore.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        auto saved = std::async(std::launch::async, [&p] {
            juce::MemoryBlock block;
            p->getStateInformation(block);
            return block;
        });
        const bool savedAtOnce = saved.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(hold.waitForBuild()) << "no centre was built";
        hold.letGo();
        restore.get();
        EXPECT_TRUE(returned) << "the restore built the centre or waited for its build";
        EXPECT_TRUE(savedAtOnce) << "the save waited for the centre's build";
        std::printf("%s restore call: %.2f ms (a block is %.2f ms)\n", legacy ? "legacy" : "attribute", callMs.load(),
                    1000.0 * kBlock / kRate);

        ASSERT_TRUE(control.WaitForPresetThread());
        ASSERT_TRUE(playsCentre(*p, runner, 3)) << "the blocks never played the centre";
        EXPECT_EQ(hold.builtOnControlThread(), std::vector<bool>{true}) << "one build, on the control thread";
        EXPECT_EQ(p->getOutputMode(), 6);
        juce::MemoryBlock made;
        p->getStateInformation(made);
        const auto xml = juce::AudioProcessor::getXmlFromBinary(made.getData(), static_cast<int>(made.getSize()));
        ASSERT_NE(xml, nullptr);
        EXPECT_EQ(xml->getIntAttribute("Center_Mode", -1), 3);
        EXPECT_EQ(xml->getIntAttribute("Output_Mode", -1), 6);
        EXPECT_EQ(xml->getIntAttribute("EQ_On", -1), restoredEq);
        EXPECT_EQ(p->isEQOn(), restoredEq != 0);
        if (!legacy)
        {
            EXPECT_FLOAT_EQ(p->getParameter(kParamAmbience), 5.5f / 8.0f);
        }
        EXPECT_EQ(differingAttributes(saved.get(), made), std::vector<juce::String>{}) << "saved before it was made";
    }
}

// Offline, as a DAW bounces automation: a room change mid-render fades as it
// does in real time, and the new room's units fade their inputs in, so its
// responses set in without a step (they stepped by 9 to 15 % of the peak,
// 30 to 50 ms after the change). Each change is in before the next block
// (an offline block waits for it), so the render does not depend on timing.
TEST_F(ProcSwitch, AnOfflineRoomChangeSetsInWithoutAStep)
{
    for (const auto& change : {std::pair{0.0625f, 0.8125f}, std::pair{0.3125f, 0.5625f}})
    {
        const float from = change.first, to = change.second;
        SCOPED_TRACE(testing::Message() << "Ambience " << from << " -> " << to);
        auto p = makeControlledProcessor();
        p->setNonRealtime(true);
        p->prepareToPlay(kRate, kBlock);
        p->setParameter(kParamAmbience, from);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        const SRun run = renderOffline(*p, 400, [&](int k) {
            if (k == 200)
                p->setParameter(kParamAmbience, to);
        });
        EXPECT_GT(p->getControl()->GetPresetApplyCount(), 1);
        const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), 150);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << " at sample " << r.worstSample;
        EXPECT_EQ(r.silentBlocks, 0);
    }
}

// Offline, the EQ switch (automated in a bounce) crosses over as it does in
// real time: its pass publishes the switch and the offline blocks, which
// wait for the pass only that long, cross over to it. Made at once under the
// lock it cut the output to silence mid-sine (a step of 60 to 97 % of the
// peak). The render stays the same from run to run.
TEST_F(ProcSwitch, AnOfflineEQSwitchFadesWithoutAStep)
{
    const auto render = [&] {
        auto p = makeControlledProcessor();
        p->setNonRealtime(true);
        p->prepareToPlay(kRate, kBlock);
        p->setParameter(kParamBass, 1.0f);
        p->setParameter(kParamTreble, 0.0f);
        EXPECT_TRUE(p->waitForParameterApplier(10000));
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        const SRun run = renderOffline(*p, 400, [&](int k) {
            if (k == 200 || k == 300)
                p->setParameter(kParamEQ, k == 200 ? 0.0f : 1.0f);
        });
        const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), 150);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << " at sample " << r.worstSample;
        EXPECT_LE(r.worstResidual, 4.0f / static_cast<float>(p->getSwitchFade().GetFadeSamples()))
            << "on output " << r.residualChannel << " at sample " << r.residualSample;
        EXPECT_EQ(r.silentBlocks, 0);
        return run.outputs;
    };
    const auto first = render();
    EXPECT_EQ(render(), first);
}

// Offline, EQ and Ambience automated together: each switch and room fades as
// when alone, no output is cut, and two renders are the same to the bit
// (they cut the centre and eight other outputs to 0 at a block start, and two
// runs differed).
TEST_F(ProcSwitch, AnOfflineRenderWithEQAndAmbienceAutomatedIsTheSameEachTime)
{
    const auto render = [&] {
        auto p = makeControlledProcessor();
        p->setNonRealtime(true);
        p->prepareToPlay(kRate, kBlock);
        p->setParameter(kParamBass, 1.0f);
        EXPECT_TRUE(p->waitForParameterApplier(10000));
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        // Both lanes move from block 160 on, in the same block, every 10
        // blocks (the room three rooms on each time).
        const SRun run = renderOffline(*p, 420, [&](int k) {
            if (k < 160 || k >= 380 || (k - 160) % 10 != 0)
                return;
            const int step = (k - 160) / 10;
            p->setParameter(kParamAmbience, (static_cast<float>(step * 3 % 8) + 0.5f) / 8.0f);
            p->setParameter(kParamEQ, step % 2 == 0 ? 0.0f : 1.0f);
        });
        const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), 150);
        EXPECT_LE(r.worstExcess, 0.0f) << "a step on output " << r.worstChannel << " at sample " << r.worstSample;
        EXPECT_EQ(r.silentBlocks, 0);
        return run.outputs;
    };
    const auto first = render();
    const auto second = render();
    for (size_t c = 0; c < first.size(); ++c)
    {
        const auto at = std::mismatch(first[c].begin(), first[c].end(), second[c].begin(), second[c].end());
        EXPECT_TRUE(at.first == first[c].end() && at.second == second[c].end())
            << "output " << c << " differs from sample " << (at.first - first[c].begin());
    }
}

// The envelope alone: a fade out for waiting units ends in the block that
// covers its length, whatever the rate and block size, so the take-over
// never costs a block of silence spent on the last hair of a fade; and the
// fade in after it is complete as many samples later.
// A host that splits its cycle at automation points into pieces of 1 to
// 127 samples, with a play position on every other piece only (JUCE's LV2
// wrapper has one only in the runs the host sent one in), plays on: no
// output steps beyond the sine's own or falls silent, nothing restarts.
// A real relocation (the transport stops, then plays from elsewhere) fades
// out and in, without a step either.
TEST_F(ProcSwitch, APlayPositionOnEveryOtherPieceOfSplitBlocksNeitherStepsNorCuts)
{
    auto p = makeControlledProcessor();
    p->prepareToPlay(kRate, kBlock);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    TestPlayHead head;
    p->setPlayHead(&head);
    SRun run;
    long long t = 0; // samples played
    int restartsSettled = 0, restartsSplit = 0;
    long long splitEnd = 0;
    std::thread audio([&] {
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        juce::MidiBuffer midi;
        auto play = [&](int n, bool present, std::int64_t position) {
            b.setSize(kOutputs, n, false, false, true);
            fillSine(b, n, t, kAmplitude, kFrequency, static_cast<float>(kRate));
            head.present = present;
            head.time = position;
            p->processBlock(b, midi);
            for (int c = 0; c < kOutputs; ++c)
                run.outputs[static_cast<size_t>(c)].insert(run.outputs[static_cast<size_t>(c)].end(),
                                                           b.getReadPointer(c), b.getReadPointer(c) + n);
            t += n;
        };
        const std::int64_t origin = 10 * 48000;
        for (int k = 0; k < 200; ++k) // settled, the transport moving
            play(kBlock, true, origin + t);
        restartsSettled = p->getTransportRestarts();
        std::mt19937 random(58);
        std::uniform_int_distribution<int> length(1, 127);
        for (int k = 0; t < 400 * kBlock; ++k)
            play(length(random), k % 2 == 1, origin + t);
        restartsSplit = p->getTransportRestarts();
        splitEnd = t;
        for (int k = 0; k < 4; ++k) // stopped
            play(kBlock, true, origin + splitEnd);
        for (int k = 0; k < 200; ++k) // played from elsewhere
            play(kBlock, true, 3 * 48000 + (t - splitEnd));
    });
    audio.join();
    const size_t blocks = run.outputs[0].size() / kBlock;
    for (auto& o : run.outputs)
        o.resize(blocks * kBlock);
    run.held.assign(blocks, false);
    run.missed.assign(blocks, false);

    EXPECT_EQ(restartsSplit, restartsSettled) << "a position on every other piece is no transport start";
    EXPECT_EQ(p->getTransportRestarts(), restartsSplit + 1) << "the relocation restarts the units once";
    const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), 150);
    EXPECT_LE(r.worstExcess, 0.0f) << "a step beyond the sine's on output " << r.worstChannel << " at sample "
                                   << r.worstSample << " (the pieces end at " << splitEnd << ")";
    EXPECT_EQ(r.silentBlocks, 0);
    // No output that played before the pieces falls silent for a block among them.
    for (int c = 0; c < kOutputs; ++c)
    {
        const auto& x = run.outputs[static_cast<size_t>(c)];
        float before = 0.0f;
        for (size_t i = 100 * kBlock; i < 200 * kBlock; ++i)
            before = std::max(before, std::fabs(x[i]));
        if (before < 1e-3f)
            continue;
        for (size_t k = 200; k < static_cast<size_t>(splitEnd / kBlock); ++k)
        {
            float peak = 0.0f;
            for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i)
                peak = std::max(peak, std::fabs(x[i]));
            EXPECT_GT(peak, 0.0f) << "output " << c << " silent in block " << k;
            if (peak == 0.0f)
                break;
        }
    }
}

// A play head for the first seconds: stopped at 0, or rolling from the
// block `rollsAt` on, as a DAW's transport does when it starts.
class RollingPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!present)
            return {};
        PositionInfo info;
        const bool rolling = rollsAt >= 0 && block.load() >= rollsAt;
        info.setTimeInSamples(rolling ? static_cast<std::int64_t>(block.load() - rollsAt) * blockSize : 0);
        info.setIsPlaying(rolling);
        return info;
    }

    bool present = true;
    int rollsAt = -1; // never
    int blockSize = 0;
    std::atomic<int> block{0};
};

// A fresh instance plays real-time blocks from the first one after
// prepareToPlay on: the units its first state asks for are built meanwhile
// on other threads and taken over while the output plays, and the
// transport may start among them. Nothing of that steps: each part sets in
// from silence or fades in. The first units may be built before the first
// block and still be taken over blocks later (a unit change that the first
// blocks overtook: the preset thread of a loaded host); held open here,
// their taps set in with steps of 4 to 30 % of a channel's peak unless
// their inputs fade in. The blocks are a DAW's (1024).
struct SFirstSecondsCase
{
    const char* name;
    bool present;
    int rollsAt;
    int takeOverAt; // the block from which the first units may take over
};
const SFirstSecondsCase kFirstSeconds[] = {
    {"no play head", false, -1, 0},
    {"stopped", true, -1, 0},
    {"rolling from the first block", true, 0, 0},
    {"stopped, then rolling", true, 4, 0},
    {"stopped, then rolling late", true, 20, 0},
    {"units taken over late, no play head", false, -1, 10},
    {"units taken over late, stopped", true, -1, 10},
    {"units taken over late, then rolling", true, 40, 10},
};
void PrintTo(const SFirstSecondsCase& c, std::ostream* os) { *os << c.name; }

// One test per case, so that the program's parts share them out.
class ProcSwitchFirstSeconds : public ProcSwitch, public testing::WithParamInterface<SFirstSecondsCase>
{
};

TEST_P(ProcSwitchFirstSeconds, TheFirstSecondsOfRealTimePlaySetInWithoutAStep)
{
    constexpr int kLarge = 1024;
    constexpr int kLargeBlocks = 3 * 48000 / kLarge; // 3 s
    constexpr double kInputFade = 960.0;
    const SFirstSecondsCase& c = GetParam();
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
        auto p = makeControlledProcessor();
        RollingPlayHead head;
        head.present = c.present;
        head.rollsAt = c.rollsAt;
        head.blockSize = kLarge;
        p->setPlayHead(&head);
        if (c.takeOverAt > 0)
            Inside(p)._BeginUnitChange();
        p->prepareToPlay(kRate, kLarge);
        if (c.takeOverAt > 0)
        {
            ASSERT_TRUE(p->getControl()->WaitForPresetThread()); // built before any block
        }
        std::atomic<int> played{0};
        SRun run;
        for (auto& o : run.outputs)
            o.reserve(static_cast<size_t>(kLargeBlocks * kLarge));
        std::thread audio([&] {
            juce::AudioBuffer<float> b(kOutputs, kLarge);
            juce::MidiBuffer midi;
            auto next = std::chrono::steady_clock::now();
            const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * kLarge / kRate));
            auto lastEnd = next;
            for (int k = 0; k < kLargeBlocks; ++k)
            {
                head.block = k;
                b.clear();
                for (int i = 0; i < kLarge; ++i)
                {
                    const double t = k * kLarge + i;
                    const double phase = 2.0 * 3.14159265358979 * kFrequency * t / kRate;
                    // A sine on the left, a cosine on the right (every
                    // output gets some), faded in over 20 ms so that
                    // nothing sets in with a step of the input's own.
                    const double in = t < kInputFade ? 0.5 - 0.5 * std::cos(3.14159265358979 * t / kInputFade) : 1.0;
                    b.setSample(0, i, static_cast<float>(kAmplitude * in * std::sin(phase)));
                    b.setSample(1, i, static_cast<float>(kAmplitude * in * std::cos(phase)));
                }
                const bool heldBefore = p->getSwitchFade().IsHeld();
                const int missesBefore = p->getLockMissCount();
                p->processBlock(b, midi);
                const auto ended = std::chrono::steady_clock::now();
                // Judged in blocks of kBlock.
                for (int q = 0; q < kLarge / kBlock; ++q)
                {
                    run.held.push_back(heldBefore || p->getSwitchFade().IsHeld());
                    run.missed.push_back(p->getLockMissCount() != missesBefore);
                    run.gapMs.push_back(
                        q == 0 && k > 0 ? std::chrono::duration<float, std::milli>(ended - lastEnd).count() : 0.0f);
                }
                lastEnd = ended;
                ++played;
                for (int ch = 0; ch < kOutputs; ++ch)
                    run.outputs[static_cast<size_t>(ch)].insert(run.outputs[static_cast<size_t>(ch)].end(),
                                                                b.getReadPointer(ch), b.getReadPointer(ch) + kLarge);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        if (c.takeOverAt > 0)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (played.load() < c.takeOverAt && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Inside(p)._EndUnitChange();
        }
        audio.join();
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        Inside(p)._ServiceMessageThread();
        p->setPlayHead(nullptr);
        const SCheck r = check(run, p->getSwitchFade().GetFadeSamples(), kLarge / kBlock);
        if (p->getLockMissCount() != 0)
            continue;
        EXPECT_LE(r.worstResidual, 4.0f / static_cast<float>(p->getSwitchFade().GetFadeSamples()))
            << "a step of " << r.worstResidual << " on output " << r.residualChannel << " at sample "
            << r.residualSample << " (block " << r.residualSample / kLarge << " of " << kLarge << ", at "
            << r.residualSample % kLarge << "); the longest wait for a block end " << r.longestGap << " ms";
    }
}
INSTANTIATE_TEST_SUITE_P(EveryStart, ProcSwitchFirstSeconds, testing::ValuesIn(kFirstSeconds));

TEST(SwitchFadeEnvelope, AFadeEndsInTheBlockThatCoversItsLength)
{
    for (const int rate : {22050, 44100, 48000, 88200, 96000, 192000})
        for (const int n : {1, 7, 64, 256, 500, 720, 1024})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << n);
            CSwitchFade fade;
            fade.SetSampleRate(rate);
            std::vector<float> ones(static_cast<size_t>(n), 1.0f);
            float* channel = ones.data();
            fade.BeginBlock(true, false, false);
            fade.Apply(&channel, 1, n);
            fade.EndBlock(false);
            const int blocksNeeded = (fade.GetFadeSamples() + n - 1) / n;
            int blocks = 0;
            bool promoted = false;
            while (!promoted && blocks < blocksNeeded + 2)
            {
                std::fill(ones.begin(), ones.end(), 1.0f);
                EXPECT_FALSE(fade.BeginBlock(false, true, false));
                fade.Apply(&channel, 1, n);
                promoted = fade.PromoteAtEnd();
                fade.EndBlock(false);
                ++blocks;
            }
            EXPECT_TRUE(promoted);
            EXPECT_EQ(blocks, blocksNeeded);
            EXPECT_EQ(fade.GetGain(), 0.0f);
            // Back up: the first block after the take-over plays.
            std::fill(ones.begin(), ones.end(), 1.0f);
            fade.BeginBlock(false, false, false);
            fade.Apply(&channel, 1, n);
            EXPECT_GT(ones[0], 0.0f);
            for (int k = 1; k < blocksNeeded; ++k)
            {
                fade.BeginBlock(false, false, false);
                fade.Apply(&channel, 1, n);
            }
            EXPECT_EQ(fade.GetGain(), 1.0f);
        }
}

} // namespace proc_switch_test
