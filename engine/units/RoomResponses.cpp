#include "RoomResponses.h"

#include "convolution/zir_container.h"

#include <map>
#include <new>

namespace {
// The rooms in use, by name; a room goes when its last holder lets it go.
std::mutex s_registryMutex;
std::map<std::string, std::weak_ptr<CRoomResponses>>& Registry()
{
    static std::map<std::string, std::weak_ptr<CRoomResponses>> rooms;
    return rooms;
}
} // namespace

std::shared_ptr<CRoomResponses> CRoomResponses::Take(const std::string& name, const unsigned char* data, int size)
{
    if (data == nullptr || size <= 0)
        return nullptr;
    const std::lock_guard guard(s_registryMutex);
    auto& rooms = Registry();
    auto it = rooms.find(name);
    if (it != rooms.end())
    {
        if (auto room = it->second.lock(); room != nullptr && room->source == data && room->sourceSize == size)
            return room;
    }
    auto room = std::make_shared<CRoomResponses>(data, size);
    rooms[name] = room;
    return room;
}

bool CRoomResponses::Prepare(std::uint32_t mask)
{
    const std::lock_guard guard(mutex);
    std::uint32_t missing = 0;
    for (int i = 0; i < kSlots; ++i)
        if ((mask >> i & 1u) != 0 && responses[static_cast<size_t>(i)] == nullptr)
            missing |= 1u << i;
    if (missing == 0 && headerRead)
        return true;
    try
    {
        ZirContainer room;
        if (room.LoadFromMem(source, sourceSize, false, missing) != ZirContainer::kOk)
            return false;
        if (headerRead
            && (room.GetIrCount() != irCount || room.GetIrLength() != irLength || room.GetInputCount() != inputCount
                || room.GetOutputCount() != outputCount))
            return false;
        irCount = room.GetIrCount();
        irLength = room.GetIrLength();
        inputCount = room.GetInputCount();
        outputCount = room.GetOutputCount();
        headerRead = true;
        for (int i = 0; i < irCount && i < kSlots; ++i)
        {
            const auto slot = static_cast<unsigned>(i);
            if ((missing >> i & 1u) == 0 || room.GetIrBuffer(slot) == nullptr)
                continue;
            if (!room.HandleBuffer(slot, true))
                return false;
            responses[static_cast<size_t>(i)] = room.TakeIrBuffer(slot);
        }
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

const float* CRoomResponses::GetResponse(int index) const noexcept
{
    // A response is written once, under the mutex, before the Prepare that
    // asked for it returns; its holders read it afterwards.
    return index >= 0 && index < kSlots ? responses[static_cast<size_t>(index)].get() : nullptr;
}

int CRoomResponses::GetHeldCount() const
{
    const std::lock_guard guard(mutex);
    int n = 0;
    for (const auto& r : responses)
        n += r != nullptr ? 1 : 0;
    return n;
}
