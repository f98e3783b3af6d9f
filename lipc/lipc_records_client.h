#pragma once
// "<client id>": the client buffer segment a client creates for itself
// (1248 bytes): its id, type and mode, the ClientMustDisconnect semaphore
// record, the ring of announced block times and the keep-alive stamp with the
// semaphore that guards it.
//
// Ring: single producer (the client advances mWriteIndex) and single consumer
// (the host advances mReadIndex); each index is published with a release
// store and read with an acquire load, and indexes read back are checked
// (0 to 63) before use. Empty when the indexes are equal, full when advancing
// the write index would reach the read index (63 times at most).

#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace LIPC {

struct ClientBuffer
{
    static constexpr int kRingSize = 64;
    static constexpr std::size_t kStampBytes = 64;
    static constexpr std::size_t kStampLength = 15; // "YYYYMMDDTHHMMSS"
    static constexpr unsigned kAliveWaitMS = 1000;
    static constexpr std::time_t kAliveWindowSeconds = 4;

    static constexpr const char* kMustDisconnectSuffix = "ClientMustDisconnect";
    static constexpr const char* kKeepAliveSuffix = "mKeepAliveTimestampMutex";
    // The client's slice access semaphore; no record of it lives here.
    static constexpr const char* kSliceAccessSuffix = "SHMSliceBufferAccessMutex";
    // Each client makes its own names: the key file goes with the segment.
    static constexpr bool kKeyFileGoesWithSegment = true;

    // isAlive() answers.
    enum Liveness
    {
        eAliveUnknown = 0, // the stamp's guard could not be taken
        eStale = 1,
        eAlive = 2,
    };

    // The segment is named by the client id.
    static bool acceptsName(const char* name) noexcept { return isValidClientId(name); }

    // Builds the record in place for the client `name`: id, type and mode 0,
    // both semaphore records (stale platform semaphores removed), empty
    // ring; then writes a first keep-alive stamp.
    explicit ClientBuffer(const char* name);
    // Drains ClientMustDisconnect, then removes the platform semaphores of
    // the keep-alive guard and of ClientMustDisconnect.
    ~ClientBuffer();

    ClientBuffer(const ClientBuffer&) = delete;
    ClientBuffer& operator=(const ClientBuffer&) = delete;

    // --- block-time ring ----------------------------------------------------------
    // Client: stores t and advances the write index; false (t dropped) when
    // the ring is full or its indexes are corrupt.
    bool pushBlockTime(std::int64_t t) noexcept;
    // Host: takes the oldest time and advances the read index; false when
    // the ring is empty or its indexes are corrupt.
    bool popBlockTime(std::int64_t& t) noexcept;
    int readIndex() const noexcept;
    int writeIndex() const noexcept;

    // --- keep-alive -----------------------------------------------------------------
    // Writes the current UTC time when the guard is free; otherwise skips.
    void keepAlive();
    // eAlive when the stamp is younger than 4 s (or in the future), eStale
    // when older or unreadable, eAliveUnknown when the guard stays taken
    // for 1000 ms.
    int isAlive() const;
    int isAlive(std::time_t now) const;

    // "YYYYMMDDTHHMMSS" of t (UTC) with a terminating zero; false when t is
    // out of range.
    static bool formatStamp(std::time_t t, char* out, std::size_t outBytes) noexcept;
    // Reads such a stamp (at most kStampBytes characters); false when it is
    // not one.
    static bool parseStamp(const char* text, std::time_t& t) noexcept;

    ClientID mClientID;                     // the owning client
    char mPadding0[3];
    std::int32_t mClientType;
    std::int32_t mMode;                     // eClientMode bits
    char mReserved[64];                     // never written after creation
    Semaphore mClientMustDisconnect;        // makes the client leave (0)
    std::int32_t mReadIndex;                // next time to take (host)
    std::int32_t mWriteIndex;               // next free slot (client)
    std::int64_t mBlockTimes[kRingSize];    // announced block times, in samples
    char mKeepAliveTimestamp[kStampBytes];  // UTC "YYYYMMDDTHHMMSS"
    Semaphore mKeepAliveTimestampMutex;     // guards the stamp (1)
    char mPadding1[4];
};

static_assert(std::is_standard_layout_v<ClientBuffer>);
static_assert(sizeof(ClientBuffer) == 1248 && alignof(ClientBuffer) == 8);
static_assert(offsetof(ClientBuffer, mClientID) == 0);
static_assert(offsetof(ClientBuffer, mClientType) == 68);
static_assert(offsetof(ClientBuffer, mMode) == 72);
static_assert(offsetof(ClientBuffer, mReserved) == 76);
static_assert(offsetof(ClientBuffer, mClientMustDisconnect) == 140);
static_assert(offsetof(ClientBuffer, mReadIndex) == 400);
static_assert(offsetof(ClientBuffer, mWriteIndex) == 404);
static_assert(offsetof(ClientBuffer, mBlockTimes) == 408);
static_assert(offsetof(ClientBuffer, mKeepAliveTimestamp) == 920);
static_assert(offsetof(ClientBuffer, mKeepAliveTimestampMutex) == 984);

} // namespace LIPC
