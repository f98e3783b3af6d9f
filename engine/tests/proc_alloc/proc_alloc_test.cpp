// Its own executable: it replaces the global operator new to count the
// allocations made on the thread that plays the audio thread.
#include "proc_fixture.h"

#include "editor/PluginEditor.h"

#include <cstdlib>
#include <new>

namespace {
// Set only on the thread standing in for the audio thread, from just after its first prepared
// block to just before it ends. Allocations by setup and by the message side therefore never
// count.
thread_local bool t_countHere = false;   // this thread's allocations are counted
// Atomic because the audio thread increments it while the main thread reads it before and after;
// the test expects the difference to be zero.
std::atomic<long> g_audioThreadNews{0};  // operator new calls while counting

void* countedAlloc(std::size_t size)
{
    if (t_countHere)
        ++g_audioThreadNews;
    // A request of 0 bytes asks malloc for 1, so a successful zero-size new still returns a
    // distinct non-null pointer.
    return std::malloc(size ? size : 1);
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t alignment)
{
    if (t_countHere)
        ++g_audioThreadNews;
    void* p = nullptr;
    // posix_memalign needs an alignment that is a multiple of sizeof(void*). A smaller request is
    // raised to it: align_val_t(4) becomes 8 on a 64-bit platform.
    const auto a = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    // posix_memalign returns 0 on success. Any error code yields nullptr, which the throwing
    // overloads turn into bad_alloc.
    return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every form of global new below, plain, array, nothrow and aligned, goes through countedAlloc or
// countedAlignedAlloc. So the audio thread's allocations count whichever form the library uses.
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
// Each delete form uses free, because every new above got its memory from malloc or
// posix_memalign. The size and alignment arguments are not needed.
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

constexpr int kOutputs = 14;

class ProcAlloc : public ProcessorTest
{
};

} // namespace

TEST_F(ProcAlloc, AudioCallbacksAllocateNothingAfterTheFirstPreparedBlock)
{
    auto p = makeProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    // Prepared for 4096-sample blocks. The sizes below also include 4097 and 8192, above that, and
    // 0 and 1.
    p->prepareToPlay(48000.0, 4096);

    // Everything the blocks below use is built before them.
    const int sizes[] = {1, 17, 256, 512, 1024, 4095, 4096, 4097, 8192, 0, 333};
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int n : sizes)
        buffers.push_back(noiseBuffer(kOutputs, 2, n, static_cast<unsigned>(n) + 1));
    auto first = noiseBuffer(kOutputs, 2, 512, 99);
    std::vector<std::shared_ptr<UnitRecord>> records;
    records.reserve(1000);
    // Hands the processor fresh units: a tap delay and a convolution per group, a late unit and
    // the advanced-centre pair. Each call adds 2 * kNumEffectGroups + 3 records, and each record
    // lets the test see later which thread deleted its unit.
    auto install = [&] {
        for (int i = 0; i < kNumEffectGroups; ++i)
        {
            records.push_back(record());
            p->_NewTapDelay(i, new TestUnit(records.back()));
            records.push_back(record());
            p->_NewConvolution(i, new TestUnit(records.back()));
        }
        records.push_back(record());
        p->_NewLate(new TestUnit(records.back()));
        records.push_back(record());
        // Kept before the next push_back, so the first centre unit keeps its own record while
        // records.back() moves on to the second unit's.
        auto centre = records.back();
        records.push_back(record());
        p->_NewAdvCenter(new TestUnit(centre), new TestUnit(records.back()));
    };
    install();

    constexpr int kRounds = 4;
    std::atomic<int> roundsDone{0};    // audio side: rounds finished
    std::atomic<int> roundsServed{0};  // message side: rounds answered with new units
    // The baseline is taken before the audio thread starts, so earlier allocations anywhere in the
    // process are excluded.
    const long before = g_audioThreadNews.load();
    std::thread audio([&] {
        juce::MidiBuffer midi;
        auto& params = p->getParameters();
        // Runs uncounted: only blocks after the first prepared one must not allocate.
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
            // Mute is on only in round 2, so rounds 2 and 3 switch it on and off again.
            params[kParamMute]->setValue(round == 2 ? 1.0f : 0.0f);
            for (auto& b : buffers)
                p->processBlockBypassed(b, midi);
            p->notifyEditor(CQPEditor::levelOnlyUpdate);
            // The message thread installs new units now; the next block
            // promotes them and retires the current ones.
            roundsDone = round + 1;
            // Waits until the message side has serviced and installed for this round. The next
            // round's first block then meets the new units and retires the current ones, under
            // counting.
            while (roundsServed.load() <= round)
                std::this_thread::yield();
        }
        // The last two counted blocks run with a play head that reports no position, then with no
        // play head at all.
        head.present = false;
        p->processBlock(buffers[2], midi);
        p->setPlayHead(nullptr);
        p->processBlock(buffers[2], midi);
        t_countHere = false;
    });
    // Each round, the message side waits for the audio side to finish that round. It then services
    // the processor, installs new units and releases the audio side.
    for (int round = 0; round < kRounds; ++round)
    {
        while (roundsDone.load() <= round)
            std::this_thread::yield();
        p->_ServiceMessageThread();
        install();
        roundsServed = round + 1;
    }
    audio.join();
    EXPECT_EQ(g_audioThreadNews.load() - before, 0);
    // One more service after the audio thread has ended handles the units retired by its final
    // blocks.
    p->_ServiceMessageThread();
    // Every unit that was deleted must have been deleted on this thread, never on the audio
    // thread.
    for (const auto& r : records)
        if (r->deleted)
        {
            EXPECT_EQ(r->deletedOn, std::this_thread::get_id());
        }
}
