/*
 * Turns latencies read from other session clients into bounded sample counts, then derives the
 * engine, DAW and send latencies from them. ScanMixers bounds each reading with BoundedLatency and
 * keeps the largest values. Its result fills SLatencyInputs for ComputeLatencies, which uses
 * RingBlocks to size the send ring.
 */
#include "PluginLatency.h"

#include <algorithm>
#include <cmath>

namespace PluginLatency {

int BoundedLatency(float value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    const float bounded = std::clamp(value, 0.0f, static_cast<float>(kMaxSessionLatency));
    return static_cast<int>(std::lround(bounded));
}

int SettingsHostLatency(float code, int blockSize) noexcept
{
    if (!std::isfinite(code))
        return 0;
    // Codes beyond 9 only shift further: the bound is reached at 9.
    const int s = static_cast<int>(std::lround(std::clamp(code, -1.0f, 64.0f)));
    if (s <= 0)
        return 0;
    long long d = 0;
    if (s == 1)
        d = 2LL * std::clamp(blockSize, 0, kMaxSessionLatency) + 4;
    else
        d = (128LL << std::min(s - 2, 16)) + 2052;
    return static_cast<int>(std::min<long long>(d, kMaxSessionLatency));
}

SMixerScan ScanMixers(const SMixerReading* mixers, std::size_t count, bool aax, const float* settingsCode,
                      int blockSize) noexcept
{
    SMixerScan scan;
    if (mixers == nullptr || count == 0)
    {
        if (aax && settingsCode != nullptr)
            scan.hostLatency = SettingsHostLatency(*settingsCode, blockSize);
        return scan;
    }
    // Both seeds lie below any bounded reading; outside AAX, d stays -1 and becomes 0 below.
    int c = -10;
    int d = -1;
    for (std::size_t i = 0; i < count; ++i)
    {
        c = std::max(c, BoundedLatency(mixers[i].mixerLatency));
        if (aax)
            d = std::max(d, BoundedLatency(mixers[i].hostLatency));
        if (std::isfinite(mixers[i].active) && mixers[i].active > 0.5f)
            ++scan.activeMixers;
    }
    scan.mixerLatency = std::max(c, 0);
    scan.hostLatency = std::max(d, 0);
    return scan;
}

int RingBlocks(int sendDelay, int blockSize) noexcept
{
    if (blockSize <= 0)
        return 0;
    // Rounds to the nearest block: a delay of 700 with a block size of 512 gives (700 + 256) / 512
    // = 1, and a delay of 800 gives 2.
    return (std::max(sendDelay, 0) + blockSize / 2) / blockSize;
}

SLatencyResult ComputeLatencies(const SLatencyInputs& in) noexcept
{
    int L = std::clamp(in.engineLatency, 0, kMaxEngineLatency);
    const int A = in.aax ? std::clamp(in.hostLatency, 0, kMaxSessionLatency) : -1;
    if (in.linkOn && in.linkActive != 0)
        L += std::clamp(in.linkLatency, 0, kMaxLinkLatency);

    int R = std::clamp(in.mixerLatency, 0, kMaxSessionLatency);
    int h = std::max(R - L, 0);
    bool reportMax = !in.aax;

    if (A >= 0)
    {
        // k is the share of the AAX host latency set against L: none when the link is active; 6 or
        // 0 for a host latency of 1..127 when the link is on but inactive; otherwise A, unless the
        // plug-in sits on an HDX auxiliary track.
        int k = 0;
        if (!in.linkOn)
            k = in.hdxAuxTrack != 0 ? 0 : A;
        else if (in.linkActive > 0)
            k = 0;
        else if (A >= 1 && A <= 127)
            k = in.hdxAuxTrack != 0 ? 6 : 0;
        else
            k = in.hdxAuxTrack != 0 ? 0 : A;

        int L2 = 0;
        int P = 0;
        int Q = 0;
        // For example, with L 100, k 300 and R 500: L2 is 0, P is 300 and Q is 200; then h is 500,
        // R becomes 800, h becomes 700, and the engine latency is 0.
        if (k > L)
        {
            L2 = 0;
            P = k;
            Q = k - L;
        }
        else
        {
            L2 = L - k;
            P = L - k;
            Q = 0;
        }
        if (R >= L2)
            h = R - L2;
        R = P + h;
        h = h + Q;
        L = L2;
        reportMax = false;
    }

    SLatencyResult out;
    out.engineLatency = L;
    out.sendDelay = std::clamp(h, 0, kMaxSendDelay);
    out.sendRingBlocks = RingBlocks(out.sendDelay, in.blockSize);
    if (in.hostMissing)
        out.dawLatency = reportMax ? std::max(R, L) : R;
    else
        out.dawLatency = 0;
    return out;
}

} // namespace PluginLatency
