// Its own executable: it replaces the global operator new to count the
// allocations made on the thread that plays the audio thread, and stands in
// front of the C library's blocking lock and wait calls to count those made
// there (trying a lock is allowed; waiting for one is not).
#include "lipc/lipc_sanitizers.h"
#include "proc_fixture.h"

#include "editor/PluginEditor.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_shm.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_countHere = false;   // this thread's allocations are counted
std::atomic<long> g_audioThreadNews{0};  // operator new calls while counting

void* countedAlloc(std::size_t size)
{
    if (t_countHere)
        ++g_audioThreadNews;
    return std::malloc(size ? size : 1);
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t alignment)
{
    if (t_countHere)
        ++g_audioThreadNews;
    void* p = nullptr;
    const auto a = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}
} // namespace

// Blocking waits of the counted thread. The thread sanitizer has its own
// versions of these calls, so under it they are not counted.
#if defined(QP_TSAN)
constexpr bool kCountsLocks = false;
#else
constexpr bool kCountsLocks = true;
namespace {
std::atomic<long> g_audioThreadWaits{0}; // blocking lock or wait calls while counting

template <typename Fn>
Fn realCall(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
using CondFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using SemFn = int (*)(sem_t*);
using SemTimedFn = int (*)(sem_t*, const timespec*);

// Looked up before main, while nothing is counted.
const MutexFn s_mutexLock = realCall<MutexFn>("pthread_mutex_lock");
const RwFn s_rdLock = realCall<RwFn>("pthread_rwlock_rdlock");
const RwFn s_wrLock = realCall<RwFn>("pthread_rwlock_wrlock");
const CondFn s_condWait = realCall<CondFn>("pthread_cond_wait");
const CondTimedFn s_condTimedWait = realCall<CondTimedFn>("pthread_cond_timedwait");
const SemFn s_semWait = realCall<SemFn>("sem_wait");
const SemTimedFn s_semTimedWait = realCall<SemTimedFn>("sem_timedwait");

void countWait() noexcept
{
    if (t_countHere)
    {
        ++g_audioThreadWaits;
        // QP_WAIT_TRACE=1 prints where the first waits come from.
        if (std::getenv("QP_WAIT_TRACE") != nullptr && g_audioThreadWaits.load() < 3)
        {
            t_countHere = false;
            void* frames[40];
            const int n = backtrace(frames, 40);
            backtrace_symbols_fd(frames, n, 2);
            t_countHere = true;
        }
    }
}
} // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m)
{
    countWait();
    return s_mutexLock != nullptr ? s_mutexLock(m) : realCall<MutexFn>("pthread_mutex_lock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    countWait();
    return s_rdLock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    countWait();
    return s_wrLock(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    countWait();
    return s_condWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
{
    countWait();
    return s_condTimedWait(c, m, t);
}
int sem_wait(sem_t* s)
{
    countWait();
    return s_semWait(s);
}
int sem_timedwait(sem_t* s, const timespec* t)
{
    countWait();
    return s_semTimedWait(s, t);
}
}
#endif

long audioThreadWaits()
{
#if defined(QP_TSAN)
    return 0;
#else
    return g_audioThreadWaits.load();
#endif
}

// What a thread that plays the audio thread allocated and waited for.
struct SAudioCalls
{
    long news = 0;
    long waits = 0;
};

// Counts this thread's allocations and waits while it lives; adds them to
// `into` at its end.
class CCountedHere
{
public:
    explicit CCountedHere(SAudioCalls& into)
        : mInto(into),
          mNewsBefore(g_audioThreadNews.load()),
          mWaitsBefore(audioThreadWaits())
    {
        t_countHere = true;
    }
    ~CCountedHere()
    {
        t_countHere = false;
        mInto.news += g_audioThreadNews.load() - mNewsBefore;
        mInto.waits += audioThreadWaits() - mWaitsBefore;
    }
    CCountedHere(const CCountedHere&) = delete;
    CCountedHere& operator=(const CCountedHere&) = delete;

private:
    SAudioCalls& mInto;
    const long mNewsBefore;
    const long mWaitsBefore;
};

// Neither allocations nor, where the build counts them, waits.
void expectNoCalls(const SAudioCalls& calls)
{
    EXPECT_EQ(calls.news, 0);
    if (kCountsLocks)
    {
        EXPECT_EQ(calls.waits, 0);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (void* p = countedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a)
{
    if (void* p = countedAlignedAlloc(size, a))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) { return operator new(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedAlloc(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedAlloc(size, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace proctest;

namespace {

class ProcAlloc : public ProcessorTest
{
};

} // namespace

TEST_F(ProcAlloc, AudioCallbacksAllocateNothingAfterTheFirstPreparedBlock)
{
    auto p = makeProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(48000.0, 4096);

    // Everything the blocks below use is built before them.
    const int sizes[] = {1, 17, 256, 512, 1024, 4095, 4096, 4097, 8192, 0, 333};
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int n : sizes)
        buffers.push_back(noiseBuffer(kOutputs, 2, n, static_cast<unsigned>(n) + 1));
    auto first = noiseBuffer(kOutputs, 2, 512, 99);
    std::vector<std::shared_ptr<UnitRecord>> records;
    records.reserve(1000);
    auto install = [&] {
        for (int i = 0; i < kNumEffectGroups; ++i)
        {
            records.push_back(record());
            Inside(p)._NewTapDelay(i, new TestUnit(records.back()));
            records.push_back(record());
            Inside(p)._NewConvolution(i, new TestUnit(records.back()));
        }
        records.push_back(record());
        Inside(p)._NewLate(new TestUnit(records.back()));
        records.push_back(record());
        auto centre = records.back();
        records.push_back(record());
        Inside(p)._NewAdvCenter(new TestUnit(centre), new TestUnit(records.back()));
    };
    install();

    constexpr int kRounds = 4;
    std::atomic<int> roundsDone{0};    // audio side: rounds finished
    std::atomic<int> roundsServed{0};  // message side: rounds answered with new units
    const long before = g_audioThreadNews.load();
    std::thread audio([&] {
        juce::MidiBuffer midi;
        auto& params = p->getParameters();
        p->processBlock(first, midi); // the first prepared block may set things up
        t_countHere = true;
        for (int round = 0; round < kRounds; ++round)
        {
            for (auto& b : buffers)
            {
                head.time += b.getNumSamples();
                p->processBlock(b, midi);
            }
            // Parameters from the audio thread, as some wrappers deliver them.
            params[kParamVolume]->setValue(round % 2 == 1 ? 0.3f : 0.75f);
            params[kParamMute]->setValue(round == 2 ? 1.0f : 0.0f);
            for (auto& b : buffers)
                p->processBlockBypassed(b, midi);
            p->notifyEditor(CQPEditor::levelOnlyUpdate);
            // The message thread installs new units now; the next block
            // promotes them and retires the current ones.
            roundsDone = round + 1;
            while (roundsServed.load() <= round)
                std::this_thread::yield();
        }
        head.present = false;
        p->processBlock(buffers[2], midi);
        p->setPlayHead(nullptr);
        p->processBlock(buffers[2], midi);
        t_countHere = false;
    });
    for (int round = 0; round < kRounds; ++round)
    {
        while (roundsDone.load() <= round)
            std::this_thread::yield();
        Inside(p)._ServiceMessageThread();
        install();
        roundsServed = round + 1;
    }
    audio.join();
    EXPECT_EQ(g_audioThreadNews.load() - before, 0);
    Inside(p)._ServiceMessageThread();
    for (const auto& r : records)
        if (r->deleted)
        {
            EXPECT_EQ(r->deletedOn, std::this_thread::get_id());
        }
}

// --- every mode, with the real units ------------------------------------------------------

namespace {

using S = juce::AudioChannelSet;

struct InputLayout
{
    S set;
    int channels;
};

// Ambience values: Medium as convolution (index 2) and as late reverberation (3).
constexpr float kConvolutionRoom = 2.5f / 8.0f;
constexpr float kLateRoom = 3.5f / 8.0f;

// Runs `buffers` through the processor on a thread of its own, counting what
// that thread allocates and waits for. Volume moves from that thread too, the
// way some wrappers deliver it.
void renderCounted(CQPProcessor& p, TestPlayHead& head, std::vector<juce::AudioBuffer<float>>& buffers,
                   SAudioCalls& calls)
{
    std::thread audio([&] {
        juce::MidiBuffer midi;
        auto* volume = p.getParameters()[kParamVolume];
        const CCountedHere counted(calls);
        // The first block stands where the last render stopped, the second
        // moves on: the transport starts, and every unit is reset.
        int k = 0;
        for (auto& b : buffers)
        {
            if (k > 0)
                head.time += b.getNumSamples();
            p.processBlock(b, midi);
            volume->setValue((++k % 2) == 0 ? 0.7f : 0.75f);
        }
        // Into bypass (the units are reset) and back.
        for (auto& b : buffers)
            p.processBlockBypassed(b, midi);
        p.processBlock(buffers.front(), midi);
    });
    audio.join();
}

// Plays blocks until told to stop.
template <typename Block>
void p_playUntil(const std::atomic<bool>& stop, Block&& block)
{
    while (!stop.load())
        block();
}

} // namespace

TEST_F(ProcAlloc, EveryModeRendersWithoutAllocatingOrWaiting)
{
    auto p = makeControlledProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    CQPControl& control = *p->getControl();

    const InputLayout layouts[] = {{S::mono(), 1}, {S::stereo(), 2}, {S::create5point1(), 6}, {S::create7point1(), 8}};
    const int sizes[] = {64, 512, 4096, 333, 1};
    long totalNews = 0, totalWaits = 0;
    int renders = 0;
    for (const InputLayout& in : layouts)
    {
        ASSERT_TRUE(p->setBusesLayout(makeLayout(in.set, S::discreteChannels(kOutputs))));
        p->prepareToPlay(48000.0, 512);
        std::vector<juce::AudioBuffer<float>> buffers;
        for (int n : sizes)
            buffers.push_back(noiseBuffer(kOutputs, in.channels, n, static_cast<unsigned>(n) + 7, 0.0f));

        for (float room : {kConvolutionRoom, kLateRoom})
        {
            p->setParameter(kParamAmbience, room);
            // While blocks play in real time, the room reaches the model on
            // the applier thread's next pass.
            ASSERT_TRUE(p->waitForParameterApplier(60000));
            ASSERT_TRUE(control.WaitUntilParametersApplied(60000));
            const std::vector<int> centreModes = in.channels == 2 ? std::vector<int>{0, 1, 2, 3, 4, 5}
                                                                   : std::vector<int>{0};
            for (int centre : centreModes)
            {
                control.SetCenterMode(centre);
                for (int mode = 1; mode < kNumOutputModes; ++mode)
                {
                    p->SetOutputMode(mode);
                    ASSERT_TRUE(control.WaitForPresetThread());
                    SAudioCalls calls;
                    const int resets = p->getResetCount();
                    const int restarts = p->getTransportRestarts();
                    renderCounted(*p, head, buffers, calls);
                    // The bypass resets; the transport start restarts the units at a fade's silence.
                    EXPECT_EQ(p->getResetCount(), resets + 1);
                    EXPECT_EQ(p->getTransportRestarts(), restarts + 1);
                    EXPECT_EQ(calls.news, 0)
                        << in.channels << " in, room " << room << ", centre " << centre << ", mode " << mode;
                    if (kCountsLocks)
                    {
                        EXPECT_EQ(calls.waits, 0)
                            << in.channels << " in, room " << room << ", centre " << centre << ", mode " << mode;
                    }
                    totalNews += calls.news;
                    totalWaits += calls.waits;
                    ++renders;
                    // The units really ran: the stage of the room exists.
                    if (room == kLateRoom)
                        EXPECT_NE(p->getLate(), nullptr);
                    else
                        EXPECT_NE(p->getConvolution(kGroupHLHR), nullptr);
                    // What the blocks retired goes here, on this thread.
                    Inside(p)._ServiceMessageThread();
                }
            }
        }
    }
    EXPECT_EQ(renders, 2 * 6 * (3 + 6));
    EXPECT_EQ(totalNews, 0);
    EXPECT_EQ(totalWaits, 0);
}

// Mode changes leave the units they add to the preset application on its way
// (made on the control thread), and an application that a state restore will
// replace steps aside. While blocks play in real time through all of it, the
// audio thread allocates and waits for nothing. An instance whose applications
// stepped aside for the restores sounds bit for bit like one that carried each
// to its end (both start with the same block: engines keep the phase of their
// partitions across a reset).
TEST_F(ProcAlloc, UnitsLeftToThePresetApplicationArriveWithoutAllocatingAndSoundTheSame)
{
    juce::MemoryBlock large, open;
    {
        auto source = makeControlledProcessor();
        source->setParameter(kParamAmbience, 4.5f / 8.0f); // "Large 1"
        source->getStateInformation(large);
        source->setParameter(kParamAmbience, 6.5f / 8.0f); // "Open 1"
        source->getStateInformation(open);
    }
    auto late = makeControlledProcessor(); // prepared, then restored while it plays

    std::vector<juce::AudioBuffer<float>> buffers;
    for (int k = 0; k < 4; ++k)
        buffers.push_back(noiseBuffer(kOutputs, 2, 512, static_cast<unsigned>(k) + 500, 0.0f));
    std::atomic<bool> stop{false};
    SAudioCalls calls;
    std::thread audio([&] {
        juce::MidiBuffer midi;
        auto b = buffers[0];
        const CCountedHere counted(calls);
        p_playUntil(stop, [&] {
            b.makeCopyOf(buffers[1], true);
            late->processBlock(b, midi);
        });
    });
    late->prepareToPlay(48000.0, 512);
    late->setStateInformation(open.getData(), static_cast<int>(open.getSize()));
    late->setStateInformation(large.getData(), static_cast<int>(large.getSize()));
    ASSERT_TRUE(late->getControl()->WaitForPresetThread());
    // An Ambience change while blocks play: its units come the same way.
    late->setParameter(kParamAmbience, 2.5f / 8.0f);
    ASSERT_TRUE(late->getControl()->WaitForPresetThread());
    late->setParameter(kParamAmbience, 4.5f / 8.0f);
    ASSERT_TRUE(late->getControl()->WaitForPresetThread());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    audio.join();
    expectNoCalls(calls);
    ASSERT_NE(late->getConvolution(kGroupHLHR), nullptr);
    Inside(late)._ServiceMessageThread();

    // The same blocks from the first one on (engines keep the phase of their
    // partitions across a reset, so both start fresh).
    auto restored = makeControlledProcessor();
    restored->prepareToPlay(48000.0, 512);
    restored->setStateInformation(open.getData(), static_cast<int>(open.getSize()));
    restored->setStateInformation(large.getData(), static_cast<int>(large.getSize()));
    ASSERT_TRUE(restored->getControl()->WaitForPresetThread());
    // The same path without anything stepping aside: each application is
    // carried to its end before the next restore.
    auto early = makeControlledProcessor();
    early->prepareToPlay(48000.0, 512);
    for (auto* state : {&open, &large})
    {
        ASSERT_TRUE(early->getControl()->WaitForPresetThread());
        early->setStateInformation(state->getData(), static_cast<int>(state->getSize()));
    }
    ASSERT_TRUE(early->getControl()->WaitForPresetThread());
    // The prepare's application and one per restore; on a loaded machine the
    // prepare's may still be queued when the first restore comes, step aside
    // and run once more. What this path must give is the same sound.
    EXPECT_GE(early->getControl()->GetPresetApplyCount(), 3);
    juce::MidiBuffer midi;
    for (int round = 0; round < 40; ++round)
    {
        auto a = buffers[static_cast<size_t>(round % 4)];
        auto b = buffers[static_cast<size_t>(round % 4)];
        restored->processBlock(a, midi);
        early->processBlock(b, midi);
        for (int c = 0; c < kOutputs; ++c)
            ASSERT_TRUE(channelsEqual(a, b, c)) << "round " << round << " channel " << c;
    }
    Inside(restored)._ServiceMessageThread();
    Inside(early)._ServiceMessageThread();
}

TEST_F(ProcAlloc, EveryParameterChangesFromTheAudioThreadWithoutAllocatingOrWaiting)
{
    // The LV2 and VST3 wrappers deliver automation on the audio thread. In a
    // real-time render the changes that lock, set units or start a preset
    // load (Ambience, Bass, Treble, EQ, ...) go to the applier thread.
    auto p = makeControlledProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(48000.0, 512);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int n : {512, 64, 333})
        buffers.push_back(noiseBuffer(kOutputs, 2, n, static_cast<unsigned>(n) + 11, 0.0f));

    // Rounds of values for every index; the rooms alternate between the
    // convolution and the late reverberation, EQ and the shelves move.
    constexpr int kRounds = 4;
    auto valueOf = [](int index, int round) {
        switch (index)
        {
        case kParamAmbience: return round % 2 == 0 ? kConvolutionRoom : kLateRoom;
        case kParamEQ:
        case kParamSolo:
        case kParamSpare: return static_cast<float>(round % 2);
        case kParamMute: return round == 1 ? 1.0f : 0.0f;
        default: return 0.1f + 0.2f * static_cast<float>(round) + 0.01f * static_cast<float>(index);
        }
    };

    SAudioCalls calls;
    std::atomic<int> roundsDone{0};
    std::atomic<int> roundsChecked{0};
    std::thread audio([&] {
        juce::MidiBuffer midi;
        auto& params = p->getParameters();
        p->processBlock(buffers[0], midi);
        const CCountedHere counted(calls);
        for (int round = 0; round < kRounds; ++round)
        {
            for (int i = 0; i < kNumQPParameters; ++i)
            {
                params[i]->setValue(valueOf(i, round));
                if (params[i]->getValue() != valueOf(i, round))
                    ADD_FAILURE() << "index " << i << " not read back at once";
                head.time += buffers[static_cast<size_t>(i) % buffers.size()].getNumSamples();
                p->processBlock(buffers[static_cast<size_t>(i) % buffers.size()], midi);
            }
            p->processBlockBypassed(buffers[1], midi);
            roundsDone = round + 1;
            // The units the room asked for arrive while blocks go on.
            while (roundsChecked.load() <= round)
                p->processBlock(buffers[1], midi);
        }
    });
    for (int round = 0; round < kRounds; ++round)
    {
        while (roundsDone.load() <= round)
            std::this_thread::yield();
        ASSERT_TRUE(p->waitForParameterApplier(10000)) << round;
        ASSERT_TRUE(p->getControl()->WaitForPresetThread()) << round;
        SQPState s{};
        p->getControl()->_GetState(s);
        for (int i = 0; i < kNumQPParameters; ++i)
            EXPECT_FLOAT_EQ(s.fParams[i], valueOf(i, round)) << "round " << round << ", index " << i;
        EXPECT_FLOAT_EQ(s.fBassDb, 12.0f * valueOf(kParamBass, round) - 6.0f);
        EXPECT_FLOAT_EQ(s.fTrebleDb, 12.0f * valueOf(kParamTreble, round) - 6.0f);
        EXPECT_EQ(static_cast<int>(p->getOfflineParameter(0)) & 1, round == 1 ? 1 : 0) << "Mute bit, round " << round;
        roundsChecked = round + 1;
        Inside(p)._ServiceMessageThread();
    }
    audio.join();
    Inside(p)._ServiceMessageThread();
    expectNoCalls(calls);
    // The last room (late reverberation) runs: it takes over once the
    // output has faded out, a few blocks after it was built.
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    juce::MidiBuffer midi;
    for (int block = 0; block < 40 && p->getLate() == nullptr; ++block)
    {
        auto b = noiseBuffer(kOutputs, 2, 512, 77, 0.0f);
        p->processBlock(b, midi);
    }
    EXPECT_NE(p->getLate(), nullptr);
}

TEST_F(ProcAlloc, ParametersSetOnAThreadTheProcessorHasNotSeenYetNeitherAllocateNorWait)
{
    // A host that moves the plug-in between worker threads calls
    // setParameter on a thread that has run no block yet, or that ran the
    // block before last: still its audio thread. Every change then goes to
    // the applier just the same; nothing on the counted threads waits.
    auto p = makeControlledProcessor();
    p->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    auto buffer = noiseBuffer(kOutputs, 2, 256, 5, 0.0f);
    processOnOtherThread(*p, buffer); // the thread the processor knows, gone

    constexpr int kWorkers = 3;
    constexpr int kRounds = 6;
    std::atomic<long> news{0}, waits{0};
    std::atomic<int> turn{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            auto b = noiseBuffer(kOutputs, 2, 256, 7u + static_cast<unsigned>(w), 0.0f);
            juce::MidiBuffer midi;
            auto& params = p->getParameters();
            for (int round = w; round < kRounds * kWorkers; round += kWorkers)
            {
                // One worker after the other, round by round, as a pool does.
                while (turn.load() != round)
                    std::this_thread::yield();
                const long newsBefore = g_audioThreadNews.load();
                const long waitsBefore = audioThreadWaits();
                t_countHere = true;
                for (int i = 1; i < kNumQPParameters; ++i)
                    if (i != kParamMute)
                        params[i]->setValue(static_cast<float>((round + i) % 5) / 4.0f);
                p->processBlock(b, midi);
                t_countHere = false;
                news += g_audioThreadNews.load() - newsBefore;
                waits += audioThreadWaits() - waitsBefore;
                turn = round + 1;
            }
        });
    for (auto& t : workers)
        t.join();
    ASSERT_TRUE(p->waitForParameterApplier(10000));
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    Inside(p)._ServiceMessageThread();
    EXPECT_EQ(news.load(), 0);
    if (kCountsLocks)
    {
        EXPECT_EQ(waits.load(), 0);
    }
    // The last round's values reached the control model.
    SQPState s{};
    p->getControl()->_GetState(s);
    const int last = kRounds * kWorkers - 1;
    EXPECT_FLOAT_EQ(s.fParams[kParamBass], static_cast<float>((last + kParamBass) % 5) / 4.0f);
    EXPECT_FLOAT_EQ(s.fParams[kParamDepth], static_cast<float>((last + kParamDepth) % 5) / 4.0f);
}

TEST_F(ProcAlloc, TheTailAfterTheInputStopsNeverTurnsSubnormalNorSlowsDown)
{
    // The late reverberation (with the advanced centre's delays and the tap
    // delays) decays after its input stops. Once its state falls below the
    // smallest normal float it would crawl through subnormal values; flushed
    // to zero, it reaches exact silence instead, and its blocks cost what
    // blocks with sound do. A tail that starts near 1e-30 gets there within
    // seconds (a full-scale one takes minutes).
    auto configure = [](CQPProcessor& p) {
        p.prepareToPlay(48000.0, 512);
        p.setParameter(kParamAmbience, kLateRoom);
        p.getControl()->SetCenterMode(4);
        p.SetOutputMode(4);
        return p.getControl()->WaitForPresetThread();
    };
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    juce::MidiBuffer midi;
    auto timed = [&](CQPProcessor& p, juce::AudioBuffer<float>& b) {
        const auto start = std::chrono::steady_clock::now();
        p.processBlock(b, midi);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };

    // What a block with sound costs.
    auto loudProcessor = makeControlledProcessor();
    ASSERT_TRUE(configure(*loudProcessor));
    std::vector<double> loud;
    for (int k = 0; k < 200; ++k)
    {
        auto b = noiseBuffer(kOutputs, 2, 512, static_cast<unsigned>(k) + 100, 0.0f);
        const double us = timed(*loudProcessor, b);
        if (k >= 20)
            loud.push_back(us);
    }

    auto p = makeControlledProcessor();
    ASSERT_TRUE(configure(*p));
    constexpr int kBlocks = 48000 * 14 / 512;
    constexpr int kInputBlocks = 48000 / 2 / 512;
    std::vector<double> quiet;
    long subnormals = 0;
    int lastSound = -1;
    for (int k = 0; k < kBlocks; ++k)
    {
        auto b = noiseBuffer(kOutputs, 2, 512, static_cast<unsigned>(k) + 1000, 0.0f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                b.setSample(c, i, k < kInputBlocks ? b.getSample(c, i) * 1e-30f : 0.0f);
        const double us = timed(*p, b);
        if (k >= kBlocks / 2)
            quiet.push_back(us);
        for (int c = 0; c < kOutputs; ++c)
            for (int i = 0; i < 512; ++i)
            {
                const float x = b.getSample(c, i);
                if (x != 0.0f)
                {
                    lastSound = k;
                    if (std::fpclassify(x) == FP_SUBNORMAL)
                        ++subnormals;
                }
            }
    }
    EXPECT_EQ(subnormals, 0);
    EXPECT_GT(lastSound, kInputBlocks) << "the tail sounds after the input";
    EXPECT_LT(lastSound, kBlocks / 2) << "and ends in exact silence";
    // A subnormal slowdown costs ten times and more; this allows for a busy
    // machine.
    EXPECT_LT(median(quiet), 3.0 * median(loud)) << "loud " << median(loud) << " us, quiet " << median(quiet) << " us";
}

// --- the session's latencies ------------------------------------------------------------

TEST_F(ProcAlloc, LatencyChangesFromTheSessionNeitherAllocateNorWaitOnTheAudioThread)
{
    auto p = makeProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(48000.0, 512);
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int n : {512, 4096, 64, 1})
        buffers.push_back(noiseBuffer(kOutputs, 2, n, static_cast<unsigned>(n) + 7));
    juce::MidiBuffer midi;
    p->processBlock(buffers.front(), midi);

    // What scans on the connection thread may find, up to the bound and
    // beyond it, and engine latencies the control model may set meanwhile.
    const PluginLatency::SMixerScan scans[] = {
        {1, 0, 3000}, {0, 0, PluginLatency::kMaxSessionLatency}, {2, 0, 1}, {1, 0, 0}, {0, 0, 16000}, {1, 0, 511},
    };
    std::atomic<bool> stop{false};
    SAudioCalls calls;
    std::thread audio([&] {
        const CCountedHere counted(calls);
        for (int round = 0; round < 200 && !stop.load(); ++round)
            for (auto& b : buffers)
            {
                head.time += b.getNumSamples();
                p->processBlock(b, midi);
            }
    });
    int largest = 0;
    for (int i = 0; i < 400; ++i)
    {
        Inside(p)._TakeMixerScan(scans[i % std::size(scans)]);
        if (i % 7 == 0)
            Inside(p)._SetEngineLatency(i % 2 == 0 ? 4095 : 0);
        largest = std::max(largest, p->getSessionSend().GetDelay());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    audio.join();
    expectNoCalls(calls);
    EXPECT_GT(largest, 0) << "the blocks took the send delays";
    EXPECT_LE(largest, PluginLatency::kMaxSendDelay);
}

TEST_F(ProcAlloc, ALinkActiveBlockAllocatesAndWaitsForNothing)
{
    // The host program installed, so the DAW output carries the markers.
    const char* saved = std::getenv("QP_LIBRARY_ROOT");
    const std::string savedRoot = saved != nullptr ? saved : "";
    const auto root =
        juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("qp-alloc-lib", "", false);
    ASSERT_TRUE(root.getChildFile("Application Support/Kivo Technologies/Q3DHost/Q3DHost").create().wasOk());
    setenv("QP_LIBRARY_ROOT", root.getFullPathName().toRawUTF8(), 1);
    auto p = makeProcessor();
    setenv("QP_LIBRARY_ROOT", savedRoot.c_str(), 1);
    root.deleteRecursively();
    ASSERT_FALSE(p->isHostMissing());

    LIPC::ShmManagedCreateOpen<LIPC::SHM_Panner_DAW_Values> values(LIPC::SessionNames().dawValues().c_str());
    ASSERT_TRUE(values.isAttached());
    constexpr int slot = 38;
    values->mSlotGain[slot] = 0.5f; // a gain: the Volume follows it
    values->mSlotSampleOffset[slot] = 700;
    values->mLinkLatency = 900;

    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(48000.0, 512);
    Inside(p)._SetDawSlot(slot);
    Inside(p)._TakeMixerScan({1, 300, 2000});
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int n : {512, 512, 4096, 64, 1})
        buffers.push_back(noiseBuffer(kOutputs, 2, n, static_cast<unsigned>(n) + 3));
    juce::MidiBuffer midi;
    p->processBlock(buffers.front(), midi);

    SAudioCalls calls;
    int pulses = 0;
    int linked = 0;
    std::thread audio([&] {
        const CCountedHere counted(calls);
        // A whole calibration window and beyond, with the values moving.
        for (int round = 0; round < 160; ++round)
        {
            values->mSlotGain[slot] = round % 3 == 0 ? 0.5f : (round % 3 == 1 ? -0.3f : 0.9f);
            values->mSlotBlockPhase[slot] = round % 5;
            values->mPulseToken = 1 + round / 50;
            for (auto& b : buffers)
            {
                p->updateDAWvaluesCallback(values.get(), 1);
                head.time += b.getNumSamples();
                p->processBlock(b, midi);
                pulses += p->getLastSentParameters()[10] == 2.0f ? 1 : 0;
                linked += (p->getFaderLinkFlags() & 2) != 0 ? 1 : 0;
                if (round % 4 == 0)
                {
                    head.time += b.getNumSamples();
                    p->processBlockBypassed(b, midi);
                }
            }
        }
    });
    audio.join();
    expectNoCalls(calls);
    EXPECT_GT(linked, 100) << "the link was on";
    EXPECT_GT(pulses, 0) << "a calibration window ran";
}
