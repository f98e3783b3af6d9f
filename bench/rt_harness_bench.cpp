// The processor run as a DAW runs it, under the ways parameters and modes
// reach it, counting what its audio thread must never do.
//
//   rt_harness_bench [--seconds S] [--warmup S] [--cases A,B|ci|all] [--switch-blocks N]
//                    [--ui-hz F] [--change-hz F] [--no-fifo] [--sites N] [--trace PREFIX] [--stall MS]
//                    [--fail-on silent,locks,waits,audio-waits,allocs,times,discontinuous,model] [--list]
//
// Setting: 48 kHz, blocks of 256, stereo in and 14 channels out (the default
// layout, Kivo 13.1), the default state ("Medium 1"); a 440 Hz sine at
// -6 dBFS in both inputs. The audio thread runs with SCHED_FIFO when the
// system allows it (else at normal priority, said in the heading) and is
// paced in real time: block k starts at k x 256 / 48000 s after the start.
// Each case gets a fresh processor, set up (the control model's units
// installed), then --warmup seconds (default 3) played unpaced and not
// counted, so that every room's response has filled; then --seconds
// (default 30) in real time.
//
// Cases:
// - untouched: nothing moves; the reference of the block times.
// - alone:<name>: one parameter automated on the audio thread (each of the
//   15), as the VST3 and LV2 wrappers deliver it: before the block, on the
//   thread that runs it, setValue and then JUCE's listener call. Values
//   follow a triangle of 2 s (switches flip at its middle; Volume stays
//   between 0.3 and 0.9, since 0 is silence by meaning). Mute, Solo and the
//   spare are not automatable (a DAW offers no lane for them), but the
//   wrappers deliver them the same way when a host sets them. Mute silences
//   by meaning: its muted blocks are not counted as silent.
// - all-audio: every parameter but Mute, together, on the audio thread.
// - all15-audio: all 15, Mute and Volume among them, on the audio thread.
// - all-second-thread: the same from two audio threads that take turns
//   every --switch-blocks blocks (default 8), as a host that moves the
//   plug-in between its worker threads.
// - all-message: the same from the message thread at --ui-hz (default 60),
//   through what the editor calls (setValueNotifyingHost inside a gesture).
// - modes: on the message thread, --change-hz times a second (default 10),
//   the next input mode, centre mode or output mode in turn, through the
//   editor's calls (CQPControl::SetInputMode, SetCenterMode,
//   CQPProcessor::SetOutputMode).
// - rooms: on the message thread, --change-hz times a second, the next
//   Ambience value (all eight in turn), through the parameter object.
// - still:<k> (k = 0 .. 7; `still` names the eight, `all` none of them):
//   nothing moves, as untouched, with Ambience at its value k from before
//   the warm-up: what each room costs a block by itself, against which the
//   rooms case's changes can be read.
// - restore: on the message thread, once a second, setStateInformation
//   with one of two states in turn (the state the case started with, and
//   one with another room, centre mode, EQ switch and levels), as a host
//   recalls a preset or snapshot while playing. The other state is in
//   centre mode 4 (the advanced centre: a latency and a centre that fills
//   before it takes over) and output mode 4.
// - all-changes: every kind at once: all parameters but Mute on the audio
//   thread as all-audio, and on the message thread every 250 ms a mode
//   change (as modes) or a room change (as rooms) by turns, with a restore
//   (as restore) in place of every eighth, every 2 s.
// - all15-modes: on the message thread at --ui-hz (default 60), all 15
//   parameters as all-message moves them and, on the same tick, the next
//   mode as modes changes them: every parameter plus a mode 60 times a
//   second while the blocks play.
//   For every case that calls from the message thread, below the row: how
//   long each call held it (count, median and longest wall time, how many
//   over a block period), per kind of call (a parameter, a mode, a room, a
//   restore), each timed alone; and how long it was blocked (asleep: on a
//   lock, a condition, a sleep), its wall time less its CPU time and its
//   wait for a CPU (rt_harness_calls.h): the longest, and how many calls
//   slept at all. On a loaded machine the wall time grows with the load
//   (the thread preempted); the blocked time is what the call waited for.
//   For a kind whose longest blocked call passed a block period: the
//   longest blocking call or sleep inside that call (rt_harness_hooks.h:
//   lock, condition, semaphore and futex waits and sleeps are timed inside
//   the harness's calls) and where it was made. Waits inside the C
//   library (its own locks) are not among them.
// `ci` names the short form CTest runs (the five moving cases); `all`, the
// default, every case but the still ones.
//
// Per case:
// - silent: blocks whose every output channel is exactly zero while the
//   input is not (the input never is); the longest run of them in a row is
//   printed below the row.
// - discont: blocks with a discontinuity on some output channel (see
//   Analyser::Block for the exact rule); unfaded: those of them that neither
//   they nor the block before spent inside the switch envelope's fade (the
//   envelope at 1 throughout). Below a row: the first of those, with how
//   many blocks after the end of the last fade each came.
// - alloc/blk, lock/blk: allocations and blocking calls (mutex lock or
//   trylock, reader-writer locks, semaphore and condition waits, futex
//   waits) on the audio thread, per block, from the parameter delivery and
//   the block itself; try/blk: how many of those only tried (trylock,
//   sem_trywait), which never wait; juce/blk: the lock calls inside JUCE's listener call
//   (JUCE's own listener lock, allowed). The sites of the other lock calls
//   are printed (--sites N, default 3, symbolised with addr2line).
// - lockmiss: blocks the processor answered with silence because its lock
//   was taken (its own count); holds: how often a control thread took that
//   lock during the case (each a window for a miss). Below a row: how many
//   rooms the control model applied, where some were.
// - p50, p99, p99.9, max: wall time of a block (delivery and processBlock),
//   us (the p99.9 of a 10 s case, 1875 blocks, is its second slowest,
//   one stall of the machine away from the max; p99 is steadier);
//   cpu50, cpu99.9: the audio thread's own CPU time over the same span
//   (CLOCK_THREAD_CPUTIME_ID), which leaves out what other processes take
//   from it: on a shared machine the wall-time p99.9 of two runs of one
//   case differs by 2 to 4 times, this one far less;
//   over: blocks longer than the block's duration (5333 us); late: wake-ups
//   the scheduler delayed by more than a block (the machine, not the
//   plug-in).
// --trace PREFIX writes, per case, PREFIX-<case>.wav (the counted output,
// 14 channels of 32-bit float) and PREFIX-<case>.txt: the driver's changes
// (between which blocks each was made), the blocks inside a fade with the
// envelope after them, each step (unfaded, or inside a fade): its block,
// channel, sample, size over the channel's level; each silent block with
// the twelve before it and the two after ("silent", "near"): the envelope
// over it, whether Mute was on, a control thread held the envelope, units
// waited for silence, a room crossfade ran or an advanced centre filled
// ahead at its end, the processor's lock misses, the modes it played, the
// advanced centre it played and the one the next version brings (each
// marked "filled" once its history holds its latency), the one that
// version fills ahead and how many samples it has run ahead, how late the
// block set out, its wall and CPU time (us); and the 16 slowest blocks
// with their times (us) and envelope.
// --stall MS keeps the audio thread from running for MS once, at the
// middle of the counted blocks, as a machine that runs it late: what a late
// audio thread does to the output, against what the plug-in does.
// - model (the cases that move parameters on an audio thread): once the
//   counted blocks are played, every parameter but Volume holds while
//   Volume goes on moving, block by block, and the blocks play on (not
//   counted) until the control model's state record holds every value the
//   processor reports: how long that took, ms, or "stale" when it did not
//   within 2 s.
// Goals, printed as pass or fail: no silent block; no lock call and no
// allocation on the audio thread (JUCE's listener lock aside); the block's
// CPU-time p99.9 within twice the untouched run's (when it ran; a lock
// wait, which costs no CPU time, is a goal of its own); no more than 0.5 % of the blocks
// discontinuous; the model follows (where it is checked); no call on the
// message thread blocked longer than a block period (`calls`: wall time
// does not count, see above). --fail-on makes
// the named goals decide the exit status (1 when one fails; `waits`: a lock
// call that may wait on the audio thread, trylocks allowed, or a call on the
// message thread blocked longer than a block period; `audio-waits`: the first alone,
// which does not depend on the machine's load; `discontinuous`: any
// discontinuous block; `model`: the model did not follow); without it the
// status is 0.
#include "rt_harness_calls.h"
#include "rt_harness_hooks.h"

#include "EffAdvCenter.h"
#include "PluginProcessor.h"
#include "proc_test_access.h"
#include "session_isolation.h"

#include <juce_events/juce_events.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 256;
constexpr int kInputs = 2;
constexpr int kOutputs = 14;
constexpr double kFrequency = 440.0;
constexpr double kAmplitude = 0.501187; // -6 dBFS
constexpr double kBlockUs = 1e6 * kBlock / kRate;
constexpr double kSweepSeconds = 2.0; // period of the automation triangle
// A silent block this many blocks after the audio thread set out late is
// counted as the machine's (a fade out and in spans about six blocks).
constexpr int kLateReach = 6;

struct Options
{
    double seconds = 30.0;
    double warmup = 3.0;
    int switchBlocks = 8;
    double uiHz = 60.0;
    double changeHz = 10.0;
    double stallMs = 0; // the audio thread kept from running once, mid-case
    bool fifo = true;
    int sites = 3;
    std::string trace; // file prefix of a trace of the cases' output and events
    std::vector<std::string> cases;
    bool failSilent = false, failLocks = false, failWaits = false, failAllocs = false, failTimes = false,
         failDiscont = false, failModel = false, failCalls = false;
};

enum class EDriver
{
    none,
    audio,        // parameters on the audio thread
    secondThread, // parameters on two audio threads taking turns
    message,      // parameters on the message thread
    modes,        // modes on the message thread
    rooms,        // Ambience on the message thread
    restore,      // setStateInformation on the message thread
    everything,   // parameters on the audio thread; modes, rooms and restores on the message thread
    paramsModes,  // parameters and a mode on the message thread, on every tick
};

struct Case
{
    std::string name;
    EDriver driver = EDriver::none;
    std::vector<int> parameters; // what moves
    int room = -1;               // still:<k>: the Ambience value k set before the warm-up
};

constexpr int kAmbienceValues = 8;
// all-changes: the message thread's tick (a mode or a room change), and a
// restore in place of every eighth (every 2 s).
constexpr int kEverythingTickMs = 250;
constexpr int kEverythingRestoreTicks = 8;

// The parameter value of Ambience's value k (0 .. 7), the middle of its step.
float AmbienceValue(int k)
{
    return (static_cast<float>(k % kAmbienceValues) + 0.5f) / static_cast<float>(kAmbienceValues);
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    cases.push_back({"untouched", EDriver::none, {}});
    for (int p = 0; p < kNumQPParameters; ++p)
        cases.push_back({std::string("alone:") + CQPParameterBlock::info(p).name, EDriver::audio, {p}});
    std::vector<int> all;
    for (int p = 0; p < kNumQPParameters; ++p)
        if (p != kParamMute)
            all.push_back(p);
    cases.push_back({"all-audio", EDriver::audio, all});
    std::vector<int> fifteen;
    for (int p = 0; p < kNumQPParameters; ++p)
        fifteen.push_back(p);
    cases.push_back({"all15-audio", EDriver::audio, fifteen});
    cases.push_back({"all-second-thread", EDriver::secondThread, all});
    cases.push_back({"all-message", EDriver::message, all});
    cases.push_back({"modes", EDriver::modes, {}});
    cases.push_back({"rooms", EDriver::rooms, {kParamAmbience}});
    cases.push_back({"restore", EDriver::restore, {}});
    cases.push_back({"all-changes", EDriver::everything, all});
    cases.push_back({"all15-modes", EDriver::paramsModes, fifteen});
    for (int k = 0; k < kAmbienceValues; ++k)
        cases.push_back({"still:" + std::to_string(k), EDriver::none, {}, k});
    return cases;
}

const std::vector<std::string> kCiCases = {"all-audio", "all-second-thread", "all-message", "modes", "rooms"};

// The automation value of a parameter at time t (seconds): a triangle from
// 0 to 1 and back per kSweepSeconds, each index at its own phase; switches
// take its rounded value, Volume stays audible.
float AutomationValue(int index, double t)
{
    const double phase = std::fmod(t / kSweepSeconds + 0.07 * index, 1.0);
    const double tri = phase < 0.5 ? 2.0 * phase : 2.0 - 2.0 * phase;
    if (index == kParamVolume)
        return static_cast<float>(0.3 + 0.6 * tri);
    if (!CQPParameterBlock::info(index).continuous)
        return tri >= 0.5 ? 1.0f : 0.0f;
    return static_cast<float>(tri);
}

// CPU time of the calling thread, us.
double ThreadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
}

double NowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Silence and discontinuities of the output, block by block, without
// allocating (it runs on the audio thread, outside the counted part).
class Analyser
{
public:
    Analyser()
    {
        const double s = std::sin(std::numbers::pi * kFrequency / kRate);
        sineD2 = 4.0 * s * s; // |d2| of a unit sine is at most 4 sin^2(w/2)
        sineSlope = 2.0 * s;  // |d1| of a unit sine is at most 2 sin(w/2)
    }

    // A block is discontinuous when, on some output channel, the second
    // difference d2[n] = y[n+1] - 2 y[n] + y[n-1] (taken across the block
    // boundary with the previous block's last two samples) departs from what
    // a 440 Hz sine at that channel's level can give by more than that
    // sine's slope:
    //     |d2[n]| > a (4 sin^2(w/2) + 2 sin(w/2)) + 1e-5,   w = 2 pi 440 / 48000,
    // where a, the channel's level, is its peak over this block and the
    // previous one. In steady state every channel is a sine (the chain is
    // linear and time-invariant while nothing moves), so the first term
    // bounds its own second difference; a jump of more than one sample's
    // worth of the sine's steepest slope (6 % of its amplitude) exceeds it.
    // The 1e-5 (-100 dBFS) keeps float rounding of quiet channels out.
    // A channel that carries more than the sine (a room's onset after a
    // change: content far above 440 Hz that the second difference lifts by
    // up to 50 dB, at -100 dBFS on a channel at -65) has second differences
    // of its own; so the bound adds kSpread times their RMS over the
    // previous block, which a step, a single sample far outside it, still
    // exceeds, and a block of garbage after clean ones too.
    // Returns {silent, discontinuous}.
    std::pair<bool, bool> Block(const juce::AudioBuffer<float>& buffer, int n)
    {
        bool silent = true;
        bool discontinuous = false;
        worst = {};
        for (int c = 0; c < kOutputs; ++c)
        {
            const float* y = buffer.getReadPointer(c);
            float peak = 0.0f;
            for (int i = 0; i < n; ++i)
                peak = std::max(peak, std::fabs(y[i]));
            silent = silent && peak == 0.0f;
            const double a = std::max(peak, lastPeak[c]);
            const double limit = a * (sineD2 + sineSlope) + 1e-5 + kSpread * lastD2Rms[c];
            double y2 = last2[c], y1 = last1[c];
            double d2Squares = 0;
            for (int i = 0; i < n; ++i)
            {
                const double d2 = y[i] - 2.0 * y1 + y2;
                d2Squares += d2 * d2;
                if (std::fabs(d2) > limit)
                {
                    discontinuous = true;
                    worst.channels |= 1u << c;
                    const double excess = std::fabs(d2) / std::max(a, 1e-9);
                    if (excess > worst.step)
                        worst = {worst.channels, c, i, excess, a};
                }
                y2 = y1;
                y1 = y[i];
            }
            last2[c] = static_cast<float>(y2);
            last1[c] = static_cast<float>(y1);
            lastPeak[c] = peak;
            lastD2Rms[c] = n > 0 ? static_cast<float>(std::sqrt(d2Squares / n)) : 0.0f;
        }
        return {silent, discontinuous};
    }

    // Where the last block's largest step was (for --trace).
    struct Step
    {
        unsigned channels = 0; // every channel with a step
        int channel = -1, sample = -1;
        double step = 0;  // |d2| over the channel's level
        double level = 0; // that level
    };
    Step worst;

private:
    double sineD2 = 0, sineSlope = 0;
    static constexpr double kSpread = 8.0; // a normal spread's peaks stay within 4-5 RMS
    float last1[kOutputs]{}, last2[kOutputs]{}, lastPeak[kOutputs]{}, lastD2Rms[kOutputs]{};
};

// What a call on the message thread asked for, timed per kind.
enum ECall
{
    kCallParameter,
    kCallMode,
    kCallRoom,
    kCallRestore,
    kCallKinds
};
constexpr const char* kCallNames[kCallKinds] = {"parameter", "mode", "room", "restore"};

struct CallTimes
{
    int count = 0;
    double medianMs = 0, longestMs = 0; // wall time
    double longestBlockedMs = 0;        // asleep (rt_harness_calls.h): what the goal holds
    RtHooks::Wait wait;                 // in that call: its longest blocking call or sleep
    int slept = 0;                      // calls that went to sleep at all
    int overWall = 0;                   // calls longer than a block period in wall time
};

struct Result
{
    std::string name;
    long blocks = 0;
    long silent = 0;
    long muted = 0;     // blocks played while Mute was on (not silent by fault)
    long silentRun = 0; // the longest run of silent blocks in a row
    long silentLate = 0; // of the silent blocks, those that came with the audio thread late (the machine)
    long discontinuous = 0;
    long unfaded = 0;                   // discontinuous outside the switch envelope's fades
    std::vector<long> unfadedAfterFade; // the first few: blocks after the last fade ended (-1: none yet)
    RtHooks::Counts counts;
    int lockMisses = 0;
    unsigned holds = 0;
    int roomsApplied = 0; // preset applications the control model finished
    bool modelChecked = false;
    double modelMs = -1; // how long the model took to follow; -1: it did not within the bound
    std::array<CallTimes, kCallKinds> calls{}; // the calls made on the message thread, per kind
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
    double cpu50 = 0, cpu999 = 0; // the audio thread's CPU time per block, us
    long over = 0;
    long late = 0;
    std::vector<RtHooks::Site> sites;
};

// One case: a processor, its audio thread(s) and its message-thread driver.
class CaseRun : private juce::Timer
{
public:
    CaseRun(const Case& c, const Options& o) : spec(c), options(o), buffer(kOutputs, kBlock)
    {
        const auto& objects = processor.getParameters();
        for (int p = 0; p < kNumQPParameters; ++p)
            parameters[static_cast<size_t>(p)] = objects[p];
        processor.prepareToPlay(kRate, kBlock);
        if (c.room >= 0)
            parameters[static_cast<size_t>(kParamAmbience)]->setValueNotifyingHost(AmbienceValue(c.room));
        if (!processor.getControl()->WaitForPresetThread())
            ready = false;
        totalBlocks = static_cast<long>(o.seconds * kRate / kBlock);
        warmBlocks = static_cast<long>(o.warmup * kRate / kBlock);
        times.resize(static_cast<size_t>(totalBlocks));
        cpuTimes.resize(static_cast<size_t>(totalBlocks));
        if (!o.trace.empty())
        {
            record.assign(static_cast<size_t>(totalBlocks) * kBlock * kOutputs, 0.0f);
            audioEvents.resize(4096);
            blockTrace.resize(static_cast<size_t>(totalBlocks));
        }
    }

    ~CaseRun() override { stopTimer(); }

    bool IsReady() const { return ready; }

    // Runs the case: audio thread(s) here, the driver on the message thread
    // (this thread, which must be it).
    Result Run()
    {
        sem_init(&turn[0], 0, 0);
        sem_init(&turn[1], 0, 0);
        sem_init(&warmed, 0, 0);
        done.store(false);
        next.store(0);
        // The first audio thread plays the warm-up (unpaced, not counted),
        // so that the processor knows it as its audio thread from then on.
        const bool two = spec.driver == EDriver::secondThread;
        std::thread a([this] { AudioThread(0); });
        std::thread b;
        if (two)
            b = std::thread([this] { AudioThread(1); });
        sem_wait(&warmed);
        RtHooks::Clear();
        const int missesBefore = processor.getLockMissCount();
        const unsigned holdsBefore = processor.getControlHoldCount();
        const int roomsBefore = processor.getControl() != nullptr ? processor.getControl()->GetPresetApplyCount() : 0;
        start.store(NowUs() + 2000.0);
        if (spec.driver == EDriver::message || spec.driver == EDriver::paramsModes)
            startTimerHz(static_cast<int>(options.uiHz));
        else if (spec.driver == EDriver::modes || spec.driver == EDriver::rooms)
            startTimer(static_cast<int>(1000.0 / options.changeHz));
        else if (spec.driver == EDriver::restore)
        {
            MakeRestoreStates();
            startTimer(1000);
        }
        else if (spec.driver == EDriver::everything)
        {
            MakeRestoreStates();
            startTimer(kEverythingTickMs);
        }
        sem_post(&turn[0]);
        auto* mm = juce::MessageManager::getInstance();
        double followStart = -1;
        while (!done.load())
        {
            mm->runDispatchLoopUntil(following.load() ? 5 : 20);
            if (!following.load() || followed.load())
                continue;
            if (followStart < 0)
                followStart = NowUs();
            if (ModelFollows())
            {
                modelMs = (NowUs() - followStart) / 1000.0;
                followed.store(true);
            }
        }
        stopTimer();
        a.join();
        if (b.joinable())
            b.join();
        sem_destroy(&turn[0]);
        sem_destroy(&turn[1]);
        sem_destroy(&warmed);
        if (gesture)
        {
            for (int p : spec.parameters)
                parameters[static_cast<size_t>(p)]->endChangeGesture();
            gesture = false;
        }

        Result r;
        r.name = spec.name;
        r.blocks = totalBlocks;
        r.silent = silent;
        r.muted = muted;
        r.silentRun = silentRun;
        r.silentLate = silentLate;
        r.discontinuous = discontinuous;
        r.unfaded = unfaded;
        r.unfadedAfterFade.assign(unfadedAfterFade.begin(), unfadedAfterFade.begin() + unfadedShown);
        r.counts = RtHooks::Read();
        r.lockMisses = processor.getLockMissCount() - missesBefore;
        r.holds = processor.getControlHoldCount() - holdsBefore;
        r.roomsApplied =
            (processor.getControl() != nullptr ? processor.getControl()->GetPresetApplyCount() : 0) - roomsBefore;
        r.modelChecked = ChecksModel();
        for (int k = 0; k < kCallKinds; ++k)
        {
            const std::vector<RtCalls::SCallTime>& made = callTimes[static_cast<size_t>(k)];
            CallTimes& c = r.calls[static_cast<size_t>(k)];
            c.count = static_cast<int>(made.size());
            c.wait = callWaits[static_cast<size_t>(k)];
            std::vector<double> ms;
            for (const RtCalls::SCallTime& t : made)
            {
                ms.push_back(t.wallMs);
                c.longestBlockedMs = std::max(c.longestBlockedMs, t.blockedMs);
                c.slept += t.sleeps > 0 ? 1 : 0;
                c.overWall += t.wallMs > kBlockUs / 1000.0 ? 1 : 0;
            }
            std::sort(ms.begin(), ms.end());
            if (!ms.empty())
            {
                c.medianMs = ms[ms.size() / 2];
                c.longestMs = ms.back();
            }
        }
        r.modelMs = followed.load() ? modelMs : -1;
        r.over = over;
        r.late = late;
        std::vector<float> sorted(times);
        std::sort(sorted.begin(), sorted.end());
        std::vector<float> sortedCpu(cpuTimes);
        std::sort(sortedCpu.begin(), sortedCpu.end());
        const auto at = [](const std::vector<float>& v, double q) {
            return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
        };
        if (!sorted.empty())
        {
            r.p50 = at(sorted, 0.5);
            r.p99 = at(sorted, 0.99);
            r.p999 = at(sorted, 0.999);
            r.max = sorted.back();
            r.cpu50 = at(sortedCpu, 0.5);
            r.cpu999 = at(sortedCpu, 0.999);
        }
        r.sites.resize(16);
        r.sites.resize(static_cast<size_t>(RtHooks::Sites(r.sites.data(), 16)));
        // Units retired by the last blocks go on the message thread.
        mm->runDispatchLoopUntil(100);
        if (!options.trace.empty())
            WriteTrace(options.trace + "-" + SafeName(spec.name));
        return r;
    }

    bool fifoGranted = false;
    std::string fifoNote;

private:
    // What steps: a switch, or Ambience's room and variant.
    static bool Steps(int index, float value, float previous)
    {
        if (index == kParamAmbience)
            return std::min(7, static_cast<int>(value * 8.0f)) != std::min(7, static_cast<int>(previous * 8.0f));
        return !CQPParameterBlock::info(index).continuous && value != previous;
    }

    static std::string SafeName(std::string name)
    {
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-')
                ch = '_';
        return name;
    }

    // <prefix>.wav: the counted output, 32-bit float; <prefix>.txt: the
    // driver's changes and the unfaded steps, by block.
    void WriteTrace(const std::string& prefix) const
    {
        if (FILE* f = std::fopen((prefix + ".wav").c_str(), "wb"))
        {
            const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
            const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
            const auto bytes = static_cast<std::uint32_t>(record.size() * sizeof(float));
            std::fwrite("RIFF", 1, 4, f);
            u32(36 + bytes);
            std::fwrite("WAVEfmt ", 1, 8, f);
            u32(16);
            u16(3); // IEEE float
            u16(kOutputs);
            u32(kRate);
            u32(kRate * kOutputs * 4);
            u16(kOutputs * 4);
            u16(32);
            std::fwrite("data", 1, 4, f);
            u32(bytes);
            std::fwrite(record.data(), sizeof(float), record.size(), f);
            std::fclose(f);
        }
        if (FILE* f = std::fopen((prefix + ".txt").c_str(), "w"))
        {
            for (const auto& e : events)
                std::fprintf(f, "event %s\n", e.c_str());
            for (size_t k = 0; k < std::min(audioEventCount.load(), audioEvents.size()); ++k)
                std::fprintf(f, "event %ld-%ld %s %f\n", audioEvents[k].block, audioEvents[k].block,
                             CQPParameterBlock::info(audioEvents[k].index).name, static_cast<double>(audioEvents[k].value));
            for (size_t b = 0; b < blockTrace.size(); ++b)
            {
                const BlockTrace& t = blockTrace[b];
                if (t.unfaded)
                    std::fprintf(f, "step %zu gain %.3f channel %d sample %d step %.4f level %.4f mask %x\n", b,
                                 static_cast<double>(t.gain), t.step.channel, t.step.sample, t.step.step, t.step.level,
                                 t.step.channels);
                else if (t.step.channels != 0)
                    std::fprintf(f, "faded step %zu gain %.3f channel %d sample %d step %.4f level %.4f mask %x\n", b,
                                 static_cast<double>(t.gain), t.step.channel, t.step.sample, t.step.step, t.step.level,
                                 t.step.channels);
                else if (t.gain < 1.0f)
                    std::fprintf(f, "fade %zu gain %.3f\n", b, static_cast<double>(t.gain));
            }
            // Each silent block with the four before it and the two after:
            // what the block state and the envelope were doing around it.
            std::vector<bool> listed(blockTrace.size(), false);
            for (size_t b = 0; b < blockTrace.size(); ++b)
            {
                if (!blockTrace[b].silent || blockTrace[b].muted)
                    continue;
                for (size_t k = b >= 12 ? b - 12 : 0; k < std::min(blockTrace.size(), b + 3); ++k)
                {
                    if (listed[k])
                        continue;
                    listed[k] = true;
                    const BlockTrace& t = blockTrace[k];
                    std::fprintf(
                        f,
                        "%s %zu gain %.3f-%.3f%s%s%s%s%s misses %d modes %d/%d/%d centre %p%s next %p%s fill %p (%d) "
                        "wake "
                        "%.0f us %.0f cpu %.0f\n",
                        t.silent && !t.muted ? "silent" : "near", k, static_cast<double>(t.gainBefore),
                        static_cast<double>(t.gain), t.muted ? " muted" : "", t.held ? " held" : "",
                        t.pending ? " pending" : "", t.crossing ? " crossing" : "", t.filling ? " filling" : "",
                        t.lockMisses, t.input, t.centre, t.output, t.playingCentre, t.playingFilled ? " filled" : "",
                        t.nextCentre, t.nextFilled ? " filled" : "", t.centreToFill, t.fillSamples,
                        static_cast<double>(t.wakeUs), static_cast<double>(t.us), static_cast<double>(t.cpuUs));
                }
            }
            // The slowest blocks, to be read against the changes and fades above.
            std::vector<size_t> order(times.size());
            for (size_t b = 0; b < order.size(); ++b)
                order[b] = b;
            const size_t shown = std::min<size_t>(order.size(), kSlowShown);
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                              [&](size_t x, size_t y) { return times[x] > times[y]; });
            for (size_t k = 0; k < shown; ++k)
                std::fprintf(f, "slow %zu us %.0f gain %.3f\n", order[k], static_cast<double>(times[order[k]]),
                             static_cast<double>(blockTrace[order[k]].gain));
            std::fclose(f);
        }
    }

    void AudioThread(int me)
    {
        SetPriority();
        if (me == 0)
        {
            for (long b = 0; b < warmBlocks; ++b)
                PlayBlock(b, false);
            sem_post(&warmed);
        }
        for (;;)
        {
            sem_wait(&turn[me]);
            for (int k = 0; k < (spec.driver == EDriver::secondThread ? options.switchBlocks : 1 << 30); ++k)
            {
                const long b = next.load();
                if (b >= totalBlocks)
                {
                    if (ChecksModel())
                        PlayUntilTheModelFollows();
                    done.store(true);
                    sem_post(&turn[1 - me]); // the other thread ends too
                    return;
                }
                if (b == totalBlocks / 2 && options.stallMs > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(1000.0 * options.stallMs)));
                wakeLateUs = WaitUntil(start.load() + static_cast<double>(b) * kBlockUs);
                PlayBlock(warmBlocks + b, true);
                next.store(b + 1);
            }
            sem_post(&turn[1 - me]);
        }
    }

    bool ChecksModel() const { return spec.driver == EDriver::audio || spec.driver == EDriver::secondThread; }

    // The control model's record holds what the processor reports (Volume's
    // record follows with the model's next holder: not compared).
    bool ModelFollows()
    {
        SQPState s{};
        processor.getControl()->_GetState(s);
        for (int p = 0; p < kNumQPParameters; ++p)
            if (p != kParamVolume && s.fParams[p] != processor.getParameter(p))
                return false;
        return true;
    }

    // After the counted blocks: Volume moves on, block by block, the rest
    // hold, until the message thread sees the model follow (2 s at most).
    void PlayUntilTheModelFollows()
    {
        following.store(true);
        const double from = NowUs();
        for (long k = 0; !followed.load() && NowUs() - from < 2e6; ++k)
        {
            WaitUntil(from + static_cast<double>(k) * kBlockUs);
            if (spec.parameters.size() > 0)
                Deliver(kParamVolume,
                        AutomationValue(kParamVolume, options.seconds + static_cast<double>(k) * kBlock / kRate));
            processor.processBlock(buffer, midi);
        }
        following.store(false);
    }

    void SetPriority()
    {
        if (!options.fifo)
            return;
        sched_param param{};
        param.sched_priority = 70;
        const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (e == 0)
            fifoGranted = true;
        else
            fifoNote = std::strerror(e);
    }

    // Returns how late the thread set out (us) after the time given.
    double WaitUntil(double us)
    {
        const double now = NowUs();
        if (now > us + kBlockUs)
        {
            // The scheduler let the thread sleep past the next block: the
            // schedule moves on instead of playing a burst to catch up.
            ++late;
            start.store(start.load() + now - us);
            return now - us;
        }
        if (now >= us)
            return now - us;
        const auto wait = std::chrono::duration<double, std::micro>(us - now);
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        return std::max(0.0, NowUs() - us);
    }

    void PlayBlock(long sample0Block, bool counted)
    {
        // The input: the sine, continuous over blocks.
        for (int c = 0; c < kOutputs; ++c)
        {
            float* y = buffer.getWritePointer(c);
            if (c >= kInputs)
            {
                std::fill(y, y + kBlock, 0.0f);
                continue;
            }
            for (int i = 0; i < kBlock; ++i)
            {
                const long n = sample0Block * kBlock + i;
                y[i] = static_cast<float>(
                    kAmplitude
                    * std::sin(2.0 * std::numbers::pi * kFrequency * static_cast<double>(n % (kRate * 100)) / kRate));
            }
        }
        const double t = static_cast<double>(sample0Block - warmBlocks) * kBlock / kRate;
        // Mute as the block found it: a value the message thread turns off
        // while the block plays leaves the block muted all the same.
        const bool mutedBefore = processor.getParameter(kParamMute) >= 0.5f;
        const int missesBefore = processor.getLockMissCount();
        const float envelopeBefore = processor.getSwitchFade().GetGain();
        const double t0 = NowUs();
        const double cpu0 = ThreadCpuUs();
        {
            const RtHooks::AudioScope scope;
            if (counted
                && (spec.driver == EDriver::audio || spec.driver == EDriver::secondThread
                    || spec.driver == EDriver::everything))
                for (int p : spec.parameters)
                    Deliver(p, AutomationValue(p, t));
            processor.processBlock(buffer, midi);
        }
        const double us = NowUs() - t0;
        const double cpuUs = ThreadCpuUs() - cpu0;
        const auto [isSilent, isDiscontinuous] = analyser.Block(buffer, kBlock);
        // The envelope after the previous block is where this one started.
        const float gainAfter = processor.getSwitchFade().GetGain();
        const bool fading = gainBefore < 1.0f || gainAfter < 1.0f;
        const bool faded = fading || prevFading;
        prevFading = fading;
        gainBefore = gainAfter;
        if (!counted)
            return;
        const long b = sample0Block - warmBlocks;
        times[static_cast<size_t>(b)] = static_cast<float>(us);
        cpuTimes[static_cast<size_t>(b)] = static_cast<float>(cpuUs);
        if (!record.empty())
        {
            float* to = record.data() + static_cast<size_t>(b) * kBlock * kOutputs;
            for (int i = 0; i < kBlock; ++i)
                for (int c = 0; c < kOutputs; ++c)
                    *to++ = buffer.getSample(c, i);
            BlockTrace& trace = blockTrace[static_cast<size_t>(b)];
            trace = {gainAfter, isDiscontinuous && !faded, analyser.worst};
            trace.silent = isSilent;
            trace.muted = mutedBefore || processor.getParameter(kParamMute) >= 0.5f;
            trace.held = processor.getSwitchFade().IsHeld();
            trace.pending = processor.hasPendingUnits();
            trace.crossing = processor.isCrossingUnits();
            trace.filling = Inside(processor)._CentreFilling();
            trace.lockMisses = processor.getLockMissCount() - missesBefore;
            trace.gainBefore = envelopeBefore;
            trace.wakeUs = static_cast<float>(wakeLateUs);
            trace.us = static_cast<float>(us);
            trace.cpuUs = static_cast<float>(cpuUs);
            trace.input = static_cast<std::uint8_t>(processor.getPlayingInputMode());
            trace.centre = static_cast<std::uint8_t>(processor.getPlayingCenterMode());
            trace.output = static_cast<std::uint8_t>(processor.getPlayingOutputMode());
            const CEffBase* centre = Inside(processor)._PlayingCentre();
            trace.playingCentre = centre;
            trace.nextCentre = Inside(processor)._NextCentre();
            trace.centreToFill = Inside(processor)._CentreToFill();
            const auto* adv = dynamic_cast<const CEffAdvCenter*>(centre);
            trace.playingFilled = adv != nullptr && adv->HasFilled();
            const auto* coming = dynamic_cast<const CEffAdvCenter*>(Inside(processor)._NextCentre());
            trace.nextFilled = coming != nullptr && coming->HasFilled();
            trace.fillSamples = Inside(processor)._CentreFillSamples();
        }
        if (us > kBlockUs)
            ++over;
        // The machine's part: a block that set out late, or one the
        // processor answered without its lock (RampDown: silent after a
        // silent block), and those just after.
        if (wakeLateUs >= kBlockUs || processor.getLockMissCount() != missesBefore)
            lastLate = b;
        if (isSilent)
        {
            if (mutedBefore || processor.getParameter(kParamMute) >= 0.5f)
                ++muted;
            else
            {
                ++silent;
                silentRun = std::max(silentRun, ++currentRun);
                if (lastLate >= 0 && b - lastLate <= kLateReach)
                    ++silentLate;
            }
        }
        else
            currentRun = 0;
        if (fading)
            lastFadeEnd = sample0Block;
        if (isDiscontinuous)
        {
            ++discontinuous;
            if (!faded)
            {
                ++unfaded;
                if (unfadedShown < kUnfadedShown)
                    unfadedAfterFade[static_cast<size_t>(unfadedShown++)] =
                        lastFadeEnd < 0 ? -1 : sample0Block - lastFadeEnd;
            }
        }
    }

    // As the VST3 and LV2 wrappers deliver a value on the audio thread.
    void Deliver(int index, float value)
    {
        juce::AudioProcessorParameter* p = parameters[static_cast<size_t>(index)];
        if (p->getValue() == value)
            return;
        if (!record.empty() && Steps(index, value, p->getValue()))
        {
            const size_t k = audioEventCount.fetch_add(1);
            if (k < audioEvents.size())
                audioEvents[k] = {next.load(), index, value};
        }
        p->setValue(value);
        const RtHooks::ListenerScope listener;
        p->sendValueChangedMessageToListeners(value);
    }

    // The two states a restore case recalls in turn: the one the case began
    // with, and one with another room, centre mode, EQ switch and levels.
    void MakeRestoreStates()
    {
        processor.getStateInformation(restoreStates[0]);
        std::unique_ptr<juce::XmlElement> xml = juce::AudioProcessor::getXmlFromBinary(
            restoreStates[0].getData(), static_cast<int>(restoreStates[0].getSize()));
        if (xml == nullptr)
        {
            restoreStates[1] = restoreStates[0];
            return;
        }
        // An advanced centre (another latency, a centre that fills first)
        // and another output layout.
        xml->setAttribute("Center_Mode", 4);
        xml->setAttribute("Output_Mode", 4);
        xml->setAttribute("EQ_On", xml->getBoolAttribute("EQ_On") ? 0 : 1);
        const std::pair<int, double> values[] = {{kParamAmbience, AmbienceValue(4)},
                                                 {kParamStrength, 0.8},
                                                 {kParamBass, 0.7},
                                                 {kParamCenterLevel, 0.3},
                                                 {kParamVolume, 0.6}};
        for (const auto& [index, value] : values)
            xml->setAttribute("Param_" + juce::String(index), value);
        juce::AudioProcessor::copyXmlToBinary(*xml, restoreStates[1]);
    }

    // As the editor moves them: every parameter of the case inside one
    // gesture, through setValueNotifyingHost.
    void MoveParameters(double t)
    {
        if (!gesture)
        {
            for (int p : spec.parameters)
                parameters[static_cast<size_t>(p)]->beginChangeGesture();
            gesture = true;
        }
        for (int p : spec.parameters)
        {
            const float v = AutomationValue(p, t);
            auto* object = parameters[static_cast<size_t>(p)];
            // What steps: a switch, or Ambience's room and variant.
            const bool stepped = Steps(p, v, object->getValue());
            const long before = next.load();
            Timed(kCallParameter, [&] { object->setValueNotifyingHost(v); });
            if (stepped && !options.trace.empty())
                events.push_back(std::to_string(before) + "-" + std::to_string(next.load()) + " "
                                 + CQPParameterBlock::info(p).name + " " + std::to_string(v));
        }
    }

    // The next input, centre or output mode in turn, through the editor's calls.
    void NextMode(int k)
    {
        const int step = k / 3;
        const long before = next.load();
        ChangeMode(k % 3, step);
        if (!options.trace.empty())
            events.push_back(std::to_string(before) + "-" + std::to_string(next.load()) + " "
                             + (k % 3 == 0   ? "input "
                                : k % 3 == 1 ? "centre "
                                             : "output ")
                             + std::to_string(step
                                              % (k % 3 == 0   ? 4
                                                 : k % 3 == 1 ? 6
                                                              : 7)));
    }

    // Makes a call on the message thread, timed as one of its kind.
    template <typename Call>
    void Timed(ECall kind, Call&& call)
    {
        RtHooks::ClearWait();
        RtCalls::SCallTime t;
        {
            const RtHooks::CallScope scope;
            t = callClock.Time(call);
        }
        callTimes[static_cast<size_t>(kind)].push_back(t);
        // What the longest blocked call of its kind waited in.
        if (t.blockedMs > blockedMs[static_cast<size_t>(kind)])
        {
            blockedMs[static_cast<size_t>(kind)] = t.blockedMs;
            callWaits[static_cast<size_t>(kind)] = RtHooks::LongestWait();
        }
    }

    // The input (which 0), centre (1) or output mode (2) of step `step`.
    void ChangeMode(int which, int step)
    {
        Timed(kCallMode, [&] {
            switch (which)
            {
            case 0: processor.getControl()->SetInputMode(step % 4); break;
            case 1: processor.getControl()->SetCenterMode(step % 6); break;
            default: processor.SetOutputMode(step % 7); break;
            }
        });
    }

    void ChangeRoom(int k)
    {
        auto* p = parameters[static_cast<size_t>(kParamAmbience)];
        Timed(kCallRoom, [&] {
            p->beginChangeGesture();
            p->setValueNotifyingHost(AmbienceValue(k));
            p->endChangeGesture();
        });
    }

    void Restore(int which)
    {
        const juce::MemoryBlock& state = restoreStates[static_cast<size_t>(which)];
        Timed(kCallRestore, [&] { processor.setStateInformation(state.getData(), static_cast<int>(state.getSize())); });
    }

    // The message-thread driver.
    void timerCallback() override
    {
        const double t = (NowUs() - start.load()) / 1e6;
        switch (spec.driver)
        {
        case EDriver::message: MoveParameters(t); break;
        case EDriver::modes: NextMode(tick); break;
        case EDriver::paramsModes:
            MoveParameters(t);
            NextMode(tick);
            break;
        case EDriver::rooms: {
            const long before = next.load();
            ChangeRoom(tick);
            if (!options.trace.empty())
                events.push_back(std::to_string(before) + "-" + std::to_string(next.load()) + " room "
                                 + std::to_string(tick % kAmbienceValues));
            break;
        }
        case EDriver::everything: {
            // A restore every 2 s; else a mode and a room by turns.
            const long before = next.load();
            std::string what;
            if (tick % kEverythingRestoreTicks == kEverythingRestoreTicks - 1)
            {
                const int which = (tick / kEverythingRestoreTicks + 1) % 2;
                Restore(which);
                what = "restore " + std::to_string(which);
            }
            else if (tick % 2 == 0)
            {
                const int step = tick / 2;
                ChangeMode(step % 3, step);
                what = (step % 3 == 0   ? "input "
                        : step % 3 == 1 ? "centre "
                                        : "output ")
                       + std::to_string(step
                                        % (step % 3 == 0   ? 4
                                           : step % 3 == 1 ? 6
                                                           : 7));
            }
            else
            {
                ChangeRoom(tick / 2 + 3);
                what = "room " + std::to_string((tick / 2 + 3) % kAmbienceValues);
            }
            if (!options.trace.empty())
                events.push_back(std::to_string(before) + "-" + std::to_string(next.load()) + " " + what);
            break;
        }
        case EDriver::restore: {
            const long before = next.load();
            Restore((tick + 1) % 2);
            if (!options.trace.empty())
                events.push_back(std::to_string(before) + "-" + std::to_string(next.load()) + " restore "
                                 + std::to_string((tick + 1) % 2));
            break;
        }
        default: break;
        }
        ++tick;
    }

    const Case spec;
    const Options options;
    CQPProcessor processor;
    std::array<juce::AudioProcessorParameter*, kNumQPParameters> parameters{};
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    Analyser analyser;
    bool ready = true;
    long totalBlocks = 0, warmBlocks = 0;
    std::vector<float> times;    // us per counted block
    std::vector<float> cpuTimes; // the audio thread's CPU us per counted block
    long silent = 0, muted = 0, discontinuous = 0, over = 0, late = 0;
    long silentRun = 0, currentRun = 0;
    long silentLate = 0, lastLate = -1; // silent blocks after a late start; the last late block
    // The switch envelope, as the audio thread saw it around each block.
    static constexpr int kUnfadedShown = 8;
    static constexpr size_t kSlowShown = 16; // --trace: the slowest blocks listed
    float gainBefore = 1.0f;
    bool prevFading = false;
    long lastFadeEnd = -1;
    long unfaded = 0;
    int unfadedShown = 0;
    std::array<long, kUnfadedShown> unfadedAfterFade{};
    std::atomic<double> start{0}; // us, when counted block 0 is due
    double wakeLateUs = 0;        // how late the block in progress set out
    // --trace: the counted output (interleaved), each block's envelope and
    // step, and the driver's changes with the blocks between which they were made.
    struct BlockTrace
    {
        float gain = 1.0f;
        bool unfaded = false;
        Analyser::Step step;
        // What the block found and left (for its silence, if any).
        bool silent = false;
        bool muted = false;      // Mute on, before or after the block
        bool held = false;       // a control thread held the envelope at its end
        bool pending = false;    // units waiting for silence at its end
        bool crossing = false;   // a room crossfade in progress at its end
        bool filling = false;    // an advanced centre filling ahead at its end
        int lockMisses = 0;      // blocks the processor answered without its lock
        float gainBefore = 1.0f; // the envelope where the block started
        float wakeUs = 0;        // how late the block started after its due time
        float us = 0, cpuUs = 0;
        std::uint8_t input = 0, centre = 0, output = 0; // the modes played
        // The advanced centres: played (whether it has filled), coming, to fill.
        const void* playingCentre = nullptr;
        const void* nextCentre = nullptr;
        const void* centreToFill = nullptr;
        bool playingFilled = false;
        bool nextFilled = false;
        int fillSamples = 0;
    };
    std::vector<float> record;
    std::vector<BlockTrace> blockTrace;
    std::vector<std::string> events;
    // Steps delivered on the audio thread: block, parameter, value.
    struct AudioEvent
    {
        long block = 0;
        int index = 0;
        float value = 0;
    };
    std::vector<AudioEvent> audioEvents;
    std::atomic<size_t> audioEventCount{0};
    sem_t turn[2]{};
    sem_t warmed{};
    std::atomic<long> next{0};
    std::atomic<bool> done{false};
    std::atomic<bool> following{false}; // the audio thread plays on for the model check
    std::atomic<bool> followed{false};
    double modelMs = -1;
    RtCalls::CCallClock callClock;                                     // made on the message thread, which it times
    std::array<double, kCallKinds> blockedMs{};                        // the longest blocked call of each kind
    std::array<RtHooks::Wait, kCallKinds> callWaits{};                 // its longest blocking call or sleep
    std::array<std::vector<RtCalls::SCallTime>, kCallKinds> callTimes; // each call on the message thread, per kind
    std::array<juce::MemoryBlock, 2> restoreStates;
    bool gesture = false;
    int tick = 0;
};

// The function names of a site's frames, through addr2line on this
// executable (frames elsewhere: the library's name and symbol from dladdr).
std::string DescribeSite(const RtHooks::Site& site)
{
    std::string text;
    for (int f = 0; f < site.depth; ++f)
    {
        void* address = site.frames[static_cast<size_t>(f)];
        Dl_info info{};
        std::string name = "?";
        if (dladdr(address, &info) != 0 && info.dli_fname != nullptr)
        {
            const auto offset =
                reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
            char command[512];
            std::snprintf(command, sizeof command, "addr2line -f -C -e '%s' 0x%lx 2>/dev/null", info.dli_fname,
                          static_cast<unsigned long>(offset));
            if (FILE* pipe = popen(command, "r"))
            {
                char line[1024];
                if (std::fgets(line, sizeof line, pipe) != nullptr)
                {
                    name = line;
                    name.erase(name.find_last_not_of("\r\n") + 1);
                }
                pclose(pipe);
            }
            if ((name == "??" || name == "?") && info.dli_sname != nullptr)
                name = info.dli_sname;
            if (name == "??")
                name = std::filesystem::path(info.dli_fname).filename().string() + "+" + std::to_string(offset);
        }
        if (name.size() > 90)
            name = name.substr(0, 87) + "...";
        text += "      " + name + "\n";
    }
    return text;
}

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds")
            o.seconds = std::clamp(std::atof(value().c_str()), 0.1, 3600.0);
        else if (a == "--warmup")
            o.warmup = std::clamp(std::atof(value().c_str()), 0.0, 60.0);
        else if (a == "--switch-blocks")
            o.switchBlocks = std::clamp(std::atoi(value().c_str()), 1, 100000);
        else if (a == "--ui-hz")
            o.uiHz = std::clamp(std::atof(value().c_str()), 1.0, 500.0);
        else if (a == "--change-hz")
            o.changeHz = std::clamp(std::atof(value().c_str()), 0.1, 500.0);
        else if (a == "--stall")
            o.stallMs = std::clamp(std::atof(value().c_str()), 0.0, 10000.0);
        else if (a == "--trace")
            o.trace = value();
        else if (a == "--no-fifo")
            o.fifo = false;
        else if (a == "--sites")
            o.sites = std::clamp(std::atoi(value().c_str()), 0, 16);
        else if (a == "--cases" || a == "--fail-on")
        {
            std::vector<std::string> items;
            std::string list = value();
            for (size_t from = 0; from <= list.size();)
            {
                const size_t comma = std::min(list.find(',', from), list.size());
                if (comma > from)
                    items.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
            if (a == "--cases")
            {
                for (const auto& item : items)
                {
                    if (item == "ci")
                        o.cases.insert(o.cases.end(), kCiCases.begin(), kCiCases.end());
                    else if (item == "all" || item == "still")
                        for (const Case& c : AllCases())
                        {
                            if ((c.room >= 0) == (item == "still"))
                                o.cases.push_back(c.name);
                        }
                    else
                        o.cases.push_back(item);
                }
                continue;
            }
            for (const auto& item : items)
            {
                if (item == "silent")
                    o.failSilent = true;
                else if (item == "locks")
                    o.failLocks = true;
                else if (item == "waits")
                    o.failWaits = o.failCalls = true;
                else if (item == "audio-waits")
                    o.failWaits = true;
                else if (item == "allocs")
                    o.failAllocs = true;
                else if (item == "times")
                    o.failTimes = true;
                else if (item == "discontinuous")
                    o.failDiscont = true;
                else if (item == "model")
                    o.failModel = true;
                else
                    return false;
            }
        }
        else if (a == "--list")
        {
            for (const Case& c : AllCases())
                std::printf("%s\n", c.name.c_str());
            std::exit(0);
        }
        else
            return false;
    }
    return true;
}

// What the discontinuity measure must tell apart, on made-up blocks: 0
// when the measure holds. A step of a tenth of the sine on a channel, a
// block of garbage after clean ones, and a click on a quiet channel that
// carries a room's high-frequency onset count; a clean sine, that onset
// alone, and float rounding on a silent channel do not.
int CheckDetector()
{
    struct Row
    {
        const char* what;
        float step;   // added to one sample of the fourth block
        float noise;  // white noise of this peak on every block
        bool garbage; // the fourth block random at the sine's level
        bool discontinuous;
    };
    static const Row rows[] = {
        {"a clean sine", 0.0f, 0.0f, false, false},
        {"a tenth of the sine's level, one sample", 0.05f, 0.0f, false, true},
        {"a block of garbage", 0.0f, 0.0f, true, true},
        {"-90 dBFS of noise under a quiet channel", 0.0f, 3e-5f, false, false},
        {"a -60 dBFS click under that noise", 1e-3f, 3e-5f, false, true},
    };
    int failed = 0;
    for (const Row& row : rows)
    {
        Analyser analyser;
        juce::AudioBuffer<float> buffer(kOutputs, kBlock);
        juce::Random random(7);
        bool flagged = false;
        for (int b = 0; b < 6; ++b)
        {
            for (int c = 0; c < kOutputs; ++c)
            {
                // Channel 0 at -6 dBFS, the others quiet (-66 dBFS).
                const double level = c == 0 ? 0.5 : 0.0005;
                for (int i = 0; i < kBlock; ++i)
                {
                    const double t = static_cast<double>(b * kBlock + i) / kRate;
                    float v = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * kFrequency * t));
                    v += row.noise * (2.0f * random.nextFloat() - 1.0f);
                    if (b == 3 && row.garbage)
                        v = static_cast<float>(level * (2.0f * random.nextFloat() - 1.0f));
                    buffer.setSample(c, i, v);
                }
            }
            if (b == 3 && row.step != 0.0f)
                buffer.setSample(row.noise != 0.0f ? 5 : 0, kBlock / 2,
                                 buffer.getSample(row.noise != 0.0f ? 5 : 0, kBlock / 2) + row.step);
            const bool discontinuous = analyser.Block(buffer, kBlock).second;
            if (b > 0) // the first block has no history
                flagged = flagged || discontinuous;
        }
        const bool ok = flagged == row.discontinuous;
        std::printf("%-45s %s%s\n", row.what, flagged ? "discontinuous" : "continuous", ok ? "" : "  WRONG");
        failed += ok ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

// The settings file goes to a folder of the run's own, removed at the end.
struct ConfigFolder
{
    ConfigFolder()
    {
        char pattern[] = "/tmp/qp-rt-harness-XXXXXX";
        if (const char* dir = mkdtemp(pattern))
        {
            path = dir;
            setenv("XDG_CONFIG_HOME", dir, 1);
        }
    }
    ~ConfigFolder()
    {
        std::error_code e;
        if (!path.empty())
            std::filesystem::remove_all(path, e);
    }
    std::string path;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--check-detector")
        return CheckDetector();
    if (argc == 2 && std::string(argv[1]) == "--check-calls")
        return RtCalls::CheckCalls(kBlockUs / 1000.0);
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--warmup S] [--cases A,B|ci|all] [--switch-blocks N] [--ui-hz F]\n"
                     "       [--change-hz F] [--no-fifo] [--sites N] [--trace PREFIX] [--stall MS]\n"
                     "       [--fail-on silent,locks,waits,audio-waits,allocs,times,discontinuous,model] [--list]\n"
                     "       %s --check-detector\n"
                     "       %s --check-calls\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    std::vector<Case> cases;
    const std::vector<Case> known = AllCases();
    if (options.cases.empty())
        std::copy_if(known.begin(), known.end(), std::back_inserter(cases), [](const Case& c) { return c.room < 0; });
    for (const auto& name : options.cases)
    {
        const auto it = std::find_if(known.begin(), known.end(), [&](const Case& c) { return c.name == name; });
        if (it == known.end())
        {
            std::fprintf(stderr, "unknown case %s (--list names them)\n", name.c_str());
            return 2;
        }
        cases.push_back(*it);
    }

    // The embedded rooms and presets, no graph host program, a settings
    // folder of the run's own; the session is the program's own
    // (session_isolation.h).
    setenv("QP_BUNDLE_FOLDER", "/nonexistent-qp-bundle", 1);
    const ConfigFolder config;
    RtHooks::Init();
    const juce::ScopedJuceInitialiser_GUI gui;

    std::printf("Real-time harness: %d Hz, blocks of %d (%.0f us), %d in / %d out, 440 Hz sine at -6 dBFS;\n"
                "%.0f s per case after %.0f s of warm-up; second thread: turns every %d blocks; message thread: "
                "%.0f Hz; modes and rooms: %.1f Hz\n",
                kRate, kBlock, kBlockUs, kInputs, kOutputs, options.seconds, options.warmup, options.switchBlocks,
                options.uiHz, options.changeHz);

    std::vector<Result> results;
    bool priorityShown = false;
    double reference = 0; // untouched CPU-time p99.9
    bool anyFailed = false;
    std::printf("\n%-22s %7s %6s %7s %7s %9s %8s %7s %8s %8s %5s %7s %7s %7s %7s %7s %7s %5s %4s %6s  %s\n", "case",
                "blocks", "silent", "discont", "unfaded", "alloc/blk", "lock/blk", "try/blk", "juce/blk", "lockmiss",
                "holds", "p50", "p99", "p99.9", "max", "cpu50", "cpu99.9", "over", "late", "model",
                "goals (silent rt time disc model calls)");
    for (const Case& c : cases)
    {
        auto run = std::make_unique<CaseRun>(c, options);
        if (!run->IsReady())
        {
            std::fprintf(stderr, "%s: the control model did not finish setting up\n", c.name.c_str());
            return 3;
        }
        Result r = run->Run();
        if (!priorityShown)
        {
            priorityShown = true;
            if (!options.fifo)
                std::printf("(audio threads at normal priority: --no-fifo)\n");
            else if (!run->fifoGranted)
                std::printf("(SCHED_FIFO refused: %s; audio threads at normal priority)\n", run->fifoNote.c_str());
            else
                std::printf("(audio threads at SCHED_FIFO 70)\n");
        }
        run.reset();
        if (c.name == "untouched")
            reference = r.cpu999;
        const double blocks = static_cast<double>(std::max(r.blocks, 1L));
        const bool silentOk = r.silent == 0;
        const bool locksOk = r.counts.locks == 0;
        const bool allocsOk = r.counts.allocations == 0;
        const bool timeKnown = reference > 0 && c.name != "untouched";
        const bool timeOk = !timeKnown || r.cpu999 <= 2.0 * reference;
        const bool discontOk = static_cast<double>(r.discontinuous) <= 0.005 * blocks;
        const bool modelOk = !r.modelChecked || r.modelMs >= 0;
        // What a call waited for, not what the machine took from the thread.
        const bool callsOk = std::all_of(r.calls.begin(), r.calls.end(),
                                         [](const CallTimes& t) { return t.longestBlockedMs <= kBlockUs / 1000.0; });
        char model[16] = "-";
        if (r.modelChecked)
        {
            if (r.modelMs >= 0)
                std::snprintf(model, sizeof model, "%.0f", r.modelMs);
            else
                std::snprintf(model, sizeof model, "stale");
        }
        std::printf(
            "%-22s %7ld %6ld %7ld %7ld %9.3f %8.3f %7.3f %8.3f %8d %5u %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %5ld "
            "%4ld %6s  "
            "%s %s %s %s %s %s\n",
            r.name.c_str(), r.blocks, r.silent, r.discontinuous, r.unfaded,
            static_cast<double>(r.counts.allocations) / blocks, static_cast<double>(r.counts.locks) / blocks,
            static_cast<double>(r.counts.tries) / blocks, static_cast<double>(r.counts.listenerLocks) / blocks,
            r.lockMisses, r.holds, r.p50, r.p99, r.p999, r.max, r.cpu50, r.cpu999, r.over, r.late, model,
            silentOk ? "pass" : "FAIL", locksOk && allocsOk ? "pass" : "FAIL",
            timeKnown ? (timeOk ? "pass" : "FAIL") : "n/a", discontOk ? "pass" : "FAIL",
            r.modelChecked ? (modelOk ? "pass" : "FAIL") : "n/a", callsOk ? "pass" : "FAIL");
        if (r.silent > 0)
            std::printf(
                "      (silent blocks in a row: at most %ld; %ld of them within %d blocks after the audio thread "
                "set out a block period late or more, or a missed lock)\n",
                r.silentRun, r.silentLate, kLateReach);
        if (!r.unfadedAfterFade.empty())
        {
            std::printf("      (unfaded, blocks after the last fade:");
            for (long k : r.unfadedAfterFade)
                std::printf(" %ld", k);
            std::printf("%s)\n", r.unfaded > static_cast<long>(r.unfadedAfterFade.size()) ? " ..." : "");
        }
        if (r.roomsApplied > 0)
            std::printf("      (%d rooms applied)\n", r.roomsApplied);
        for (int k = 0; k < kCallKinds; ++k)
            if (const CallTimes& t = r.calls[static_cast<size_t>(k)]; t.count > 0)
                std::printf(
                    "      (%d %s calls on the message thread: median %.2f ms, longest %.1f ms, %d over a block "
                    "period; blocked at most %.1f ms%s, %d slept)\n",
                    t.count, kCallNames[k], t.medianMs, t.longestMs, t.overWall, t.longestBlockedMs,
                    t.longestBlockedMs > kBlockUs / 1000.0 ? ", over a block period" : "", t.slept);
        for (int k = 0; k < kCallKinds; ++k)
            if (const CallTimes& t = r.calls[static_cast<size_t>(k)]; t.longestBlockedMs > kBlockUs / 1000.0)
                std::printf("      (the %s call blocked %.1f ms waited %.1f ms in one call at:\n%s      )\n",
                            kCallNames[k], t.longestBlockedMs, t.wait.ms, DescribeSite(t.wait.site).c_str());
        if (r.muted > 0)
            std::printf("      (%ld blocks muted by the Mute parameter, not counted as silent)\n", r.muted);
        for (int s = 0; s < std::min(options.sites, static_cast<int>(r.sites.size())); ++s)
            std::printf("    lock site %d: %llu calls\n%s", s + 1,
                        static_cast<unsigned long long>(r.sites[static_cast<size_t>(s)].count),
                        DescribeSite(r.sites[static_cast<size_t>(s)]).c_str());
        std::fflush(stdout);
        anyFailed = anyFailed || (options.failSilent && !silentOk) || (options.failLocks && !locksOk)
                    || (options.failWaits && r.counts.locks != r.counts.tries) || (options.failCalls && !callsOk)
                    || (options.failAllocs && !allocsOk) || (options.failTimes && !timeOk)
                    || (options.failDiscont && r.discontinuous != 0) || (options.failModel && !modelOk);
        results.push_back(std::move(r));
    }
    return anyFailed ? 1 : 0;
}
