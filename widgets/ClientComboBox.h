#pragma once
// ClientComboBox: a combo box listing, below a few fixed items, the session
// clients of the registered client types, and telling which client is
// selected by its id. It asks the session afresh whenever it is pressed.
// Message thread only.

#include "ClientSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <map>
#include <memory>

namespace LIPC {
class Client;
}

class ClientComboBox : public juce::ComboBox
{
public:
    explicit ClientComboBox(const juce::String& name);
    ~ClientComboBox() override;

    // The client whose session is listed (null: the fixed items only).
    void setOwnerClient(LIPC::Client* client);
    // The same through any session view (not owned; null: fixed items only).
    void setOwnerSession(const Kivo::ClientSession* session);
    // A type registered before keeps its first heading.
    void addClientType(int clientType, const juce::String& heading);

    // Rebuilds the items. The selection follows `clientID` when that client
    // is listed; otherwise it stays with the client selected before (by id,
    // wherever it is listed now, or nothing when it has gone) or with the
    // fixed item selected before. Never sends a change message.
    void updateClients(const juce::String& clientID);

    // Empty when a fixed item or nothing is selected.
    juce::String getCurrentClientID() const;
    // Selects that client, else the first fixed item (nothing when there is none).
    void setCurrentClient(const juce::String& clientID);

    int getOffset() const;
    // Sets fixed item min(index, F) (appending at F; a negative index counts
    // as F) and returns its index; shown from the next refresh.
    int setPreIndex(const juce::String& text, int index);
    // Removes a fixed item; an index out of range is ignored.
    void removePreIndex(int index);

    void mouseDown(const juce::MouseEvent&) override;

private:
    // Identifier of the first client item as listed by the last refresh.
    int listedOffset() const noexcept { return listedFixedCount + 1; }
    const LIPC::ClientEntry* selectedEntry() const;

    std::unique_ptr<Kivo::LIPCClientSession> ownSession; // adapter over the owner client
    const Kivo::ClientSession* ownerClient = nullptr;    // not owned (or ownSession)
    std::map<int, juce::String> clientTypes;             // type -> heading, ascending signed
    std::deque<LIPC::ClientEntry> clientEntries;         // exactly the listed clients
    juce::StringArray fixedItems{"<none>"};
    int listedFixedCount = 0;                            // fixed items at the last refresh
};
