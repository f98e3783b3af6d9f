// Blocks of any length a host may hand over, before and after preparation
// and from threads other than the one that prepared: what pluginval and
// Steinberg's validator ask of a plug-in, on the processor as the VST3
// wrapper makes it (JUCE hosts may pass blocks longer than the prepared
// size). Nothing crashes and every sample that comes back is finite.
#include "proc_fixture.h"
#include "wrapper_flavour.h"

#include <cmath>
#include <thread>

namespace processor_blocks_test {

using namespace proctest;
using S = juce::AudioChannelSet;

constexpr int kSizes[] = {1, 2, 3, 17, 64, 255, 256, 511, 512, 513, 1000, 2048, 4095, 4096, 4097, 5000, 8191, 8192};

struct Layout
{
    S in, out;
};

// The VST3's default and a few layouts a host picks.
const Layout kLayouts[] = {{S::stereo(), S::create7point1point6()},
                           {S::mono(), S::create5point1()},
                           {S::create5point1(), S::create7point1point4()},
                           {S::create7point1(), S::create9point1point6()}};

testing::AssertionResult allFinite(const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (!std::isfinite(b.getSample(c, i)))
                return testing::AssertionFailure() << "channel " << c << " sample " << i << " is " << b.getSample(c, i);
    return testing::AssertionSuccess();
}

class ProcessorBlocks : public ProcessorTest
{
protected:
    // The processor as the VST3 wrapper builds it, control model included.
    static std::unique_ptr<CQPProcessor> makeVst3(const Layout& l)
    {
        std::unique_ptr<CQPProcessor> p;
        {
            const qptest::MadeBy madeBy(juce::AudioProcessor::wrapperType_VST3);
            p = makeControlledProcessor();
        }
        EXPECT_TRUE(p->setBusesLayout(makeLayout(l.in, l.out)))
            << l.in.getDescription() << " -> " << l.out.getDescription();
        return p;
    }

    // One block of n samples, processed or bypassed, with noise on the
    // inputs; returns its output peak.
    static float block(CQPProcessor& p, int n, unsigned seed, bool bypassed = false)
    {
        const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        auto b = noiseBuffer(channels, p.getTotalNumInputChannels(), n, seed);
        if (bypassed)
            processBypassed(p, b);
        else
            process(p, b);
        EXPECT_TRUE(allFinite(b)) << n << " samples" << (bypassed ? ", bypassed" : "");
        float peak = 0.0f;
        for (int c = 0; c < p.getTotalNumOutputChannels(); ++c)
            peak = std::max(peak, b.getMagnitude(c, 0, n));
        return peak;
    }
};

TEST_F(ProcessorBlocks, EveryLengthBeforeAndAfterPreparing)
{
    for (const Layout& l : kLayouts)
    {
        SCOPED_TRACE(l.in.getDescription() + " -> " + l.out.getDescription());
        auto p = makeVst3(l);
        unsigned seed = 1;
        // Not prepared yet: every block comes back silent.
        for (const int n : kSizes)
            EXPECT_EQ(block(*p, n, seed++), 0.0f) << n;
        // Prepared for 512: the longer blocks are longer than prepared.
        p->prepareToPlay(48000.0, 512);
        float peak = 0.0f;
        for (const int n : kSizes)
        {
            peak = std::max(peak, block(*p, n, seed++));
            block(*p, n, seed++, true);
        }
        EXPECT_GT(peak, 0.0f) << "nothing came out";
        // Prepared for the longest, then for the shortest.
        for (const int prepared : {8192, 1})
        {
            p->prepareToPlay(48000.0, prepared);
            for (const int n : kSizes)
                block(*p, n, seed++);
        }
        p->releaseResources();
        block(*p, 256, seed++);
    }
}

TEST_F(ProcessorBlocks, BlocksFromThreadsOtherThanThePreparingOne)
{
    auto p = makeVst3(kLayouts[0]);
    p->prepareToPlay(48000.0, 1024);
    // One audio thread for a run of blocks of every length.
    float peak = 0.0f;
    std::thread audio([&] {
        unsigned seed = 100;
        for (const int n : kSizes)
            peak = std::max(peak, block(*p, n, seed++));
    });
    audio.join();
    EXPECT_GT(peak, 0.0f);
    // A new thread for every block, as a host with a pool of workers does,
    // with a preparation on this thread in between.
    unsigned seed = 200;
    for (int round = 0; round < 2; ++round)
    {
        for (const int n : kSizes)
        {
            std::thread worker([&] { block(*p, n, seed); });
            worker.join();
            ++seed;
        }
        p->prepareToPlay(44100.0, 256);
    }
}

} // namespace processor_blocks_test
