/*
 * Fills JUCE table rows from a Kivo::ClientSession and paints them, or gives each one a toggle
 * button. The owner comes either from a LIPC::Client, wrapped in a LIPCClientSession owned here,
 * or from any session view. Either setter, and addClientType, re-runs updateClients. Each subclass
 * implements updateClients to refill the rows snapshot, type by type in ascending order.
 * ConnectedClientTableList copies only the clients connected to the owner. ToggleClientTableList
 * copies every entry plus the connected set, and refreshComponentForCell turns each row into a
 * ToggleButton whose state comes from those and the owner's toggle model. Clicks go back out
 * through buttonClicked to the registered listeners, with the button's name as the client id.
 */
#include "ClientTableList.h"

#include "KitModifiers.h"
#include "lipc/lipc_client.h"

#include <algorithm>

ClientTableList::ClientTableList() = default;
ClientTableList::~ClientTableList() = default;

void ClientTableList::setOwnerClient(const LIPC::Client* client)
{
    // Keeping the wrapper in ownSession makes it live exactly as long as owner points at it; a
    // null client leaves owner null, so updateClients just empties the rows.
    ownSession = client != nullptr ? std::make_unique<Kivo::LIPCClientSession>(client) : nullptr;
    owner = ownSession.get();
    updateClients();
}

void ClientTableList::setOwnerSession(const Kivo::ClientSession* session)
{
    // Any wrapper made by setOwnerClient is freed here, since owner is about to point at the
    // caller's session instead.
    ownSession.reset();
    owner = session;
    updateClients();
}

void ClientTableList::addClientType(int clientType)
{
    // insert().second is false for a type already in the set, so adding a type twice causes no
    // second refresh.
    if (clientTypes.insert(clientType).second)
        updateClients();
}

LIPC::ClientID ClientTableList::getClientID(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows.size()))
        return {};
    return rows[static_cast<std::size_t>(row)].mClientID;
}

void ClientTableList::setFont(juce::Font newFont, float height)
{
    font = newFont.withHeight(height);
}

int ClientTableList::getNumRows()
{
    return static_cast<int>(rows.size());
}

void ClientTableList::paintRowBackground(juce::Graphics& g, int, int, int, bool rowIsSelected)
{
    if (rowIsSelected)
        g.fillAll(juce::Colours::black);
}

void ClientTableList::paintCell(juce::Graphics& g, int rowNumber, int, int width, int height, bool)
{
    // The table can ask for a row past the snapshot after an update shrank it; such a cell is left
    // blank.
    if (rowNumber < 0 || rowNumber >= static_cast<int>(rows.size()))
        return;
    // Without a look-and-feel the text falls back to white.
    g.setColour(lookAndFeel != nullptr ? lookAndFeel->findColour(juce::PopupMenu::textColourId)
                                       : juce::Colours::white);
    g.setFont(font);
    // The name goes through sessionText, so at most kNameBytes of possibly broken UTF-8 is read;
    // the 2 px inset on each side keeps it off the cell edges.
    g.drawText(Kivo::displayNameOf(rows[static_cast<std::size_t>(rowNumber)]), 2, 0, width - 4, height,
               juce::Justification::centredLeft, true);
}

ConnectedClientTableList::ConnectedClientTableList() = default;
ConnectedClientTableList::~ConnectedClientTableList() = default;

void ConnectedClientTableList::updateClients()
{
    rows.clear();
    if (owner == nullptr)
        return;
    // An empty ClientID asks for the clients connected to the owner itself; rows end up grouped by
    // ascending type, each group in session order.
    for (const int type : clientTypes)
        for (auto& e : owner->getConnectedClients(LIPC::ClientID(), type))
            rows.push_back(e);
}

ToggleClientTableList::ToggleClientTableList() = default;
// The table may keep the toggles longer than the list lives.
ToggleClientTableList::~ToggleClientTableList()
{
    *alive = false;
    // SafePointer entries whose buttons the table already deleted read as null and are skipped;
    // detaching the rest stops a later click on a surviving button from calling into this deleted
    // list.
    for (auto& t : toggles)
        if (t != nullptr)
            t->removeListener(this);
}

void ToggleClientTableList::addListener(Listener* listener)
{
    // Null is ignored and a listener already present is not added again, so each one hears a click
    // once.
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere(listener);
}

void ToggleClientTableList::removeListener(Listener* listener)
{
    listeners.removeFirstMatchingValue(listener);
}

// Both snapshots are rebuilt together, so the connected set used for the toggle states always
// matches the rows taken in the same update.
void ToggleClientTableList::updateClients()
{
    rows.clear();
    connectedClients.clear();
    if (owner == nullptr)
        return;
    for (const int type : clientTypes)
    {
        for (auto& e : owner->getClientEntries(type))
            rows.push_back(e);
        for (auto& e : owner->getConnectedClients(LIPC::ClientID(), type))
            connectedClients.push_back(e);
    }
}

juce::Component* ToggleClientTableList::refreshComponentForCell(int rowNumber, int, bool,
                                                                juce::Component* existing)
{
    // The table hands back the component it made for this cell last time; anything that is not a
    // ToggleButton is deleted and replaced.
    auto* button = dynamic_cast<juce::ToggleButton*>(existing);
    if (button == nullptr)
    {
        delete existing;
        button = new juce::ToggleButton();
        if (lookAndFeel != nullptr)
            button->setLookAndFeel(lookAndFeel);
        button->addListener(this);
        button->setWantsKeyboardFocus(false);
        // Buttons the table has deleted leave null SafePointers; purging them before adding keeps
        // toggles from growing as cells are recycled.
        toggles.erase(std::remove_if(toggles.begin(), toggles.end(), [](const auto& t) { return t == nullptr; }),
                      toggles.end());
        toggles.emplace_back(button);
    }
    if (rowNumber < 0 || rowNumber >= static_cast<int>(rows.size()))
    {
        // A row the table still shows after the rows shrank.
        button->setButtonText({});
        button->setToggleState(false, juce::dontSendNotification);
        button->setName({});
        return button;
    }
    const auto& row = rows[static_cast<std::size_t>(rowNumber)];
    button->setButtonText(Kivo::displayNameOf(row));

    // A row starts on only when its id is among the clients connected to the owner.
    bool on = false;
    for (const auto& c : connectedClients)
        if (c.mClientID == row.mClientID)
        {
            on = true;
            break;
        }
    // The model is consulted only for connected rows: a connected client the model reports as 0
    // turns off, -1 keeps it on, and a client that is not connected stays off whatever the model
    // says.
    if (on && owner != nullptr)
        if (auto* model = owner->getToggleModel())
        {
            const int r = model->getClientToggleState(row.mClientID);
            if (r != -1)
                on = r != 0;
        }
    // dontSendNotification keeps a refresh from reaching buttonClicked and being taken for a user
    // click.
    button->setToggleState(on, juce::dontSendNotification);
    // The button's name carries the id text that buttonClicked later passes to listeners.
    button->setName(Kivo::idTextOf(row.mClientID));
    return button;
}

void ToggleClientTableList::buttonClicked(juce::Button* button)
{
    if (button == nullptr)
        return;
    if (Kivo::Modifiers::isAutomationGesture(Kivo::Modifiers::fromJuce(juce::ModifierKeys::currentModifiers)))
    {
        // JUCE flipped the toggle before the click got here.
        button->setToggleState(!button->getToggleState(), juce::dontSendNotification);
        return;
    }
    // Read once, so every listener in the loop gets the same id and state.
    const juce::String id = button->getName();
    const bool isOn = button->getToggleState();
    // Last registered first; one removed during the loop is not called
    // afterwards, none twice; a listener may delete the list.
    const std::shared_ptr<bool> stillAlive = alive;
    // Iterating over a copy keeps indices stable if listeners are added or removed during a call;
    // the contains check skips any removed meanwhile.
    const juce::Array<Listener*> registered(listeners);
    for (int i = registered.size(); --i >= 0;)
    {
        Listener* l = registered.getUnchecked(i);
        if (!listeners.contains(l))
            continue;
        l->clientToggled(id, isOn);
        // stillAlive shares ownership of the flag, so it stays readable after a listener has
        // deleted this list, and the loop stops without touching members.
        if (!*stillAlive)
            return;
    }
}
