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

// The late reverberation's tail (the "... 2" ambiences) covers what the room
// really plays after an impulse, and tells no more than half as much again
// (the time its longest band takes to -90 dB told up to 2.3 times it, and a
// host renders that much silence at the end of every export); the host
// hears of each new tail once. The synthetic convolution rooms of this
// fixture (64 samples) ring for no more than that.
TEST_F(ProcTail, TheTailCoversTheRoomsRingingAndHostsHearOfChanges)
{
    struct Case
    {
        float ambience;
        bool late;
    };
    // Small 2, Medium 2, Large 2, Open 2; Small (a convolution room).
    const Case cases[] = {{1.5f / 8.0f, true}, {3.5f / 8.0f, true}, {5.5f / 8.0f, true}, {7.5f / 8.0f, true},
                          {0.5f / 8.0f, false}};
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
        EXPECT_EQ(listener.latencyChanges, tail > 0.0 ? 1 : 0);
        Inside(p)._ServiceMessageThread();
        EXPECT_EQ(listener.latencyChanges, tail > 0.0 ? 1 : 0) << "an unchanged tail is not told again";
        const double latency = static_cast<double>(p->getLatencySamples()) / 48000.0;
        EXPECT_DOUBLE_EQ(p->getTailLengthSeconds(), tail + latency);
        if (c.late)
        {
            const double rings = RingsFor(*p, tail + 1.0);
            EXPECT_GT(rings, 1.0);
            EXPECT_LE(rings, tail) << "the room rings longer than the tail told";
            EXPECT_LE(tail, 1.5 * rings) << "the tail told is more than half as long again as the room rings";
        }
        else
            EXPECT_LE(tail, 0.01);
        p->removeListener(&listener);
    }
}

// The tail a host reads right after a room change is the new room's, with
// no tick of the message thread between: the model tells it as it builds
// the room, before the blocks take it.
TEST_F(ProcTail, TheTailReadRightAfterARoomChangeIsThatRooms)
{
    const auto madeWith = [](float room) {
        auto p = makeControlledProcessor();
        p->setParameter(kParamAmbience, room);
        p->prepareToPlay(48000.0, 512);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    };
    // The tail each room tells when it is the first.
    const float rooms[] = {1.5f / 8.0f, 3.5f / 8.0f, 5.5f / 8.0f, 0.5f / 8.0f};
    std::vector<double> own;
    for (const float room : rooms)
        own.push_back(madeWith(room)->GetRoomTailSeconds());
    ASSERT_GT(own[0], 1.0);
    ASSERT_NE(own[0], own[1]);
    ASSERT_NE(own[1], own[2]);
    // From each room to the next (and the last back to the first), in real
    // time: the control thread builds the room.
    for (size_t i = 0; i < std::size(rooms); ++i)
    {
        const size_t next = (i + 1) % std::size(rooms);
        SCOPED_TRACE(rooms[next]);
        auto p = madeWith(rooms[i]);
        p->setParameter(kParamAmbience, rooms[next]);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        EXPECT_DOUBLE_EQ(p->GetRoomTailSeconds(), own[next]);
        EXPECT_DOUBLE_EQ(p->getTailLengthSeconds(),
                         own[next] + static_cast<double>(p->getLatencySamples()) / 48000.0);
    }
}

} // namespace proc_tail_test
