// The client picker and the client table lists over a scripted session.
#include "ClientComboBox.h"
#include "ClientTableList.h"
#include "GeneralLNF.h"
#include "KitModifiers.h"
#include "lipc/lipc_client.h"
#include "widget_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <cstring>

namespace clients_test {

// Two client types; the type sections are ordered by these values.
constexpr int kBus = LIPC::fourCC("KBUS");
constexpr int kMix = LIPC::fourCC("KMIX");

// Builds one session entry with the given id, type and name.
LIPC::ClientEntry entry(const char* id, int type, const char* name)
{
    LIPC::ClientEntry e;
    e.mClientID.setTo(id);
    e.mClientType = type;
    e.setName(name);
    return e;
}

// A session scripted by the test: entries in slot order, the clients
// connected to the owner, and whether the owner is connected at all.
class ScriptedSession : public Kivo::ClientSession
{
public:
    // getClientEntries returns these in this order, filtered by type.
    std::vector<LIPC::ClientEntry> entries;
    std::vector<std::string> connected; // ids connected to the owner
    bool isConnected = true;
    // Mutable so the const query can count its calls; a test uses the count to see that a press
    // asked the session again.
    mutable int queries = 0;

    void add(const char* id, int type, const char* name) { entries.push_back(entry(id, type, name)); }
    // Erases every entry with that id.
    void remove(const char* id)
    {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.mClientID == id; }),
                      entries.end());
    }

    // Returns nothing while disconnected; otherwise the entries of exactly this type, in slot
    // order.
    std::deque<LIPC::ClientEntry> getClientEntries(int type) const override
    {
        ++queries;
        std::deque<LIPC::ClientEntry> out;
        if (isConnected)
            for (const auto& e : entries)
                if (e.mClientType == type)
                    out.push_back(e);
        return out;
    }
    std::deque<LIPC::ClientEntry> getConnectedClients(const LIPC::ClientID& id, int type) const override
    {
        // An undefined id means the owner itself; the lists must never ask about another client's
        // connections.
        EXPECT_FALSE(id.isDefined()) << "the lists ask for the owner's own connections";
        std::deque<LIPC::ClientEntry> out;
        if (isConnected)
            for (const auto& e : entries)
                if (e.mClientType == type
                    && std::find(connected.begin(), connected.end(), e.mClientID.str()) != connected.end())
                    out.push_back(e);
        return out;
    }
    // Copies the entry with this id; false when disconnected or when no entry has it.
    bool getClientEntryCopy(const LIPC::ClientID& id, LIPC::ClientEntry& out) const override
    {
        if (!isConnected)
            return false;
        for (const auto& e : entries)
            if (e.mClientID == id)
            {
                out = e;
                return true;
            }
        return false;
    }
};

// The session and the toggle model in one object, so getToggleModel on the session can find the
// model.
class ModelSession : public ScriptedSession, public ToggleClientTableListModel
{
public:
    std::map<std::string, int> answers;
    // Answers from the map, or -1 for an id that is not in it.
    int getClientToggleState(LIPC::ClientID id) override
    {
        const auto it = answers.find(id.str());
        return it != answers.end() ? it->second : -1;
    }
};

// The items of the box as text: "-" a separator, "#x" a heading, else
// "text=id".
std::vector<std::string> comboItems(juce::ComboBox& box)
{
    std::vector<std::string> out;
    // Iterates the items of the root menu only, in display order.
    for (juce::PopupMenu::MenuItemIterator it(*box.getRootMenu()); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
            out.push_back("-");
        else if (item.isSectionHeader)
            out.push_back("#" + item.text.toStdString());
        else
            out.push_back(item.text.toStdString() + "=" + std::to_string(item.itemID));
    }
    return out;
}

using ItemList = std::vector<std::string>;

// Counts change messages, to show that refreshes never send one.
struct ChangeCounter : juce::ComboBox::Listener
{
    int changes = 0;
    void comboBoxChanged(juce::ComboBox*) override { ++changes; }
};

TEST(ClientComboBox, ListsTheFixedItemsThenTheClients)
{
    ScriptedSession session;
    session.add("id-A", kBus, "Bus A");
    session.add("id-mix", kMix, "Mixer");
    session.add("id-B", kBus, "Bus B");
    ClientComboBox box("bus");
    EXPECT_EQ(box.getNumItems(), 0) << "nothing before the first refresh";
    ChangeCounter counter;
    box.addListener(&counter);
    box.setOwnerSession(&session);
    box.addClientType(kBus, "");
    // Adding a type refreshes the list at once: no updateClients call is needed for the items to
    // appear.
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1", "-", "Bus A=2", "Bus B=3"}));
    // The offset equals the identifier of the first client: 2 here, and 3 once another fixed item
    // is added.
    EXPECT_EQ(box.getOffset(), 2);
    EXPECT_EQ(box.getCurrentClientID(), "");

    box.setCurrentClient("id-B");
    EXPECT_EQ(box.getSelectedId(), 3);
    EXPECT_EQ(box.getCurrentClientID(), "id-B");
    box.setCurrentClient("nobody");
    EXPECT_EQ(box.getSelectedId(), 1) << "an unknown id selects <none>";
    EXPECT_EQ(box.getCurrentClientID(), "");

    // A type without clients adds neither separator nor heading; the types
    // are listed in ascending signed order whatever the order they came in.
    box.addClientType(LIPC::fourCC("ZZZZ"), "Nothing");
    box.addClientType(kMix, "Mixers");
    box.addClientType(kBus, "ignored: the first heading stays");
    // With its top bit set this type is negative as an int, so its section sorts before both kBus
    // and kMix.
    box.addClientType(static_cast<int>(0x80000001u), "Negative");
    session.add("id-neg", static_cast<int>(0x80000001u), "Low");
    // The refresh also selects the named client.
    box.updateClients("id-mix");
    // Sections are split by separators, and a heading appears only where one was given. Client
    // identifiers run on across the sections, from 2 to 5.
    EXPECT_EQ(comboItems(box),
              (ItemList{"<none>=1", "-", "#Negative", "Low=2", "-", "Bus A=3", "Bus B=4", "-", "#Mixers", "Mixer=5"}));
    EXPECT_EQ(box.getCurrentClientID(), "id-mix");
    EXPECT_EQ(counter.changes, 0) << "refreshes never send a change message";
    box.removeListener(&counter);
}

// The selection is kept by client id across a refresh: with B selected and
// A gone, B stays selected at its new identifier; a selected client that
// left selects nothing; a selected fixed item stays selected.
TEST(ClientComboBox, SelectionFollowsTheClientNotTheIdentifier)
{
    ScriptedSession session;
    session.add("id-A", kBus, "Bus A");
    session.add("id-B", kBus, "Bus B");
    ClientComboBox box("bus");
    box.setOwnerSession(&session);
    box.addClientType(kBus, "");
    // B is the second client, so it is selected at 3.
    box.updateClients("id-B");
    EXPECT_EQ(box.getSelectedId(), 3);

    // With A gone, B moves from 3 to 2, and the selection follows it by id.
    session.remove("id-A");
    box.updateClients({});
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1", "-", "Bus B=2"}));
    EXPECT_EQ(box.getSelectedId(), 2);
    EXPECT_EQ(box.getCurrentClientID(), "id-B");

    session.add("id-C", kBus, "Bus C");
    session.remove("id-B");
    // C now sits at 2, where B was, but the selection is kept by id, so nothing is selected.
    box.updateClients({});
    EXPECT_EQ(box.getSelectedId(), 0) << "the selected client has gone, and C is not it";
    EXPECT_EQ(box.getCurrentClientID(), "");

    box.setSelectedId(1, juce::dontSendNotification);
    session.add("id-B", kBus, "Bus B");
    box.updateClients({});
    EXPECT_EQ(box.getSelectedId(), 1) << "a fixed item stays selected";

    // A refresh that names a client selects it; one that names a client
    // not listed keeps the selection.
    box.updateClients("id-B");
    EXPECT_EQ(box.getCurrentClientID(), "id-B");
    // An id that is not listed leaves B selected.
    box.updateClients("id-gone");
    EXPECT_EQ(box.getCurrentClientID(), "id-B");

    // Pressing the box asks the session afresh.
    session.add("id-D", kBus, "Bus D");
    const int before = session.queries;
    const juce::Point<float> at(5.0f, 5.0f);
    const auto now = juce::Time::getCurrentTime();
    box.setEnabled(false); // refresh without opening a popup
    // A mouse event built by hand, delivered straight to the disabled box.
    box.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys(), 0, 0,
                                   0, 0, 0, &box, &box, now, at, now, 1, false));
    EXPECT_GT(session.queries, before);
    EXPECT_EQ(box.getNumItems(), 4);
    EXPECT_EQ(box.getCurrentClientID(), "id-B");
}

TEST(ClientComboBox, FixedItems)
{
    ScriptedSession session;
    session.add("id-A", kBus, "Bus A");
    ClientComboBox box("bus");
    box.setOwnerSession(&session);
    box.addClientType(kBus, "");
    // Index 5 is past the end of the one fixed item, so Master is appended, and its real index 1
    // is returned.
    EXPECT_EQ(box.setPreIndex("Master", 5), 1);
    EXPECT_EQ(box.getOffset(), 3);
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1", "-", "Bus A=2"})) << "shown from the next refresh";
    box.updateClients({});
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1", "Master=2", "-", "Bus A=3"}));
    EXPECT_EQ(box.setPreIndex("None", 0), 0);
    EXPECT_EQ(box.setPreIndex("Last", -1), 2);
    // After these removals Last is gone, while None and Master stay, as the next list shows.
    box.removePreIndex(7);
    box.removePreIndex(-1);
    box.removePreIndex(2);
    box.updateClients("id-A");
    EXPECT_EQ(comboItems(box), (ItemList{"None=1", "Master=2", "-", "Bus A=3"}));
    EXPECT_EQ(box.getCurrentClientID(), "id-A");

    // With no fixed item left an unknown id selects nothing (identifier 1
    // is a client then).
    box.removePreIndex(0);
    box.removePreIndex(0);
    box.setCurrentClient("nobody");
    EXPECT_EQ(comboItems(box), (ItemList{"Bus A=1"}));
    EXPECT_EQ(box.getSelectedId(), 0);
    EXPECT_EQ(box.getCurrentClientID(), "");
    box.setCurrentClient("id-A");
    EXPECT_EQ(box.getSelectedId(), 1);
}

TEST(ClientComboBox, WithoutASessionOnlyTheFixedItems)
{
    ScriptedSession session;
    session.add("id-A", kBus, "Bus A");
    session.isConnected = false;
    ClientComboBox box("bus");
    box.setOwnerSession(&session);
    box.addClientType(kBus, "Buses");
    box.setCurrentClient("id-A");
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1"}));
    EXPECT_EQ(box.getSelectedId(), 1);

    // A LIPC::Client that is not connected lists nothing either.
    LIPC::Client client(LIPC::fourCC("QPRO"), "plug-in");
    box.setOwnerClient(&client);
    box.setCurrentClient("id-A");
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1"}));
    // A null owner also leaves only the fixed item.
    box.setOwnerClient(nullptr);
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1"}));
}

// Names and ids are 64 bytes of untrusted UTF-8 in shared memory.
TEST(ClientComboBox, NamesFromSharedMemoryAreBoundedAndRepaired)
{
    ScriptedSession session;
    LIPC::ClientEntry e = entry("id-A", kBus, "");
    std::memset(e.mClientName, 'x', sizeof e.mClientName); // no terminator
    session.entries.push_back(e);
    LIPC::ClientEntry cut = entry("id-B", kBus, "");
    std::memset(cut.mClientName, 'y', sizeof cut.mClientName);
    // A two-byte sequence in the last two bytes ends exactly at the limit and survives whole
    // (items[3]).
    std::memcpy(cut.mClientName + 62, "\xC3\xA9", 2);  // fits exactly
    session.entries.push_back(cut);
    LIPC::ClientEntry cut2 = entry("id-C", kBus, "");
    std::memset(cut2.mClientName, 'z', sizeof cut2.mClientName);
    // A lone lead byte in the last slot starts a sequence the limit cuts off, so it becomes a
    // single U+FFFD (items[4]).
    std::memcpy(cut2.mClientName + 63, "\xE2", 1); // cut at the limit
    session.entries.push_back(cut2);
    // As items[5] shows, each byte of an invalid run becomes its own U+FFFD: three bytes give
    // three replacements.
    session.entries.push_back(entry("id-D", kBus, "Bad \xFF\xC0\xAF end \xED\xA0\x80!"));

    ClientComboBox box("bus");
    box.setOwnerSession(&session);
    box.addClientType(kBus, "");
    const auto items = comboItems(box);
    ASSERT_EQ(items.size(), 6u);
    // All 64 bytes are read even without a terminator, and none beyond them.
    EXPECT_EQ(items[2], std::string(64, 'x') + "=2");
    EXPECT_EQ(items[3], std::string(62, 'y') + "\xC3\xA9" + "=3");
    EXPECT_EQ(items[4], std::string(63, 'z') + "\xEF\xBF\xBD" + "=4");
    EXPECT_EQ(items[5], "Bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!=5");

    // A client without a name is listed by its id (JUCE drops empty items).
    session.entries.clear();
    session.add("id-unnamed", kBus, "");
    box.updateClients({});
    EXPECT_EQ(comboItems(box), (ItemList{"<none>=1", "-", "id-unnamed=2"}));

    // The entry can hold only 64 characters of the 80, and the selected id comes back as those 64.
    const juce::String longId(std::string(80, 'q'));
    session.add(longId.toRawUTF8(), kBus, "long");
    box.updateClients(longId);
    EXPECT_EQ(box.getCurrentClientID(), juce::String(std::string(64, 'q'))) << "ids are 64 characters";
}

// Whatever 64 bytes hold, the text is valid, bounded and keeps every valid
// character.
TEST(ClientComboBox, SessionTextOfAnyBytes)
{
    // A fixed seed makes the 3000 rounds the same on every run.
    juce::Random random(25);
    for (int round = 0; round < 3000; ++round)
    {
        char bytes[64];
        for (char& b : bytes)
        {
            // Mostly ASCII and UTF-8 lead/continuation bytes, so that valid
            // sequences occur too.
            const int pick = random.nextInt(4);
            // Each byte is one of: printable ASCII, a continuation byte, a lead byte in the C0 to
            // FF range, or any byte including 0, each with a one-in-four chance.
            b = static_cast<char>(pick == 0 ? 0x20 + random.nextInt(0x5F)
                                  : pick == 1 ? 0x80 + random.nextInt(0x40)
                                  : pick == 2 ? 0xC0 + random.nextInt(0x40)
                                              : random.nextInt(256));
        }
        const juce::String text = Kivo::sessionText(bytes, sizeof bytes);
        const char* utf8 = text.toRawUTF8();
        // Whatever the input, the result is valid UTF-8 and at most 64 characters long.
        EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(utf8, static_cast<int>(std::strlen(utf8))));
        EXPECT_LE(text.length(), 64);
        // Without a replacement character the text is exactly the bytes up to the first NUL, or
        // all 64 of them.
        if (!text.containsChar(0xFFFD))
        {
            EXPECT_EQ(std::string(utf8), std::string(bytes, ::strnlen(bytes, sizeof bytes)));
        }
    }

    // Valid text cut at 64 bytes: every whole character stays, the bytes of
    // the cut one become U+FFFD each.
    for (int round = 0; round < 500; ++round)
    {
        juce::String whole;
        std::string encoded;
        std::size_t wholeBytes = 0;
        // Random characters are encoded until at least 64 bytes exist; only the last one can cross
        // the limit, because once one does not fit, the size passes 64 and the loop ends.
        while (encoded.size() < 64)
        {
            juce::juce_wchar c;
            // Zero is excluded, and surrogates are skipped because they cannot be encoded as
            // characters.
            do
                c = static_cast<juce::juce_wchar>(1 + random.nextInt(0x10FFFF));
            while (c >= 0xD800 && c <= 0xDFFF);
            const std::string one = juce::String::charToString(c).toStdString();
            if (encoded.size() + one.size() <= 64)
            {
                whole += juce::String::charToString(c);
                wholeBytes += one.size();
            }
            encoded += one;
        }
        juce::String expected = whole;
        // One U+FFFD for each byte of the cut character that lies inside the 64. For example, 62
        // whole bytes followed by a four-byte character give two.
        for (std::size_t i = wholeBytes; i < 64; ++i)
            expected += juce::String::charToString(0xFFFD);
        EXPECT_EQ(Kivo::sessionText(encoded.data(), 64), expected);
    }
    EXPECT_EQ(Kivo::sessionText(nullptr, 64), "");
    // The length bounds the read even when a NUL comes later, so 2 gives "ab".
    EXPECT_EQ(Kivo::sessionText("abc", 2), "ab");
    EXPECT_EQ(Kivo::sessionText("\xF0\x9F\x8E\xB5", 64), juce::String(juce::CharPointer_UTF8("\xF0\x9F\x8E\xB5")));
    // The same four-byte sequence cut to 3 bytes gives three replacements, one for each byte.
    EXPECT_EQ(Kivo::sessionText("\xF0\x9F\x8E\xB5", 3), juce::String(juce::CharPointer_UTF8("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")));
}

TEST(ClientTableLists, RowsInTypeOrderAndIdsByRow)
{
    ScriptedSession session;
    session.add("mix-1", kMix, "Mixer 1");
    session.add("bus-1", kBus, "Bus 1");
    session.add("bus-2", kBus, "Bus 2");
    session.add("other", LIPC::fourCC("QPRO"), "Plug-in");
    // Only these two ids are connected to the owner.
    session.connected = {"mix-1", "bus-2"};

    ToggleClientTableList toggles;
    EXPECT_EQ(toggles.getNumRows(), 0);
    toggles.setOwnerSession(&session);
    toggles.addClientType(kMix);
    toggles.addClientType(kBus);
    // The bus rows come first although the mix type was added first: rows follow type order, not
    // the order of addClientType.
    ASSERT_EQ(toggles.getNumRows(), 3);
    EXPECT_EQ(toggles.getClientID(0), "bus-1");
    EXPECT_EQ(toggles.getClientID(1), "bus-2");
    EXPECT_EQ(toggles.getClientID(2), "mix-1");
    // Rows outside 0 to 2 give an undefined id.
    EXPECT_FALSE(toggles.getClientID(-1).isDefined());
    EXPECT_FALSE(toggles.getClientID(3).isDefined());

    // A type already present does not rebuild the rows.
    session.add("bus-3", kBus, "Bus 3");
    // Adding a type that is already present leaves the rows as they were; only updateClients picks
    // up bus-3.
    toggles.addClientType(kBus);
    EXPECT_EQ(toggles.getNumRows(), 3);
    toggles.updateClients();
    EXPECT_EQ(toggles.getNumRows(), 4);

    ConnectedClientTableList connected;
    connected.addClientType(kMix);
    connected.addClientType(kBus);
    // The types were added before any owner; the rows appear once the owner is set.
    connected.setOwnerSession(&session);
    // Only the connected entries, again with the bus type first.
    ASSERT_EQ(connected.getNumRows(), 2);
    EXPECT_EQ(connected.getClientID(0), "bus-2");
    EXPECT_EQ(connected.getClientID(1), "mix-1");

    // An owner that is not connected has no rows.
    session.isConnected = false;
    toggles.updateClients();
    connected.updateClients();
    EXPECT_EQ(toggles.getNumRows(), 0);
    EXPECT_EQ(connected.getNumRows(), 0);
    LIPC::Client client(LIPC::fourCC("QPRO"), "plug-in");
    toggles.setOwnerClient(&client);
    EXPECT_EQ(toggles.getNumRows(), 0);
}

namespace {

struct ToggleRecorder : ToggleClientTableList::Listener
{
    std::vector<std::pair<std::string, bool>> calls;
    std::string name;
    std::vector<std::string>* order = nullptr;
    std::function<void()> onCall;
    void clientToggled(juce::String id, bool isOn) override
    {
        calls.emplace_back(id.toStdString(), isOn);
        if (order != nullptr)
            order->push_back(name);
        if (onCall)
            onCall();
    }
};

// A click as JUCE delivers it: the toggle flips, then the listeners hear.
void click(juce::Button& b)
{
    // Synchronous notification, so every listener has run before click returns.
    b.setToggleState(!b.getToggleState(), juce::sendNotificationSync);
}

} // namespace

TEST(ClientTableLists, TogglesShowConnectionsAndReportClicks)
{
    ModelSession session;
    session.add("bus-1", kBus, "Bus 1");
    session.add("bus-2", kBus, "Bus 2");
    session.add("bus-3", kBus, "Bus 3");
    session.connected = {"bus-2", "bus-3"};
    // bus-3 answers 0, bus-1 answers 1, and bus-2 has no answer, so it gets -1.
    session.answers = {{"bus-3", 0}, {"bus-1", 1}};

    ToggleClientTableList list;
    list.setOwnerSession(&session);
    list.addClientType(kBus);
    std::vector<std::unique_ptr<juce::Component>> cells;
    // Each call with no existing component makes a new toggle, which the test then owns.
    for (int row = 0; row < 3; ++row)
        cells.emplace_back(list.refreshComponentForCell(row, 1, false, nullptr));
    auto toggle = [&](int row) { return dynamic_cast<juce::ToggleButton*>(cells[static_cast<std::size_t>(row)].get()); };
    ASSERT_NE(toggle(0), nullptr);
    // A toggle is on only when the client is connected and the model does not answer 0; an answer
    // of 1 cannot switch on a client that is not connected.
    EXPECT_FALSE(toggle(0)->getToggleState()) << "not connected: the model cannot switch it on";
    EXPECT_TRUE(toggle(1)->getToggleState()) << "connected, no opinion";
    EXPECT_FALSE(toggle(2)->getToggleState()) << "connected, the model answers 0";
    // The button shows the client's name, and its component name holds the id that clicks report.
    EXPECT_EQ(toggle(1)->getButtonText(), "Bus 2");
    EXPECT_EQ(toggle(1)->getName(), "bus-2");
    EXPECT_FALSE(toggle(1)->getWantsKeyboardFocus());

    // The cell is reused when it is a toggle, replaced otherwise.
    juce::Component* existing = cells[1].release();
    // An existing toggle is refilled for the new row (here row 0 in another column) and given that
    // row's id and state.
    juce::Component* same = list.refreshComponentForCell(0, 2, false, existing);
    EXPECT_EQ(same, existing);
    EXPECT_EQ(dynamic_cast<juce::ToggleButton*>(same)->getName(), "bus-1");
    EXPECT_FALSE(dynamic_cast<juce::ToggleButton*>(same)->getToggleState());
    cells[1].reset(same);
    // A component that is not a toggle gives way to a new toggle.
    juce::Component* replaced = list.refreshComponentForCell(1, 1, false, new juce::Label());
    ASSERT_NE(dynamic_cast<juce::ToggleButton*>(replaced), nullptr);
    cells[1].reset(replaced);

    std::vector<std::string> order;
    ToggleRecorder a, b;
    a.name = "a";
    b.name = "b";
    a.order = b.order = &order;
    // b runs first and removes a during its own call.
    b.onCall = [&] { list.removeListener(&a); };
    list.addListener(&a);
    list.addListener(&b);
    EXPECT_TRUE(toggle(1)->getToggleState());
    // bus-2 was on, so the click turns it off and reports the id with false.
    click(*toggle(1));
    EXPECT_EQ(order, (std::vector<std::string>{"b"})) << "last first; a was removed during the call, b runs once";
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0], std::make_pair(std::string("bus-2"), false));
    list.removeListener(&b);
}

// A control+command click belongs to the DAW: JUCE flips the toggle before
// the click arrives; the list sets it back and tells nobody.
TEST(ClientTableLists, ControlCommandClickIsSetBackSilently)
{
    ScriptedSession session;
    session.add("bus-1", kBus, "Bus 1");
    session.connected = {"bus-1"};
    ToggleClientTableList list;
    list.setOwnerSession(&session);
    list.addClientType(kBus);
    std::unique_ptr<juce::Component> cell(list.refreshComponentForCell(0, 1, false, nullptr));
    auto& button = dynamic_cast<juce::ToggleButton&>(*cell);
    ToggleRecorder rec;
    list.addListener(&rec);

    using namespace Kivo::Modifiers;
    // The global modifiers are saved here and restored after the loops, so other tests see them as
    // before.
    const juce::ModifierKeys saved = juce::ModifierKeys::currentModifiers;
    for (const int mods : {control | command, control | command | shift})
    {
        juce::ModifierKeys::currentModifiers = toJuce(mods, 0);
        click(button);
        // The list sets the toggle back, so it is on again after each click.
        EXPECT_TRUE(button.getToggleState()) << mods;
    }
    EXPECT_TRUE(rec.calls.empty());
    // Each of these clicks reports: off, on, off in turn.
    for (const int mods : {command, control, option})
    {
        juce::ModifierKeys::currentModifiers = toJuce(mods, 0);
        click(button);
    }
    juce::ModifierKeys::currentModifiers = saved;
    EXPECT_EQ(rec.calls, (std::vector<std::pair<std::string, bool>>{{"bus-1", false}, {"bus-1", true}, {"bus-1", false}}));
    list.removeListener(&rec);
}

TEST(ClientTableLists, PaintsNamesAndTheSelectedRow)
{
    ScriptedSession session;
    session.add("bus-1", kBus, "Bus 1 with a name far too long for the cell");
    session.add("bus-2", kBus, "Bus 2");
    ConnectedClientTableList list;
    session.connected = {"bus-1", "bus-2"};
    list.setOwnerSession(&session);
    list.addClientType(kBus);

    Kivo::GeneralLNF lnf;
    juce::Image image(juce::Image::ARGB, 120, 40, true);
    {
        // As the table paints: each row clipped to itself.
        juce::Graphics g(image);
        {
            // The first row is painted selected, with the default look and feel, and clipped to
            // its own 20 pixels.
            juce::Graphics::ScopedSaveState row(g);
            g.reduceClipRegion(0, 0, 120, 20);
            list.paintRowBackground(g, 0, 120, 20, true);
            list.paintCell(g, 0, 1, 120, 20, true);
        }
        list.setLookAndFeel(&lnf);
        list.setFont(juce::Font(), 13.0f);
        juce::Graphics::ScopedSaveState row(g);
        g.setOrigin(0, 20);
        g.reduceClipRegion(0, 0, 120, 20);
        list.paintRowBackground(g, 1, 120, 20, false);
        // Column 7 paints the name too; row 9 does not exist.
        list.paintCell(g, 1, 7, 120, 20, false);
        list.paintCell(g, 9, 7, 120, 20, false); // out of range: nothing
    }
    // The selected row is filled to its right edge.
    EXPECT_EQ(image.getPixelAt(118, 2), juce::Colours::black) << "the selected row is black";
    EXPECT_FALSE(widgettest::painted(image, 118, 22)) << "other rows keep their background";
    juce::Colour brightest;
    // Keeps the last fully opaque pixel in row 1. Only text is drawn there, so it must be in the
    // popup menu's text colour.
    for (int y = 20; y < 40; ++y)
        for (int x = 0; x < 120; ++x)
            if (image.getPixelAt(x, y).getAlpha() == 255)
                brightest = image.getPixelAt(x, y);
    EXPECT_EQ(brightest.withAlpha(1.0f), lnf.findColour(juce::PopupMenu::textColourId).withAlpha(1.0f));
    widgettest::snapshot(image, "client_table_rows");
}

namespace {

// A client that is also the toggle model, always answering 0.
struct ModelClient : LIPC::Client, ToggleClientTableListModel
{
    ModelClient() : LIPC::Client(LIPC::fourCC("QPRO"), "model") {}
    int getClientToggleState(LIPC::ClientID) override { return 0; }
};

} // namespace

// The toggle model is found by the owner's run-time type.
TEST(ClientTableLists, ModelFoundOnTheOwnerClient)
{
    ModelClient withModel;
    LIPC::Client plain(LIPC::fourCC("QPRO"), "plain");
    // The model is found through the owner's dynamic type; a plain client, a null owner and a
    // scripted session that is not the model all give null.
    EXPECT_EQ(Kivo::LIPCClientSession(&withModel).getToggleModel(),
              static_cast<ToggleClientTableListModel*>(&withModel));
    EXPECT_EQ(Kivo::LIPCClientSession(&plain).getToggleModel(), nullptr);
    EXPECT_EQ(Kivo::LIPCClientSession(nullptr).getToggleModel(), nullptr);
    ScriptedSession scripted;
    EXPECT_EQ(scripted.getToggleModel(), nullptr);
}

TEST(ClientTableLists, AListenerMayDeleteTheList)
{
    ScriptedSession session;
    session.add("bus-1", kBus, "Bus 1");
    auto list = std::make_unique<ToggleClientTableList>();
    list->setOwnerSession(&session);
    list->addClientType(kBus);
    std::unique_ptr<juce::Component> cell(list->refreshComponentForCell(0, 1, false, nullptr));
    auto& button = dynamic_cast<juce::ToggleButton&>(*cell);
    ToggleRecorder first, deleter;
    // The deleter is registered last, so it runs first and destroys the list inside its dispatch;
    // first is never called.
    deleter.onCall = [&] { list.reset(); };
    list->addListener(&first);
    list->addListener(&deleter);
    // The click is delivered straight to the list, without flipping the toggle.
    list->buttonClicked(&button);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(deleter.calls.size(), 1u);
    EXPECT_TRUE(first.calls.empty());
    // The table's toggle outlives the list and no longer calls it.
    click(button);
}

} // namespace clients_test
