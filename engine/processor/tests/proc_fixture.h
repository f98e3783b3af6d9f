#pragma once
// Shared pieces of the processor tests: a message thread, a settings folder
// of their own, a play head the test moves, test units, and buffers.

#include "EffBase.h"
#include "PluginProcessor.h"
#include "proc_test_access.h"
#include "lipc/linux_denormals.h"
#include "session_isolation.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

namespace proctest {

// The default layout's outputs: stereo in, Kivo 13.1 out.
constexpr int kOutputs = 14;

// One input bus and one output bus.
inline juce::AudioProcessor::BusesLayout makeLayout(const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

// The settings file goes to a fresh folder, never to the user's own; the
// folder goes when the program ends.
inline juce::File testConfigRoot()
{
    struct Folder
    {
        Folder()
            : dir(juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getNonexistentChildFile("qp-proc-config", "", false))
        {
            dir.createDirectory();
            setenv("XDG_CONFIG_HOME", dir.getFullPathName().toRawUTF8(), 1);
        }
        ~Folder() { dir.deleteRecursively(); }
        juce::File dir;
    };
    static const Folder root;
    return root.dir;
}

// One message manager for the whole test suite (the processor's timer and
// the editor need it).
class ProcessorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        testConfigRoot();
        s_gui = new juce::ScopedJuceInitialiser_GUI();
    }
    static void TearDownTestSuite()
    {
        // Units deleted off the message thread hand their last pieces to it
        // (asynchronous calls): let it run them before it goes.
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->runDispatchLoopUntil(100);
        delete s_gui;
        s_gui = nullptr;
    }

    // A processor without its control model: the test drives the setters.
    static std::unique_ptr<CQPProcessor> makeProcessor()
    {
        return std::make_unique<CQPProcessor>(CQPProcessor::EControl::bare);
    }
    // The processor as the wrappers build it.
    static std::unique_ptr<CQPProcessor> makeControlledProcessor() { return std::make_unique<CQPProcessor>(); }

    static inline juce::ScopedJuceInitialiser_GUI* s_gui = nullptr;
};

// A play head whose position the test sets; no position at all when
// `present` is false.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!present)
            return {};
        PositionInfo info;
        info.setTimeInSamples(time);
        info.setIsPlaying(true);
        return info;
    }

    bool present = true;
    std::int64_t time = 0;
};

// What happens to a test unit; shared, so it outlives both the unit and the
// processor that owns the unit.
struct UnitRecord
{
    std::atomic<int> resets{0};
    std::atomic<int> restarts{0}; // RestartInput calls
    std::atomic<bool> deleted{false};
    std::atomic<bool> denormalsOffInReset{false};
    std::thread::id deletedOn{};
    std::atomic<int> blocks{0};              // ProcessBlock calls
    std::atomic<int> blocksAfterDeletion{0}; // of them, on a unit already deleted
};

class TestUnit : public CEffBase
{
public:
    explicit TestUnit(std::shared_ptr<UnitRecord> record) : CEffBase(nullptr, 48000), _record(std::move(record)) {}
    ~TestUnit() override
    {
        _record->deletedOn = std::this_thread::get_id();
        _record->deleted = true;
    }
    void ProcessBlock(float**, float**, int, int, int) noexcept override
    {
        // Counted through the record, which outlives the unit.
        ++_record->blocks;
        if (_record->deleted)
            ++_record->blocksAfterDeletion;
    }
    void Reset() noexcept override
    {
        _record->denormalsOffInReset = LIPC::denormalsAreOff();
        ++_record->resets;
    }
    void RestartInput() noexcept override { ++_record->restarts; }

private:
    std::shared_ptr<UnitRecord> _record;
};

// Buffer with noise on the first `inputs` channels and a constant on the
// others (what a host may leave in output-only channels).
inline juce::AudioBuffer<float> noiseBuffer(int channels, int inputs, int n, unsigned seed, float garbage = 0.25f)
{
    juce::AudioBuffer<float> b(channels, n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, c < inputs ? dist(rng) : garbage);
    return b;
}

// A sine on the first two channels of `b` (its first n samples), the
// others cleared: sample t of the signal first, so that consecutive blocks
// continue one sine.
inline void fillSine(juce::AudioBuffer<float>& b, int n, long long t, float amplitude = 0.5f, float frequency = 440.0f,
                     float rate = 48000.0f)
{
    b.clear();
    for (int i = 0; i < n; ++i)
    {
        const float x = amplitude * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(t + i) / rate);
        for (int c = 0; c < std::min(b.getNumChannels(), 2); ++c)
            b.setSample(c, i, x);
    }
}

inline float channelPeak(const juce::AudioBuffer<float>& b, int c)
{
    return b.getMagnitude(c, 0, b.getNumSamples());
}

inline bool channelsEqual(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int c)
{
    return a.getNumSamples() == b.getNumSamples()
           && std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * static_cast<size_t>(a.getNumSamples()))
                  == 0;
}

inline void process(CQPProcessor& p, juce::AudioBuffer<float>& b)
{
    juce::MidiBuffer midi;
    p.processBlock(b, midi);
}

inline void processBypassed(CQPProcessor& p, juce::AudioBuffer<float>& b)
{
    juce::MidiBuffer midi;
    p.processBlockBypassed(b, midi);
}

// Runs one processed block on a separate thread (the "audio thread").
inline std::thread::id processOnOtherThread(CQPProcessor& p, juce::AudioBuffer<float>& b)
{
    std::thread::id id;
    std::thread t([&] {
        id = std::this_thread::get_id();
        process(p, b);
    });
    t.join();
    return id;
}

inline std::shared_ptr<UnitRecord> record() { return std::make_shared<UnitRecord>(); }

} // namespace proctest
