/*
 * Shares deciphered room responses process-wide through a registry of weak pointers keyed by name
 * and rate, guarded by one mutex. Take returns a live room whose data pointer and size match.
 * Otherwise it reads the container header for its stored rate, picks the key rate, and creates and
 * registers a room. Prepare, under the room's own mutex, works out which asked-for slots are still
 * empty, then either deciphers them from the container or, at another rate, prepares the same
 * slots of the stored-rate room through Take and resamples each.
 */
#include "RoomResponses.h"

#include "RoomResampler.h"

#include "convolution/zir_container.h"

#include <map>
#include <new>
#include <utility>

namespace {
// The rooms in use, by name and rate; a room goes when its last holder lets
// it go.
using SRoomKey = std::pair<std::string, int>;
std::mutex s_registryMutex;
std::map<SRoomKey, std::weak_ptr<CRoomResponses>>& Registry()
{
    static std::map<SRoomKey, std::weak_ptr<CRoomResponses>> rooms;
    return rooms;
}
} // namespace

std::shared_ptr<CRoomResponses> CRoomResponses::Take(const std::string& name, const unsigned char* data, int size,
                                                     int rate)
{
    if (data == nullptr || size <= 0)
        return nullptr;
    // The whole look-up-or-create runs under the registry lock, so concurrent takers of one room
    // at one rate get the same object.
    const std::lock_guard guard(s_registryMutex);
    auto& rooms = Registry();
    auto held = [&](int keyRate) -> std::shared_ptr<CRoomResponses> {
        auto it = rooms.find({name, keyRate});
        if (it == rooms.end())
            return nullptr;
        auto room = it->second.lock();
        // A live entry with other data or size is not returned; the room made below replaces it in
        // the registry.
        return room != nullptr && room->source == data && room->sourceSize == size ? room : nullptr;
    };
    // Quick path for a valid explicit rate, before any header read. A rate of 0 or out of range
    // needs the stored rate first.
    if (RoomResampler::IsResamplingRate(rate))
        if (auto room = held(rate))
            return room;
    // The stored rate decides whether `rate` needs responses of its own; the
    // header is read without copying a response.
    int stored = 0;
    try
    {
        ZirContainer header;
        if (header.LoadFromMem(data, size, false, 0) != ZirContainer::kOk)
            return nullptr;
        stored = header.GetSampleRate();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    const bool resampled =
        rate != stored && RoomResampler::IsResamplingRate(rate) && RoomResampler::IsResamplingRate(stored);
    // Example: stored 48000 and rate 44100 gives key 44100; rate 0 or 48000 gives key 48000.
    const int keyRate = resampled ? rate : stored;
    if (auto room = held(keyRate))
        return room;
    auto room = std::make_shared<CRoomResponses>(name, data, size, keyRate, stored);
    // Dead entries are dropped on each creation, so the registry never grows with rooms nobody
    // holds.
    std::erase_if(rooms, [](const auto& entry) { return entry.second.expired(); });
    rooms[{name, keyRate}] = room;
    return room;
}

bool CRoomResponses::Prepare(std::uint32_t mask)
{
    const std::lock_guard guard(mutex);
    std::uint32_t missing = 0;
    // Mask bits at or above kSlots are ignored.
    for (int i = 0; i < kSlots; ++i)
        if ((mask >> i & 1u) != 0 && responses[static_cast<size_t>(i)] == nullptr)
            missing |= 1u << i;
    // A first call, even with an empty mask, still reads the header.
    if (missing == 0 && headerRead)
        return true;
    try
    {
        return rate == storedRate ? _Decipher(missing) : _Resample(missing);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CRoomResponses::_SetHeader(int count, int length, int inputs, int outputs) noexcept
{
    // Written once: holders read the header without the mutex.
    if (headerRead)
        return count == irCount && length == irLength && inputs == inputCount && outputs == outputCount;
    irCount = count;
    irLength = length;
    inputCount = inputs;
    outputCount = outputs;
    headerRead = true;
    return true;
}

bool CRoomResponses::_Decipher(std::uint32_t missing)
{
    ZirContainer room;
    if (room.LoadFromMem(source, sourceSize, false, missing) != ZirContainer::kOk || room.GetSampleRate() != storedRate
        || !_SetHeader(room.GetIrCount(), room.GetIrLength(), room.GetInputCount(), room.GetOutputCount()))
        return false;
    for (int i = 0; i < irCount && i < kSlots; ++i)
    {
        const auto slot = static_cast<unsigned>(i);
        // Slots not asked for, or with no buffer in the container, stay null.
        if ((missing >> i & 1u) == 0 || room.GetIrBuffer(slot) == nullptr)
            continue;
        if (!room.HandleBuffer(slot, true))
            return false;
        responses[static_cast<size_t>(i)] = room.TakeIrBuffer(slot);
    }
    return true;
}

bool CRoomResponses::_Resample(std::uint32_t missing)
{
    // The stored responses are shared too: they are deciphered once while
    // anyone holds them, and go when this was their only use.
    const auto stored = Take(roomName, source, sourceSize, storedRate);
    if (stored == nullptr || stored->GetSampleRate() != storedRate || !stored->Prepare(missing))
        return false;
    const int length = RoomResampler::Length(stored->GetIrLength(), storedRate, rate);
    // The header records the resampled length, so GetIrLength counts samples at this room's rate.
    if (length == 0 || !_SetHeader(stored->GetIrCount(), length, stored->GetInputCount(), stored->GetOutputCount()))
        return false;
    for (int i = 0; i < irCount && i < kSlots; ++i)
    {
        const float* from = stored->GetResponse(i);
        if ((missing >> i & 1u) == 0 || from == nullptr)
            continue;
        auto to = std::make_unique<float[]>(static_cast<size_t>(length));
        // Each slot is resampled from the stored length into exactly length samples, as given by
        // Length.
        if (!RoomResampler::Resample(from, stored->GetIrLength(), storedRate, rate, to.get()))
            return false;
        responses[static_cast<size_t>(i)] = std::move(to);
    }
    return true;
}

const float* CRoomResponses::GetResponse(int index) const noexcept
{
    // A response is written once, under the mutex, before the Prepare that
    // asked for it returns; its holders read it afterwards.
    return index >= 0 && index < kSlots ? responses[static_cast<size_t>(index)].get() : nullptr;
}

int CRoomResponses::GetHeldCount() const
{
    // Takes the mutex, so the count does not overlap a running Prepare.
    const std::lock_guard guard(mutex);
    int n = 0;
    for (const auto& r : responses)
        n += r != nullptr ? 1 : 0;
    return n;
}
