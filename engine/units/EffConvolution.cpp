#include "EffConvolution.h"

#include "BinaryData_rooms.h"
#include "BundleLocation.h"
#include "Channels.h"
#include "DeletionList.h"
#include "RoomResponses.h"

#include "convolution/SConvolution.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

namespace
{
// A room response: source side and output position; side -1 for none.
struct SResponse
{
    int side;
    int position;
};

constexpr SResponse kNone{-1, -1};
using P = CEffConvolution::ERoomPosition;

// Two inputs: [group][output][input].
constexpr SResponse kTwoInputs[7][3][2] = {
    {{{0, P::kPosL}, {1, P::kPosL}}, {{0, P::kPosR}, {1, P::kPosR}}, {kNone, kNone}},
    {{{0, P::kPosC}, {1, P::kPosC}}, {kNone, kNone}, {kNone, kNone}},
    {{{0, P::kPosLS}, {1, P::kPosLS}}, {{0, P::kPosRS}, {1, P::kPosRS}}, {kNone, kNone}},
    {{{0, P::kPosHL}, {1, P::kPosHL}}, {{0, P::kPosHR}, {1, P::kPosHR}}, {{0, P::kPosL}, {1, P::kPosR}}},
    {{{0, P::kPosHLS}, {1, P::kPosHLS}}, {{0, P::kPosHRS}, {1, P::kPosHRS}}, {{0, P::kPosR}, {1, P::kPosL}}},
    {{{0, P::kPosR}, {1, P::kPosL}}, {kNone, kNone}, {kNone, kNone}},
    {{{0, P::kPosL}, {1, P::kPosR}}, {kNone, kNone}, {kNone, kNone}},
};

// One input: [group][output], applied to the single input.
constexpr SResponse kOneInput[7][3] = {
    {{0, P::kPosC}, {1, P::kPosC}, kNone},
    {{0, P::kPosC}, kNone, kNone},
    {{0, P::kPosLS}, {1, P::kPosRS}, kNone},
    {{0, P::kPosHL}, {1, P::kPosHR}, {0, P::kPosL}},
    {{0, P::kPosHLS}, {1, P::kPosHRS}, {0, P::kPosR}},
    {{0, P::kPosR}, kNone, kNone},
    {{0, P::kPosL}, kNone, kNone},
};

constexpr int kGroupsWithRoom = 7;

// A name that stays inside the bundle folder.
bool IsPlainFileName(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t length = ::strnlen(name, 256);
    if (length == 0 || length >= 256)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

bool IsRegularFile(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

void ClearOutputs(float** out, int from, int to, int numSamples) noexcept
{
    for (int o = from; o < to; ++o)
        if (out[o] != nullptr)
            std::memset(out[o], 0, sizeof(float) * static_cast<size_t>(numSamples));
}

bool Overlaps(const float* a, const float* b, int n) noexcept
{
    const std::less<const float*> before;
    return before(a, b + n) && before(b, a + n);
}

// A published engine that carries on the configuration in force at another
// block is marked in the low bit of the pending slot, so that the audio
// thread can leave it waiting without touching it (the control side may
// retire an engine that was not taken at any moment).
constexpr std::uintptr_t kEngineHandOverTag = 1;
} // namespace

// ---------------------------------------------------------------- engines

struct CEffConvolution::SEngine
{
    std::unique_ptr<SConvolution> conv; // configured and primed
    int inputs = 0;                     // channels it reads
    int outputs = 0;                    // channels it writes
    int onset[kMaxOutputs] = {};        // per output: samples before a fresh engine sounds there (leading silence)
    int block = 1;                      // engine block
    int length = 0;                     // response length it convolves
    bool delayed = false;               // the 4K latency (stages that do not follow the block)
    unsigned serial = 0;                // the configuration it plays
};

CEffConvolution::SEngine* CEffConvolution::_Untag(SEngine* p) noexcept
{
    return reinterpret_cast<SEngine*>(reinterpret_cast<std::uintptr_t>(p) & ~kEngineHandOverTag);
}

bool CEffConvolution::_IsHandOver(const SEngine* p) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(p) & kEngineHandOverTag) != 0;
}

// The retired engines and the 40 ms timer that frees them on the message
// thread. Kept apart from the unit so that a unit destroyed on another thread
// never races a timer callback in flight: the reaper then outlives the unit
// until the message thread deletes it. Without a message manager there is no
// timer (JUCE's timer thread would be left unstarted for everyone); the
// control side then frees the retired engines when it publishes.
class CEffConvolution::CReaper : public juce::Timer
{
public:
    CReaper()
    {
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            startTimer(kTimerMs);
    }
    ~CReaper() override { stopTimer(); }
    CReaper(const CReaper&) = delete;
    CReaper& operator=(const CReaper&) = delete;

    void timerCallback() override { retired.deleteAll(); }

    CDeletionList<SEngine, kRetiredCapacity> retired; // freed off the audio thread
};

// ---------------------------------------------------------------- unit

CEffConvolution::CEffConvolution(CKivoProcessor* owner, int sampleRate, int hostBlockSize_, int group_)
    : CEffBase(owner, sampleRate),
      juce::Thread("EffEngine3Threa"),
      hostBlockSize(std::clamp(hostBlockSize_, 1, kPrimeBlock)),
      group(group_),
      primeIn(static_cast<size_t>(kPrimeBlock), 0.0f),
      primeOut(static_cast<size_t>(kPrimeBlock), 0.0f),
      fadeCopy(static_cast<size_t>(kMaxOutputs) * kPrimeBlock, 0.0f),
      aliasCopy(static_cast<size_t>(kMaxInputs) * kPrimeBlock, 0.0f),
      fadeInCopy(static_cast<size_t>(kMaxInputs) * kPrimeBlock, 0.0f),
      successorIn(static_cast<size_t>(kMaxInputs) * kPrimeBlock, 0.0f),
      spareOut(static_cast<size_t>(kPrimeBlock), 0.0f),
      ringOut(kPrimeBlock, hostBlockSize)
{
    engineBlock.store(hostBlockSize, std::memory_order_relaxed);
    blockWatch.Start(hostBlockSize);
    reaper = new CReaper();
    startThread(juce::Thread::Priority::high);
}

CEffConvolution::~CEffConvolution()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);

    // No block runs any more: the engines the audio thread held are ours.
    reaper->stopTimer();
    delete activeEngine;
    activeEngine = nullptr;
    delete fadingEngine;
    fadingEngine = nullptr;
    delete ringingEngine;
    ringingEngine = nullptr;
    delete _Untag(pendingEngine.exchange(nullptr));
    reaper->retired.deleteAll();

    // A timer callback may be running on the message thread right now; the
    // message thread deletes the reaper after it.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
        delete reaper;
    else
    {
        CReaper* r = reaper;
        if (!juce::MessageManager::callAsync([r] { delete r; }))
            delete r;
    }
    reaper = nullptr;
}

void CEffConvolution::run()
{
    // Blocks are never handed to this thread; it builds the engines of the
    // blocks the audio thread asks for.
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

bool CEffConvolution::AdaptEngineBlock()
{
    // The lock first: a caller that finds the request taken by another one
    // returns after that one has published.
    const std::lock_guard config(configMutex);
    // A request to go back to the announced block is served (published, or
    // nothing to do) when this returns.
    const CEngineHome::CServe served(home);
    const bool toAnnounced = served.Serving();
    const int want = wantedBlock.exchange(0, std::memory_order_acquire);
    if (want <= 0 && !toAnnounced)
        return false;
    const int block = toAnnounced ? hostBlockSize : std::clamp(want, 1, hostBlockSize);
    if (block == engineBlock.load(std::memory_order_relaxed) || (latency4K && !toAnnounced))
        return false;
    // The way back is taken by a block without history, nothing rings then.
    if (ringing.load(std::memory_order_acquire) && !toAnnounced)
    {
        // One engine rings out at a time: ask again later.
        int none = 0;
        wantedBlock.compare_exchange_strong(none, want, std::memory_order_relaxed);
        return false;
    }
    const int previous = engineBlock.exchange(block, std::memory_order_relaxed);
    if (!_HasRoom())
        return false;
    auto engine = _BuildEngine(responses, inputCount, outputCount, responseLength, latency4K);
    if (engine == nullptr)
    {
        engineBlock.store(previous, std::memory_order_relaxed);
        return false;
    }
    _Publish(std::move(engine), true);
    return true;
}

bool CEffConvolution::_OnSampleRate(int)
{
    // Under the configuration lock, so that no other load comes in between.
    const std::lock_guard config(configMutex);
    if (sharedRoom == nullptr || roomRate == GetSampleRate())
        return true;
    const std::string name = roomFileName;
    return LoadIR(name.c_str(), inputCount);
}

int CEffConvolution::GroupOutputs(int g, bool withCenter) noexcept
{
    switch (g)
    {
    case kGroupLR:
    case kGroupLsRs:
        return 2;
    case kGroupHLHR:
    case kGroupHLsHRs:
        return withCenter ? 3 : 2;
    case kGroupC:
    case kGroupT:
    case kGroupHC:
        return 1;
    default:
        return 0;
    }
}

int CEffConvolution::ResponseIndex(int g, int numIn, int k, int half) noexcept
{
    if (g < 0 || g >= kGroupsWithRoom || half < kRoomPositions || (numIn != 1 && numIn != 2))
        return -1;
    if (k < 0 || k >= numIn * kMaxOutputs || k / numIn >= GroupOutputs(g, true))
        return -1;
    const SResponse r = numIn == 2 ? kTwoInputs[g][k / 2][k % 2] : kOneInput[g][k];
    return r.side < 0 ? -1 : r.position + r.side * half;
}

const unsigned char* CEffConvolution::GetZirResource(const char* name, int& size) noexcept
{
    struct SRoom
    {
        const char* name;
        const unsigned char* data;
        int size;
    };
    static const SRoom rooms[] = {
        {"QPSmall.zir", BinaryData::QPSmall_zir, BinaryData::QPSmall_zirSize},
        {"QPMedium.zir", BinaryData::QPMedium_zir, BinaryData::QPMedium_zirSize},
        {"QPLarge.zir", BinaryData::QPLarge_zir, BinaryData::QPLarge_zirSize},
        {"QPOpen.zir", BinaryData::QPOpen_zir, BinaryData::QPOpen_zirSize},
    };
    size = 0;
    if (name == nullptr)
        return nullptr;
    for (const SRoom& room : rooms)
        if (std::strcmp(name, room.name) == 0 && room.data != nullptr)
        {
            size = room.size;
            return room.data;
        }
    return nullptr;
}

const float* CEffConvolution::GetResponse(int k) const noexcept
{
    return (k >= 0 && k < kMaxResponses) ? responses[static_cast<size_t>(k)] : nullptr;
}

int CEffConvolution::GetRetiredCount() const noexcept { return reaper != nullptr ? reaper->retired.size() : 0; }

void CEffConvolution::SetGain(float g) noexcept
{
    if (std::isfinite(g))
        gain.store(g, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- control side

bool CEffConvolution::LoadIR(const char* name, int numIn)
{
    if (GroupOutputs(group, false) == 0 || !IsPlainFileName(name) || (numIn != 1 && numIn != 2))
        return false;
    const std::lock_guard config(configMutex);
    // Read once: a rate change after this point loads the room again.
    const int rate = GetSampleRate();
    if (roomFileName == name && numIn == inputCount && (roomFromFile || roomRate == rate))
        return true;

    try
    {
        // The responses this group takes, by IR number of a room with `half`
        // IRs per side.
        auto needed = [&](int half) {
            std::uint32_t mask = 0;
            for (int k = 0; k < numIn * kMaxOutputs; ++k)
                if (const int index = ResponseIndex(group, numIn, k, half); index >= 0 && index < 32)
                    mask |= 1u << index;
            return mask;
        };
        // Shape: the sides x positions layout the response table addresses.
        auto fits = [](int inputs, int outputs, int irCount, int length) {
            return inputs == kRoomInputs && outputs >= kRoomPositions && irCount == inputs * outputs
                   && irCount <= ZirContainer::kSlotCount && length >= 1 && length <= kMaxResponseLength;
        };

        // A placed file into a container of its own (the room in force stays
        // whole until the new one has proved usable); an embedded room from
        // the process's shared copy, only the responses the group takes.
        std::unique_ptr<ZirContainer> room;
        std::shared_ptr<CRoomResponses> shared;
        const std::string path = QPBundleFile(name);
        const bool fromFile = IsRegularFile(path);
        int irCount = 0;
        int length = 0;
        if (fromFile)
        {
            room = std::make_unique<ZirContainer>();
            if (room->Load(path, true) != ZirContainer::kOk)
                return false;
            irCount = room->GetIrCount();
            length = room->GetIrLength();
            if (!fits(room->GetInputCount(), room->GetOutputCount(), irCount, length))
                return false;
        }
        else
        {
            int size = 0;
            const unsigned char* data = GetZirResource(name, size);
            if (data == nullptr)
                return false;
            shared = CRoomResponses::Take(name, data, size, rate);
            // The header first (no response), then the group's responses.
            if (shared == nullptr || !shared->Prepare(0))
                return false;
            irCount = shared->GetIrCount();
            length = shared->GetIrLength();
            if (!fits(shared->GetInputCount(), shared->GetOutputCount(), irCount, length)
                || !shared->Prepare(needed(irCount / 2)))
                return false;
        }
        const int half = irCount / 2;

        std::array<float*, kMaxResponses> list{};
        std::array<bool, ZirContainer::kSlotCount> deciphered{};
        for (int k = 0; k < numIn * kMaxOutputs; ++k)
        {
            const int index = ResponseIndex(group, numIn, k, half);
            if (index < 0)
                continue;
            const auto slot = static_cast<unsigned>(index);
            if (shared != nullptr)
            {
                // Held deciphered, IR length samples each.
                list[static_cast<size_t>(k)] = const_cast<float*>(shared->GetResponse(index));
                if (list[static_cast<size_t>(k)] == nullptr)
                    return false;
                continue;
            }
            if (room->GetIrBuffer(slot) == nullptr || room->GetIrBufferLength(slot) != length)
                return false;
            if (!deciphered[slot])
            {
                if (!room->HandleBuffer(slot, true))
                    return false;
                deciphered[slot] = true;
            }
            list[static_cast<size_t>(k)] = room->GetIrBuffer(slot);
        }

        const int outputs = GroupOutputs(group, addCenter);
        auto engine = _BuildEngine(list, numIn, outputs, length, latency4K);
        if (engine == nullptr)
            return false;

        container = std::move(room);
        sharedRoom = std::move(shared);
        responses = list;
        responseLength = length;
        inputCount = numIn;
        outputCount = outputs;
        roomFileName = name;
        roomFromFile = fromFile;
        roomRate = rate;
        // The responses' tail: the last sample of any of them above -90 dB
        // of the loudest one's peak.
        float peak = 0.0f;
        for (const float* r : list)
            for (int i = 0; r != nullptr && i < length; ++i)
                peak = std::max(peak, std::fabs(r[i]));
        const float floor = peak * 3.1622776e-5f;
        int last = 0;
        for (const float* r : list)
            for (int i = length; r != nullptr && i-- > last;)
                if (std::fabs(r[i]) > floor)
                {
                    last = i + 1;
                    break;
                }
        const int unitRate = GetSampleRate() > 0 ? GetSampleRate() : 48000;
        tailSeconds.store(static_cast<float>(static_cast<double>(last + GetLatency()) / unitRate),
                          std::memory_order_relaxed);
        _Publish(std::move(engine));
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

void CEffConvolution::SetAddCenter(bool on)
{
    const std::lock_guard config(configMutex);
    if (on == addCenter)
        return;
    addCenter = on;
    const int outputs = GroupOutputs(group, on);
    if (!_HasRoom() || outputs == outputCount)
        return;
    auto engine = _BuildEngine(responses, inputCount, outputs, responseLength, latency4K);
    if (engine == nullptr)
    {
        addCenter = !on; // the engine in force keeps its outputs
        return;
    }
    outputCount = outputs;
    _Publish(std::move(engine));
}

void CEffConvolution::Set4KLatency(bool on)
{
    const std::lock_guard config(configMutex);
    if (on == latency4K)
        return;
    latency4K = on;
    if (!_HasRoom())
        return;
    auto engine = _BuildEngine(responses, inputCount, outputCount, responseLength, on);
    if (engine == nullptr)
    {
        latency4K = !on;
        return;
    }
    _Publish(std::move(engine));
}

bool CEffConvolution::CreateConvolution(int outputs)
{
    const std::lock_guard config(configMutex);
    if (!_HasRoom())
        return false;
    if (outputs == -1)
        outputs = GroupOutputs(group, addCenter);
    if (outputs < 1 || outputs > GroupOutputs(group, true))
        return false;
    auto engine = _BuildEngine(responses, inputCount, outputs, responseLength, latency4K);
    if (engine == nullptr)
        return false;
    outputCount = outputs;
    _Publish(std::move(engine));
    return true;
}

std::unique_ptr<CEffConvolution::SEngine> CEffConvolution::_BuildEngine(const std::array<float*, kMaxResponses>& list,
                                                                        int inputs, int outputs, int length,
                                                                        bool delayed)
{
    const int count = inputs * outputs;
    const int skip = delayed ? 1 : 0;
    if (inputs < 1 || inputs > kMaxInputs || outputs < 1 || outputs > kMaxOutputs || length - skip < 1)
        return nullptr;
    std::array<float*, kMaxResponses> irs{};
    for (int k = 0; k < count; ++k)
    {
        if (list[static_cast<size_t>(k)] == nullptr)
            return nullptr;
        irs[static_cast<size_t>(k)] = list[static_cast<size_t>(k)] + skip;
    }
    try
    {
        auto engine = std::make_unique<SEngine>();
        engine->conv = std::make_unique<SConvolution>();
        // Every engine is configured once, from scratch: no input history.
        engine->conv->setInputHistory(false);
        const int block = engineBlock.load(std::memory_order_relaxed);
        if (engine->conv->set(inputs, count, outputs, block, 4, length - skip, irs.data(), 1, true, delayed ? 12 : 0)
            != SCONVOLUTION::kSetOk)
            return nullptr;
        // One silent block here, so the audio thread never meets a cold engine.
        float* in[kMaxOutputs] = {primeIn.data(), primeIn.data(), primeIn.data()};
        float* out[kMaxOutputs] = {primeOut.data(), primeOut.data(), primeOut.data()};
        engine->conv->process(true, block, in, out);
        engine->inputs = inputs;
        engine->outputs = outputs;
        engine->block = block;
        engine->length = length - skip;
        engine->delayed = delayed;
        // A room's responses start after a silent lead (their pre-delay), and
        // the first arrival sets in at once. An engine without history says
        // nothing at an output for that long: the engine it replaces plays on
        // there in full meanwhile, so a rebuild leaves neither a gap nor a
        // step.
        for (int o = 0; o < outputs; ++o)
        {
            int onset = kMaxOnset;
            for (int i = 0; i < inputs; ++i)
            {
                const float* ir = irs[static_cast<size_t>(o * inputs + i)];
                const int n = length - skip;
                float peak = 0.0f;
                for (int t = 0; t < n; ++t)
                    peak = std::max(peak, std::fabs(ir[t]));
                const float audible = peak * kOnsetLevel;
                int first = 0;
                while (first < n && first < onset && !(std::fabs(ir[first]) > audible))
                    ++first;
                onset = std::min(onset, first);
            }
            engine->onset[o] = std::min(kMaxOnset, onset + (delayed ? kLatency4K + 1 : 0));
        }
        return engine;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void CEffConvolution::_Publish(std::unique_ptr<SEngine> engine, bool handOver)
{
    if (!reaper->isTimerRunning())
        reaper->retired.deleteAll();
    if (!handOver)
        ++configSerial;
    engine->serial = configSerial;
    SEngine* tagged = engine.release();
    if (handOver)
        tagged = reinterpret_cast<SEngine*>(reinterpret_cast<std::uintptr_t>(tagged) | kEngineHandOverTag);
    SEngine* unused = _Untag(pendingEngine.exchange(tagged, std::memory_order_acq_rel));
    // No block took it: it may go at once if the list has no room.
    if (unused != nullptr && !reaper->retired.push(unused))
        delete unused;
}

void CEffConvolution::ReturnToAnnouncedBlock(CEffBase* const* units, int count, int waitMs) noexcept
{
    CEngineHome::ReturnAll(units, count, waitMs, [](CEffBase* u) -> const CEngineHome* {
        auto* unit = dynamic_cast<CEffConvolution*>(u);
        if (unit == nullptr)
            return nullptr;
        unit->home.Ask();
        unit->notify();
        return &unit->home;
    });
}

int CEffConvolution::DeleteOldConvolutions() { return reaper != nullptr ? reaper->retired.deleteAll() : 0; }

// ---------------------------------------------------------------- audio thread

void CEffConvolution::_TakePending() noexcept
{
    // A replaced engine that has rung out, and one that has faded out, wait
    // for the timer; with the list full they wait here for a later block.
    if (ringingEngine != nullptr && ringOut.Done() && reaper->retired.push(ringingEngine))
    {
        ringingEngine = nullptr;
        ringOut.Stop();
        ringing.store(false, std::memory_order_release);
    }
    if (fadingEngine != nullptr && fadePosition >= fadeEnd && reaper->retired.push(fadingEngine))
        fadingEngine = nullptr;
    SEngine* peek = pendingEngine.load(std::memory_order_acquire);
    // A hand-over waits until the engine before it has rung out; a render
    // holds its engine, except where nothing is heard yet (the way back to
    // the announced block at its start).
    if (fadingEngine != nullptr || peek == nullptr
        || (_IsHandOver(peek) && (ringingEngine != nullptr || (CEngineBlocksHeld::Active() && heard && !freshStart))))
        return;
    SEngine* tagged = pendingEngine.exchange(nullptr, std::memory_order_acq_rel);
    SEngine* next = _Untag(tagged);
    if (next == nullptr)
        return;

    // The same configuration at another block: the new engine takes the
    // input from here on, the replaced one rings out under silence beside
    // it. Without history there is nothing to ring.
    if (_IsHandOver(tagged) && activeEngine != nullptr && ringingEngine == nullptr
        && next->serial == activeEngine->serial && next->inputs == activeEngine->inputs
        && next->outputs == activeEngine->outputs)
    {
        if ((!heard || freshStart) && reaper->retired.push(activeEngine))
        {
            activeEngine = next;
            return;
        }
        ringingEngine = activeEngine;
        ringOut.Start(ringingEngine->conv.get(), ringingEngine->inputs, ringingEngine->outputs, ringingEngine->block,
                      static_cast<long long>(ringingEngine->length) + (ringingEngine->delayed ? kLatency4K + 1 : 0)
                          + 2LL * ringingEngine->block);
        ringing.store(true, std::memory_order_release);
        activeEngine = next;
        return;
    }

    // After a reset there is no history to fade from: the old engine goes.
    if (activeEngine != nullptr && freshStart && reaper->retired.push(activeEngine))
        activeEngine = nullptr;
    fadingEngine = activeEngine;
    // Each output's crossfade starts when the new engine first sounds
    // there in full: its input fades in first, as the replaced engine
    // plays on.
    fadePosition = 0;
    fadeLength = std::max(1, static_cast<int>(static_cast<float>(GetSampleRate()) * kEngineFadeMs / 1000.0f));
    successorFade = fadingEngine != nullptr
                        ? std::max(1, static_cast<int>(static_cast<float>(GetSampleRate()) * kInputFadeMs / 1000.0f))
                        : 0;
    fadeEnd = fadeLength + successorFade;
    for (int o = 0; next != nullptr && o < next->outputs; ++o)
        fadeEnd = std::max(fadeEnd, next->onset[o] + successorFade + fadeLength);
    if (fadingEngine == nullptr)
        fadePosition = fadeEnd;
    activeEngine = next;
}

int CEffConvolution::_Process(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    // Everything below belongs to the audio thread: a Reset from any thread
    // only leaves a request here. A restart is a reset and an input fade,
    // once the unit has something to forget.
    if (restartRequested.load(std::memory_order_relaxed) && restartRequested.exchange(false, std::memory_order_acquire)
        && heard)
    {
        resetRequested.store(true, std::memory_order_relaxed);
        inputFadeRequest.store(true, std::memory_order_relaxed);
    }
    if (resetRequested.load(std::memory_order_relaxed) && resetRequested.exchange(false, std::memory_order_acquire))
    {
        heard = false;
        ringOut.Stop(); // the history it rang for is forgotten
        if (activeEngine != nullptr)
            activeEngine->conv->reset();
        fadePosition = fadeEnd; // nothing left to fade from
        freshStart = true;
        gainGlide.Snap(); // no history: the gain in force applies at once
    }

    _TakePending();
    freshStart = false;

    if (inputFadeRequest.load(std::memory_order_relaxed) && inputFadeRequest.exchange(false, std::memory_order_acquire)
        && !heard)
    {
        inputFadePosition = 0;
        inputFadeLength = std::max(1, static_cast<int>(static_cast<float>(GetSampleRate()) * kInputFadeMs / 1000.0f));
    }
    // The inputs faded in: scaled copies, as the group buffers are others' too.
    float* fadedIn[kMaxInputs] = {};
    if (inputFadeLength > 0 && in != nullptr && numSamples <= kPrimeBlock)
    {
        const int inputs = std::min(numIn, kMaxInputs);
        const float scale = 1.0f / static_cast<float>(inputFadeLength);
        for (int i = 0; i < inputs; ++i)
        {
            if (in[i] == nullptr)
                continue;
            fadedIn[i] = fadeInCopy.data() + static_cast<size_t>(i) * kPrimeBlock;
            for (int t = 0; t < numSamples; ++t)
                fadedIn[i][t] = in[i][t] * std::min(1.0f, static_cast<float>(inputFadePosition + t + 1) * scale);
        }
        for (int i = inputs; i < numIn && i < kMaxInputs; ++i)
            fadedIn[i] = in[i];
        inputFadePosition += numSamples;
        if (inputFadePosition >= inputFadeLength)
            inputFadeLength = 0;
        in = fadedIn;
    }

    const SEngine* engine = activeEngine;
    // Fewer outputs than the engine has (a switch took the centre from the
    // group before the engine without it came): the engine plays on, its
    // outputs beyond them into a spare buffer, so that the ones given do not
    // drop out until the successor crosses over.
    float* engineOuts[kMaxOutputs] = {};
    const int given = numOut;
    if (engine != nullptr && out != nullptr && numOut >= 1 && engine->outputs > numOut && numSamples <= kPrimeBlock)
    {
        for (int o = 0; o < engine->outputs && o < kMaxOutputs; ++o)
            engineOuts[o] = o < numOut ? out[o] : spareOut.data();
        out = engineOuts;
        numOut = engine->outputs;
    }
    bool usable = engine != nullptr && in != nullptr && engine->inputs <= numIn && engine->outputs <= numOut;
    for (int i = 0; usable && i < engine->inputs; ++i)
        usable = in[i] != nullptr;
    for (int o = 0; usable && o < engine->outputs; ++o)
        usable = out[o] != nullptr;
    if (!usable)
    {
        ClearOutputs(out, 0, numOut, numSamples);
        ringOut.Stop(); // the output broke off: nothing to ring on into
        return 0;
    }
    heard = true;
    // The engine's block follows the blocks that arrive (not while the 4K
    // latency's stages, which ignore it, run).
    if (!engine->delayed && !CEngineBlocksHeld::Active() && followBlocks.load(std::memory_order_relaxed))
        if (const int want = blockWatch.Observe(numSamples, engine->block); want > 0)
            wantedBlock.store(want, std::memory_order_relaxed);

    // The replaced engine's share of the crossfade, from the same inputs,
    // before the new engine may write over them.
    const SEngine* fading = (fadingEngine != nullptr && fadePosition < fadeEnd) ? fadingEngine : nullptr;
    bool fadeUsable = fading != nullptr && fading->inputs <= numIn && numSamples <= kPrimeBlock;
    for (int i = 0; fadeUsable && i < fading->inputs; ++i)
        fadeUsable = in[i] != nullptr;
    if (fadeUsable)
    {
        float* faded[kMaxOutputs] = {};
        for (int o = 0; o < fading->outputs; ++o)
            faded[o] = fadeCopy.data() + static_cast<size_t>(o) * kPrimeBlock;
        fading->conv->process(true, numSamples, in, faded);
    }

    // A successor without history hears its input fade in, so that each of
    // its reflections sets in without a step.
    float* rampedIn[kMaxInputs] = {};
    if (fading != nullptr && successorFade > 0 && fadePosition < successorFade && numSamples <= kPrimeBlock)
    {
        const float scale = 1.0f / static_cast<float>(successorFade);
        for (int i = 0; i < engine->inputs && i < kMaxInputs; ++i)
        {
            rampedIn[i] = successorIn.data() + static_cast<size_t>(i) * kPrimeBlock;
            for (int t = 0; t < numSamples; ++t)
                rampedIn[i][t] = in[i][t] * std::min(1.0f, static_cast<float>(fadePosition + t + 1) * scale);
        }
        in = rampedIn;
    }

    bool aliased = false;
    for (int i = 0; i < engine->inputs && !aliased; ++i)
        for (int o = 0; o < engine->outputs && !aliased; ++o)
            aliased = Overlaps(in[i], out[o], numSamples);

    if (!aliased)
        engine->conv->process(true, numSamples, in, out);
    else
    {
        // The engine reads its inputs while it writes: convolve copies.
        for (int base = 0; base < numSamples; base += kPrimeBlock)
        {
            const int n = std::min(kPrimeBlock, numSamples - base);
            float* ins[kMaxInputs] = {};
            float* outs[kMaxOutputs] = {};
            for (int i = 0; i < engine->inputs; ++i)
            {
                ins[i] = aliasCopy.data() + static_cast<size_t>(i) * kPrimeBlock;
                std::memcpy(ins[i], in[i] + base, sizeof(float) * static_cast<size_t>(n));
            }
            for (int o = 0; o < engine->outputs; ++o)
                outs[o] = out[o] + base;
            engine->conv->process(true, n, ins, outs);
        }
    }

    // The engine a hand-over replaced rings out beside the engine of its own
    // configuration: its successor, or that engine's share of a crossfade
    // while it fades out. Once neither plays, that room is gone and what it
    // still rings goes with it, as the engine that kept it would; a further
    // change taken as that crossfade ends fades out another room.
    if (ringingEngine != nullptr && ringOut.Active())
    {
        const unsigned ringSerial = ringingEngine->serial;
        if (numSamples > kPrimeBlock || (fading == nullptr ? engine->serial : fading->serial) != ringSerial)
            ringOut.Stop();
        else
        {
            ringOut.Pull(numSamples);
            float* const* target = nullptr;
            float* faded[kMaxOutputs] = {};
            int rows = 0;
            if (fading == nullptr)
            {
                target = out;
                rows = engine->outputs;
            }
            else if (fadeUsable)
            {
                for (int o = 0; o < fading->outputs; ++o)
                    faded[o] = fadeCopy.data() + static_cast<size_t>(o) * kPrimeBlock;
                target = faded;
                rows = fading->outputs;
            }
            for (int o = 0; target != nullptr && o < std::min(rows, ringOut.Outputs()); ++o)
            {
                float* x = target[o];
                const float* r = ringOut.Row(o);
                for (int t = 0; t < numSamples; ++t)
                    x[t] += r[t];
            }
            ringOut.Advance(numSamples);
        }
    }

    if (fading != nullptr)
    {
        // Linear crossfade: the new engine in, the replaced one out. Without
        // usable inputs for the old one, the new one only fades in.
        const float step = 1.0f / static_cast<float>(fadeLength);
        for (int o = 0; o < engine->outputs; ++o)
        {
            float* x = out[o];
            const float* old =
                (fadeUsable && o < fading->outputs) ? fadeCopy.data() + static_cast<size_t>(o) * kPrimeBlock : nullptr;
            for (int t = 0; t < numSamples; ++t)
            {
                const float w = std::clamp(
                    static_cast<float>(fadePosition + t + 1 - engine->onset[o] - successorFade) * step, 0.0f, 1.0f);
                x[t] = x[t] * w + (old != nullptr ? old[t] * (1.0f - w) : 0.0f);
            }
        }
        fadePosition = std::min(fadeEnd, fadePosition + numSamples);
    }

    // A changed gain glides over kGainGlideMs; an unchanged one is applied
    // exactly as it is.
    const float g = gain.load(std::memory_order_relaxed);
    gainGlide.Set(&g, std::max(1, static_cast<int>(static_cast<float>(GetSampleRate()) * kGainGlideMs / 1000.0f)));
    if (gainGlide.Gliding())
    {
        for (int o = 0; o < engine->outputs; ++o)
        {
            float* x = out[o];
            for (int t = 0; t < numSamples; ++t)
                x[t] *= gainGlide.ValueAt(0, t + 1);
        }
        gainGlide.Advance(numSamples);
    }
    else if (const float target = gainGlide.Target()[0]; target != 1.0f)
        for (int o = 0; o < engine->outputs; ++o)
        {
            float* x = out[o];
            for (int t = 0; t < numSamples; ++t)
                x[t] *= target;
        }
    return std::min(engine->outputs, given);
}

void CEffConvolution::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numSamples <= 0 || out == nullptr || numOut <= 0)
        return;
    _Process(in, out, numIn, numOut, numSamples);
}

void CEffConvolution::TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numSamples <= 0 || out == nullptr || numOut <= 0)
        return;
    const int written = _Process(in, out, numIn, numOut, numSamples);
    ClearOutputs(out, written, numOut, numSamples);
}

void CEffConvolution::Reset() noexcept
{
    // The next block forgets the history before it plays: a crossfade in
    // progress, or one that block would start, has nothing left to fade from.
    resetRequested.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------- processor stage

void ProcessConvolutionStage(const SConvolutionStage& stage, int addToOutputs, int numSamples, float* in0,
                             float* in1) noexcept
{
    constexpr int kGroups[] = {kGroupLR, kGroupLsRs, kGroupHLHR, kGroupHLsHRs};
    constexpr int kBuffersNeeded = GroupInputRight(kGroupHLsHRs) + 1;
    if (numSamples < 1 || numSamples > kMaxBlockSize || stage.effectBuffers == nullptr || stage.units == nullptr
        || stage.numEffectBuffers < kBuffersNeeded)
        return;
    const auto n = static_cast<size_t>(numSamples);
    auto buffer = [&](int k) { return stage.effectBuffers + static_cast<size_t>(k) * kMaxBlockSize; };
    auto clear = [&](int k) { std::memset(buffer(k), 0, sizeof(float) * n); };
    const bool accumulate = addToOutputs != 0;
    const int offset = accumulate ? kAccumulationOffset : 0;
    const int numIn = stage.inputMode == 0 ? 1 : 2;

    struct SGroupRun
    {
        CEffBase* unit;
        CEffConvolution* convolution; // the unit when it is a convolution unit
        int buffers[CEffConvolution::kMaxOutputs];
        int count;
    };
    SGroupRun runs[4] = {};

    for (int r = 0; r < 4; ++r)
    {
        const int g = kGroups[r];
        SGroupRun& run = runs[r];
        run.unit = g < stage.numUnits ? stage.units[g] : nullptr;
        run.convolution = dynamic_cast<CEffConvolution*>(run.unit);
        const SEffChannels& channels = g_EffChannels[g];
        run.count = channels.count;
        for (int s = 0; s < channels.count; ++s)
            run.buffers[s] = channels.buffers[s];
        if (g == kGroupHLsHRs && stage.outputMode >= 2)
            run.buffers[run.count++] = g_EffChannels[kGroupT].buffers[0];
        if (g == kGroupHLHR && stage.outputMode >= 3)
            run.buffers[run.count++] = g_EffChannels[kGroupHC].buffers[0];

        if (run.unit != nullptr)
        {
            float* in[2] = {in0 != nullptr ? in0 : buffer(GroupInputLeft(g)),
                            in1 != nullptr ? in1 : buffer(GroupInputRight(g))};
            float* out[CEffConvolution::kMaxOutputs] = {};
            // A unit that writes fewer channels than it is given leaves the
            // rest silent, never an older block.
            for (int j = 0; j < run.count; ++j)
            {
                out[j] = buffer(run.buffers[j] + offset);
                std::memset(out[j], 0, sizeof(float) * n);
            }
            if (run.convolution != nullptr)
                run.convolution->TriggerProcessBlock(in, out, numIn, run.count, numSamples);
            else
                run.unit->ProcessBlock(in, out, numIn, run.count, numSamples);
            continue;
        }
        if (accumulate)
            continue;
        // No unit: the group's buffers must not carry an older block.
        switch (g)
        {
        case kGroupLR:
            if (stage.inputMode == 0)
                for (int s = 0; s < 2; ++s)
                    clear(channels.buffers[s]);
            break;
        case kGroupLsRs:
            if (stage.outputMode >= 0 && (stage.inputMode == 0 || stage.inputMode == 1))
                for (int s = 0; s < 2; ++s)
                    clear(channels.buffers[s]);
            break;
        case kGroupHLHR:
        case kGroupHLsHRs:
            if (stage.outputMode >= 1)
                for (int s = 0; s < 2; ++s)
                    clear(channels.buffers[s]);
            if (run.count > 2)
                clear(run.buffers[2]);
            break;
        default:
            break;
        }
    }

    for (SGroupRun& run : runs)
    {
        if (run.unit == nullptr)
            continue;
        if (run.convolution != nullptr)
            run.convolution->WaitForDone();
        if (!accumulate)
            continue;
        for (int j = 0; j < run.count; ++j)
        {
            float* dst = buffer(run.buffers[j]);
            const float* src = buffer(run.buffers[j] + kAccumulationOffset);
            for (size_t t = 0; t < n; ++t)
                dst[t] += src[t];
        }
    }
}
