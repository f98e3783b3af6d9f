#pragma once
// Table models that show LIPC clients as rows of a JUCE table:
// ClientTableList holds and paints the rows, ConnectedClientTableList lists
// the clients connected to the owner, ToggleClientTableList every registered
// client of the chosen types with a toggle that shows whether it is
// connected. The rows are a snapshot taken by updateClients(). Message
// thread only.

#include "ClientSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace LIPC {
class Client;
}

// An owner that also implements this can overrule the toggles of connected
// clients: -1 no opinion, 0 off, anything else on.
class ToggleClientTableListModel
{
public:
    virtual ~ToggleClientTableListModel() = default;
    virtual int getClientToggleState(LIPC::ClientID id) = 0;
};

class ClientTableList : public juce::TableListBoxModel
{
public:
    ClientTableList();
    ~ClientTableList() override;

    // The client whose session view fills the rows (not owned), then an update.
    void setOwnerClient(const LIPC::Client* client);
    // The same through any session view (not owned).
    void setOwnerSession(const Kivo::ClientSession* session);
    // A new type triggers an update; a type already present changes nothing.
    void addClientType(int clientType);
    // An empty id for a row out of range.
    LIPC::ClientID getClientID(int row) const;

    void setLookAndFeel(juce::LookAndFeel* lnf) { lookAndFeel = lnf; }
    void setFont(juce::Font newFont, float height);

    int getNumRows() override;
    void paintRowBackground(juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell(juce::Graphics&, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;

    virtual void updateClients() = 0;

protected:
    const Kivo::ClientSession* owner = nullptr;        // not owned (or ownSession)
    std::unique_ptr<Kivo::LIPCClientSession> ownSession;
    std::set<int> clientTypes;                          // ascending
    std::deque<LIPC::ClientEntry> rows;
    juce::LookAndFeel* lookAndFeel = nullptr;           // not owned
    juce::Font font;
};

class ConnectedClientTableList : public ClientTableList
{
public:
    ConnectedClientTableList();
    ~ConnectedClientTableList() override;
    void updateClients() override;
};

class ToggleClientTableList : public ClientTableList, public juce::Button::Listener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void clientToggled(juce::String clientId, bool isOn) = 0;
    };

    ToggleClientTableList();
    ~ToggleClientTableList() override;

    void addListener(Listener* listener);
    void removeListener(Listener* listener);

    void updateClients() override;
    juce::Component* refreshComponentForCell(int rowNumber, int columnId, bool isRowSelected,
                                             juce::Component* existingComponentToUpdate) override;
    // A control+command click belongs to the DAW: the toggle is set back and
    // no listener hears of it.
    void buttonClicked(juce::Button*) override;

private:
    std::deque<LIPC::ClientEntry> connectedClients;
    juce::Array<Listener*> listeners; // not owned
    std::shared_ptr<bool> alive = std::make_shared<bool>(true); // false once deleted (a listener may delete the list)
    std::vector<juce::Component::SafePointer<juce::Button>> toggles; // made here, owned by the table
};
