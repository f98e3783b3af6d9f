// The client configuration as XML, on a small element type of the test's own
// (the library knows no XML library): what is saved, what a load takes, what
// it refuses and how it bounds what a state brings.
#include "lipc/lipc_client.h"
#include "lipc/lipc_client_serialization.h"
#include "tiny_element.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace client_serialization_test {

using LIPC::fourCC;

using lipctest::Element;

// Exposes what the tests need from a client: how many blocks it has processed, and a save and a
// load that go through the library's XML functions with an optional AAX flag.
class SerialProbe : public LIPC::Client
{
public:
    SerialProbe() : LIPC::Client(fourCC("QPRO"), "Q-T Pro") {}
    // The count of processed blocks, which load() passes to configLoad as the number of blocks
    // already sent.
    int sent() const { return mProcessCount.load(); }
    void sendBlocks(int n)
    {
        // Null buffers and zero counts still count as a block: the refusal test relies on each
        // call adding one to sent().
        for (int i = 0; i < n; ++i)
            processLIPC(nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, false);
    }
    bool save(Element& e, bool aax = false) { return LIPC::configSave(*this, e, aax); }
    bool load(const Element& e, bool aax = false)
    {
        // The load runs inside an edit, so what it restores goes live as one set when
        // configEndEdit runs. The edit is ended even when configLoad refuses, and a refused load
        // leaves the live values as they were.
        configBeginEdit();
        const bool r = LIPC::configLoad(*this, e, sent(), aax);
        configEndEdit();
        return r;
    }
};

// Linear search for the first connection with this exact source and target. Returns nullptr when
// there is none, so a test can assert that an entry is absent.
const LIPC::Connection* findConnection(const std::list<LIPC::Connection>& list, const std::string& source,
                                       const std::string& target)
{
    for (const auto& c : list)
        if (c.mSource == source.c_str() && c.mTarget == target.c_str())
            return &c;
    return nullptr;
}

// Five connections are edited: direct to bus-1, wired from other-2, a-3 to b-3 owned by this
// client, gone-4 switched off and temp-5 transient. Only the first three may reach the saved
// state.
TEST(ClientSerialization, SaveWritesOnlyLiveConnectionsWithTheirWiresAndEnds)
{
    SerialProbe c;
    const std::string self = c.configGetClientID();
    c.configBeginEdit();
    c.configEditConnection(LIPC::ClientID(self), LIPC::ClientID("bus-1")).setDirect(true);
    LIPC::Connection& wired = c.configEditConnection(LIPC::ClientID("other-2"), LIPC::ClientID(self));
    wired.setDirect(false);
    wired.addWire(3, 0);
    LIPC::Connection& owned = c.configEditConnection(LIPC::ClientID("a-3"), LIPC::ClientID("b-3"));
    owned.mOwner = LIPC::ClientID(self);
    owned.setDirect(true);
    c.configEditConnection(LIPC::ClientID(self), LIPC::ClientID("gone-4")).setDirect(true);
    c.configDisconnect(LIPC::ClientID(self), LIPC::ClientID("gone-4"));
    // mTransient = 1 is what keeps temp-5 out of the saved state, although it is a live
    // connection.
    c.configEditConnection(LIPC::ClientID(self), LIPC::ClientID("temp-5")).mTransient = 1;
    c.configEndEdit();
    // Offline parameter 0 is saved as the root's MuteState attribute, which is why 3.0 is read
    // back below.
    c.setOfflineParameter(0, 3.0f);

    Element root("Quin-Tara-Pro");
    ASSERT_TRUE(c.save(root));
    EXPECT_EQ(root.getStringAttribute("ClientID").s, self);
    EXPECT_EQ(root.getStringAttribute("ClientName").s, "Q-T Pro");
    EXPECT_DOUBLE_EQ(root.getDoubleAttribute("MuteState", -1), 3.0);
    // Without the AAX flag the save writes no AAX child.
    EXPECT_EQ(root.getChildByName("AAX"), nullptr);

    const auto saved = root.childrenNamed("Connection");
    ASSERT_EQ(saved.size(), 3u) << "switched-off and transient connections are not saved";
    struct Expect
    {
        const char* other; // nullptr: not written
        int direction;
        const char* source;
        const char* target;
        int direct;
        const char* owner; // nullptr: not written
        int index;
    };
    // Direction is 1 when this client is the source and 0 when it is the target. An entry in which
    // this client is only the owner gets direction 2 and no ConnectedClientId. index is the
    // entry's position among the saved ones.
    const Expect expected[] = {
        {"bus-1", 1, self.c_str(), "bus-1", 1, nullptr, 0},
        {"other-2", 0, "other-2", self.c_str(), 0, nullptr, 1},
        {nullptr, 2, "a-3", "b-3", 1, self.c_str(), 2},
    };
    for (size_t i = 0; i < saved.size(); ++i)
    {
        const Element& e = *saved[i];
        const Expect& x = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.getIntAttribute("index", -9), x.index);
        EXPECT_EQ(e.hasAttribute("ConnectedClientId"), x.other != nullptr);
        if (x.other != nullptr)
        {
            EXPECT_EQ(e.getStringAttribute("ConnectedClientId").s, x.other);
        }
        EXPECT_EQ(e.getIntAttribute("Direction", -9), x.direction);
        EXPECT_EQ(e.getStringAttribute("SourceClient").s, x.source);
        EXPECT_EQ(e.getStringAttribute("TargetClient").s, x.target);
        EXPECT_EQ(e.getIntAttribute("IsDirect", -9), x.direct);
        EXPECT_EQ(e.hasAttribute("Owner"), x.owner != nullptr);
        const auto wires = e.childrenNamed("Wire");
        if (x.direct)
        {
            EXPECT_TRUE(wires.empty()) << "a direct connection has no wires";
            continue;
        }
        // A wired connection writes all 32 wires, so the 31 unused wires appear as From -1, To -1.
        ASSERT_EQ(wires.size(), 32u);
        for (int w = 0; w < 32; ++w)
        {
            EXPECT_EQ(wires[size_t(w)]->getIntAttribute("Index", -9), w);
            EXPECT_EQ(wires[size_t(w)]->getIntAttribute("From", -9), w == 0 ? 3 : -1);
            EXPECT_EQ(wires[size_t(w)]->getIntAttribute("To", -9), w == 0 ? 0 : -1);
        }
    }

    // After a load of what was saved, the switched-off entry stays switched off.
    SerialProbe d;
    // d has a fresh id of its own, so this checks that a load takes both the saved id and the
    // connections.
    ASSERT_TRUE(d.load(root));
    EXPECT_EQ(d.configGetClientID(), self);
    // The cast picks the const overload of configGetConnections, which needs no edit to be open.
    const auto& list = static_cast<const LIPC::Client&>(d).configGetConnections();
    EXPECT_EQ(findConnection(list, self, "gone-4"), nullptr);
    const LIPC::Connection* back = findConnection(list, "other-2", self);
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->isDisconnected());
    EXPECT_EQ(back->mWires[0].from, 3);
    EXPECT_EQ(back->mWires[1].from, -1);
}

TEST(ClientSerialization, LoadRestoresEndsFromEitherFormAndBoundsWires)
{
    SerialProbe c;
    const std::string own = c.configGetClientID();
    Element root("Quin-Tara-Pro");
    // Adds a Connection child that has only the given string attributes, so each form a load must
    // accept can be built one attribute at a time.
    auto add = [&](std::initializer_list<std::pair<const char*, std::string>> attributes) {
        Element* e = root.createNewChildElement("Connection");
        for (const auto& a : attributes)
            e->setAttribute(a.first, a.second);
        return e;
    };
    add({{"ConnectedClientId", "X-1"}, {"Direction", "1"}, {"IsDirect", "1"}});
    // With no Direction attribute the direction is 0, so X-2 becomes the source and this client
    // the target.
    add({{"ConnectedClientId", "X-2"}, {"IsDirect", "1"}}); // no direction: 0, the other is the source
    add({{"ConnectedClientId", "X-3"}, {"Direction", "1"}, {"SourceClient", "S-3"}, {"TargetClient", "T-3"},
         {"IsDirect", "1"}, {"Owner", "O-3"}});
    Element* wired = add({{"SourceClient", "S-4"}, {"TargetClient", "T-4"}, {"IsDirect", "0"}});
    // Indices 32 and -1 lie outside the 32 wires and are dropped. Wire 5 names channels no slice
    // has (From 100000, To -7), so both of its sides are read as free.
    const std::pair<std::string, std::pair<int, int>> wires[] = {
        {"0", {2, 5}}, {"31", {1, 1}}, {"32", {7, 7}}, {"-1", {7, 7}}, {"5", {100000, -7}}};
    for (const auto& w : wires)
    {
        Element* e = wired->createNewChildElement("Wire");
        e->setAttribute("Index", w.first);
        e->setAttribute("From", w.second.first);
        e->setAttribute("To", w.second.second);
    }
    // An 80-character source id, which the load cuts to its first 64 characters.
    add({{"SourceClient", std::string(80, 'a')}, {"TargetClient", "T-5"}, {"IsDirect", "1"}});

    ASSERT_TRUE(c.load(root));
    const auto& list = static_cast<const LIPC::Client&>(c).configGetConnections();
    // One connection per Connection child, including the one whose id is cut.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_NE(findConnection(list, own, "X-1"), nullptr) << "direction 1: own id to X";
    EXPECT_NE(findConnection(list, "X-2", own), nullptr);
    const LIPC::Connection* full = findConnection(list, "S-3", "T-3");
    ASSERT_NE(full, nullptr) << "source and target win over the other end";
    EXPECT_EQ(full->mOwner, "O-3");
    EXPECT_TRUE(full->isDirect());
    const LIPC::Connection* w = findConnection(list, "S-4", "T-4");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->isDirect());
    EXPECT_EQ(w->mWires[0].from, 2);
    EXPECT_EQ(w->mWires[0].to, 5);
    EXPECT_EQ(w->mWires[31].from, 1);
    EXPECT_EQ(w->mWires[5].from, -1) << "a channel no slice has is a free side";
    EXPECT_EQ(w->mWires[5].to, -1);
    for (int i = 1; i < 31; ++i)
        if (i != 5)
        {
            EXPECT_EQ(w->mWires[i].from, -1) << i;
        }
    EXPECT_NE(findConnection(list, std::string(64, 'a'), "T-5"), nullptr) << "ids are cut to 64 characters";
}

TEST(ClientSerialization, MuteStateFollowsTheLastFormPresent)
{
    struct Case
    {
        int muteChild, soloChild; // -1: absent
        const char* stateChild;   // nullptr: absent
        const char* stateAttribute;
        float expected;
    };
    // Mute counts 1 and Solo counts 2, so both give 3. A MuteState child replaces them, and the
    // root's MuteState attribute, read last, replaces everything before it. No form at all, NaN or
    // 1e300 gives 0. As a float, -2147483600 rounds to -2147483648, which is refused, while
    // -2147483520 is exact and kept.
    const Case cases[] = {
        {1, -1, nullptr, nullptr, 1.0f},  {1, 1, nullptr, nullptr, 3.0f},  {0, 1, nullptr, nullptr, 2.0f},
        {1, 1, "8", nullptr, 8.0f},       {1, -1, nullptr, "2", 2.0f},      {1, 1, "8", "0", 0.0f},
        {-1, -1, nullptr, nullptr, 0.0f}, {-1, -1, nullptr, "nan", 0.0f},   {-1, -1, nullptr, "1e300", 0.0f},
        // Kept as a float: a value inside the int range that rounds past it
        // would be saved as one the next load refuses.
        {-1, -1, nullptr, "-2147483600", 0.0f}, {-1, -1, nullptr, "-2147483520", -2147483520.0f},
    };
    for (const Case& k : cases)
    {
        SerialProbe c;
        // The preset 9 shows that every load writes parameter 0, so a state holding no form gives
        // 0 rather than keeping the old value.
        c.setOfflineParameter(0, 9.0f);
        Element root("Quin-Tara-Pro");
        if (k.muteChild >= 0)
            root.createNewChildElement("Mute")->setAttribute("value", k.muteChild);
        if (k.soloChild >= 0)
            root.createNewChildElement("Solo")->setAttribute("value", k.soloChild);
        if (k.stateChild != nullptr)
            root.createNewChildElement("MuteState")->setAttribute("value", k.stateChild);
        if (k.stateAttribute != nullptr)
            root.setAttribute("MuteState", k.stateAttribute);
        ASSERT_TRUE(c.load(root));
        EXPECT_EQ(c.getOfflineParameter(0), k.expected)
            << k.muteChild << " " << k.soloChild << " " << (k.stateChild ? k.stateChild : "-") << " "
            << (k.stateAttribute ? k.stateAttribute : "-");
    }
}

// Parameter 6 is the flag word. A fresh probe reads 1, and after this load it reads 3, which
// carries the loaded value 2.
TEST(ClientSerialization, ALoadTakesIdAndNameMarksTheFlagWordAndDropsTheRules)
{
    SerialProbe c;
    c.configAutoConnect(LIPC::AutoConnection(fourCC("KBUS"), LIPC::Connection::eTo, 0));
    Element root("Quin-Tara-Pro");
    root.setAttribute("ClientID", "restored-id_1");
    root.setAttribute("ClientName", "Lead vocal");
    ASSERT_TRUE(c.load(root));
    EXPECT_EQ(c.configGetClientID(), "restored-id_1");
    EXPECT_EQ(c.configGetName(), "Lead vocal");
    EXPECT_EQ(c.getOfflineParameter(6), 3.0f);
    // Auto-connect rules that exist before the load are not kept.
    EXPECT_EQ(c.configGetAutoConnectCount(), 0) << "a restored configuration replaces the rules";

    // Ids that are no usable names keep the current id; the load still applies.
    for (const std::string& bad : {std::string(""), std::string("a b"), std::string("../x"), std::string("id\xc3\xa9")})
    {
        SerialProbe d;
        const std::string before = d.configGetClientID();
        Element e("Quin-Tara-Pro");
        // The empty id, one with a space, a path and one with a non-ASCII byte are all refused as
        // ids, but the rest of the load, here MuteState 1, still applies.
        e.setAttribute("ClientID", bad);
        e.setAttribute("MuteState", 1);
        ASSERT_TRUE(d.load(e)) << bad;
        EXPECT_EQ(d.configGetClientID(), before) << bad;
        EXPECT_EQ(d.getOfflineParameter(0), 1.0f);
    }
}

// Forty sent blocks still allow a load; at forty-one the load returns false and leaves the id,
// name, parameters 0 and 6 and the connections unchanged.
TEST(ClientSerialization, AfterFortyOneSentBlocksALoadIsRefusedAndChangesNothing)
{
    for (const int blocks : {40, 41})
    {
        SerialProbe c;
        c.configBeginEdit();
        // A live connection that a refused load must leave switched on.
        c.configEditConnection(LIPC::ClientID(c.configGetClientID()), LIPC::ClientID("bus-1")).setDirect(true);
        c.configEndEdit();
        c.setOfflineParameter(0, 1.0f);
        const std::string id = c.configGetClientID();
        c.sendBlocks(blocks);

        Element root("Quin-Tara-Pro");
        root.setAttribute("ClientID", "other-id");
        root.setAttribute("ClientName", "Other");
        root.setAttribute("MuteState", 2);
        const bool loaded = c.load(root);
        const auto& list = static_cast<const LIPC::Client&>(c).configGetConnections();
        if (blocks == 40)
        {
            EXPECT_TRUE(loaded);
            EXPECT_EQ(c.configGetClientID(), "other-id");
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(c.configGetClientID(), id);
        EXPECT_EQ(c.configGetName(), "Q-T Pro");
        EXPECT_EQ(c.getOfflineParameter(0), 1.0f);
        // The flag word stays at the fresh value 1: a refusal outside AAX does not mark it.
        EXPECT_EQ(c.getOfflineParameter(6), 1.0f);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_FALSE(list.front().isDisconnected());
    }
}

TEST(ClientSerialization, UnderAAXACachedConfigurationOnlyMarksTheFlagWord)
{
    // An instance that never loaded a state and never registered saves "Cached".
    SerialProbe fresh;
    Element root("Quin-Tara-Pro");
    // A fresh probe has neither loaded nor registered, so its AAX child is marked Cached.
    fresh.save(root, true);
    const Element* aax = root.getChildByName("AAX");
    ASSERT_NE(aax, nullptr);
    EXPECT_EQ(aax->getStringAttribute("Cached").s, "true");

    SerialProbe other;
    const std::string id = other.configGetClientID();
    // A Cached state is refused under AAX and changes nothing but the flag word, which becomes 3.
    EXPECT_FALSE(other.load(root, true));
    EXPECT_EQ(other.configGetClientID(), id);
    EXPECT_EQ(other.configGetName(), "Q-T Pro");
    EXPECT_EQ(other.getOfflineParameter(6), 3.0f);

    // Registered (value 4) or loaded (value 2): no "Cached".
    for (const float word : {5.0f, 3.0f})
    {
        SerialProbe c;
        // Flag words 5 and 3 carry the registered value 4 or the loaded value 2, either of which
        // keeps Cached out of the save.
        c.setOfflineParameter(6, word);
        Element e("Quin-Tara-Pro");
        c.save(e, true);
        ASSERT_NE(e.getChildByName("AAX"), nullptr);
        EXPECT_FALSE(e.getChildByName("AAX")->hasAttribute("Cached")) << word;
    }
    // Flag word 7 after 41 blocks refuses under AAX; outside AAX the child is ignored.
    SerialProbe late;
    late.setOfflineParameter(6, 7.0f);
    late.sendBlocks(41);
    // Under AAX, a flag word of 7 and forty-one blocks refuse even an empty state.
    EXPECT_FALSE(late.load(Element("Quin-Tara-Pro"), true));
    SerialProbe plain;
    // Without the AAX flag, the same Cached root loads and its id is taken.
    EXPECT_TRUE(plain.load(root, false));
    EXPECT_EQ(plain.configGetClientID(), root.getStringAttribute("ClientID").s);
}

TEST(ClientSerialization, MergeSwitchesOffWhatTheStateDoesNotHold)
{
    std::list<LIPC::Connection> list;
    list.emplace_back(LIPC::ClientID("me"), LIPC::ClientID("kept"), LIPC::ClientID());
    list.emplace_back(LIPC::ClientID("me"), LIPC::ClientID("dropped"), LIPC::ClientID());
    list.emplace_back(LIPC::ClientID("me"), LIPC::ClientID("transient"), LIPC::ClientID());
    list.back().mTransient = 1;
    list.front().mDisconnected = 1;

    Element root("Quin-Tara-Pro");
    Element* e = root.createNewChildElement("Connection");
    e->setAttribute("SourceClient", "me");
    e->setAttribute("TargetClient", "kept");
    e->setAttribute("IsDirect", 1);
    e = root.createNewChildElement("Connection");
    e->setAttribute("ConnectedClientId", "new");
    e->setAttribute("Direction", 0);
    root.createNewChildElement("Unknown");

    // The merge returns 2, one for each Connection child; the Unknown child is skipped. kept is
    // switched back on and takes IsDirect, dropped is switched off because the state lacks it, the
    // transient entry is not touched, and new is added as the source because its Direction is 0.
    EXPECT_EQ(LIPC::unSerializeConnections(LIPC::ClientID("me"), list, &root), 2);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(findConnection(list, "me", "kept")->isDisconnected());
    EXPECT_TRUE(findConnection(list, "me", "kept")->isDirect());
    EXPECT_TRUE(findConnection(list, "me", "dropped")->isDisconnected());
    EXPECT_FALSE(findConnection(list, "me", "transient")->isDisconnected());
    EXPECT_NE(findConnection(list, "new", "me"), nullptr);

    std::string other = "untouched";
    const LIPC::Connection c(LIPC::ClientID("s"), LIPC::ClientID("t"), LIPC::ClientID("o"));
    // getOther returns 1 and writes the target when the name is the source, and returns 0 and
    // writes the source when the name is the target.
    EXPECT_EQ(LIPC::getOther(c, "s", other), 1);
    EXPECT_EQ(other, "t");
    EXPECT_EQ(LIPC::getOther(c, "t", other), 0);
    EXPECT_EQ(other, "s");
    other = "untouched";
    // As the owner the result is 2 and `other` is left as it was. A name that matches no end gives
    // -1 and also leaves it untouched.
    EXPECT_EQ(LIPC::getOther(c, "o", other), 2);
    EXPECT_EQ(LIPC::getOther(c, "x", other), -1);
    EXPECT_EQ(other, "untouched");
    for (const char* undefined : {"Default", ""})
    {
        const LIPC::Connection unowned(LIPC::ClientID("s"), LIPC::ClientID("t"), LIPC::ClientID(undefined));
        // An owner of "Default" or the empty string never matches, so asking for it gives -1.
        EXPECT_EQ(LIPC::getOther(unowned, undefined, other), -1) << '"' << undefined << '"';
    }
}

} // namespace client_serialization_test
