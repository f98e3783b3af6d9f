/*
 * Delays every incoming channel by one shared send delay into per-channel buffers and, when a
 * block count is set, passes the parameters through a ring so they come back that many blocks
 * later. Prepare sizes the delayers and the ring; SetDelay is clamped to the ring's current size,
 * so it should follow Prepare.
 */
#include "SessionSend.h"

#include "PluginLatency.h"

#include <algorithm>
#include <cstring>

CSessionSend::CSessionSend()
{
    delayers.reserve(kChannels);
    for (int i = 0; i < kChannels; ++i)
        delayers.emplace_back(i, kInitialDelay);
    // With a single slot, ringBlocks can only be 0 until Prepare grows the ring.
    ring.assign(1, parameterTemplate);
}

void CSessionSend::Prepare(int blockSize)
{
    for (auto& d : delayers)
        d.reserve(PluginLatency::kMaxSendDelay);
    // The extra slot holds the block being written while the others keep the older ones.
    const int blocks = PluginLatency::RingBlocks(PluginLatency::kMaxSendDelay, std::max(blockSize, 1)) + 1;
    if (static_cast<int>(ring.size()) < blocks)
        ring.resize(static_cast<size_t>(blocks), parameterTemplate);
}

void CSessionSend::SetDelay(int delay, int blocks) noexcept
{
    sendDelay = std::clamp(delay, 0, PluginLatency::kMaxSendDelay);
    for (auto& d : delayers)
        d.setDelay(sendDelay);
    ringBlocks = std::clamp(blocks, 0, static_cast<int>(ring.size()) - 1);
    ringIndex = 0;
    if (ringBlocks + 1 > ringSize)
    {
        // Slots newly brought into use are reset so they never return stale parameters.
        std::fill(ring.begin() + ringSize, ring.begin() + ringBlocks + 1, parameterTemplate);
        ringSize = ringBlocks + 1;
    }
}

int CSessionSend::Process(const float* const* channels, int count, int n, Parameters& params,
                          std::array<float*, kChannels>& out) noexcept
{
    n = std::clamp(n, 0, kBufferSamples);
    const int k = std::clamp(count, 0, kChannels);
    for (int i = 0; i < k; ++i)
    {
        float* buffer = buffers[static_cast<size_t>(i)].data();
        if (channels[i] != nullptr)
            delayers[static_cast<size_t>(i)].delay(channels[i], buffer, n);
        else
            std::fill_n(buffer, n, 0.0f);
        out[static_cast<size_t>(i)] = buffer;
    }

    if (ringBlocks == 0)
        return k; // the current parameters as they are
    const Parameters now = params;
    if (ringIndex >= 0 && ringIndex <= ringBlocks)
    {
        ring[static_cast<size_t>(ringIndex)] = now;
        // With ringBlocks 2, writes go to slots 0, 1, 2 in turn, and each read takes the slot
        // written two blocks earlier.
        ringIndex = ringIndex >= ringBlocks ? 0 : ringIndex + 1;
        params = ring[static_cast<size_t>(ringIndex)];
    }
    else
        params = parameterTemplate;
    // The link level and the pulse code are not delayed.
    params[7] = now[7];
    params[10] = now[10];
    return k;
}

const float* CSessionSend::Buffer(int i) const noexcept
{
    return (i >= 0 && i < kChannels) ? buffers[static_cast<size_t>(i)].data() : nullptr;
}
