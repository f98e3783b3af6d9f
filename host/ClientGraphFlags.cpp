// The client graph's flags: each pass over the clients' offline parameters
// (updateOfflineParameters): the state-flag word rewritten by
// compare-and-swap, mute and solo by client group, the solo mode, and the
// overflow value written to each client. Runs under the engine's processing
// clearance: on "LIPC Process" before each frame, and on a fixed period on
// "LIPC updateOfflineParameter thread" (which also beats the heartbeat).

#include "host/ClientGraph.h"

#include "host/ClientGraphDetail.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace Q3D {

namespace {

using GraphDetail::guarded;
using GraphDetail::kPrefetchAhead;
using GraphDetail::prefetchLines;
using GraphDetail::prefetchVertexLine;
using GraphDetail::rawBits;

// A parameter read as a whole number: rounded, halves away from zero; NaN
// and infinities read as 0, anything beyond 32 bits saturates.
std::int32_t wholeNumber(float value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    const double r = std::round(static_cast<double>(value));
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return static_cast<std::int32_t>(r);
}

} // namespace

// --- offline parameters ---------------------------------------------------------

void ClientGraph::updateOfflineParameters()
{
    // Collected afresh in every pass: without a client asking, the mode
    // returns to 3 instead of alternating.
    mSoloModeNext = 3;
    for (std::size_t i = 0; i < mOrder.size(); ++i)
    {
        if (i + 2 * kPrefetchAhead < mOrder.size())
            prefetchVertexLine(*mOrder[i + 2 * kPrefetchAhead]);
        if (i + kPrefetchAhead < mOrder.size())
            if (const LIPC::ClientEntry* ahead = mOrder[i + kPrefetchAhead]->entry)
            {
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mClientID));
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mClientID) + 64);
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mOfflineParameters));
            }
        ClientVertex* v = mOrder[i];
        LIPC::ClientEntry* entry = v->entry;
        if (entry == nullptr)
            continue;
        const LIPC::ClientID id = entry->mClientID; // a terminated copy
        if (!id.isDefined())
            continue;
        // The id as text only when a group set needs it (a move, a solo).
        std::string idText;
        const auto text = [&]() -> const std::string& {
            if (idText.empty())
                idText = id.str();
            return idText;
        };
        // Shared lines are written only when the value changes: a store of
        // the same value costs the line's ownership, here and in the client.
        const float overflow = static_cast<float>(overflowValue);
        if (rawBits(entry->offlineParameter(7)) != rawBits(overflow))
            entry->setOfflineParameter(7, overflow);
        const std::int32_t solo = wholeNumber(entry->offlineParameter(4));
        const std::int32_t key = rawBits(entry->offlineParameter(5));
        ClientGroup& g = mGroups[key];
        if (!v->grouped || v->groupKey != key)
        {
            if (g.members.count(text()) == 0)
            {
                for (auto& [otherKey, other] : mGroups)
                    if (otherKey != key && other.members.erase(text()) != 0)
                        break;
                g.members.insert(text());
            }
            v->grouped = true;
            v->groupKey = key;
        }
        if (solo <= 1)
            mSoloModeNext = solo;

        const bool soloedBefore = !g.soloedBefore.empty() && g.soloedBefore.count(text()) != 0;
        const auto rewrite = [&](std::int32_t flags) {
            std::int32_t f = flags & ~(kFlagUnmuteAll | kFlagSoloReset);
            if (g.unmuteAllActive != 0)
                f &= ~(kFlagMute | kFlagMutedBySolo);
            if (g.soloResetActive != 0 && !soloedBefore)
                f &= ~(kFlagSolo | kFlagMutedBySolo | kFlagUnmuteAll | kFlagSoloReset);
            if (!g.soloedBefore.empty() && (f & kFlagSoloSafe) == 0 && !soloedBefore)
                f |= kFlagMutedBySolo;
            else
                f &= ~kFlagMutedBySolo;
            return f;
        };
        // The client writes this word without a lock: write back only over
        // the value we read, else read again.
        std::atomic_ref<float> word(entry->mOfflineParameters[0]);
        float seen = word.load(std::memory_order_relaxed);
        std::int32_t flags = 0;
        std::int32_t f = 0;
        for (;;)
        {
            flags = wholeNumber(seen);
            f = rewrite(flags);
            const float next = static_cast<float>(f);
            if (rawBits(next) == rawBits(seen)) // unchanged: nothing to write back
                break;
            if (word.compare_exchange_weak(seen, next, std::memory_order_relaxed))
                break;
        }
        if ((flags & kFlagUnmuteAll) != 0)
            g.unmuteAllSeen = 1;
        if ((flags & kFlagSoloReset) != 0)
            g.soloResetSeen = 1;
        if ((f & kFlagSolo) != 0)
            g.soloedNow.insert(text());

        v->muted = (f & (kFlagMute | kFlagMutedBySolo)) != 0 ? 1 : 0;
        v->enabled = static_cast<std::uint8_t>(rawBits(entry->offlineParameter(3)) & 1);

        Node* node = v->node.get();
        if (node != nullptr && node->processor != nullptr)
        {
            Processor& processor = *node->processor;
            guarded("processFrame", [&] { processor.offlineParametersChanged(entry->mOfflineParameters, entry->mStrings); });
            if (node->output != nullptr)
            {
                std::uint16_t n = 0;
                guarded("processFrame", [&] { n = processor.getOutputChannelCount(); });
                LIPC::AudioBuffer& buffer = *node->output;
                if (n != 0 && buffer.frameCount != 0 && n != buffer.channelCount)
                    buffer.resize(n);
            }
            guarded("processFrame", [&] { processor.setParameter(entry->offlineParameter(1)); });
        }
    }

    for (auto& [key, g] : mGroups)
    {
        const std::set<std::string> soloed = g.soloedNow;
        if (g.soloResetSeen != 0)
            g.soloedNow.clear();
        if (mSoloMode == 1)
        {
            for (const std::string& candidate : soloed) // ascending
                if (g.soloedBefore.count(candidate) == 0)
                {
                    g.soloedNow = {candidate};
                    g.soloResetSeen = 1;
                    break;
                }
        }
        g.soloedBefore = std::move(g.soloedNow);
        g.soloedNow.clear();
        g.soloResetActive = g.soloResetSeen;
        g.soloResetSeen = 0;
        g.unmuteAllActive = g.unmuteAllSeen;
        g.unmuteAllSeen = 0;
    }
    // A group without members whose state has settled is what a new group
    // of its key would be: it goes, and comes back with the key.
    std::erase_if(mGroups, [](const auto& item) {
        const ClientGroup& g = item.second;
        return g.members.empty() && g.soloedBefore.empty() && g.soloedNow.empty() && g.soloResetActive == 0
               && g.soloResetSeen == 0 && g.unmuteAllActive == 0 && g.unmuteAllSeen == 0;
    });
    mSoloMode = mSoloModeNext;
}

} // namespace Q3D
