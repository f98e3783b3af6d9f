/*
 * Implements the connection record's wire table and the auto-connection rules. A Connection holds
 * source, target and owner ids and a fixed table of wires, each pairing a source send channel with
 * a target return channel; a side of -1 marks the wire free. AutoConnection::apply turns one rule
 * into a direct connection between self and another client. applyAutoConnections matches each rule
 * against the session's clients of its type, then each child rule against the clients connected to
 * that match. It appends every result and remembers, by type, the last client seen, so a later
 * rule can take its owner from it.
 */
#include "lipc/lipc_connection.h"

#include <cstring>
#include <deque>
#include <map>

namespace LIPC {

const Connection Connection::mscNull{};

Connection::Connection() noexcept
{
    clear();
}

// Delegating first zeroes padding and frees the wires before the ids are set.
Connection::Connection(const ClientID& source, const ClientID& target, const ClientID& owner) noexcept : Connection()
{
    mSource = source;
    mTarget = target;
    mOwner = owner;
}

void Connection::clear() noexcept
{
    // Padding included: records are copied into the pool byte for byte.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // The memset leaves every wire at {0, 0}, a real channel pair, so the wires must be reset to
    // -1 afterwards.
    clearWires();
}

void Connection::clearWires() noexcept
{
    for (Wire& w : mWires)
        w = {-1, -1};
}

void Connection::replace(const ClientID& oldId, const ClientID& newId) noexcept
{
    if (!oldId.isDefined())
        return;
    // Only the first matching field changes: when source and target both equal oldId, only the
    // source is replaced.
    if (mSource == oldId)
        mSource = newId;
    else if (mTarget == oldId)
        mTarget = newId;
    else if (mOwner == oldId)
        mOwner = newId;
}

void Connection::setWiresFromChannels(const int* sourceChannels, unsigned count) noexcept
{
    int next = 0;
    // Example: sourceChannels {3, -1, 5} with count 3 gives wires {3, 0} and {5, 2}. A null
    // pointer stores nothing, and every wire's from is then freed.
    for (unsigned i = 0; sourceChannels != nullptr && i < count && next < kWireCount; ++i)
    {
        if (sourceChannels[i] == -1)
            continue;
        mWires[next].from = sourceChannels[i];
        mWires[next].to = static_cast<std::int32_t>(i);
        ++next;
    }
    // Only from is reset; the stale to does not matter, because every lookup treats a wire with
    // either side -1 as free.
    for (int w = next; w < kWireCount; ++w)
        mWires[w].from = -1;
}

int Connection::getWiredChannel(int channel, Direction side) const noexcept
{
    // A negative channel never matches a wire, so this returns -1 at once.
    if (channel < 0)
        return -1;
    for (const Wire& w : mWires)
    {
        if (w.from == -1 || w.to == -1)
            continue; // a free wire, whatever its other side still holds
        if ((side == eFrom ? w.from : w.to) == channel)
            return side == eFrom ? w.to : w.from;
    }
    return -1;
}

void Connection::addWire(int from, int to) noexcept
{
    const int i = findUnusedIndex();
    if (i >= 0)
        mWires[i] = {from, to};
}

int Connection::findUnusedIndex() const noexcept
{
    for (int i = 0; i < kWireCount; ++i)
        if (mWires[i].from == -1 || mWires[i].to == -1)
            return i;
    return -1;
}

void Connection::clearChannel(int channel, Direction side) noexcept
{
    for (Wire& w : mWires)
        if ((side == eFrom ? w.from : w.to) == channel)
            w = {-1, -1};
}

// Example: clearChannels(4, eTo) frees the wires whose return channel is 4, 5 or higher.
void Connection::clearChannels(int channel, Direction side) noexcept
{
    for (Wire& w : mWires)
        if ((side == eFrom ? w.from : w.to) >= channel)
            w = {-1, -1};
}

AutoConnection::AutoConnection(int clientType, Connection::Direction direction, int ownerType)
    : mClientType(clientType), mOwnerType(ownerType), mDirection(direction)
{
}

void AutoConnection::addChild(int clientType, Connection::Direction direction, int ownerType)
{
    mChildren.emplace_back(clientType, direction, ownerType);
}

Connection AutoConnection::apply(const ClientID& self, const ClientID& other, const ClientID&) const
{
    Connection c;
    if (mDirection == Connection::eTo)
    {
        c.mSource = self;
        c.mTarget = other;
    }
    else if (mDirection == Connection::eFrom)
    {
        c.mSource = other;
        c.mTarget = self;
    }
    else
    {
        // mscNull's ids are undefined, so the add step in applyAutoConnections drops it and counts
        // nothing.
        return Connection::mscNull;
    }
    c.setDirect(true);
    return c;
}

int applyAutoConnections(const SessionBuffer& session, const ClientID& self, int selfType,
                         const std::list<AutoConnection>& rules, std::list<Connection>& out, RegistrationLockState lock,
                         const SessionNames& names)
{
    // Type to id of the clients met so far, so a rule can name an owner by type.
    std::map<int, ClientID> byType;
    // Self is entered under its own type, so a rule may name selfType as the owner.
    byType[selfType] = self;
    const auto ownerFor = [&](int ownerType) {
        const auto it = byType.find(ownerType);
        // A type not met yet yields an empty id, which means no owner.
        return it != byType.end() ? it->second : ClientID();
    };
    const auto add = [&](const AutoConnection& rule, const ClientID& other) {
        Connection c = rule.apply(self, other);
        if (!c.mSource.isDefined() || !c.mTarget.isDefined())
            return 0;
        if (rule.mOwnerType != 0)
            c.mOwner = ownerFor(rule.mOwnerType);
        out.push_back(c);
        return 1;
    };

    int added = 0;
    for (const AutoConnection& rule : rules)
    {
        if (rule.mClientType == 0)
            continue;
        std::deque<ClientEntry> matches;
        session.getClientEntries(rule.mClientType, matches);
        for (const ClientEntry& match : matches)
        {
            // The entry is updated before add, so a rule whose owner type is its own client type
            // takes this match as owner.
            byType[rule.mClientType] = match.mClientID;
            added += add(rule, match.mClientID);
            for (const AutoConnection& child : rule.mChildren)
            {
                if (child.mClientType == 0)
                    continue;
                std::deque<ClientEntry> connected;
                // Child rules look for clients connected to the match, not to self.
                session.getConnectedClients(match.mClientID, connected, child.mClientType, lock, names);
                for (const ClientEntry& k : connected)
                {
                    byType[child.mClientType] = k.mClientID;
                    added += add(child, k.mClientID);
                }
            }
            // With mAllMatches 0, only the first entry and its children are used.
            if (rule.mAllMatches == 0)
                break;
        }
    }
    return added;
}

} // namespace LIPC
