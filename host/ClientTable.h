#pragma once
// The engine's flat view of the registered clients: one slot per
// registration holding the attached segments' addresses and sizes, and the
// occupied slots in ascending id order (the client map's order).
//
// A frame pass walks the order and reads each slot's pointers directly,
// instead of walking the map's nodes and each holder behind them; a queued
// slice names its slot, so telling whether its registration is still the
// live one is a single comparison. A slot freed by a leaving client is
// reused by a later one under a new registration number, so a waiting
// slice of the old client never matches it.
//
// Threading: changed only by the session thread while it holds the
// processing clearance and the client-map lock (with the map itself); read
// under either of them.

#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_records_slices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Q3D {

struct ClientSlot
{
    LIPC::ClientID id;
    LIPC::ClientBuffer* client = nullptr;
    LIPC::SHMSlices* send = nullptr;
    std::size_t sendSize = 0;
    LIPC::SHMSlices* ret = nullptr;
    std::size_t returnSize = 0;
    std::uint64_t generation = 0; // 0: free
};

class ClientTable
{
public:
    ClientTable()
    {
        mSlots.reserve(kReserved);
        mOrder.reserve(kReserved);
        mFree.reserve(kReserved);
    }

    // A free slot (a reused one first) for a new registration.
    std::uint32_t take()
    {
        if (!mFree.empty())
        {
            const std::uint32_t s = mFree.back();
            mFree.pop_back();
            return s;
        }
        mSlots.emplace_back();
        return static_cast<std::uint32_t>(mSlots.size() - 1);
    }

    void set(std::uint32_t s, const ClientSlot& view) noexcept
    {
        if (s < mSlots.size())
            mSlots[s] = view;
    }

    void release(std::uint32_t s)
    {
        if (s >= mSlots.size() || mSlots[s].generation == 0)
            return;
        mSlots[s] = ClientSlot{};
        mFree.push_back(s);
    }

    void clear() noexcept
    {
        mSlots.clear();
        mOrder.clear();
        mFree.clear();
    }

    // The occupied slots, in the order the caller visits its map.
    template <class Map>
    void setOrder(const Map& clients)
    {
        mOrder.clear();
        for (const auto& entry : clients)
            if (entry.second.mSlot < mSlots.size() && mSlots[entry.second.mSlot].generation != 0)
                mOrder.push_back(entry.second.mSlot);
    }

    const std::vector<std::uint32_t>& order() const noexcept { return mOrder; }
    const ClientSlot& operator[](std::uint32_t s) const noexcept { return mSlots[s]; }

    // True while registration `generation` holds slot s.
    bool isCurrent(std::uint32_t s, std::uint64_t generation) const noexcept
    {
        return s < mSlots.size() && generation != 0 && mSlots[s].generation == generation;
    }

private:
    static constexpr std::size_t kReserved = 1024;
    std::vector<ClientSlot> mSlots;
    std::vector<std::uint32_t> mOrder;
    std::vector<std::uint32_t> mFree;
};

} // namespace Q3D
