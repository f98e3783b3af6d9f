// CQPProcessorCore as a client of the graph host's session: how it presents
// itself, picks its bus, turns the mixers' latencies into the latency it
// reports to the DAW and the delay of what it sends, and sends each block.
#include "ProcessorCore.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Packs four characters into one int with the first in the top byte, so each client type is a
// four-character code.
constexpr int typeCode(char a, char b, char c, char d) noexcept { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr int kBusClientType = typeCode('K', 'B', 'U', 'S');
constexpr int kMixerClientType = typeCode('K', 'M', 'I', 'X');
constexpr const char* kSettingsClientId = "KivoSettings";
// 35 entries cover indices 0..34.
constexpr int kOwnOfflineParameterCount = 35; // 0..7 and 32..34 are kept in step with the session
// For a client index of 2 the DAW slot becomes 40.
constexpr int kDawSlotBase = 38;              // DAW slot = own session entry + 38
// The announced engine latency is written to both entries, 33 first and then 2.
constexpr int kAnnouncedLatencyParams[] = {33, 2};
constexpr int kBusIndexParam = 34;

} // namespace

// --- LIPC::Client overrides ----------------------------------------------------------------

int CQPProcessorCore::configSetName(const char* name)
{
    // The display refreshes only on results 0 and -1; any other result is returned without it.
    const int result = LIPC::Client::configSetName(name);
    if (result == 0 || result == -1)
        updateHostDisplay();
    return result;
}

std::string CQPProcessorCore::configGetDefaultName() const { return "Q-T Pro"; }

int CQPProcessorCore::getOfflineParameterCount() const { return kOwnOfflineParameterCount; }

void CQPProcessorCore::offlineParameterChanged(std::queue<std::pair<unsigned, float>> changes, const float* params)
{
    // A null parameter array drops the whole queue.
    if (params == nullptr)
        return;
    const auto& objects = getParameters();
    for (; !changes.empty(); changes.pop())
    {
        // Only changes to entry 0 count, and each reads params[0] rather than the queued value.
        // Bit 0 of the rounded value drives mute and bit 1 solo: 3.0 sets both, 2.4 rounds to 2
        // and sets solo alone, and a non-finite or huge value clears both.
        if (changes.front().first != 0)
            continue;
        const float raw = params[0];
        const long flags = (std::isfinite(raw) && std::fabs(raw) < 1.0e9f) ? std::lround(raw) : 0;
        // Both parameter objects are set only when the list reaches past kParamSolo.
        if (objects.size() > kParamSolo)
        {
            objects[kParamMute]->setValueNotifyingHost((flags & 1) != 0 ? 1.0f : 0.0f);
            objects[kParamSolo]->setValueNotifyingHost((flags & 2) != 0 ? 1.0f : 0.0f);
        }
    }
}

void CQPProcessorCore::onLIPCConnectionEstablished()
{
    // The client mutex is held: nothing here may call a locking client operation.
    if (mClientIndex >= 0)
        dawSlot.store(mClientIndex + kDawSlotBase);
    notifyEditor(EditorNotifications::fullUpdate);
}

void CQPProcessorCore::onLIPCConnectionToBeRemoved()
{
    // Losing the connection clears the DAW slot to -1 and, through _DropMixers, zeroes the mixer
    // count and the fader link.
    dawSlot.store(-1);
    _DropMixers();
}

void CQPProcessorCore::onLIPCConnectionTick()
{
    // Without a session no mixer is connected (the fader link is off until
    // one is back); the latencies keep their last values.
    if (!isConnected())
    {
        _DropMixers();
        return;
    }
    // Each tick rescans every connected mixer and reads its host latency, latency and active
    // entries.
    const std::deque<LIPC::ClientEntry> mixers = getConnectedClients(kMixerClientType);
    std::vector<PluginLatency::SMixerReading> readings;
    readings.reserve(mixers.size());
    for (const LIPC::ClientEntry& m : mixers)
        readings.push_back({m.offlineParameter(PluginLatency::kMixerHostLatencyParam),
                            m.offlineParameter(PluginLatency::kMixerLatencyParam),
                            m.offlineParameter(PluginLatency::kMixerActiveParam)});
    float settingsCode = 0.0f;
    bool haveSettings = false;
    // The settings client is read only when aaxWrapper is set and no mixer answered; otherwise
    // ScanMixers gets a null code.
    if (aaxWrapper && readings.empty())
    {
        LIPC::ClientEntry settings;
        haveSettings = getClientEntryCopy(kSettingsClientId, settings);
        if (haveSettings)
            settingsCode = settings.offlineParameter(PluginLatency::kSettingsLatencyCodeParam);
    }
    _TakeMixerScan(PluginLatency::ScanMixers(readings.data(), readings.size(), aaxWrapper,
                                             haveSettings ? &settingsCode : nullptr, preparedBlockSize));
    // Only the offline announcement is published here; the DAW latency waits for a caller that
    // passes true.
    _PublishLatencies(false);
}

void CQPProcessorCore::_DropMixers() noexcept
{
    activeMixerCount.store(0);
    faderLinkFlags.store(0);
}

void CQPProcessorCore::_TakeMixerScan(const PluginLatency::SMixerScan& scan)
{
    activeMixerCount.store(scan.activeMixers);
    // The fader link is cleared only when the scan finds no active mixer; with one or more it
    // keeps its value.
    if (scan.activeMixers == 0)
        faderLinkFlags.store(0);
    // Recomputes when either latency changed, and also whenever latencyChangeCount is above zero,
    // even with equal values; each recompute adds one to that count.
    if (latencyChangeCount.load() > 0 || scan.hostLatency != hostLatency.load()
        || scan.mixerLatency != mixerLatency.load())
    {
        hostLatency.store(scan.hostLatency);
        mixerLatency.store(scan.mixerLatency);
        // The DAW and the session hear of it now; the next block takes the
        // send delay.
        _ComputeLatencies(false);
        latencyChangeCount.fetch_add(1);
    }
}

// --- bus ------------------------------------------------------------------------------------------

LIPC::ClientID CQPProcessorCore::getBus() const
{
    const std::deque<LIPC::ClientEntry> buses = getConnectedClients(kBusClientType);
    // The first bus in the session's list is taken; with none, a default ClientID is returned.
    return buses.empty() ? LIPC::ClientID() : buses.front().mClientID;
}

void CQPProcessorCore::setBus(const LIPC::ClientID& bus)
{
    const LIPC::ClientID old = getBus();
    // Nothing is rewired when the bus is unchanged or both are undefined, but the host display is
    // refreshed in every case.
    if (!(bus == old) && (bus.isDefined() || old.isDefined()))
    {
        const LIPC::ClientID self(configGetClientID());
        // The mixer lists come from the session as it stands now.
        const std::deque<LIPC::ClientEntry> oldMixers =
            old.isDefined() ? getConnectedClients(kMixerClientType, old) : std::deque<LIPC::ClientEntry>();
        const std::deque<LIPC::ClientEntry> newMixers =
            bus.isDefined() ? getConnectedClients(kMixerClientType, bus) : std::deque<LIPC::ClientEntry>();
        // The new bus's index is looked up before the edit as well, and is -1 when detaching.
        const int busIndex = bus.isDefined() ? getClientIndex(bus) : -1;

        // The disconnects and connects form one configuration edit: the old bus's mixers are
        // dropped before the bus itself, then the new bus and each of its mixers are joined by
        // direct connections from this client.
        configBeginEdit();
        if (old.isDefined())
        {
            for (const LIPC::ClientEntry& m : oldMixers)
                configDisconnect(self, m.mClientID);
            configDisconnect(self, old);
        }
        if (bus.isDefined())
        {
            LIPC::Connection& toBus = configEditConnection(self, bus);
            toBus.setDirect(true);
            toBus.mSource = self;
            toBus.mTarget = bus;
            for (const LIPC::ClientEntry& m : newMixers)
            {
                LIPC::Connection& toMixer = configEditConnection(self, m.mClientID);
                toMixer.setDirect(true);
                toMixer.mSource = self;
                toMixer.mTarget = m.mClientID;
                // Each mixer connection records the new bus as its owner.
                toMixer.mOwner = bus;
            }
            // The bus index parameter is written only when a bus is attached; detaching leaves its
            // last value.
            setOfflineParameter(kBusIndexParam, static_cast<float>(busIndex));
        }
        configEndEdit();
    }
    updateHostDisplay();
}

// --- latency ------------------------------------------------------------------------------------------

void CQPProcessorCore::setInsertedOnHdxAuxTrack(int inserted)
{
    // Any nonzero argument is stored as 1, and the latencies are recomputed with the current
    // engine latency.
    hdxAuxTrack.store(inserted != 0 ? 1 : 0);
    _UpdateLatencies(engineLatency.load());
}

void CQPProcessorCore::_UpdateLatencies(int latency)
{
    engineLatency.store(std::clamp(latency, 0, PluginLatency::kMaxEngineLatency));
    // Inside the audio callback, the audio-side computation also sets the send delay; the change
    // count is not bumped and nothing is published here.
    if (_InAudioCallback())
    {
        // The DAW and the session are told from threads that may lock.
        _ComputeLatencies(true);
        return;
    }
    _ComputeLatencies(false);
    latencyChangeCount.fetch_add(1); // the next block sets the send delay
    _PublishLatencies(true);
}

void CQPProcessorCore::_ComputeLatencies(bool audioSide) noexcept
{
    PluginLatency::SLatencyInputs in;
    in.engineLatency = engineLatency.load();
    in.aax = aaxWrapper;
    in.hostLatency = hostLatency.load();
    in.mixerLatency = mixerLatency.load();
    in.hdxAuxTrack = hdxAuxTrack.load();
    in.linkOn = faderLinkFlags.load() != 0;
    // latencyLinkOn is stored from the same flags this computation uses.
    latencyLinkOn.store(in.linkOn ? 1 : 0, std::memory_order_relaxed);
    in.linkActive = linkLatencyActive.load(std::memory_order_relaxed);
    in.linkLatency = linkLatencyTerm.load(std::memory_order_relaxed);
    in.hostMissing = hostMissing != 0;
    in.blockSize = preparedBlockSize;
    // r uses the engine latency from the atomic, which is what the DAW and the session are told;
    // the audio side computes a second result from the playing version's latency for the send
    // delay alone.
    const PluginLatency::SLatencyResult r = PluginLatency::ComputeLatencies(in);
    if (audioSide)
    {
        // The send goes with the engine's latency of the version the blocks
        // play: the DAW hears of a new one at once, the engine takes it after
        // a fade.
        in.engineLatency = blockStates.Playing().engineLatency;
        const PluginLatency::SLatencyResult played = PluginLatency::ComputeLatencies(in);
        sessionSend.SetDelay(played.sendDelay, played.sendRingBlocks);
    }
    // Both results wait in atomics until _PublishLatencies takes them, and a later compute
    // overwrites one that was not yet taken.
    pendingDawLatency.store(r.dawLatency);
    pendingAnnouncement.store(r.engineLatency);
}

void CQPProcessorCore::_PublishLatencies(bool dawToo)
{
    // exchange(-1) takes the value once, so a second publish without a new compute sends nothing;
    // -1 marks nothing pending.
    const int announced = pendingAnnouncement.exchange(-1);
    if (announced >= 0)
        for (const int index : kAnnouncedLatencyParams)
            setOfflineParameter(index, static_cast<float>(announced));
    if (!dawToo)
        return;
    const int daw = pendingDawLatency.exchange(-1);
    // The DAW is told only of a latency that differs from the one it already has.
    if (daw >= 0 && daw != getLatencySamples())
        setLatencySamples(daw);
}

// --- send ------------------------------------------------------------------------------------------------

void CQPProcessorCore::_SendToSession(const float* const* channels, int count, int n, CSessionSend::Parameters& p,
                                      bool inPulseWindow) noexcept
{
    if (count <= 0 || n <= 0)
        return;
    std::array<float*, CSessionSend::kChannels> send{};
    // Input channels beyond kChannels are not sent on the direct path.
    int k = std::min(count, CSessionSend::kChannels);
    // With a send delay above zero and outside the pulse window, Process fills send and returns
    // the channel count; otherwise the block's own buffers go out as they are.
    if (sessionSend.GetDelay() > 0 && !inPulseWindow)
        k = sessionSend.Process(channels, count, n, p, send);
    else
        for (int i = 0; i < k; ++i)
            send[static_cast<size_t>(i)] = const_cast<float*>(channels[i]); // read only: no return channels
    processLIPC(send.data(), n, k, 0, blockTime, p.data(), CSessionSend::kParameters, nullptr, 0, isNonRealtime());

    // Each sent parameter is stored in its own relaxed atomic, and sentBlocks counts the blocks
    // sent; a zero count or length returns before either.
    for (size_t i = 0; i < p.size(); ++i)
        lastSent[i].store(p[i], std::memory_order_relaxed);
    sentBlocks.fetch_add(1, std::memory_order_relaxed);
}

CSessionSend::Parameters CQPProcessorCore::getLastSentParameters() const noexcept
{
    CSessionSend::Parameters p{};
    // Each entry is read on its own, as the send stored it.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = lastSent[i].load(std::memory_order_relaxed);
    return p;
}
