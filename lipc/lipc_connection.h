#pragma once
// Connections between session clients and the auto-connection rules.
//
// A Connection routes the send channels of its source client into the
// return channels of its target. The record (460 bytes) is stored in the
// pool lists as well as in process memory, so its offsets are part of the
// session format. Flags are bytes: a record read from shared memory may hold
// any value there, and any non-zero byte means set.
//
// An AutoConnection is a process-local rule that turns into connections once,
// at the client's first successful registration: connect to the first client
// of one type, and to the clients of other types connected to it.

#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_records_session.h"

#include <cstddef>
#include <cstdint>
#include <list>

namespace LIPC {

struct Connection
{
    static constexpr int kWireCount = 32;

    // A side of a wire. In a rule, eTo makes the rule's holder the source
    // and eFrom makes it the target.
    enum Direction : int
    {
        eFrom = 0,
        eTo = 1,
    };

    struct Wire
    {
        std::int32_t from; // send channel of the source, -1 free
        std::int32_t to;   // return channel of the target, -1 free
    };

    // Empty ids, not direct, switched on, all wires free.
    Connection() noexcept;
    Connection(const ClientID& source, const ClientID& target, const ClientID& owner) noexcept;
    Connection(const Connection& other) noexcept = default;
    Connection& operator=(const Connection& other) noexcept = default;

    void clear() noexcept;
    void clearWires() noexcept;

    // Both source and target are defined ids.
    bool isDefined() const noexcept { return mSource.isDefined() && mTarget.isDefined(); }
    bool isDirect() const noexcept { return mIsDirect != 0; }
    bool isDisconnected() const noexcept { return mDisconnected != 0; }
    bool isTransient() const noexcept { return mTransient != 0; }
    void setDirect(bool direct) noexcept { mIsDirect = direct ? 1 : 0; }

    // When oldId is defined, the first of source, target and owner equal to
    // it becomes newId; at most one field changes.
    void replace(const ClientID& oldId, const ClientID& newId) noexcept;

    // For each target channel i below count whose entry is not -1, fills the
    // next wire with {sourceChannels[i], i}; then frees the `from` side of
    // every remaining wire. Mappings beyond the 32nd are not stored.
    void setWiresFromChannels(const int* sourceChannels, unsigned count) noexcept;
    // The other side of the first used wire whose `side` equals channel; -1
    // when there is none.
    int getWiredChannel(int channel, Direction side) const noexcept;
    // Fills the first free wire; nothing when all are used.
    void addWire(int from, int to) noexcept;
    // Index of the first free wire, -1 when none.
    int findUnusedIndex() const noexcept;
    // Frees every wire whose `side` equals channel (or, for clearChannels, is
    // channel or higher).
    void clearChannel(int channel, Direction side) noexcept;
    void clearChannels(int channel, Direction side) noexcept;

    static const Connection mscNull; // empty ids, flags clear, all wires free

    ClientID mSource;
    ClientID mTarget;
    ClientID mOwner;            // empty: no owner
    std::uint8_t mIsDirect;     // every send channel straight to the same return channel
    Wire mWires[kWireCount];
    std::int32_t mDisconnected; // non-zero: kept but switched off
    std::uint8_t mTransient;    // left out of saved configurations
    char mPadding[3];
};

static_assert(std::is_standard_layout_v<Connection>);
static_assert(sizeof(Connection) == 460 && alignof(Connection) == 4);
static_assert(offsetof(Connection, mSource) == 0);
static_assert(offsetof(Connection, mTarget) == 65);
static_assert(offsetof(Connection, mOwner) == 130);
static_assert(offsetof(Connection, mIsDirect) == 195);
static_assert(offsetof(Connection, mWires) == 196);
static_assert(offsetof(Connection, mDisconnected) == 452);
static_assert(offsetof(Connection, mTransient) == 456);

struct AutoConnection
{
    // A rule without children that matches only the first entry of its type.
    AutoConnection(int clientType, Connection::Direction direction, int ownerType);

    void addChild(int clientType, Connection::Direction direction, int ownerType);

    // A direct connection without owner: self to other for eTo, other to
    // self for eFrom; mscNull for any other direction. `third` is unused.
    Connection apply(const ClientID& self, const ClientID& other, const ClientID& third = ClientID()) const;

    std::int32_t mClientType;              // type to connect to; 0 does nothing
    std::int32_t mOwnerType;               // owner taken by type from the match; 0 none
    Connection::Direction mDirection;
    std::list<AutoConnection> mChildren;   // applied to the clients connected to a match
    std::int32_t mAllMatches = 0;          // 0: only the first entry of the type
};

// Applies the rules for the client `self` of type `selfType` against the
// session: appends the generated connections to `out` (no duplicate test) and
// returns how many. The caller normally holds the registration lock (it runs
// inside the registration); the session's connection list is read under it.
int applyAutoConnections(const SessionBuffer& session, const ClientID& self, int selfType,
                         const std::list<AutoConnection>& rules, std::list<Connection>& out,
                         RegistrationLockState lock = RegistrationLockState::held,
                         const SessionNames& names = SessionNames());

} // namespace LIPC
