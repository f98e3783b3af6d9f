#include "EffTapDelay.h"

#include "BinaryData_taptables.h"
#include "BundleLocation.h"
#include "Channels.h"
#include "FreshPages.h"

#include "convolution/SConvolution.h"

#include <sys/stat.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
constexpr float kPlus14dB = 5.0118723f;
constexpr float kPlus13dB = 4.4668355f;
constexpr float kPlus10dB = 3.1622777f;

// Input filter of the unit: a gentle dip of the highest band.
constexpr float kFilterHz = 9000.0f;
constexpr float kFilterDb = -1.5f;
constexpr float kFilterQ = 1.0f;

// See CEffTapDelay::KeepEngineAtStart.
std::atomic<bool> g_keepEngineAtStart{false};

bool FileExists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}
} // namespace

struct CEffTapDelay::SEnginePack
{
    std::unique_ptr<SConvolution> engine; // none without early taps
    int sets = 0, inputs = 0;
    int block = 1;       // engine block
    int length = 0;      // places of its responses
    unsigned serial = 0; // the configuration it plays
};

namespace {
constexpr std::uintptr_t kPackHandOverTag = 1;
} // namespace

CEffTapDelay::SEnginePack* CEffTapDelay::_Untag(SEnginePack* p) noexcept
{
    return reinterpret_cast<SEnginePack*>(reinterpret_cast<std::uintptr_t>(p) & ~kPackHandOverTag);
}

bool CEffTapDelay::_IsHandOver(const SEnginePack* p) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(p) & kPackHandOverTag) != 0;
}

// ---------------------------------------------------------------- worker

CEffTapDelayThread::CEffTapDelayThread() : juce::Thread("EffEarlyThread")
{
    startThread(juce::Thread::Priority::high);
}

CEffTapDelayThread::~CEffTapDelayThread()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void CEffTapDelayThread::run()
{
    // No block is ever handed over: sleep until asked to stop.
    while (!threadShouldExit())
        wait(-1);
}

// ---------------------------------------------------------------- unit

CEffTapDelay::CEffTapDelay(CKivoProcessor* owner, int sampleRate, int hostBlockSize_, int group_)
    : CEffDelayBase(owner, sampleRate),
      juce::Thread("Engine3 Main Th"),
      hostBlockSize(hostBlockSize_),
      group(group_),
      convolutionPath(hostBlockSize_ > kMaxPerSampleBlock),
      coeffs(new STapCoeffs[3]),
      scratch(NewZeroedFloats(5 * kChunk))
{
    for (auto& g : targetGains)
        g.store(1.0f, std::memory_order_relaxed);
    switch (group)
    {
    case kGroupHLHR:
        gainFactors[kDryB] = kPlus14dB;
        gainFactors[kEarlyB] = kPlus13dB;
        break;
    case kGroupHLsHRs:
        gainFactors[kDryB] = kPlus10dB;
        gainFactors[kEarlyB] = kPlus10dB;
        break;
    case kGroupT:
        gainFactors[kDryA] = kPlus10dB;
        gainFactors[kEarlyA] = kPlus10dB;
        break;
    case kGroupHC:
        gainFactors[kDryA] = kPlus14dB;
        gainFactors[kEarlyA] = kPlus13dB;
        break;
    default:
        break;
    }
    setCount = _NumOut();

    inputFilter = std::make_unique<CEffIIR>(owner, sampleRate, CEffIIR::kPeaking);
    inputFilter->SetParameters(kFilterHz, kFilterDb, kFilterQ);

    perSampleNow = !convolutionPath;
    engineBlock.store(std::clamp(hostBlockSize, 1, kMaxEngineBlock), std::memory_order_relaxed);
    blockWatch.Start(std::clamp(hostBlockSize, 1, kMaxEngineBlock));
    for (auto& w : workers)
        w = std::make_unique<CEffTapDelayThread>();
    if (convolutionPath)
        startThread();
}

CEffTapDelay::~CEffTapDelay()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);
    delete activePack;
    activePack = nullptr;
    delete ringingPack;
    ringingPack = nullptr;
    delete _Untag(pendingPack.exchange(nullptr));
    _FreeRetired();
    for (auto& w : workers)
        w.reset();
}

void CEffTapDelay::run()
{
    // Blocks are never handed to this thread (hand-off mode stays 0); it
    // builds the engines of the blocks the audio thread asks for.
    // Often while blocks may still ask (the first second, or one after a
    // request), then seldom: an idle unit hardly wakes.
    int quiet = 0;
    while (!threadShouldExit())
    {
        wait(quiet < kAdaptBusyPolls ? kAdaptPollMs : kAdaptIdlePollMs);
        ++quiet;
        if (!threadShouldExit() && (wantedBlock.load(std::memory_order_relaxed) != 0 || home.Asked()))
        {
            AdaptEngineBlock();
            quiet = 0;
        }
    }
}

bool CEffTapDelay::AdaptEngineBlock()
{
    // The lock first: a caller that finds the request taken by another one
    // returns after that one has published.
    const std::scoped_lock config(configMutex);
    const CEngineHome::CServe served(home);
    const bool toAnnounced = served.Serving();
    const int want = wantedBlock.exchange(0, std::memory_order_acquire);
    if ((want <= 0 && !toAnnounced) || !convolutionPath)
        return false;
    const int block = std::clamp(toAnnounced ? hostBlockSize : want, 1, kMaxEngineBlock);
    if (block == engineBlock.load(std::memory_order_relaxed))
        return false;
    // The way back is taken by a block without history, nothing rings then.
    if (ringing.load(std::memory_order_acquire) && !toAnnounced)
    {
        // One engine rings out at a time: ask again later.
        int none = 0;
        wantedBlock.compare_exchange_strong(none, want, std::memory_order_relaxed);
        return false;
    }
    engineBlock.store(block, std::memory_order_relaxed);
    if (!lastPack.built || lastPack.writes.empty())
        return false;
    _BuildPack(lastPack, responseLength, true);
    return true;
}

void CEffTapDelay::ReturnToAnnouncedBlock(CEffBase* const* units, int count, int waitMs) noexcept
{
    CEngineHome::ReturnAll(units, count, waitMs, [](CEffBase* u) -> const CEngineHome* {
        auto* unit = dynamic_cast<CEffTapDelay*>(u);
        if (unit == nullptr || !unit->convolutionPath)
            return nullptr;
        unit->home.Ask();
        unit->notify();
        return &unit->home;
    });
}

int CEffTapDelay::_NumOut() const noexcept
{
    switch (group)
    {
    case kGroupLR:
    case kGroupLsRs:
        return 2;
    case kGroupHLHR:
    case kGroupHLsHRs:
        return addCenter ? 3 : 2;
    default:
        return 1;
    }
}

int CEffTapDelay::_ScaleDelay(int delay) const noexcept
{
    // Products in single precision, the rounding in double, as the tables
    // were measured.
    const float scaled = static_cast<float>(delay) * static_cast<float>(GetSampleRate()) * spread
                         / static_cast<float>(kReferenceRate);
    const double places = static_cast<double>(scaled) + 0.5;
    if (!(places < static_cast<double>(INT_MAX)))
        return INT_MAX;
    if (!(places > static_cast<double>(INT_MIN)))
        return INT_MIN;
    return static_cast<int>(places);
}

// ---------------------------------------------------------------- table

bool CEffTapDelay::ReadAmbienceFile(int tableIndex, int numIn, bool rebuildResponses)
{
    char name[32];
    std::snprintf(name, sizeof name, "QPAmbience%d.txt", tableIndex);
    return ReadAmbienceFile(name, numIn, rebuildResponses);
}

bool CEffTapDelay::ReadAmbienceFile(const char* name, int numIn, bool rebuildResponses)
{
    if (name == nullptr)
        return false;
    const std::scoped_lock config(configMutex);
    if (tableName == juce::String(name) && numIn == tableInputs && !rebuildResponses)
        return true;

    tableName = name;
    const std::string path = QPBundleFile(name);
    tapTable.Clear();

    SAmbienceLayout layout;
    if (!AmbienceLayoutFor(group, numIn, layout))
    {
        // An empty table: the unit falls silent.
        tableInputs = 0;
        coeffs[backCoeffs] = STapCoeffs{};
        _PublishCoeffs();
        return false;
    }

    // A placed file wins; one that cannot be read leaves the embedded table
    // in force rather than silencing the unit.
    bool fromFile = false;
    if (!path.empty() && FileExists(path))
        if (std::FILE* f = std::fopen(path.c_str(), "r"))
        {
            AmbienceReadStream(f, layout, tapTable);
            fromFile = std::ferror(f) == 0;
            std::fclose(f);
        }
    if (!fromFile)
    {
        const bool first = std::strcmp(name, "QPAmbience1.txt") == 0;
        AmbienceLoadBinary(first ? BinaryData::QPAmbience1_txt_bin : BinaryData::QPAmbience2_txt_bin,
                           static_cast<size_t>(first ? BinaryData::QPAmbience1_txt_binSize
                                                     : BinaryData::QPAmbience2_txt_binSize),
                           layout, tapTable);
    }
    _ApplyAmbienceFile(numIn, rebuildResponses);
    return true;
}

void CEffTapDelay::_ApplyAmbienceFile(int numIn, bool rebuildResponses)
{
    if (numIn != 1 && numIn != 2)
        return;
    const std::scoped_lock config(configMutex);
    // Both lanes from the first table on: the audio thread may be reading
    // the drum when the input count changes. It clears the history and
    // fades its input in when it takes tables of another input count.
    if (!HasDrum())
        _AllocDrum(2 * kLaneOffset);
    tableInputs = numIn;
    if (rebuildResponses)
        _CalcIRs();
    _CalcDelays();
}

template <typename F>
void CEffTapDelay::_ForEachTap(int sets, F&& f) const
{
    const int inputs = tableInputs;
    if (inputs != 1 && inputs != 2)
        return;
    for (int s = 0; s < sets; ++s)
        for (int i = 0; i < inputs; ++i)
        {
            // With two inputs and two or three sets the cross sections of the
            // first two sets hold early taps only.
            const bool cross = inputs == 2 && sets >= 2 && ((s == 0 && i == 1) || (s == 1 && i == 0));
            const int m = std::clamp(static_cast<int>(tapTable.counts[s][i]), 0, kTapLimit);
            for (int t = 0; t < m; ++t)
                f(s, i, t, t == 0 && !cross);
        }
}

void CEffTapDelay::_CalcDelays()
{
    const std::scoped_lock config(configMutex);
    STapCoeffs& c = coeffs[backCoeffs];
    c = STapCoeffs{};
    c.sets = _NumOut();
    c.inputs = tableInputs;
    _ForEachTap(c.sets, [&](int s, int i, int t, bool direct) {
        const SAmbienceTap& tap = tapTable.taps[s][i][t];
        if (tap.delay < 0 || tap.delay > Ambience::kMaxStoredDelay || !std::isfinite(tap.gain))
            return;
        const int place = _ScaleDelay(tap.delay);
        if (place < 0 || place >= kLaneOffset)
            return; // only at rates the unit refuses
        const int offset = place + i * kLaneOffset;
        c.reach = std::max(c.reach, place + 1);
        if (direct)
            c.direct[s][i] = {offset, tap.gain};
        else if (c.earlyCounts[s] < STapCoeffs::kMaxEarly)
        {
            for (int k = 0; k < c.earlyCounts[s]; ++k)
                c.coincident = c.coincident || c.earlyOffsets[s][k] == offset;
            c.earlyOffsets[s][c.earlyCounts[s]] = offset;
            c.earlyGains[s][c.earlyCounts[s]] = tap.gain;
            ++c.earlyCounts[s];
        }
    });

    setCount = c.sets;
    _PublishCoeffs();
}

void CEffTapDelay::_PublishCoeffs() noexcept
{
    lastCoeffs = backCoeffs;
    backCoeffs = coeffSlot.exchange(backCoeffs | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

void CEffTapDelay::_FreeRetired() noexcept
{
    for (auto& slot : retiredPacks)
        delete slot.exchange(nullptr, std::memory_order_acquire);
}

void CEffTapDelay::_CalcIRs()
{
    // A unit that has moved to the per-sample path never takes an engine again.
    if (!convolutionPath || movedToPerSample.load(std::memory_order_relaxed))
        return;
    const std::scoped_lock config(configMutex);
    const int sets = _NumOut();
    const int inputs = tableInputs;

    // The early taps as writes into the sparse responses, in table order (a
    // later write to the same place replaces an earlier one).
    std::vector<STapWrite> writes;
    int length = 0;
    _ForEachTap(sets, [&](int s, int i, int t, bool direct) {
        const SAmbienceTap& tap = tapTable.taps[s][i][t];
        if (direct || tap.delay < 0 || tap.delay > Ambience::kMaxStoredDelay || !std::isfinite(tap.gain))
            return;
        const int index = _ScaleDelay(tap.delay);
        if (index < 0 || index >= kResponseLength)
            return;
        writes.push_back({inputs == 2 ? 2 * s + i : 2 * s, index, tap.gain});
        length = std::max(length, index + 1);
    });

    // An engine of these very responses would only replace its twin: the
    // one published last stays, whether a block has taken it (it keeps its
    // history, which a new engine would drop: the early echoes would stop
    // and set in again with a step) or not yet.
    if (lastPack.built && lastPack.sets == sets && lastPack.inputs == inputs && lastPack.writes == writes)
        return;
    responseLength = length;
    lastPack.built = true;
    lastPack.sets = sets;
    lastPack.inputs = inputs;
    lastPack.writes = std::move(writes);
    _BuildPack(lastPack, length, false);
}

void CEffTapDelay::_BuildPack(const SBuilt& built, int length, bool handOver)
{
    const int sets = built.sets;
    const int inputs = built.inputs;
    // Response k feeds from input k mod inputs into output k div inputs. The
    // responses live only while the engine takes its spectra from them.
    std::vector<float> responses(static_cast<size_t>(kResponses) * static_cast<size_t>(length), 0.0f);
    for (const STapWrite& w : built.writes)
        responses[static_cast<size_t>(w.response) * static_cast<size_t>(length) + static_cast<size_t>(w.index)] =
            w.gain;
    float* list[kResponses] = {};
    int count = 0;
    if (inputs == 2)
        for (int k = 0; k < 2 * sets; ++k)
            list[count++] = responses.data() + static_cast<size_t>(k) * static_cast<size_t>(length);
    else if (inputs == 1)
        for (int k = 0; k < sets; ++k)
            list[count++] = responses.data() + static_cast<size_t>(2 * k) * static_cast<size_t>(length);

    // Without early taps (or without a table) there is nothing to convolve:
    // the engine stays away and only the direct taps sound.
    auto pack = std::make_unique<SEnginePack>();
    const int block = EnginePartition();
    if (count > 0 && length > 0)
    {
        pack->engine = std::make_unique<SConvolution>();
        engineBuilds.fetch_add(1, std::memory_order_relaxed);
        // Every engine is configured once, from scratch: no input history.
        pack->engine->setInputHistory(false);
        if (pack->engine->set(inputs, count, sets, block, 4, length, list, 1, true, 0) != 0)
            pack->engine.reset();
    }
    if (handOver && pack->engine == nullptr)
        return; // the engine in force plays on
    pack->sets = sets;
    pack->inputs = inputs;
    pack->block = block;
    pack->length = length;
    if (!handOver)
        ++configSerial;
    pack->serial = configSerial;

    // What the audio thread handed back is no longer used; a pack still
    // waiting was never taken.
    _FreeRetired();
    SEnginePack* tagged = pack.release();
    if (handOver)
        tagged = reinterpret_cast<SEnginePack*>(reinterpret_cast<std::uintptr_t>(tagged) | kPackHandOverTag);
    delete _Untag(pendingPack.exchange(tagged, std::memory_order_acq_rel));
}

STapCoeffs CEffTapDelay::GetCoeffs()
{
    const std::scoped_lock config(configMutex);
    return coeffs[lastCoeffs];
}

// ---------------------------------------------------------------- setters

void CEffTapDelay::_UpdateTargets() noexcept
{
    const float d = dry.load(std::memory_order_relaxed) * globalDry.load(std::memory_order_relaxed);
    const float e = early.load(std::memory_order_relaxed) * globalEarly.load(std::memory_order_relaxed);
    targetGains[kDryA].store(d * gainFactors[kDryA], std::memory_order_relaxed);
    targetGains[kDryB].store(d * gainFactors[kDryB], std::memory_order_relaxed);
    targetGains[kEarlyA].store(e * gainFactors[kEarlyA], std::memory_order_relaxed);
    targetGains[kEarlyB].store(e * gainFactors[kEarlyB], std::memory_order_relaxed);
}

void CEffTapDelay::SetDry(float gain)
{
    if (!std::isfinite(gain))
        return;
    dry.store(gain, std::memory_order_relaxed);
    _UpdateTargets();
}

void CEffTapDelay::SetEarly(float gain)
{
    if (!std::isfinite(gain))
        return;
    early.store(gain, std::memory_order_relaxed);
    _UpdateTargets();
}

void CEffTapDelay::SetGlobalDry(float gain)
{
    if (!std::isfinite(gain))
        return;
    globalDry.store(gain, std::memory_order_relaxed);
    _UpdateTargets();
}

void CEffTapDelay::SetGlobalEarly(float gain)
{
    if (!std::isfinite(gain))
        return;
    globalEarly.store(gain, std::memory_order_relaxed);
    _UpdateTargets();
}

void CEffTapDelay::SetSpread(float x, bool rebuildResponses)
{
    if (std::isnan(x))
        return;
    x = std::clamp(x, kMinSpread, kMaxSpread);
    const std::scoped_lock config(configMutex);
    if (x == spread && !rebuildResponses)
        return;
    spread = x;
    if (rebuildResponses)
        _CalcIRs();
    _CalcDelays();
}

void CEffTapDelay::SetAddCenter(bool on, bool rebuildResponses)
{
    const std::scoped_lock config(configMutex);
    if (on == addCenter)
        return;
    addCenter = on;
    if (rebuildResponses)
        _CalcIRs();
    _CalcDelays();
}

bool CEffTapDelay::_OnSampleRate(int oldRate)
{
    (void)oldRate;
    const int rate = GetSampleRate();
    if (rate > kMaxSampleRate)
        return false;
    const std::scoped_lock config(configMutex);
    inputFilter->SetSampleRate(rate);
    _CalcIRs();
    _CalcDelays();
    return true;
}

// ---------------------------------------------------------------- audio

void CEffTapDelay::Reset() noexcept { requests.fetch_or(kRequestClear, std::memory_order_release); }

void CEffTapDelay::Reset(bool fadeInput) noexcept
{
    requests.fetch_or(kRequestClear | (fadeInput ? kRequestFade : 0u), std::memory_order_release);
}

void CEffTapDelay::RestartInput() noexcept { requests.fetch_or(kRequestRestart, std::memory_order_release); }

void CEffTapDelay::StartWithInputFade() noexcept { requests.fetch_or(kRequestFade, std::memory_order_release); }

void CEffTapDelay::_TakeUpdates() noexcept
{
    unsigned r = 0;
    if ((coeffSlot.load(std::memory_order_relaxed) & kFresh) != 0)
    {
        // Read before the exchange: from then on the control side may fill
        // the copy handed back.
        const int previousInputs = coeffs[frontCoeffs].inputs;
        frontCoeffs = coeffSlot.exchange(frontCoeffs, std::memory_order_acq_rel) & ~kFresh;
        // History of the other lane layout: cleared, as a new unit would
        // start, and the input fades in, so that the echoes of the new
        // layout set in without a step.
        if (coeffs[frontCoeffs].inputs != previousInputs && drumDirty)
            r = kRequestClear | kRequestFade;
    }

    auto freeSlot = [this]() -> std::atomic<SEnginePack*>* {
        for (auto& slot : retiredPacks)
            if (slot.load(std::memory_order_relaxed) == nullptr)
                return &slot;
        return nullptr;
    };
    if (requests.load(std::memory_order_relaxed) != 0)
        r |= requests.exchange(0, std::memory_order_acquire);
    if ((r & kRequestRestart) != 0 && drumDirty)
        r |= kRequestClear | kRequestFade;
    // A fade asked for a unit whose history already holds its input (one
    // that played before the version taking it over): restarted there, the
    // fade would cut what goes in, a splice every tap echoes.
    if ((r & kRequestClear) == 0 && drumDirty)
        r &= ~kRequestFade;
    // This block starts without history: nothing is left to ring.
    const bool clearing = (r & kRequestClear) != 0;
    if (clearing)
        ringOut.Stop();

    // An engine that has rung out goes back to the control side.
    if (ringingPack != nullptr && ringOut.Done())
        if (auto* slot = freeSlot())
        {
            slot->store(ringingPack, std::memory_order_release);
            ringingPack = nullptr;
            ringOut.Stop();
            ringing.store(false, std::memory_order_release);
        }

    // A new engine is taken only when the one it replaces can go back to the
    // control side; else the block plays on with the engine it has. A
    // hand-over (the same responses at another block) waits until the engine
    // before it has rung out, then lets the one it replaces ring out. A
    // render holds its engine, except where nothing is heard yet (the way
    // back to the announced block at its start).
    SEnginePack* peek = convolutionPath ? pendingPack.load(std::memory_order_relaxed) : nullptr;
    const bool history = drumDirty && !clearing;
    if (peek != nullptr && !(_IsHandOver(peek) && (ringingPack != nullptr || (CEngineBlocksHeld::Active() && history))))
    {
        std::atomic<SEnginePack*>* retire = activePack != nullptr ? freeSlot() : nullptr;
        if (activePack == nullptr || retire != nullptr)
            if (SEnginePack* tagged = pendingPack.exchange(nullptr, std::memory_order_acq_rel))
            {
                SEnginePack* taken = _Untag(tagged);
                const bool seamless = _IsHandOver(tagged) && activePack != nullptr && ringingPack == nullptr
                                      && activePack->engine != nullptr && taken->serial == activePack->serial
                                      && taken->sets == activePack->sets && taken->inputs == activePack->inputs;
                if (seamless && history)
                {
                    ringingPack = activePack;
                    ringOut.Start(ringingPack->engine.get(), ringingPack->inputs, ringingPack->sets, ringingPack->block,
                                  static_cast<long long>(ringingPack->length) + 2LL * ringingPack->block);
                    ringing.store(true, std::memory_order_release);
                }
                else if (activePack != nullptr)
                    retire->store(activePack, std::memory_order_release);
                activePack = taken;
            }
    }

    if (r != 0)
    {
        if (clearing)
        {
            if (drumDirty)
                cleanReach = 0;
            drumDirty = false;
            inputFilter->Reset();
            if (activePack != nullptr && activePack->engine)
                activePack->engine->reset();
            ringOut.Stop(); // the history it rang for is gone
        }
        if ((r & kRequestFade) != 0)
        {
            fadePosition = 0;
            fadeLength = std::max(1, _MsToSamples(kInputFadeMs));
        }
    }
}

bool CEffTapDelay::_TakeGains() noexcept
{
    float target[4];
    for (size_t g = 0; g < 4; ++g)
        target[g] = targetGains[g].load(std::memory_order_relaxed);
    gainGlide.Set(target, std::max(1, _MsToSamples(kGainGlideMs)));
    return gainGlide.Gliding();
}

inline float CEffTapDelay::_DryAt(int s, int p) const noexcept
{
    return gainGlide.ValueAt(s < 2 ? kDryA : kDryB, p + 1);
}

inline float CEffTapDelay::_EarlyAt(int s, int p) const noexcept
{
    return gainGlide.ValueAt(s < 2 ? kEarlyA : kEarlyB, p + 1);
}

void CEffTapDelay::_FadeInput(float* const* x, int inputs, int n) noexcept
{
    const int m = std::min(n, fadeLength - fadePosition);
    const float scale = 1.0f / static_cast<float>(fadeLength);
    for (int c = 0; c < inputs; ++c)
        for (int i = 0; i < m; ++i)
            x[c][i] *= static_cast<float>(fadePosition + i) * scale;
    fadePosition += std::max(m, 0);
}

bool CEffTapDelay::_CanProcess(const STapCoeffs& c, int numIn, int numOut) const noexcept
{
    // Tables with inputs were published after the drum was allocated.
    return c.sets > 0 && (c.inputs == 1 || c.inputs == 2) && c.sets <= numOut && c.inputs <= numIn;
}

void CEffTapDelay::TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    ProcessBlock(in, out, numIn, numOut, numSamples);
}

void CEffTapDelay::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numSamples <= 0 || out == nullptr)
        return;
    _TakeUpdates();
    const STapCoeffs& c = coeffs[frontCoeffs];
    if (in == nullptr || !_CanProcess(c, numIn, numOut))
    {
        ClearChannels(out, numOut, numSamples);
        return;
    }
    for (int s = 0; s < c.sets; ++s)
        if (out[s] == nullptr)
        {
            ClearChannels(out, numOut, numSamples);
            return;
        }
    for (int i = 0; i < c.inputs; ++i)
        if (in[i] == nullptr)
        {
            ClearChannels(out, numOut, numSamples);
            return;
        }

    const float earlyBefore = _GainAfter(kEarlyA);
    gainRamp = _TakeGains();
    if (const float earlyAfter = _GainAfter(kEarlyA); earlyAfter != earlyBefore)
        earlyDropPending = earlyAfter == 0.0f;
    if (!perSampleNow && !drumDirty && !c.coincident && ringingPack == nullptr
        && !g_keepEngineAtStart.load(std::memory_order_relaxed))
    {
        // Nothing heard yet: the per-sample path, cheaper than the engine at
        // every block size, from the first sample on (the same output up to
        // rounding; a render takes the same path as real time).
        inputFilter->Reset();
        perSampleNow = true;
        movedToPerSample.store(true, std::memory_order_relaxed);
    }
    if (!perSampleNow && !CEngineBlocksHeld::Active())
        _MaybeMoveToPerSample(c);
    if (!perSampleNow)
    {
        // An early gain turned to 0 drops the engine's tail: at once when it
        // steps (the first block), after the block that ends the glide down.
        SConvolution* engine = activePack != nullptr ? activePack->engine.get() : nullptr;
        const bool dropNow = earlyDropPending && !gainRamp;
        const bool dropAfter = earlyDropPending && gainRamp && gainGlide.Remaining() <= numSamples;
        if (dropNow && engine != nullptr)
        {
            engine->reset();
            ringOut.Stop();
        }
        // Blocks that fit the per-sample path take it (next block) rather
        // than an engine of their size.
        if (engine != nullptr && !CEngineBlocksHeld::Active())
            if (const int want = blockWatch.Observe(numSamples, activePack->block);
                want > 0 && (blockWatch.LastWindowMax() > kMaxPerSampleBlock || c.coincident))
                wantedBlock.store(want, std::memory_order_relaxed);
        _ProcessEngine(c, in, out, numIn, numSamples);
        if (dropAfter && engine != nullptr)
        {
            engine->reset();
            ringOut.Stop();
        }
        earlyDropPending = earlyDropPending && !dropNow && !dropAfter;
    }
    else
        _ProcessPerSample(c, in, out, numSamples);
    gainGlide.Advance(numSamples);
    gainRamp = false;
    ClearChannels(out + c.sets, numOut - c.sets, numSamples);
}

inline void CEffTapDelay::_TapSample(const STapCoeffs& c, float** out, int index) noexcept
{
    const float* D = _DrumPtr(0);
    for (int s = 0; s < c.sets; ++s)
    {
        const float direct = D[c.direct[s][0].offset] * c.direct[s][0].gain + D[c.direct[s][1].offset] * c.direct[s][1].gain;
        float sum = 0.0f;
        const int n = c.earlyCounts[s];
        const int* offsets = c.earlyOffsets[s];
        const float* gains = c.earlyGains[s];
        for (int k = 0; k < n; ++k)
            sum += D[offsets[k]] * gains[k];
        const float d = gainRamp ? _DryAt(s, index) : _GainAfter(s < 2 ? kDryA : kDryB);
        const float e = gainRamp ? _EarlyAt(s, index) : _GainAfter(s < 2 ? kEarlyA : kEarlyB);
        out[s][index] = direct * d + sum * e;
    }
}

void CEffTapDelay::_ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept
{
    const STapCoeffs& c = coeffs[frontCoeffs];
    if (!_CanProcess(c, numIn, numOut))
        return;
    float x[2];
    x[0] = in[0][index];
    x[1] = c.inputs == 2 ? in[1][index] : x[0];
    float* pair[2] = {&x[0], &x[1]};
    inputFilter->ProcessBlock(pair, pair, 2, 2, 1);
    _CleanForTaps(c);
    _ToDrum(0, x[0]);
    if (c.inputs == 2)
        _ToDrum(kLaneOffset, x[1]);
    drumDirty = true;
    _TapSample(c, out, index);
    _Written(1);
}

void CEffTapDelay::_CleanForTaps(const STapCoeffs& c) noexcept
{
    // Beyond cleanReach a lane may hold what was written before the last
    // clear, which a whole clear would have zeroed: zeroed here, once, the
    // first time the taps reach it (a clear's block pays for the places its
    // taps read, a few thousand, not for the whole drum).
    const int reach = std::clamp(c.reach, 0, kLaneOffset);
    if (reach <= cleanReach || !HasDrum())
        return;
    for (int lane = 0; lane < 2; ++lane)
        _ClearDrumRange(lane * kLaneOffset + cleanReach, reach - cleanReach);
    cleanReach = reach;
}

int CEffTapDelay::_RunLimit(const STapCoeffs& c, bool directOnly) const noexcept
{
    // The taps are computed for runs of samples at once: a run's inputs go
    // into the drum first, then every tap reads its run of history. That is
    // the per-sample order as long as no write of the run lands on a place a
    // tap reads before that write: taps at most (lane end - run) deep on
    // each side. Longer taps (not in any table; a hand-made one could have
    // them) shorten the runs down to single samples.
    const int length = GetDrumLength();
    int deepest = 0, deepestLeft = 0;
    auto see = [&](int offset) {
        deepest = std::max(deepest, offset);
        if (offset < kLaneOffset)
            deepestLeft = std::max(deepestLeft, offset);
    };
    for (int s = 0; s < Ambience::kSets; ++s)
    {
        see(c.direct[s][0].offset);
        see(c.direct[s][1].offset);
        if (!directOnly && s < c.sets)
            for (int k = 0; k < c.earlyCounts[s]; ++k)
                see(c.earlyOffsets[s][k]);
    }
    int runLimit = std::min(kRun, length - deepest);
    if (c.inputs == 2)
        runLimit = std::min(runLimit, kLaneOffset - deepestLeft);
    return std::max(runLimit, 1);
}

void CEffTapDelay::_ProcessPerSample(const STapCoeffs& c, float** in, float** out, int numSamples) noexcept
{
    float* filtered[2] = {scratch.get() + 3 * kChunk, scratch.get() + 4 * kChunk};
    const int runLimit = _RunLimit(c, false);
    _CleanForTaps(c);
    drumDirty = true;

    for (int base = 0; base < numSamples; base += kChunk)
    {
        const int n = std::min(kChunk, numSamples - base);
        // The filter is linear and time-invariant: filtering the chunk first
        // gives the same samples as filtering each one in turn.
        float* src[2] = {in[0] + base, c.inputs == 2 ? in[1] + base : in[0] + base};
        inputFilter->ProcessBlock(src, filtered, c.inputs, c.inputs, n);
        if (fadePosition < fadeLength)
            _FadeInput(filtered, c.inputs, n);
        for (int i = 0; i < n;)
        {
            // A run stops where the drum position wraps, so sample j of it
            // reads from the read pointer of its last sample + (m - 1 - j).
            const int m = std::min({runLimit, n - i, GetDrumPosition() + 1});
            _ToDrumRun(0, filtered[0] + i, m);
            if (c.inputs == 2)
                _ToDrumRun(kLaneOffset, filtered[1] + i, m);
            if (m == 1)
                _TapSample(c, out, base + i);
            else
                _TapRun(c, out, base + i, m);
            _AdvanceDrumBy(m);
            i += m;
        }
        _Written(n);
    }
}

namespace {

// Four floats as one value: plain single-precision lanes, each the scalar
// operation.
typedef float V4 __attribute__((vector_size(16)));

inline V4 Load4(const float* p) noexcept
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The early sums of runs of sixteen samples, m rounded down to them, as the
// 4-wide loop below makes them. Returns the samples done: 0 without AVX-512.
#if defined(__x86_64__)
// One register per run: each lane the scalar multiply, then add, unfused
// (clang: -ffp-contract=off for the whole tree).
#if defined(__clang__)
#define QP_EARLY512 __attribute__((target("avx512f")))
#else
#define QP_EARLY512 __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif
QP_EARLY512 int EarlyRuns16(const float* last, const int* offsets, const float* gains, int count, int m,
                            float* sum) noexcept
{
    int r0 = 0;
    for (; r0 + 16 <= m; r0 += 16)
    {
        __m512 acc = _mm512_setzero_ps();
        for (int k = 0; k < count; ++k)
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(last + offsets[k] + r0), _mm512_set1_ps(gains[k])));
        _mm512_storeu_ps(sum + r0, acc);
    }
    return r0;
}

bool EarlyRuns16Supported() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
const bool g_earlyRuns16 = EarlyRuns16Supported();
#else
int EarlyRuns16(const float*, const int*, const float*, int, int, float*) noexcept { return 0; }
const bool g_earlyRuns16 = false;
#endif

} // namespace

void CEffTapDelay::_TapRun(const STapCoeffs& c, float** out, int index, int m) noexcept
{
    // Reversed time: r = m - 1 - j, so every tap's run is forward memory.
    const float* last = _DrumPtr(0) - (m - 1);
    float direct[kRun];
    float sum[kRun];
    for (int s = 0; s < c.sets; ++s)
    {
        const float* d0 = last + c.direct[s][0].offset;
        const float* d1 = last + c.direct[s][1].offset;
        const float g0 = c.direct[s][0].gain;
        const float g1 = c.direct[s][1].gain;
        for (int r = 0; r < m; ++r)
            direct[r] = d0[r] * g0 + d1[r] * g1;
        const int count = c.earlyCounts[s];
        const int* offsets = c.earlyOffsets[s];
        const float* gains = c.earlyGains[s];
        // Sixteen samples at a time in registers across all the taps, each
        // sample's sum taken from 0 in tap order as one at a time.
        int r0 = g_earlyRuns16 ? EarlyRuns16(last, offsets, gains, count, m, sum) : 0;
        for (; r0 + 16 <= m; r0 += 16)
        {
            V4 acc[4] = {};
            for (int k = 0; k < count; ++k)
            {
                const float* e = last + offsets[k] + r0;
                const V4 g = {gains[k], gains[k], gains[k], gains[k]};
                for (int q = 0; q < 4; ++q)
                    acc[q] += Load4(e + 4 * q) * g;
            }
            std::memcpy(sum + r0, acc, sizeof acc);
        }
        for (int r = r0; r < m; ++r)
            sum[r] = 0.0f;
        for (int k = 0; k < count; ++k)
        {
            const float* e = last + offsets[k];
            const float g = gains[k];
            for (int r = r0; r < m; ++r)
                sum[r] += e[r] * g;
        }
        float* y = out[s] + index;
        if (gainRamp)
        {
            for (int j = 0; j < m; ++j)
                y[j] = direct[m - 1 - j] * _DryAt(s, index + j) + sum[m - 1 - j] * _EarlyAt(s, index + j);
            continue;
        }
        const float gd = _GainAfter(s < 2 ? kDryA : kDryB);
        const float ge = _GainAfter(s < 2 ? kEarlyA : kEarlyB);
        for (int j = 0; j < m; ++j)
            y[j] = direct[m - 1 - j] * gd + sum[m - 1 - j] * ge;
    }
}

bool CEffTapDelay::KeepEngineAtStart(bool keep) noexcept
{
    return g_keepEngineAtStart.exchange(keep, std::memory_order_relaxed);
}

void CEffTapDelay::_MaybeMoveToPerSample(const STapCoeffs& c) noexcept
{
    const int window = blockWatch.LastWindowMax();
    if (window <= 0 || window > kMaxPerSampleBlock || c.coincident || ringingPack != nullptr
        || fadePosition < fadeLength || earlyDropPending || !HasDrum()
        || pendingPack.load(std::memory_order_relaxed) != nullptr
        || (coeffSlot.load(std::memory_order_relaxed) & kFresh) != 0)
        return;
    // The history as the per-sample path keeps it: each lane's samples
    // through the input filter, oldest first, from silence before the places
    // written since the last clear; the filter then stands where it would
    // after the newest sample. Place 0 of a lane is not history yet.
    inputFilter->Reset();
    const int inputs = std::clamp(c.inputs, 1, 2);
    const int reach = std::clamp(cleanReach, 0, kLaneOffset);
    float* rows[2] = {scratch.get(), scratch.get() + kChunk};
    for (int age = reach - 1; age >= 1;)
    {
        const int n = std::min(kChunk, age);
        for (int lane = 0; lane < inputs; ++lane)
            for (int j = 0; j < n; ++j)
                rows[lane][j] = _FromDrum(lane * kLaneOffset + age - j);
        inputFilter->ProcessBlock(rows, rows, inputs, inputs, n);
        for (int lane = 0; lane < inputs; ++lane)
            for (int j = 0; j < n; ++j)
                _ToDrum(lane * kLaneOffset + age - j, rows[lane][j]);
        age -= n;
    }
    perSampleNow = true;
    movedToPerSample.store(true, std::memory_order_relaxed);
}

void CEffTapDelay::_ProcessEngine(const STapCoeffs& c, float** in, float** out, int numIn, int numSamples) noexcept
{
    const int sets = c.sets;
    if (activePack == nullptr)
    {
        // No engine taken yet.
        ClearChannels(out, sets, numSamples);
        return;
    }

    const int inputs = c.inputs;
    SConvolution* engine = activePack->engine.get();
    const int engineInputs = activePack->inputs;
    const int engineOut = engine != nullptr ? std::min(activePack->sets, sets) : 0;
    float* direct[3] = {scratch.get(), scratch.get() + kChunk, scratch.get() + 2 * kChunk};
    float* copies[2] = {scratch.get() + 3 * kChunk, scratch.get() + 4 * kChunk};
    _CleanForTaps(c);
    drumDirty = true;

    const int runLimit = _RunLimit(c, true);

    // The engine must not write a channel it still reads.
    bool aliased = false;
    for (int s = 0; s < sets; ++s)
        for (int i = 0; i < std::min(numIn, engineInputs); ++i)
            aliased = aliased || out[s] == in[i];

    for (int base = 0; base < numSamples; base += kChunk)
    {
        const int n = std::min(kChunk, numSamples - base);
        const float* x0 = in[0] + base;
        const float* x1 = inputs == 2 ? in[1] + base : x0;
        // While the input fades in, drum and engine both take faded copies.
        const bool fading = fadePosition < fadeLength;
        if (fading)
        {
            const int copied = std::min(numIn, 2);
            for (int i = 0; i < copied; ++i)
                std::memcpy(copies[i], in[i] + base, sizeof(float) * static_cast<size_t>(n));
            _FadeInput(copies, copied, n);
            x0 = copies[0];
            x1 = inputs == 2 ? copies[1] : x0;
        }
        // The direct taps in runs, as on the per-sample path.
        for (int i = 0; i < n;)
        {
            const int m = std::min({runLimit, n - i, GetDrumPosition() + 1});
            _ToDrumRun(0, x0 + i, m);
            if (inputs == 2)
                _ToDrumRun(kLaneOffset, x1 + i, m);
            const float* last = _DrumPtr(0) - (m - 1);
            for (int s = 0; s < sets; ++s)
            {
                const float* d0 = last + c.direct[s][0].offset + (m - 1);
                const float* d1 = last + c.direct[s][1].offset + (m - 1);
                const float g0 = c.direct[s][0].gain;
                const float g1 = c.direct[s][1].gain;
                float* y = direct[s] + i;
                for (int j = 0; j < m; ++j)
                    y[j] = d0[-j] * g0 + d1[-j] * g1;
            }
            _AdvanceDrumBy(m);
            i += m;
        }
        _Written(n);

        if (engineOut > 0)
        {
            float* engineIn[2] = {s_fDummyIn, s_fDummyIn};
            for (int i = 0; i < engineInputs && i < 2; ++i)
                if (i < numIn)
                {
                    engineIn[i] = in[i] + base;
                    if (fading)
                        engineIn[i] = copies[i];
                    else if (aliased)
                    {
                        std::memcpy(copies[i], engineIn[i], sizeof(float) * static_cast<size_t>(n));
                        engineIn[i] = copies[i];
                    }
                }
            // An engine of an older set count writes its extra outputs away.
            float* engineOutputs[3] = {s_fDummyOut, s_fDummyOut, s_fDummyOut};
            for (int s = 0; s < engineOut; ++s)
                engineOutputs[s] = out[s] + base;
            engine->process(true, n, engineIn, engineOutputs);
            // The engine a hand-over replaced rings out beside it.
            if (ringingPack != nullptr && ringOut.Active())
            {
                ringOut.Pull(n);
                for (int s = 0; s < std::min(engineOut, ringOut.Outputs()); ++s)
                {
                    float* y = out[s] + base;
                    const float* r = ringOut.Row(s);
                    for (int i = 0; i < n; ++i)
                        y[i] += r[i];
                }
                ringOut.Advance(n);
            }
        }

        for (int s = 0; s < sets; ++s)
        {
            float* y = out[s] + base;
            if (gainRamp)
            {
                if (s < engineOut)
                    for (int i = 0; i < n; ++i)
                        y[i] = y[i] * _EarlyAt(s, base + i) + direct[s][i] * _DryAt(s, base + i);
                else
                    for (int i = 0; i < n; ++i)
                        y[i] = direct[s][i] * _DryAt(s, base + i);
                continue;
            }
            const float d = _GainAfter(s < 2 ? kDryA : kDryB);
            const float e = _GainAfter(s < 2 ? kEarlyA : kEarlyB);
            if (s < engineOut)
                for (int i = 0; i < n; ++i)
                    y[i] = y[i] * e + direct[s][i] * d;
            else
                for (int i = 0; i < n; ++i)
                    y[i] = direct[s][i] * d;
        }
        float* filtered[3] = {out[0] + base, sets > 1 ? out[1] + base : nullptr, sets > 2 ? out[2] + base : nullptr};
        inputFilter->ProcessBlock(filtered, filtered, sets, sets, n);
    }
}
