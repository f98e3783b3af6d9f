#pragma once
// What the client picker and the client lists read of a LIPC session, behind
// one small interface: an adapter serves it from a LIPC::Client, tests script
// it. Every entry handed out is a copy; names and ids in it are untrusted
// bytes from shared memory and are read through sessionText.

#include "lipc/lipc_records_entry.h"

#include <juce_core/juce_core.h>

#include <deque>
#include <memory>

namespace LIPC {
class Client;
}

class ToggleClientTableListModel;

namespace Kivo {

class ClientSession
{
public:
    virtual ~ClientSession() = default;

    // Copies of the session entries of that client type, in session-slot
    // order; none while the client is not connected.
    virtual std::deque<LIPC::ClientEntry> getClientEntries(int clientType) const = 0;
    // The clients of that type connected to `id` (an empty id: to the owner
    // itself).
    virtual std::deque<LIPC::ClientEntry> getConnectedClients(const LIPC::ClientID& id, int clientType) const = 0;
    // The entry with that id; false while not connected or when no entry has it.
    virtual bool getClientEntryCopy(const LIPC::ClientID& id, LIPC::ClientEntry& entry) const = 0;

    // The toggle model of the owner, when the owner implements one (found by
    // its run-time type).
    virtual ToggleClientTableListModel* getToggleModel() const;
};

// The session as one LIPC::Client sees it. The client is not owned.
class LIPCClientSession : public ClientSession
{
public:
    explicit LIPCClientSession(const LIPC::Client* owner) : client(owner) {}

    std::deque<LIPC::ClientEntry> getClientEntries(int clientType) const override;
    std::deque<LIPC::ClientEntry> getConnectedClients(const LIPC::ClientID& id, int clientType) const override;
    bool getClientEntryCopy(const LIPC::ClientID& id, LIPC::ClientEntry& entry) const override;
    ToggleClientTableListModel* getToggleModel() const override;

    const LIPC::Client* getClient() const noexcept { return client; }

private:
    const LIPC::Client* client;
};

// Text of at most `maxBytes` bytes of UTF-8 (stopping at a zero byte); bytes
// that do not form a valid character, including one cut at the limit, each
// become U+FFFD. JUCE's own reader asserts on such input.
juce::String sessionText(const char* bytes, std::size_t maxBytes);

inline juce::String displayNameOf(const LIPC::ClientEntry& e)
{
    return sessionText(e.mClientName, LIPC::ClientEntry::kNameBytes);
}

inline juce::String idTextOf(const LIPC::ClientID& id)
{
    return sessionText(id.mText, LIPC::ClientID::kLength);
}

// An id from text: at most 64 bytes of its UTF-8 form.
inline LIPC::ClientID idFromText(const juce::String& text)
{
    return LIPC::ClientID(text.toRawUTF8());
}

} // namespace Kivo
