// Instances of one process share their rooms' response spectra: a second
// instance playing the same room makes few of its own, sounds as an instance
// alone, and plays on whole when the instance that made them goes.
#include "proc_fixture.h"

#include "sconv_dline.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace proctest;

namespace proc_shared_rooms_test {

class ProcSharedRooms : public ProcessorTest
{
};

constexpr int kBlock = 512;
constexpr int kBlocks = 64; // longer than the Large room's responses
constexpr double kRate = 48000.0;
constexpr float kLarge1 = 4.5f / 8.0f;

std::unique_ptr<CQPProcessor> makeLarge1()
{
    auto p = std::make_unique<CQPProcessor>();
    p->prepareToPlay(kRate, kBlock);
    p->setParameter(kParamAmbience, kLarge1);
    EXPECT_TRUE(p->getControl()->WaitForPresetThread());
    return p;
}

// An offline render (it first waits for the room's units) of a sine, on a
// thread of its own; `during(k)` runs on the calling thread while block k
// plays, once per block.
std::vector<float> render(CQPProcessor& p, const std::function<void(int)>& during = {})
{
    std::vector<float> out;
    std::atomic<int> block{-1};
    std::thread audio([&] {
        p.setNonRealtime(true);
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        for (int k = 0; k < kBlocks; ++k)
        {
            block.store(k);
            fillSine(b, kBlock, static_cast<long long>(k) * kBlock);
            process(p, b);
            for (int c = 0; c < kOutputs; ++c)
                out.insert(out.end(), b.getReadPointer(c), b.getReadPointer(c) + kBlock);
        }
        block.store(kBlocks);
    });
    if (during)
        for (int seen = -1; seen < kBlocks;)
        {
            const int now = block.load();
            if (now == seen)
            {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            if (seen >= 0 && seen < kBlocks)
                during(seen);
        }
    audio.join();
    return out;
}

long firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return static_cast<long>(i) / (kBlock * kOutputs);
    return -1;
}

TEST_F(ProcSharedRooms, ASecondInstanceSharesTheSpectraAndPlaysOnWithoutTheFirst)
{
    const int heldBefore = SCONVOLUTION::ir_spectra_held();
    std::vector<float> alone;
    int heldByOne = 0;
    {
        auto p = makeLarge1();
        alone = render(*p);
        heldByOne = SCONVOLUTION::ir_spectra_held() - heldBefore;
    }
    ASSERT_GT(heldByOne, 0) << "the room's units hold spectra";
    EXPECT_EQ(SCONVOLUTION::ir_spectra_held(), heldBefore) << "the cache empties with the last instance";

    auto first = makeLarge1();
    const std::vector<float> firstOut = render(*first);
    const int64_t buildsBefore = SCONVOLUTION::ir_spectra_builds();
    auto second = makeLarge1();

    // The first goes while the second plays (its blocks on their thread,
    // the first freed here once the fourth has started).
    const std::vector<float> secondOut = render(*second, [&](int k) {
        if (k >= 4 && first != nullptr)
            first.reset();
    });
    EXPECT_EQ(first, nullptr);
    // How many spectra an instance holds varies a little with its threads'
    // timing (a unit's engine at a second partition now and then); what the
    // second made beside the first is less than half what one alone holds.
    EXPECT_LT(2 * (SCONVOLUTION::ir_spectra_builds() - buildsBefore), heldByOne)
        << "the second made spectra of its own";
    EXPECT_EQ(firstDifference(alone, firstOut), -1);
    EXPECT_EQ(firstDifference(alone, secondOut), -1);
    EXPECT_GT(SCONVOLUTION::ir_spectra_held(), heldBefore);
    second.reset();
    EXPECT_EQ(SCONVOLUTION::ir_spectra_held(), heldBefore) << "the cache empties with the last instance";
}

} // namespace proc_shared_rooms_test
