#pragma once
// A client's configuration as XML: its id, display name, configured
// connections and mute/solo state, written into and read from an element the
// caller owns (the plug-in hands the root of its state chunk).
//
// Templated on the element type so that the library needs no XML library of
// its own: the element is used with juce::XmlElement's calls
//   setAttribute(name, text | int | double), hasAttribute(name),
//   getStringAttribute(name) -> text with toStdString(),
//   getIntAttribute(name, default), getDoubleAttribute(name, default),
//   getBoolAttribute(name, default), hasTagName(name),
//   createNewChildElement(name) -> Element*, getChildByName(name) -> Element*,
//   getChildIterator() -> range of Element*.
// Names are plain ASCII literals.
//
// What a saved configuration holds comes from a DAW project and is untrusted:
// an id that is no valid client id is refused by the client (the current one
// stays), ids of connections are cut to 64 characters, wires outside 0..31
// are ignored and wire channels outside -1..255 are stored as free, and the
// mute state must be a finite number that fits an int.

#include "lipc/lipc_client.h"
#include "lipc/lipc_connection.h"

#include <cmath>
#include <cstdint>
#include <list>
#include <string>

namespace LIPC {

namespace Serialization {

// Blocks sent after which a saved configuration is no longer taken: a state
// restored into a running instance keeps its session identity.
inline constexpr int kMaxBlocksBeforeLoad = 40;
// Offline parameter 6, the library's flag word: value 2 = a configuration was
// loaded, value 4 = the client has registered.
inline constexpr int kFlagWordIndex = 6;
inline constexpr int kFlagLoaded = 2;
inline constexpr int kFlagRegistered = 4;
// A channel a wire may name; anything else is a free side.
inline constexpr int kMaxWireChannel = 255;

inline int roundedFlagWord(float value) noexcept
{
    if (!std::isfinite(value) || std::fabs(value) > 1.0e9f)
        return 0;
    return static_cast<int>(std::lround(value));
}

inline int boundedWireChannel(int channel) noexcept
{
    return (channel >= -1 && channel <= kMaxWireChannel) ? channel : -1;
}

} // namespace Serialization

// 1 and `other` = target when clientId is the source; 0 and `other` = source
// when it is the target; else 2 when it owns the connection and -1 when not
// (an undefined owner owns nothing), with `other` untouched.
inline int getOther(const Connection& connection, const std::string& clientId, std::string& other)
{
    const ClientID id(clientId);
    if (connection.mSource == id)
    {
        other = connection.mTarget.str();
        return 1;
    }
    if (connection.mTarget == id)
    {
        other = connection.mSource.str();
        return 0;
    }
    // An undefined owner ("Default" or empty) is not saved, so it owns
    // nothing: a client still called "Default" would otherwise save a
    // direction its own save cannot give back.
    return connection.mOwner.isDefined() && connection.mOwner == id ? 2 : -1;
}

// One "Connection" child of `parent`, or nothing for a connection that is
// switched off or transient. "The client" is the parent's "ClientID".
template <class Element>
void serializeConnection(int index, const Connection& connection, Element& parent)
{
    if (connection.isDisconnected() || connection.isTransient())
        return;
    Element* child = parent.createNewChildElement("Connection");
    if (child == nullptr)
        return;
    child->setAttribute("index", index);
    const std::string self = parent.getStringAttribute("ClientID").toStdString();
    std::string other;
    const int direction = getOther(connection, self, other);
    // Only an owner has no other end to name.
    if (direction != 2)
        child->setAttribute("ConnectedClientId", other);
    child->setAttribute("Direction", direction);
    child->setAttribute("SourceClient", connection.mSource.str());
    child->setAttribute("TargetClient", connection.mTarget.str());
    child->setAttribute("IsDirect", connection.isDirect() ? 1 : 0);
    if (connection.mOwner.isDefined())
        child->setAttribute("Owner", connection.mOwner.str());
    if (connection.isDirect())
        return;
    for (int w = 0; w < Connection::kWireCount; ++w)
    {
        Element* wire = child->createNewChildElement("Wire");
        if (wire == nullptr)
            continue;
        wire->setAttribute("Index", w);
        wire->setAttribute("From", static_cast<int>(connection.mWires[w].from));
        wire->setAttribute("To", static_cast<int>(connection.mWires[w].to));
    }
}

template <class Element>
void serializeConnections(const std::list<Connection>& connections, Element& parent)
{
    int index = 0;
    for (const Connection& c : connections)
        serializeConnection(index++, c, parent);
}

// Parses one "Connection" child into `connection` (switched on).
template <class Element>
void unSerializeConnection(const ClientID& ownId, Connection& connection, const Element* xml)
{
    connection = Connection();
    if (xml == nullptr)
        return;
    if (xml->hasAttribute("TargetClient"))
    {
        connection.mSource = ClientID(xml->getStringAttribute("SourceClient").toStdString());
        connection.mTarget = ClientID(xml->getStringAttribute("TargetClient").toStdString());
    }
    else
    {
        const ClientID other(xml->getStringAttribute("ConnectedClientId").toStdString());
        const int direction = xml->getIntAttribute("Direction", 0);
        if (direction == 1)
        {
            connection.mSource = ownId;
            connection.mTarget = other;
        }
        else if (direction == 0)
        {
            connection.mSource = other;
            connection.mTarget = ownId;
        }
    }
    connection.mOwner = ClientID(xml->getStringAttribute("Owner").toStdString());
    connection.setDirect(xml->getBoolAttribute("IsDirect", false));
    if (connection.isDirect())
        return;
    for (const Element* wire : xml->getChildIterator())
    {
        if (wire == nullptr || !wire->hasTagName("Wire"))
            continue;
        const int index = wire->getIntAttribute("Index", 0);
        if (index < 0 || index >= Connection::kWireCount)
            continue;
        connection.mWires[index].from = Serialization::boundedWireChannel(wire->getIntAttribute("From", 0));
        connection.mWires[index].to = Serialization::boundedWireChannel(wire->getIntAttribute("To", 0));
    }
}

// Merges the saved connections of `xml` into `connections`: every connection
// that is not transient is switched off, then each saved one replaces the
// connection with its source and target, or is appended. Returns the number
// of "Connection" children read.
template <class Element>
int unSerializeConnections(const ClientID& ownId, std::list<Connection>& connections, const Element* xml)
{
    for (Connection& c : connections)
        if (!c.isTransient())
            c.mDisconnected = 1;
    if (xml == nullptr)
        return 0;
    int read = 0;
    for (const Element* child : xml->getChildIterator())
    {
        if (child == nullptr || !child->hasTagName("Connection"))
            continue;
        Connection parsed;
        unSerializeConnection(ownId, parsed, child);
        ++read;
        bool replaced = false;
        for (Connection& c : connections)
            if (c.mSource == parsed.mSource && c.mTarget == parsed.mTarget)
            {
                c = parsed;
                replaced = true;
                break;
            }
        if (!replaced)
            connections.push_back(parsed);
    }
    return read;
}

// Writes the client's configuration into `element`; true. `aaxWrapper`: the
// client is an audio processor loaded through the AAX wrapper.
template <class Element>
bool configSave(Client& client, Element& element, bool aaxWrapper)
{
    element.setAttribute("ClientID", client.configGetClientID());
    element.setAttribute("ClientName", client.configGetName());
    client.syncClientConnections();
    serializeConnections(static_cast<const Client&>(client).configGetConnections(), element);
    element.setAttribute("MuteState", static_cast<double>(client.getOfflineParameter(0)));
    if (aaxWrapper)
    {
        Element* aax = element.createNewChildElement("AAX");
        const int f6 = Serialization::roundedFlagWord(client.getOfflineParameter(Serialization::kFlagWordIndex));
        if (aax != nullptr && (f6 & (Serialization::kFlagLoaded | Serialization::kFlagRegistered)) == 0)
            aax->setAttribute("Cached", "true");
    }
    return true;
}

// Reads a configuration from `element` into the client: true when it was
// applied, false when it was refused (the client has sent more than 40
// blocks, `sentBlocks`; or, under AAX, a cached configuration, which only
// marks the flag word). The caller runs it inside one configuration edit.
template <class Element>
bool configLoad(Client& client, const Element& element, int sentBlocks, bool aaxWrapper)
{
    using namespace Serialization;
    const int f6 = roundedFlagWord(client.getOfflineParameter(kFlagWordIndex));
    if (aaxWrapper)
    {
        if (f6 == 7 && sentBlocks > kMaxBlocksBeforeLoad)
            return false;
        if (const Element* aax = element.getChildByName("AAX"))
            if (aax->getBoolAttribute("Cached", false))
            {
                client.setOfflineParameter(kFlagWordIndex, static_cast<float>(f6 | kFlagLoaded));
                return false;
            }
    }
    if (sentBlocks > kMaxBlocksBeforeLoad)
        return false;

    if (element.hasAttribute("ClientID"))
    {
        // The client refuses (and logs) an id that is not 1..64 characters
        // of [A-Za-z0-9_-]; the current id then stays.
        const std::string id = element.getStringAttribute("ClientID").toStdString().substr(0, ClientID::kLength);
        client.configSetClientID(id.c_str());
    }
    const ClientID ownId(client.configGetEditClientID());

    if (element.hasAttribute("ClientName"))
        client.configSetName(element.getStringAttribute("ClientName").toStdString().c_str());

    double mute = 0.0;
    if (const Element* m = element.getChildByName("Mute"))
        if (m->getIntAttribute("value", 0) == 1)
            mute = 1.0;
    if (const Element* s = element.getChildByName("Solo"))
        if (s->getIntAttribute("value", 0) == 1)
            mute += 2.0;
    if (const Element* ms = element.getChildByName("MuteState"))
        mute = ms->getDoubleAttribute("value", 0.0);
    if (element.hasAttribute("MuteState"))
        mute = element.getDoubleAttribute("MuteState", 0.0);
    // Bounded as the float it is kept in: a value that rounds past the
    // limit would be saved as one the next load refuses.
    float muteValue = std::isfinite(mute) && std::fabs(mute) <= 2147483647.0 ? static_cast<float>(mute) : 0.0f;
    if (std::fabs(static_cast<double>(muteValue)) > 2147483647.0)
        muteValue = 0.0f;
    client.setOfflineParameter(0, muteValue);

    unSerializeConnections(ownId, client.configGetConnections(), &element);
    client.setOfflineParameter(kFlagWordIndex, static_cast<float>(f6 | kFlagLoaded));
    client.clearAutoConnect();
    return true;
}

} // namespace LIPC
