// What the whole processor costs when the host announces one block and sends
// another: the announced maximum (prepareToPlay) 64 to 8192 against the
// blocks sent, 1 to 4096 (never more than announced), Kivo 11.1, "Large 1",
// the default centre, stereo noise at 48 kHz. A host that announces a large
// block and sends small ones is common: a validator (8192 announced, 64
// sent), a DAW that cuts its cycle at automation points.
//
// For each block sent, one processor per announced block lives in the
// process; after a warm-up (paced: a pause every quarter second of audio, so
// that what the units adapt on their own threads lands as in a host running
// in real time) they take turns, a round of half a second of audio each, so
// that a busy moment of the machine falls on all of them. Per cell: the
// calling thread's CPU time per second of audio as % of real time, median of
// the rounds; then, per announced block, the median over the rounds of its
// cost against the smallest announced block of its column (64, or the block
// sent itself) in the same round. Every other round runs in the opposite
// order.
//
// Environment: BLOCK_GRID_ROUNDS (default 7), BLOCK_GRID_SENT (one value:
// only that column), BLOCK_GRID_ANNOUNCED (one value: only that row),
// BLOCK_GRID_DEBUG (prints what each processor's room and tap-delay units
// chose before the rounds).
#include "PluginProcessor.h"
#include "EffConvolution.h"
#include "EffTapDelay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 14;
constexpr int kOutputMode = 3; // Kivo 11.1
constexpr int kAmbience = 4;   // "Large 1"
constexpr int kAnnounced[] = {64, 256, 512, 1024, 2048, 4096, 8192};
constexpr int kSent[] = {1, 16, 64, 256, 1024, 4096};
constexpr int kNumAnnounced = static_cast<int>(std::size(kAnnounced));

double ThreadCpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One processor under an announced block, fed blocks of `sent`.
class Instance
{
public:
    Instance(int announced, int sentBlock, const std::vector<float>& noiseIn)
        : sent(sentBlock),
          noise(noiseIn),
          buffer(kChannels, sentBlock)
    {
        p.prepareToPlay(kRate, announced);
        p.setParameter(kParamAmbience, (static_cast<float>(kAmbience) + 0.5f) / 8.0f);
        p.SetOutputMode(kOutputMode);
        if (!p.getControl()->WaitForPresetThread())
        {
            std::fprintf(stderr, "the processor did not set up\n");
            std::exit(1);
        }
    }
    ~Instance() { p.releaseResources(); }
    void Debug(int announced)
    {
        std::printf("announced %d:", announced);
        for (int g = 0; g < 9; ++g)
        {
            if (auto* t = dynamic_cast<CEffTapDelay*>(p.getTapDelay(g)))
                std::printf(" tap%d moved %d part %d conv %d;", g, t->HasMovedToPerSample(), t->EnginePartition(),
                            t->IsConvolutionPath());
            if (auto* c = dynamic_cast<CEffConvolution*>(p.getConvolution(g)))
                std::printf(" room%d block %d;", g, c->GetEngineBlock());
        }
        std::printf("\n");
    }

    // % of real time for `samples` of audio.
    double Play(long long samples)
    {
        const double c0 = ThreadCpuNow();
        long long done = 0;
        for (; done < samples; done += sent)
            Block();
        return 100.0 * (ThreadCpuNow() - c0) / (static_cast<double>(done) / kRate);
    }

private:
    void Block()
    {
        const int length = static_cast<int>(noise.size()) / 2;
        buffer.clear();
        for (int c = 0; c < 2; ++c)
        {
            float* x = buffer.getWritePointer(c);
            for (int t = 0; t < sent; ++t)
                x[t] = noise[static_cast<size_t>(c * length + (at + t) % length)];
        }
        p.processBlock(buffer, midi);
        at = (at + sent) % length;
    }

    const int sent;
    const std::vector<float>& noise;
    CQPProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int at = 0;
};
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int rounds = std::clamp(EnvInt("BLOCK_GRID_ROUNDS", 7), 1, 31);
    const int onlySent = EnvInt("BLOCK_GRID_SENT", 0);
    const int onlyAnnounced = EnvInt("BLOCK_GRID_ANNOUNCED", 0);
    std::vector<float> noise(static_cast<size_t>(2 * 5 * kRate));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (float& x : noise)
        x = d(rng);

    std::vector<int> columns;
    for (int sent : kSent)
        if (onlySent == 0 || sent == onlySent)
            columns.push_back(sent);
    // [column][announced]: median % of real time; the median ratio to announced 64.
    std::vector<std::vector<double>> cost(columns.size(), std::vector<double>(kNumAnnounced, -1.0));
    std::vector<std::vector<double>> ratio = cost;
    for (size_t col = 0; col < columns.size(); ++col)
    {
        const int sent = columns[col];
        std::vector<std::unique_ptr<Instance>> instances(kNumAnnounced);
        for (int a = 0; a < kNumAnnounced; ++a)
            if (sent <= kAnnounced[a] && (onlyAnnounced == 0 || onlyAnnounced == kAnnounced[a]))
                instances[static_cast<size_t>(a)] = std::make_unique<Instance>(kAnnounced[a], sent, noise);
        for (int q = 0; q < 12; ++q)
        {
            for (auto& i : instances)
                if (i != nullptr)
                    i->Play(kRate / 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (std::getenv("BLOCK_GRID_DEBUG") != nullptr)
            for (int a = 0; a < kNumAnnounced; ++a)
                if (instances[static_cast<size_t>(a)] != nullptr)
                    instances[static_cast<size_t>(a)]->Debug(kAnnounced[a]);
        std::vector<std::vector<double>> perRound(kNumAnnounced);
        std::vector<std::vector<double>> against64(kNumAnnounced);
        // Every other round in the opposite order, so that none always plays
        // first (or after the same neighbour).
        for (int r = 0; r < rounds; ++r)
        {
            std::vector<double> pct(kNumAnnounced, -1.0);
            for (int k = 0; k < kNumAnnounced; ++k)
            {
                const int a = r % 2 == 0 ? k : kNumAnnounced - 1 - k;
                if (auto& i = instances[static_cast<size_t>(a)]; i != nullptr)
                    pct[static_cast<size_t>(a)] = i->Play(kRate / 2);
            }
            // Against the smallest announced block that takes these blocks.
            double base = -1.0;
            for (int a = 0; a < kNumAnnounced; ++a)
            {
                if (pct[static_cast<size_t>(a)] < 0.0)
                    continue;
                perRound[static_cast<size_t>(a)].push_back(pct[static_cast<size_t>(a)]);
                if (base < 0.0)
                    base = pct[static_cast<size_t>(a)];
                if (base > 0.0)
                    against64[static_cast<size_t>(a)].push_back(pct[static_cast<size_t>(a)] / base);
            }
        }
        for (int a = 0; a < kNumAnnounced; ++a)
            if (!perRound[static_cast<size_t>(a)].empty())
            {
                cost[col][static_cast<size_t>(a)] = Median(perRound[static_cast<size_t>(a)]);
                ratio[col][static_cast<size_t>(a)] = Median(against64[static_cast<size_t>(a)]);
            }
    }

    auto table = [&](const char* title, const std::vector<std::vector<double>>& v, const char* format) {
        std::printf("%s\n%9s", title, "announced");
        for (int sent : columns)
            std::printf(" %8d", sent);
        std::printf("\n");
        for (int a = 0; a < kNumAnnounced; ++a)
        {
            std::printf("%9d", kAnnounced[a]);
            for (size_t col = 0; col < columns.size(); ++col)
            {
                const double x = v[col][static_cast<size_t>(a)];
                if (x < 0.0)
                    std::printf(" %8s", "-");
                else
                    std::printf(format, x);
            }
            std::printf("\n");
        }
    };
    std::printf("Whole processor, Kivo 11.1, \"Large 1\", 48 kHz; rows: announced block, columns: block sent;\n"
                "calling thread's CPU, median of %d rounds\n\n",
                rounds);
    table("% of real time", cost, " %8.2f");
    std::printf("\n");
    table("against the smallest announced block that takes the blocks sent (64, or the block itself), in the same\n"
          "round (median of the rounds' ratios)",
          ratio, " %7.2fx");
    return 0;
}
