/*
 * Builds the combo box's items and maps a selected item to a session client. Fixed items take ids
 * 1 to F. Then, for each registered client type in ascending order, come a separator, an optional
 * heading and that type's clients, with consecutive ids from F+1. clientEntries keeps the listed
 * entries in the same order, so an item id minus listedOffset indexes it. Each setter and each
 * mouse press rebuilds through updateClients, which restores the selection by client id rather
 * than by item id.
 */
#include "ClientComboBox.h"

#include "lipc/lipc_client.h"

namespace {

// JUCE drops an item without text: a client without a display name is
// listed by its id.
juce::String itemText(const LIPC::ClientEntry& entry)
{
    // A name, else the id text, else "?": an entry with neither is still listed.
    juce::String text = Kivo::displayNameOf(entry);
    if (text.isEmpty())
        text = Kivo::idTextOf(entry.mClientID);
    return text.isNotEmpty() ? text : juce::String("?");
}

} // namespace

ClientComboBox::ClientComboBox(const juce::String& name) : juce::ComboBox(name) {}

ClientComboBox::~ClientComboBox() = default;

void ClientComboBox::setOwnerClient(LIPC::Client* client)
{
    // The adapter is owned here and ownerClient points at it; setOwnerSession drops it.
    ownSession = client != nullptr ? std::make_unique<Kivo::LIPCClientSession>(client) : nullptr;
    ownerClient = ownSession.get();
    updateClients({});
}

void ClientComboBox::setOwnerSession(const Kivo::ClientSession* session)
{
    ownSession.reset();
    ownerClient = session;
    updateClients({});
}

void ClientComboBox::addClientType(int clientType, const juce::String& heading)
{
    clientTypes.emplace(clientType, heading);
    updateClients({});
}

const LIPC::ClientEntry* ClientComboBox::selectedEntry() const
{
    // With two fixed items listedOffset is 3, so id 4 gives entry 1; a fixed id such as 2, or 0
    // for no selection, gives a negative k and null.
    const int k = getSelectedId() - listedOffset();
    if (k < 0 || k >= static_cast<int>(clientEntries.size()))
        return nullptr;
    return &clientEntries[static_cast<std::size_t>(k)];
}

void ClientComboBox::updateClients(const juce::String& clientID)
{
    // The selection is kept by what it names, not by its identifier: after
    // a change in the session the same identifier may name another client.
    const int previousId = getSelectedId();
    const bool hadFixed = previousId >= 1 && previousId <= listedFixedCount;
    LIPC::ClientID previousClient;
    if (const auto* e = selectedEntry())
        previousClient = e->mClientID;

    clear(juce::dontSendNotification);
    const int fixedCount = fixedItems.size();
    for (int i = 0; i < fixedCount; ++i)
        if (fixedItems[i].isNotEmpty()) // JUCE refuses empty texts
            addItem(fixedItems[i], i + 1);
    listedFixedCount = fixedCount;
    clientEntries.clear();

    const LIPC::ClientID wanted = Kivo::idFromText(clientID);
    // A client that has gone leaves nothing selected.
    int target = hadFixed && previousId <= fixedCount ? previousId : 0;
    int wantedId = 0;
    if (ownerClient != nullptr)
    {
        int next = fixedCount + 1;
        for (const auto& [type, heading] : clientTypes)
        {
            auto entries = ownerClient->getClientEntries(type);
            if (entries.empty())
                continue;
            addSeparator();
            if (heading.isNotEmpty())
                addSectionHeading(heading);
            for (auto& entry : entries)
            {
                addItem(itemText(entry), next);
                // The first match for the requested id wins. For the previously selected client
                // the last match wins, and the requested id takes precedence in the selection
                // below.
                if (wanted.isDefined() && entry.mClientID == wanted && wantedId == 0)
                    wantedId = next;
                else if (previousClient.isDefined() && entry.mClientID == previousClient)
                    target = next;
                clientEntries.push_back(entry);
                ++next;
            }
        }
    }
    setSelectedId(wantedId != 0 ? wantedId : target, juce::dontSendNotification);
}

juce::String ClientComboBox::getCurrentClientID() const
{
    const auto* e = selectedEntry();
    return e != nullptr ? Kivo::idTextOf(e->mClientID) : juce::String();
}

void ClientComboBox::setCurrentClient(const juce::String& clientID)
{
    updateClients({});
    // With no fixed item, identifier 1 would be a client.
    int target = listedFixedCount > 0 ? 1 : 0;
    LIPC::ClientEntry found;
    const LIPC::ClientID id = Kivo::idFromText(clientID);
    // The copy is compared with whole listed entries, so it matches only if the entry is unchanged
    // since the rebuild above.
    if (ownerClient != nullptr && id.isDefined() && ownerClient->getClientEntryCopy(id, found))
    {
        for (std::size_t k = 0; k < clientEntries.size(); ++k)
            if (clientEntries[k] == found)
            {
                target = listedOffset() + static_cast<int>(k);
                break;
            }
    }
    setSelectedId(target, juce::dontSendNotification);
    repaint();
}

int ClientComboBox::getOffset() const
{
    // Counts the current fixed items, so it agrees with the listed ids only after the next
    // refresh.
    return fixedItems.size() + 1;
}

int ClientComboBox::setPreIndex(const juce::String& text, int index)
{
    const int count = fixedItems.size();
    const int i = index >= 0 && index <= count ? index : count;
    if (i == count)
        fixedItems.add(text);
    else
        fixedItems.set(i, text);
    return i;
}

void ClientComboBox::removePreIndex(int index)
{
    if (index >= 0 && index < fixedItems.size())
        fixedItems.remove(index);
}

void ClientComboBox::mouseDown(const juce::MouseEvent& e)
{
    // Rebuilt before the popup opens so the list shows the session as it is now.
    updateClients({});
    juce::ComboBox::mouseDown(e);
}
