// The block rules of the processor: silence, blocks over 4096 samples, the
// Volume copy, metering and the transport watch.
#include "short_rooms_fixture.h"

#include "lipc/lipc_gain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

using namespace proctest;

namespace proc_blocks_test {

class ProcBlocks : public ProcessorTest
{
};

// The block was processed (not silenced): the input meter saw the input.
bool wasProcessed(const CQPProcessor& p) { return p.getInputPeak(0) > 0.0f; }

TEST_F(ProcBlocks, DefaultLayoutIsStereoInKivo13_1Out)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getTotalNumInputChannels(), 2);
    EXPECT_EQ(p->getTotalNumOutputChannels(), kOutputs);
    EXPECT_EQ(p->getCachedNumInputs(), 2);
    EXPECT_EQ(p->getCachedNumOutputs(), kOutputs);
}

TEST_F(ProcBlocks, BlockBeforePrepareIsSilentAndRunsNothing)
{
    auto p = makeProcessor();
    auto b = noiseBuffer(kOutputs, 2, 512, 1);
    process(*p, b);
    for (int c = 0; c < kOutputs; ++c)
        EXPECT_EQ(channelPeak(b, c), 0.0f) << "channel " << c;
    EXPECT_FALSE(wasProcessed(*p));

    // The same before prepare when bypassed, and for an over-long block.
    auto bypassed = noiseBuffer(kOutputs, 2, 512, 2);
    processBypassed(*p, bypassed);
    for (int c = 0; c < kOutputs; ++c)
        EXPECT_EQ(channelPeak(bypassed, c), 0.0f) << "bypassed channel " << c;
    auto longBlock = noiseBuffer(kOutputs, 2, 5000, 3);
    process(*p, longBlock);
    for (int c = 0; c < kOutputs; ++c)
        EXPECT_EQ(channelPeak(longBlock, c), 0.0f) << "long block channel " << c;
}

class ProcBlocksRooms : public ShortRoomsProcessorTest
{
};

// A block over 4096 samples plays as the pieces of at most 4096 samples a
// host could have sent instead: the same outputs bit for bit, bypassed or
// not, with a room (tap delays and late reverberation) playing.
TEST_F(ProcBlocksRooms, BlocksOver4096PlayAsThePiecesAHostCouldSend)
{
    const int lengths[] = {4097, 8192, 5000, 65536, 12289};
    for (bool bypassed : {false, true})
    {
        std::unique_ptr<CQPProcessor> whole = makeControlledProcessor();
        std::unique_ptr<CQPProcessor> pieces = makeControlledProcessor();
        for (CQPProcessor* p : {whole.get(), pieces.get()})
        {
            p->setNonRealtime(true);
            p->setParameter(kParamAmbience, 3.5f / 8.0f); // Medium, late reverberation
            p->prepareToPlay(48000.0, 65536);
        }
        std::thread audio([&] {
            unsigned seed = 11;
            for (int n : lengths)
            {
                const auto in = noiseBuffer(kOutputs, 2, n, ++seed);
                auto a = in;
                if (bypassed)
                    processBypassed(*whole, a);
                else
                    process(*whole, a);
                const int count = CQPProcessor::PieceCount(n);
                EXPECT_EQ(count, (n + 4095) / 4096) << n;
                int start = 0;
                for (int i = 1; i <= count; ++i)
                {
                    const int end = static_cast<int>(static_cast<std::int64_t>(n) * i / count);
                    ASSERT_LE(end - start, CQPProcessor::PieceLength(n)) << n;
                    juce::AudioBuffer<float> piece(kOutputs, end - start);
                    for (int c = 0; c < kOutputs; ++c)
                        piece.copyFrom(c, 0, in, c, start, end - start);
                    if (bypassed)
                        processBypassed(*pieces, piece);
                    else
                        process(*pieces, piece);
                    for (int c = 0; c < kOutputs; ++c)
                        ASSERT_EQ(std::memcmp(piece.getReadPointer(c), a.getReadPointer(c, start),
                                              sizeof(float) * static_cast<size_t>(end - start)),
                                  0)
                            << "n " << n << " bypassed " << bypassed << " piece " << i << " channel " << c;
                    start = end;
                }
                // Processed: the centre carries the room and the input meter
                // saw the block.
                EXPECT_GT(whole->getInputPeak(0), 0.0f) << n;
                if (!bypassed)
                {
                    EXPECT_GT(channelPeak(a, 2), 0.0f) << n;
                }
            }
        });
        audio.join();
        if (!bypassed)
        {
            EXPECT_NE(whole->getLate(), nullptr);
        }
    }
}

TEST_F(ProcBlocks, BlockOf4096IsProcessed)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 4096);
    const auto in = noiseBuffer(kOutputs, 2, 4096, 5);
    auto b = in;
    process(*p, b);
    EXPECT_TRUE(wasProcessed(*p));
    // At the default Volume (0 dB) the copies are the inputs, bit for bit.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(p->getInputCopy(c), in.getReadPointer(c), 4096 * sizeof(float)), 0) << c;
    // No chain is installed: every output is cleared.
    for (int c = 0; c < kOutputs; ++c)
        EXPECT_EQ(channelPeak(b, c), 0.0f) << c;
}

TEST_F(ProcBlocks, SampleRatesAboveWhatRoundsTo48000AndZeroSilenceEveryOutput)
{
    struct Case
    {
        double rate;
        bool processed;
    };
    const Case cases[] = {{0.0, false},     {-48000.0, false}, {8000.0, true},     {44100.0, true},
                          {48000.0, true},  {48000.4, true},   {48000.5, false},   {48001.0, false},
                          {96000.0, false}, {1e300, false},  {std::numeric_limits<double>::infinity(), false},
                          {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        p->prepareToPlay(c.rate, 512);
        for (int block = 0; block < 3; ++block)
        {
            auto b = noiseBuffer(kOutputs, 2, 512, 7);
            process(*p, b);
            for (int ch = 0; ch < kOutputs; ++ch)
                ASSERT_EQ(channelPeak(b, ch), 0.0f) << "rate " << c.rate << " channel " << ch;
        }
        EXPECT_EQ(wasProcessed(*p), c.processed) << "rate " << c.rate;
        if (!c.processed)
        {
            EXPECT_EQ(p->getInputMeter().getSustainedPeak(), 0.0f) << "rate " << c.rate;
            EXPECT_EQ(p->getOutputMeter(kLabelL).getSustainedPeak(), 0.0f) << "rate " << c.rate;
        }
    }
}

TEST_F(ProcBlocks, MuteSilencesAtHalfAndAboveAtAnyLength)
{
    struct Case
    {
        float mute;
        int n;
        bool silenced;
    };
    const Case cases[] = {{0.0f, 512, false},  {0.49f, 512, false}, {0.5f, 512, true},
                          {1.0f, 512, true},   {1.0f, 4096, true},  {1.0f, 4097, true}};
    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        p->prepareToPlay(48000.0, 512);
        // Through the parameter object, as a wrapper would.
        p->getParameters()[kParamMute]->setValue(c.mute);
        const auto in = noiseBuffer(kOutputs, 2, c.n, 9);
        auto b = in;
        process(*p, b);
        EXPECT_EQ(p->isMutedByParameter(), c.silenced) << c.mute;
        EXPECT_EQ(wasProcessed(*p), !c.silenced && c.n <= 4096) << c.mute << " n " << c.n;
        if (c.silenced)
        {
            for (int ch = 0; ch < kOutputs; ++ch)
                EXPECT_EQ(channelPeak(b, ch), 0.0f) << "mute " << c.mute << " n " << c.n << " channel " << ch;
        }
    }
}

TEST_F(ProcBlocks, SuspendedProcessorIsSilent)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 256);
    p->suspendProcessing(true);
    auto b = noiseBuffer(kOutputs, 2, 256, 10);
    process(*p, b);
    for (int ch = 0; ch < kOutputs; ++ch)
        EXPECT_EQ(channelPeak(b, ch), 0.0f) << ch;
    EXPECT_FALSE(wasProcessed(*p));
}

TEST_F(ProcBlocks, VolumeScalesTheInputCopiesAfterItsRamp)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 1024);
    const float position = LIPC::dBToPTGainParameter(-6.0f);
    p->setParameter(kParamVolume, position);
    const float g = LIPC::db2amplitude(LIPC::PTgainParameterTodB(position));

    // 15 ms at 48 kHz is 720 samples: the first block ramps, the second runs
    // at the target.
    auto first = noiseBuffer(kOutputs, 2, 1024, 20);
    auto b = first;
    process(*p, b);
    EXPECT_NEAR(p->getInputCopy(0)[0], first.getSample(0, 0), 0.01f) << "the ramp starts near 0 dB";
    for (int i = 720; i < 1024; ++i)
        ASSERT_NEAR(p->getInputCopy(0)[i], first.getSample(0, i) * g, 1e-6f) << i;
    const auto in = noiseBuffer(kOutputs, 2, 1024, 21);
    b = in;
    process(*p, b);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1024; ++i)
            ASSERT_NEAR(p->getInputCopy(c)[i], in.getSample(c, i) * g, 1e-6f) << c << " " << i;
}

TEST_F(ProcBlocks, InputMeterHoldsThePeakOfTheLoudestInput)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 480); // hold = 10 blocks
    juce::AudioBuffer<float> b(kOutputs, 480);
    b.clear();
    b.setSample(1, 100, -0.7f);
    b.setSample(0, 5, 0.3f);
    process(*p, b);
    EXPECT_FLOAT_EQ(p->getInputPeak(0), 0.3f);
    EXPECT_FLOAT_EQ(p->getInputPeak(1), 0.7f);
    EXPECT_FLOAT_EQ(p->getInputMeter().getSustainedPeak(), 0.7f);
    for (int k = 0; k < 9; ++k)
    {
        juce::AudioBuffer<float> quiet(kOutputs, 480);
        quiet.clear();
        process(*p, quiet);
    }
    EXPECT_FLOAT_EQ(p->getInputMeter().getSustainedPeak(), 0.7f); // still inside the 10-block hold
    juce::AudioBuffer<float> quiet(kOutputs, 480);
    quiet.clear();
    process(*p, quiet);
    EXPECT_FLOAT_EQ(p->getInputMeter().getSustainedPeak(), 0.0f);
}

// A transport start or jump restarts the effect units (their inputs fade
// in) at the silence of a fade, never cutting the output; a still transport
// restarts nothing, and neither does a block without a position (JUCE's LV2
// wrapper has one only in the runs the host sent one in).
TEST_F(ProcBlocks, TransportStartRestartsTheUnitsOnceAtSilenceAndAStillTransportNever)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 256);
    TestPlayHead head;
    p->setPlayHead(&head);
    auto unit = record();
    Inside(p)._NewTapDelay(2, new TestUnit(unit));

    auto block = [&] {
        auto b = noiseBuffer(kOutputs, 2, 256, 30);
        process(*p, b);
    };
    block(); // at position 0: still; installs the unit
    const int base = unit->restarts;
    const int resets = unit->resets;
    block();
    block();
    EXPECT_EQ(unit->restarts, base) << "a still transport restarts nothing";

    // 15 ms of fade out first: the third block reaches silence.
    head.time += 256;
    block();
    EXPECT_EQ(unit->restarts, base) << "not before the output has faded out";
    for (int k = 0; k < 3; ++k)
    {
        head.time += 256;
        block();
    }
    EXPECT_EQ(unit->restarts, base + 1) << "one restart when the transport starts";
    EXPECT_EQ(p->getMovingBlocks(), 4);

    block(); // stopped
    EXPECT_EQ(p->getMovingBlocks(), 0);
    head.time = 100000; // a jump after a stop
    int blocks = 0;
    while (unit->restarts == base + 1 && blocks < 8)
    {
        head.time += 256;
        block();
        ++blocks;
    }
    EXPECT_EQ(unit->restarts, base + 2);
    EXPECT_GE(blocks, 2) << "the jump fades out before the units restart";
    const int moving = p->getMovingBlocks();

    // Blocks without a position go on as the transport went, and a position
    // that comes back where the transport has got to starts nothing.
    head.present = false;
    for (int k = 0; k < 3; ++k)
    {
        head.time += 256;
        block();
    }
    EXPECT_EQ(p->getMovingBlocks(), moving + 3);
    head.present = true;
    for (int k = 0; k < 12; ++k)
    {
        head.time += 256;
        head.present = k % 2 == 0;
        block();
    }
    p->setPlayHead(nullptr);
    block();
    block();
    EXPECT_EQ(unit->restarts, base + 2);
    EXPECT_EQ(unit->resets, resets) << "the transport never resets a unit: its dry and latency paths play on";
}

// A transport start fades the output out and in around the units' restart,
// silent no longer than the restart needs, whatever the block length: the
// fade out reached silence inside a block, and the rest of that block stayed
// silent (304 samples at 1024, 48 at 256).
TEST_F(ProcBlocks, ATransportStartIsSilentNoLongerThanItsRestart)
{
    for (const int n : {256, 1024, 1000, 100})
    {
        SCOPED_TRACE(testing::Message() << "blocks of " << n);
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, n);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        TestPlayHead head;
        p->setPlayHead(&head);
        const int left = p->getLabelOutput(kLabelL);
        ASSERT_GE(left, 0);
        juce::AudioBuffer<float> b(kOutputs, n);
        std::vector<float> out;
        long long t = 0;
        const int blocks = 2 * 4800 / n + 4; // 0.1 s still, then 0.1 s rolling
        for (int k = 0; k < blocks; ++k)
        {
            if (k >= blocks / 2)
                head.time += n;
            fillSine(b, n, t);
            process(*p, b);
            out.insert(out.end(), b.getReadPointer(left), b.getReadPointer(left) + n);
            t += n;
        }
        p->setPlayHead(nullptr);
        EXPECT_EQ(p->getTransportRestarts(), 1);
        // The dry L output plays the sine throughout, but for the fade: its
        // zeros are the sine's own crossings (never two in a row) and the
        // restart's silence.
        int longest = 0;
        for (size_t i = static_cast<size_t>(n), run = 0; i < out.size(); ++i)
        {
            run = out[i] == 0.0f ? run + 1 : 0;
            longest = std::max(longest, static_cast<int>(run));
        }
        EXPECT_LE(longest, 1) << "exact silence on L for " << longest << " samples";
        // And it does fade: the envelope went down to silence once.
        float lowest = 1.0f;
        for (size_t i = static_cast<size_t>(blocks / 2) * static_cast<size_t>(n); i + 110 < out.size(); i += 110)
        {
            float peak = 0.0f;
            for (size_t j = i; j < i + 110; ++j)
                peak = std::max(peak, std::fabs(out[j]));
            lowest = std::min(lowest, peak);
        }
        EXPECT_LT(lowest, 0.1f) << "no fade around the restart";
    }
}

// Blocks over 4096 samples, a transport still and then moving: the pieces
// after a block's first neither stop nor start it.
TEST_F(ProcBlocks, LongBlocksRestartNothingButTheTransportsStart)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 10000);
    TestPlayHead head;
    p->setPlayHead(&head);
    auto unit = record();
    Inside(p)._NewTapDelay(2, new TestUnit(unit));
    bool moving = false;
    auto block = [&] {
        auto b = noiseBuffer(kOutputs, 2, 10000, 31);
        process(*p, b);
        if (moving)
            head.time += 10000;
    };
    block(); // installs the unit
    const int restarts = unit->restarts;
    for (int k = 0; k < 4; ++k)
        block();
    EXPECT_EQ(unit->restarts, restarts) << "a still transport";
    EXPECT_EQ(p->getMovingBlocks(), 0);

    moving = true;
    block(); // still at its position: the next block starts
    for (int k = 0; k < 8; ++k)
        block();
    EXPECT_EQ(unit->restarts, restarts + 1) << "one restart at the start";
    EXPECT_EQ(p->getMovingBlocks(), 8 * CQPProcessor::PieceCount(10000));
}

TEST_F(ProcBlocks, AudioCallbackLeavesTheCallersFloatingPointEnvironment)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 64);
    LIPC::DenormalState saved;
    LIPC::denormalKill(&saved);
    LIPC::denormalRestore(&saved); // a known state: the thread's own
    const bool before = LIPC::denormalsAreOff();
    auto b = noiseBuffer(kOutputs, 2, 64, 40);
    process(*p, b);
    EXPECT_EQ(LIPC::denormalsAreOff(), before);
}

TEST_F(ProcBlocks, ABlockThatFindsTheLockTakenIsSilentInsteadOfWaiting)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 128);
    p->_Lock(); // held by this thread while the "audio thread" runs
    auto b = noiseBuffer(kOutputs, 2, 128, 41);
    processOnOtherThread(*p, b);
    p->_Unlock();
    EXPECT_EQ(p->getLockMissCount(), 1);
    for (int c = 0; c < kOutputs; ++c)
        EXPECT_EQ(channelPeak(b, c), 0.0f) << c;

    // Bypassed, the block comes back dry (inputs as they came).
    p->_Lock();
    const auto in = noiseBuffer(kOutputs, 2, 128, 42);
    auto bypassed = in;
    std::thread t([&] { processBypassed(*p, bypassed); });
    t.join();
    p->_Unlock();
    EXPECT_EQ(p->getLockMissCount(), 2);
    EXPECT_TRUE(channelsEqual(bypassed, in, 0));
    EXPECT_EQ(channelPeak(bypassed, 5), 0.0f);
}

// Bypassed, a block that finds the lock taken keeps the inputs as they came
// and takes the output-only channels down in a line from what they held (a
// dry input routed there would cut), and the next bypassed block brings them
// back up over a fade instead of at once.
TEST_F(ProcBlocks, AMissedBypassedBlockRampsTheOutputOnlyChannelsDownAndUpAgain)
{
    constexpr int n = 128;
    constexpr float level = 0.5f;
    auto p = makeControlledProcessor();
    p->prepareToPlay(48000.0, n);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    p->getControl()->SetOutChannel(8, kLabelL); // the left input's dry signal on an output-only channel
    auto steady = [&] {
        juce::AudioBuffer<float> b(kOutputs, n);
        b.clear();
        for (int i = 0; i < n; ++i)
            b.setSample(0, i, level);
        return b;
    };
    for (int k = 0; k < 20; ++k)
    {
        auto b = steady();
        processBypassed(*p, b);
    }
    {
        auto b = steady();
        processBypassed(*p, b);
        ASSERT_FLOAT_EQ(b.getSample(8, n - 1), level) << "the left input plays on channel 8";
    }

    p->_Lock();
    auto missed = steady();
    std::thread t([&] { processBypassed(*p, missed); });
    t.join();
    p->_Unlock();
    ASSERT_EQ(p->getLockMissCount(), 1);
    EXPECT_FLOAT_EQ(missed.getSample(0, n - 1), level) << "the input as it came";
    EXPECT_NEAR(missed.getSample(8, 0), level, level / n * 1.01f) << "no cut at the start";
    EXPECT_EQ(missed.getSample(8, n - 1), 0.0f);
    for (int i = 1; i < n; ++i)
        EXPECT_LE(missed.getSample(8, i), missed.getSample(8, i - 1)) << i;

    const float step = level / static_cast<float>(p->getSwitchFade().GetFadeSamples());
    float last = 0.0f;
    for (int k = 0; k < 12; ++k)
    {
        auto b = steady();
        processBypassed(*p, b);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_LE(b.getSample(8, i) - last, step * 1.01f) << "block " << k << ", sample " << i;
            EXPECT_GE(b.getSample(8, i), last) << "block " << k << ", sample " << i;
            last = b.getSample(8, i);
        }
    }
    EXPECT_FLOAT_EQ(last, level) << "back up after a fade";
}

TEST_F(ProcBlocks, EveryWayOutOfBothCallbacksReleasesTheLock)
{
    // Each case leaves a callback by another return: muted, silenced by the
    // rate, longer than the inline buffers, or a whole block.
    struct SCase
    {
        bool bypassed;
        double rate;
        float mute;
        int n;
    };
    const SCase cases[] = {
        {false, 48000.0, 0.0f, 128},
        {false, 48000.0, 1.0f, 128},
        {false, 48000.0, 0.0f, kMaxBlockSize + 1},
        {true, 48000.0, 0.0f, 128},
        {true, 48000.0, 1.0f, 128},
        {true, 96000.0, 0.0f, 128},
        {true, 48000.0, 0.0f, kMaxBlockSize + 1},
        {true, 48000.0, 1.0f, kMaxBlockSize + 1},
    };
    for (const SCase& c : cases)
    {
        auto p = makeProcessor();
        p->prepareToPlay(c.rate, c.n);
        p->getParameters()[kParamMute]->setValue(c.mute);
        for (int i = 0; i < 2; ++i)
        {
            auto b = noiseBuffer(kOutputs, 2, c.n, 43);
            std::thread t([&] {
                if (c.bypassed)
                    processBypassed(*p, b);
                else
                    process(*p, b);
            });
            t.join();
            std::thread other([&] {
                const bool taken = p->_TryLock();
                EXPECT_TRUE(taken) << c.bypassed << " " << c.rate << " " << c.mute << " " << c.n;
                if (taken)
                    p->_Unlock();
            });
            other.join();
        }
        EXPECT_EQ(p->getLockMissCount(), 0);
    }
}

TEST_F(ProcBlocks, EmptyBlocksPassThroughBothCallbacks)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 128);
    juce::AudioBuffer<float> empty(kOutputs, 0);
    process(*p, empty);
    processBypassed(*p, empty);
    // The lock was released on the way out.
    std::thread t([&] {
        EXPECT_TRUE(p->_TryLock());
        p->_Unlock();
    });
    t.join();
}

// A NaN or infinity on an input plays as a silent sample: every output is
// what the same input with 0 there gives, bit for bit, and stays finite
// while the room rings on, bypassed or not.
TEST_F(ProcBlocksRooms, ANonFiniteInputSampleIsSilenceAndLeavesNothingBehind)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float bad;
        int channel;
        bool bypassed;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0, false},
        {inf, 1, false},
        {-inf, 0, false},
        {std::numeric_limits<float>::quiet_NaN(), 1, true},
    };
    constexpr int kBlock = 512;
    constexpr int kBlocks = 60; // 0.64 s: the late reverberation rings through
    constexpr int kBadBlock = 5;
    for (const auto& c : cases)
    {
        std::unique_ptr<CQPProcessor> hit = makeControlledProcessor();
        std::unique_ptr<CQPProcessor> clean = makeControlledProcessor();
        for (CQPProcessor* p : {hit.get(), clean.get()})
        {
            p->setNonRealtime(true);
            p->setParameter(kParamAmbience, 3.5f / 8.0f); // Medium, late reverberation
            p->prepareToPlay(48000.0, kBlock);
        }
        std::thread audio([&] {
            for (int k = 0; k < kBlocks; ++k)
            {
                juce::AudioBuffer<float> a(kOutputs, kBlock);
                fillSine(a, kBlock, static_cast<long long>(k) * kBlock);
                auto b = a;
                if (k == kBadBlock)
                {
                    a.setSample(c.channel, 100, c.bad);
                    b.setSample(c.channel, 100, 0.0f);
                }
                for (auto [p, buffer] : {std::pair{hit.get(), &a}, std::pair{clean.get(), &b}})
                {
                    if (c.bypassed)
                        processBypassed(*p, *buffer);
                    else
                        process(*p, *buffer);
                }
                for (int ch = 0; ch < kOutputs; ++ch)
                    ASSERT_TRUE(channelsEqual(a, b, ch))
                        << "value " << c.bad << " on input " << c.channel << (c.bypassed ? ", bypassed" : "")
                        << ": block " << k << ", output " << ch << " differs from the clean input's";
            }
        });
        audio.join();
    }
}

} // namespace proc_blocks_test
