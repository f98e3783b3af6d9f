// The client picker on a real session: a Q3DHost process, two bus clients in
// processes of their own (lipc_clientd) and a client in this process whose
// session the picker lists.

#include "host/tests/host_test_support.h"

#include "widgets/ClientComboBox.h"
#include "lipc/lipc_client.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <thread>

namespace clients_session_test {

using hosttest::msSince;
using hosttest::Process;

// Host output the test waits for before it starts any client.
const char* const kStarted = "start Audio process start requested";
// The bus clients' type; the same four-character code is passed to each bus process as its type
// argument.
const int kSessionBus = LIPC::fourCC("KBUS");

class PickerClient : public LIPC::Client
{
public:
    // The in-process client whose session the picker lists.
    PickerClient() : LIPC::Client(LIPC::fourCC("QPRO"), "picker") {}
};

class PickerSession : public hosttest::HostTest
{
protected:
    // Starts one bus client in its own process with the given id and name, logging to a file of
    // its own. The id is added to mClientIds. The Process sits in a unique_ptr in mProcesses, so
    // the returned reference stays valid as more buses start.
    Process& startBus(const std::string& id, const std::string& name)
    {
        mClientIds.insert(id);
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(QP_LIPC_CLIENTD_PATH, {"--id", id, "--name", name, "--type", "KBUS", "--mode", "1"},
                mLogs + "/bus-" + id + ".log");
        return p;
    }

    // Polls every 20 ms for up to ms milliseconds (10 s by default). It checks once more after the
    // loop, so a condition met right at the deadline still counts.
    static bool waitUntil(const std::function<bool()>& done, int ms = 10000)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && msSince(start) < ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }

    // "-" a separator, else "text=id".
    static std::vector<std::string> itemsOf(juce::ComboBox& box)
    {
        std::vector<std::string> out;
        // Walks the box's root menu in order, turning each item into one line of text.
        for (juce::PopupMenu::MenuItemIterator it(*box.getRootMenu()); it.next();)
        {
            const auto& item = it.getItem();
            out.push_back(item.isSeparator ? std::string("-")
                                           : item.text.toStdString() + "=" + std::to_string(item.itemID));
        }
        return out;
    }
};

TEST_F(PickerSession, ListsTheBusesOfTheSessionAndKeepsTheSelectedOneWhenAnotherLeaves)
{
    ASSERT_TRUE(startHost().waitFor(kStarted));
    PickerClient client;
    mClientIds.insert(client.configGetClientID());
    client.startLIPCSession(0);
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }));

    // A first, then B: the session lists them in that order.
    Process& busA = startBus("bus-a", "Bus A");
    // B starts only after A is listed, so the session holds them in the order A, then B.
    ASSERT_TRUE(waitUntil([&] { return client.getClientEntries(kSessionBus).size() == 1; }));
    startBus("bus-b", "Bus B");
    ASSERT_TRUE(waitUntil([&] { return client.getClientEntries(kSessionBus).size() == 2; }));

    ClientComboBox box("bus");
    box.setOwnerClient(&client);
    // With an empty heading the type gets no section header, as the expected items show.
    box.addClientType(kSessionBus, "");
    box.updateClients({});
    using Items = std::vector<std::string>;
    EXPECT_EQ(itemsOf(box), (Items{"<none>=1", "-", "Bus A=2", "Bus B=3"}));

    box.setCurrentClient("bus-b");
    ASSERT_EQ(box.getSelectedId(), 3);

    // A leaves: after the refresh B is still the one selected, now at 2.
    busA.signal(SIGTERM);
    // The bus process exits with status 0 on SIGTERM.
    EXPECT_EQ(busA.wait(10000), 0);
    ASSERT_TRUE(waitUntil([&] { return client.getClientEntries(kSessionBus).size() == 1; }));
    // A refresh that names no client keeps the selection by client id, so B moves from 3 to 2 and
    // stays selected.
    box.updateClients({});
    EXPECT_EQ(itemsOf(box), (Items{"<none>=1", "-", "Bus B=2"}));
    EXPECT_EQ(box.getSelectedId(), 2);
    EXPECT_EQ(box.getCurrentClientID(), "bus-b");

    box.setOwnerClient(nullptr);
    client.stopLIPCSession();
    EXPECT_FALSE(client.isConnected());
}

} // namespace clients_session_test
