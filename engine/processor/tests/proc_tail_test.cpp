// The tail a host is told: how long the room in force rings after its input
// stops (its decay below -90 dB) plus the latency, learnt by the message
// thread's service and told to the host's listeners when it changes.
#include "short_rooms_fixture.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

using namespace proctest;

namespace proc_tail_test {

class ProcTail : public ShortRoomsProcessorTest
{
};

// Counts the changes a host hears of.
struct Listener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        latencyChanges += details.latencyChanged ? 1 : 0;
    }
    int latencyChanges = 0;
};

// Offline, so that the room asked for is in before the next block.
std::unique_ptr<CQPProcessor> withAmbience(float value)
{
    auto p = std::make_unique<CQPProcessor>();
    p->setNonRealtime(true);
    p->setParameter(kParamAmbience, value);
    p->prepareToPlay(48000.0, 512);
    return p;
}

// Seconds from the start until the last 10 ms window whose peak, over every
// output, lies above -90 dB of the loudest sample.
double RingsFor(CQPProcessor& p, double seconds)
{
    constexpr int kBlock = 480;
    const int blocks = static_cast<int>(seconds * 48000.0) / kBlock;
    std::vector<float> peaks;
    peaks.reserve(static_cast<size_t>(blocks));
    std::thread audio([&] {
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> buffer(kOutputs, kBlock);
            buffer.clear();
            if (b == 0)
                buffer.setSample(0, 0, 1.0f);
            process(p, buffer);
            float peak = 0.0f;
            for (int c = 0; c < kOutputs; ++c)
                peak = std::max(peak, buffer.getMagnitude(c, 0, kBlock));
            peaks.push_back(peak);
        }
    });
    audio.join();
    const float top = *std::max_element(peaks.begin(), peaks.end());
    size_t last = 0;
    for (size_t i = 0; i < peaks.size(); ++i)
        if (peaks[i] > top * 3.1622776e-5f)
            last = i + 1;
    return static_cast<double>(last) * kBlock / 48000.0;
}

TEST_F(ProcTail, ABareProcessorHasNoTailAndNeverPromisesSilence)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    Inside(p)._ServiceMessageThread();
    EXPECT_FALSE(p->silenceInProducesSilenceOut());
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
}

// The late reverberation's tail (the tap-delay ambiences) covers what the
// room really plays after an impulse, and the host hears of each new tail
// once; the synthetic convolution rooms of this fixture (64 samples) ring
// for no more than that.
TEST_F(ProcTail, TheTailCoversTheRoomsRingingAndHostsHearOfChanges)
{
    struct Case
    {
        float ambience;
        double atLeast, atMost; // seconds
    };
    // Medium late: RT60 0.86 s, low factor 4.1; Large late: 1.0 s, 6.0.
    const Case cases[] = {{3.5f / 8.0f, 5.0, 5.5}, {5.5f / 8.0f, 9.0, 9.1}, {0.5f / 8.0f, 0.0, 0.01}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ambience);
        auto p = withAmbience(c.ambience);
        Listener listener;
        p->addListener(&listener);
        // A first block takes the room over.
        auto b = noiseBuffer(kOutputs, 2, 512, 3);
        std::thread([&] { process(*p, b); }).join();
        Inside(p)._ServiceMessageThread();
        const double tail = p->GetRoomTailSeconds();
        EXPECT_GE(tail, c.atLeast);
        EXPECT_LE(tail, c.atMost);
        EXPECT_EQ(listener.latencyChanges, tail > 0.0 ? 1 : 0);
        Inside(p)._ServiceMessageThread();
        EXPECT_EQ(listener.latencyChanges, tail > 0.0 ? 1 : 0) << "an unchanged tail is not told again";
        const double latency = static_cast<double>(p->getLatencySamples()) / 48000.0;
        EXPECT_DOUBLE_EQ(p->getTailLengthSeconds(), tail + latency);
        if (c.atLeast > 0.0)
        {
            const double rings = RingsFor(*p, std::min(tail + 1.0, 7.0));
            EXPECT_GT(rings, 1.0);
            EXPECT_LE(rings, tail) << "the room rings longer than the tail told";
        }
        p->removeListener(&listener);
    }
}

} // namespace proc_tail_test
