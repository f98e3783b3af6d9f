/*
 * Tests LIPC::Client's double-buffered configuration and its session thread. ProbeClient exposes
 * the two AsyncData sets, the edit index and the counters. With editIndex 0, set 1 is the live
 * one. configBeginEdit copies the live set into the edit set and returns the nesting depth. Only
 * the outermost configEndEdit flips the index, so setters write the edit set and the audio path
 * reads the live one. Session tests run in an isolated root under a unique LIPC_SESSION_PREFIX, so
 * no host elsewhere can connect. Some of them capture Lct::Log output through their own sinks.
 */
#include "lipc/lipc_client.h"
#include "lipc/lct_log.h"
#include "shm_test_support.h"

#include <gtest/gtest.h>

// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function
// members when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lipc_client_test {

using LIPC::fourCC;

// Exposes the configuration sets and records the callbacks.
class ProbeClient : public LIPC::Client
{
public:
    // The client type fourCC("QPRO") shows up again as offline parameter 5.
    ProbeClient() : LIPC::Client(fourCC("QPRO"), "Q-T Pro") {}
    // Sets 0 and 1 are indexed directly, whichever of them is live.
    const AsyncData& set(int i) const { return mAsyncData[i]; }
    const AsyncData& edit() { return editSet(); }
    int editIndex() const { return mEditIndex.load(); }
    int processCount() const { return mProcessCount.load(); }
    bool configChanged() const { return mConfigChanged; }
    std::mutex& clientMutex() { return mMutex; }
    const std::list<LIPC::AutoConnection>& rules() const { return mAutoConnections; }
    // The live set as the audio thread sees it: routing sized to the return
    // count and the identity.
    bool liveSetIsWhole() const
    {
        // The routing must hold exactly mReturnChannelCount entries equal to their own index. A
        // set caught halfway through a count change, or with an unreset routing, fails this check.
        const LiveSetReader live(*this);
        if (live->mOutputRouting.size() != live->mReturnChannelCount)
            return false;
        for (std::size_t i = 0; i < live->mOutputRouting.size(); ++i)
            if (live->mOutputRouting[i] != int(i))
                return false;
        return true;
    }
    // The disconnected test expects a null pointer and state 0 here.
    void updateDAWvaluesCallback(LIPC::SHM_Panner_DAW_Values* values, int state) override
    {
        dawValues.push_back({values, state});
    }
    std::vector<std::pair<LIPC::SHM_Panner_DAW_Values*, int>> dawValues;
};

// A version-4 UUID in lowercase hex: the third group starts with 4 and the fourth with 8, 9, a or
// b.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(ClientConfig, FreshClientHasTwoIdsAndReportsTheLiveOne)
{
    ProbeClient c;
    EXPECT_TRUE(std::regex_match(c.set(0).mClientID, kUuid4)) << c.set(0).mClientID;
    EXPECT_TRUE(std::regex_match(c.set(1).mClientID, kUuid4)) << c.set(1).mClientID;
    EXPECT_NE(c.set(0).mClientID, c.set(1).mClientID);
    // Edit index 0 with the live id taken from set 1 shows the live set is the one the index does
    // not name.
    EXPECT_EQ(c.editIndex(), 0);
    EXPECT_EQ(c.configGetClientID(), c.set(1).mClientID);
    EXPECT_EQ(c.configGetName(), "Q-T Pro");
    EXPECT_EQ(c.configGetDefaultName(), "No name");
    EXPECT_EQ(c.getOfflineParameterCount(), 128);
    EXPECT_EQ(c.configGetMode(), 0);
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(c.getVersionState(), 0);
}

TEST(ClientConfig, InitialOfflineParameters)
{
    ProbeClient c;
    // Parameters 3 and 5 hold integers in the bits of a float, hence the bit_cast: 1 and the
    // client type.
    EXPECT_EQ(std::bit_cast<std::int32_t>(c.getOfflineParameter(3)), 1);
    EXPECT_EQ(c.getOfflineParameter(4), 3.0f);
    EXPECT_EQ(std::bit_cast<std::int32_t>(c.getOfflineParameter(5)), fourCC("QPRO"));
    EXPECT_EQ(c.getOfflineParameter(6), 1.0f);
    for (int i : {0, 1, 2, 7, 32, 127})
        EXPECT_EQ(c.getOfflineParameter(i), 0.0f) << i;

    c.setOfflineParameter(32, 4.0f);
    EXPECT_EQ(c.getOfflineParameter(32), 4.0f);
    // Out-of-range indexes touch nothing.
    c.setOfflineParameter(-1, 9.0f);
    c.setOfflineParameter(128, 9.0f);
    EXPECT_EQ(c.getOfflineParameter(-1), 0.0f);
    EXPECT_EQ(c.getOfflineParameter(128), 0.0f);
}

TEST(ClientConfig, ModeDecidesWhichCountsAreKept)
{
    struct Case
    {
        int mode;
        int send, ret;
    };
    // Mode bit 1 keeps the send count and bit 2 keeps the return count. Modes 4, 0 and 9 keep
    // neither. The routing is sized to the kept return count.
    const Case cases[] = {{1, 16, 0}, {2, 0, 4}, {3, 16, 4}, {4, 0, 0}, {0, 0, 0}, {9, 0, 0}};
    for (const auto& k : cases)
    {
        ProbeClient c;
        c.configSetMode(static_cast<LIPC::eClientMode>(k.mode));
        c.configSetIOChannelCount(16, 4);
        EXPECT_EQ(c.edit().mSendChannelCount, k.send) << "mode " << k.mode;
        EXPECT_EQ(c.edit().mReturnChannelCount, k.ret) << "mode " << k.mode;
        EXPECT_EQ(c.edit().mOutputRouting.size(), std::size_t(k.ret));
    }
    ProbeClient c;
    c.configSetMode(static_cast<LIPC::eClientMode>(9));
    // The mode is not stored as given: 9 reads back as 8.
    EXPECT_EQ(c.configGetMode(), 8);
}

TEST(ClientConfig, ChangingTheModeDropsCountsItDoesNotAllow)
{
    ProbeClient c;
    c.configSetMode(LIPC::eClientMode(3));
    c.configBeginEdit();
    // Mode 3 keeps both counts, so three returns give the identity routing {0, 1, 2}. The switch
    // to send-only then zeroes the returns and empties the routing in the edit set.
    EXPECT_TRUE(c.configSetIOChannelCount(2, 3));
    EXPECT_EQ(c.configGetOutputRouting(), (std::vector<int>{0, 1, 2}));
    c.configSetMode(LIPC::eClientModeSend);
    EXPECT_EQ(c.edit().mSendChannelCount, 2);
    EXPECT_EQ(c.edit().mReturnChannelCount, 0);
    EXPECT_TRUE(c.configGetOutputRouting().empty());
    c.configEndEdit();
    EXPECT_EQ(c.getSendChannelCount(), 2);
    EXPECT_EQ(c.getReturnChannelCount(), 0);
}

TEST(ClientConfig, EditsPublishOnlyAtTheOutermostEnd)
{
    ProbeClient c;
    c.configSetMode(LIPC::eClientModeSend);
    const std::string liveId = c.configGetClientID();

    // Depth 1, then 2. The first end only lowers the depth. The second publishes and clears
    // configChanged.
    EXPECT_EQ(c.configBeginEdit(), 1);
    EXPECT_EQ(c.configBeginEdit(), 2);
    c.configSetIOChannelCount(16, 0);
    EXPECT_TRUE(c.configChanged());
    c.configEndEdit();
    EXPECT_EQ(c.getSendChannelCount(), 0) << "published inside an open edit";
    c.configEndEdit();
    EXPECT_EQ(c.getSendChannelCount(), 16);
    EXPECT_EQ(c.configGetClientID(), liveId) << "the edit set starts as a copy of the live set";
    EXPECT_FALSE(c.configChanged());

    // A setter outside an edit writes the edit set, which the next begin
    // overwrites with the live set again.
    c.configSetIOChannelCount(4, 0);
    // The 4 written outside an edit is lost: begin copies the live 16 over it.
    c.configBeginEdit();
    EXPECT_EQ(c.edit().mSendChannelCount, 16);
    c.configEndEdit();
    EXPECT_EQ(c.getSendChannelCount(), 16);

    // An unpaired end does not flip the sets.
    const int index = c.editIndex();
    // An end with no edit open leaves the index, so the sets do not swap.
    c.configEndEdit();
    EXPECT_EQ(c.editIndex(), index);
}

TEST(ClientConfig, ClientIdPrefixCountsAsTheSameId)
{
    ProbeClient c;
    const std::string live = c.configGetClientID();
    c.configBeginEdit();
    // A new id that starts with the current live id is not taken as a change.
    c.configSetClientID((live + "-extra").c_str());
    EXPECT_FALSE(c.configChanged());
    c.configSetClientID("3f2a0c1e-0000-4000-8000-000000000001");
    EXPECT_TRUE(c.configChanged());
    c.configEndEdit();
    EXPECT_EQ(c.configGetClientID(), "3f2a0c1e-0000-4000-8000-000000000001");
}

TEST(ClientConfig, NameRules)
{
    ProbeClient c;
    // Blanks only give -3, empty or null gives -2, the current name gives 1, and a new name gives
    // 0. Surrounding blanks are kept.
    EXPECT_EQ(c.configSetName("   "), -3);
    EXPECT_EQ(c.configSetName(""), -2);
    EXPECT_EQ(c.configSetName(nullptr), -2);
    EXPECT_EQ(c.configSetName("Q-T Pro"), 1);
    EXPECT_EQ(c.configGetName(), "Q-T Pro");
    EXPECT_EQ(c.configSetName(" Lead vocal "), 0);
    EXPECT_EQ(c.configGetName(), " Lead vocal ");
}

TEST(ClientConfig, StringsAreCutTo127Characters)
{
    ProbeClient c;
    const std::string fits(127, 'a');
    const std::string tooLong(300, 'b');
    // Slots 0 to 2 exist. Slot 3 is ignored and reads empty, and a 300-character string is cut to
    // 127.
    c.setString(0, fits.c_str());
    c.setString(2, tooLong.c_str());
    c.setString(3, "ignored");
    EXPECT_EQ(c.getString(0), fits);
    EXPECT_EQ(c.getString(2), std::string(127, 'b'));
    EXPECT_EQ(c.getString(1), "");
    EXPECT_EQ(c.getString(3), "");
}

TEST(ClientSession, DisconnectedBlockIsSilencedByTheLiveCountsAndNeverWaitsForTheClientMutex)
{
    // A session of its own: a host or plug-in elsewhere on the machine must
    // not decide whether this client connects.
    lipctest::isolatedRoot();
    ::setenv("LIPC_SESSION_PREFIX", lipctest::uniquePrefix().c_str(), 1);
    ProbeClient c;
    c.configSetMode(LIPC::eClientMode(3));
    c.configBeginEdit();
    c.configSetIOChannelCount(3, 2);
    // Only 2 returns are published; the 3 set next stays in the edit set.
    c.configEndEdit();
    // Set but not yet published: the block follows the live set (2 returns).
    c.configSetIOChannelCount(3, 3);
    c.startLIPCSession(0);

    constexpr int kBlockFrames = 37;
    std::vector<std::vector<float>> data(3, std::vector<float>(kBlockFrames, 0.7f));
    float* channels[3] = {data[0].data(), data[1].data(), data[2].data()};
    const float params[11] = {1, 1, 0, 0, 0.5f, 0, -1, 0.001f, 1, 0, 0};
    float returned[4] = {9, 9, 9, 9};
    // The connection thread or an operation may hold the client mutex for
    // seconds; the audio path must not wait for it.
    std::thread blocker;
    {
        // This thread holds the client mutex while the blocker runs. The blocker must still finish
        // within five seconds.
        std::unique_lock<std::mutex> held(c.clientMutex());
        std::atomic<bool> done{false};
        blocker = std::thread([&] {
            c.processLIPC(channels, kBlockFrames, 3, 0, 4096, params, 11, returned, 3, true);
            c.updateDAWvaluesFromShMem();
            done.store(true);
        });
        const auto start = std::chrono::steady_clock::now();
        while (!done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(done.load()) << "the audio path waited for the client mutex";
    }
    blocker.join();
    // Only the two live return channels are silenced. The third keeps its 0.7 although the edit
    // set asks for 3 returns.
    for (int ch = 0; ch < 2; ++ch)
        for (float v : data[std::size_t(ch)])
            ASSERT_EQ(v, 0.0f) << "return channel " << ch;
    for (float v : data[2])
        ASSERT_EQ(v, 0.7f) << "a channel past the live return count was touched";
    EXPECT_EQ(returned[0], 0.0f);
    EXPECT_EQ(returned[2], 0.0f);
    // The call was given three return slots, so the fourth keeps its 9.
    EXPECT_EQ(returned[3], 9.0f);
    EXPECT_EQ(c.processCount(), 1);
    ASSERT_EQ(c.dawValues.size(), 1u);
    EXPECT_EQ(c.dawValues[0].first, nullptr);
    EXPECT_EQ(c.dawValues[0].second, 0); // disconnected: the slices stay closed

    // After stop the client is disconnected and its version state is back to 0.
    c.stopLIPCSession();
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(c.getVersionState(), 0);
    ::unsetenv("LIPC_SESSION_PREFIX");
}

TEST(ClientSession, LiveSetIsNeverWrittenWhileTheAudioThreadReadsIt)
{
    ProbeClient c;
    c.configSetMode(LIPC::eClientMode(3));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The audio thread processes blocks without pause and counts every time it finds a live set
    // that is not whole.
    std::thread audio([&] {
        std::vector<std::vector<float>> data(16, std::vector<float>(64, 1.0f));
        std::vector<float*> channels;
        for (auto& d : data)
            channels.push_back(d.data());
        while (!stop.load())
        {
            c.processLIPC(channels.data(), 64, 16, 0, 0, nullptr, 0, nullptr, 0, false);
            if (!c.liveSetIsWhole())
                torn.fetch_add(1);
        }
    });
    for (int i = 0; i < 3000; ++i)
    {
        c.configBeginEdit();
        // The routing is reset inside the edit so that each published set is whole. The count
        // written after the edit goes to the set the audio thread has just left, with routing that
        // may not match.
        c.configSetIOChannelCount(2, 1 + i % 16);
        c.configResetOutputRouting();
        c.configEndEdit();
        // Setters outside an edit write the set the audio thread just left.
        c.configSetIOChannelCount(2, 16 - i % 16);
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(ClientConfig, ClientIdMustBeAUsableName)
{
    ProbeClient c;
    const std::string before = c.edit().mClientID;
    // Refused ids: empty, a path separator, "..", blanks, a control byte and non-ASCII bytes. The
    // edit id stays as it was and nothing counts as changed.
    for (const char* bad : {"", "a/b", "../x", "id with blanks", "\x01", "x\xc3\xa9"})
    {
        c.configSetClientID(bad);
        EXPECT_EQ(c.edit().mClientID, before) << bad;
    }
    EXPECT_FALSE(c.configChanged());
    // 65 characters are refused and 64 are accepted.
    const std::string longId(65, 'a');
    c.configSetClientID(longId.c_str());
    EXPECT_EQ(c.edit().mClientID, before);
    c.configSetClientID(std::string(64, 'a').c_str());
    EXPECT_EQ(c.edit().mClientID, std::string(64, 'a'));
    EXPECT_TRUE(c.configChanged());
}

TEST(ClientConfig, ConnectionEditorsAndRenaming)
{
    ProbeClient c;
    const std::string self = c.configGetClientID();
    // The absence of a connection is shown by returning the shared mscNull, so the test compares
    // addresses.
    EXPECT_EQ(&c.configGetConnection(LIPC::ClientID(self), LIPC::ClientID("peer")), &LIPC::Connection::mscNull);

    // Disconnecting a pair with no record creates a record that is marked disconnected.
    c.configDisconnect(LIPC::ClientID(self), LIPC::ClientID("peer"));
    ASSERT_EQ(c.configGetConnectionCount(), 1);
    EXPECT_TRUE(c.configGetConnection(LIPC::ClientID(self), LIPC::ClientID("peer")).isDisconnected());
    EXPECT_TRUE(c.configChanged());
    // Editing it again switches it back on; no second record.
    LIPC::Connection& edited = c.configEditConnection(LIPC::ClientID(self), LIPC::ClientID("peer"));
    EXPECT_FALSE(edited.isDisconnected());
    EXPECT_EQ(c.configGetConnectionCount(), 1);
    // The one-id forms find it by either end.
    EXPECT_EQ(&c.configGetConnection(LIPC::ClientID("peer")), &edited);
    EXPECT_EQ(&c.configEditConnection(LIPC::ClientID(self)), &edited);
    // ... and append an empty record for an id nothing involves.
    LIPC::Connection& fresh = c.configEditConnection(LIPC::ClientID("nobody"));
    EXPECT_FALSE(fresh.mSource.isDefined());
    EXPECT_EQ(fresh.mWires[31].from, -1);
    EXPECT_EQ(c.configGetConnectionCount(), 2);
    EXPECT_EQ(&c.configGetConnection(LIPC::ClientID("Default")), &LIPC::Connection::mscNull);

    // A new id is carried into the configured connections.
    c.configBeginEdit();
    c.configSetClientID("renamed-1");
    c.configEndEdit();
    EXPECT_EQ(c.configGetClientID(), "renamed-1");
    EXPECT_EQ(c.configGetConnection(LIPC::ClientID("renamed-1"), LIPC::ClientID("peer")).mTarget, "peer");
}

TEST(ClientConfig, RulesAreKeptAsDeepCopies)
{
    ProbeClient c;
    {
        // The rule and its child are copied deeply. Clearing the local children and the type
        // afterwards leaves the stored rule whole.
        LIPC::AutoConnection rule(fourCC("KBUS"), LIPC::Connection::eTo, 0);
        rule.addChild(fourCC("KMIX"), LIPC::Connection::eTo, 0);
        c.configAutoConnect(rule);
        rule.mChildren.clear();
        rule.mClientType = 0;
    }
    ASSERT_EQ(c.configGetAutoConnectCount(), 1);
    EXPECT_EQ(c.rules().front().mClientType, fourCC("KBUS"));
    ASSERT_EQ(c.rules().front().mChildren.size(), 1u);
    EXPECT_EQ(c.rules().front().mChildren.front().mClientType, fourCC("KMIX"));
    c.clearAutoConnect();
    EXPECT_EQ(c.configGetAutoConnectCount(), 0);
}

TEST(ClientSession, QueriesAnswerEmptyWhileDisconnected)
{
    ProbeClient c;
    // While disconnected, every query answers empty, false, -1, 0 or "". The local string slots
    // still work.
    EXPECT_TRUE(c.getClientEntries(fourCC("KBUS")).empty());
    EXPECT_TRUE(c.getConnectedClients(0).empty());
    LIPC::ClientEntry e;
    EXPECT_FALSE(c.getClientEntryCopy("peer", e));
    EXPECT_FALSE(c.getClientEntryCopy(0, e));
    EXPECT_EQ(c.getClientIndex(LIPC::ClientID("peer")), -1);
    EXPECT_EQ(c.getOfflineParameter("peer", 3), 0.0f);
    EXPECT_EQ(c.getString("peer", 0), "");
    c.setString(1, "local");
    EXPECT_EQ(c.getString(1), "local");
    // Nothing to answer and nothing to stop.
    c.stopLIPCSession();
}

// Lines written by Lct::Log while installed.
std::mutex gLogLock;
// Stdout and stderr lines both land here, in order; syslog lines are dropped.
std::string gLogLines;
void captureLine(const char* line, std::size_t length)
{
    std::lock_guard<std::mutex> lock(gLogLock);
    gLogLines.append(line, length);
}
void captureSyslog(int, const char*) {}
const Lct::LogSinks kCaptureSinks{captureLine, captureLine, captureSyslog};

class ThrowingClient : public ProbeClient
{
public:
    // Every pass throws, so ticks counts the passes that ran.
    void onLIPCConnectionTick() override
    {
        ++ticks;
        throw std::runtime_error("tick failed");
    }
    std::atomic<int> ticks{0};
};

TEST(ClientSession, ExceptionEscapingAPassIsLoggedAndEndsTheThreadForGood)
{
    lipctest::isolatedRoot();
    ::setenv("LIPC_SESSION_PREFIX", lipctest::uniquePrefix().c_str(), 1);
    {
        std::lock_guard<std::mutex> lock(gLogLock);
        gLogLines.clear();
    }
    const Lct::LogSinks* previous = Lct::setLogSinks(&kCaptureSinks);
    ThrowingClient c;
    c.startLIPCSession(0);
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(gLogLock);
            // The exception's text is logged as ERRO under the where "autoConnectExec".
            if (gLogLines.find("<ERRO> autoConnectExec tick failed") != std::string::npos)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << gLogLines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After the exception no further pass runs, and a second start does not begin a new thread.
    EXPECT_EQ(c.ticks.load(), 1); // no further pass
    c.startLIPCSession(0);        // never a second thread
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.ticks.load(), 1);
    EXPECT_FALSE(c.isConnected());
    c.stopLIPCSession();
    Lct::setLogSinks(previous);
    ::unsetenv("LIPC_SESSION_PREFIX");
}

class CountingClient : public ProbeClient
{
public:
    void onLIPCConnectionTick() override { ++ticks; }
    std::atomic<int> ticks{0};
};

// A session prefix that cannot name the session's objects (a '/', a blank,
// more than 72 characters): the client says so in one ERRO line and stays
// out, where each pass logged two refused object names.
TEST(ClientSession, APrefixThatNamesNoSessionIsReportedOnce)
{
    lipctest::isolatedRoot();
    const std::string stem = lipctest::uniquePrefix();
    // The third prefix pads the stem with x to 73 characters, one past the limit. This relies on
    // the stem being at most 73 characters long.
    for (const std::string& prefix : {stem + "/x", stem + " x", stem + std::string(73 - stem.size(), 'x')})
    {
        SCOPED_TRACE(prefix);
        ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(gLogLock);
            gLogLines.clear();
        }
        const Lct::LogSinks* previous = Lct::setLogSinks(&kCaptureSinks);
        {
            CountingClient c;
            c.startLIPCSession(0);
            const auto start = std::chrono::steady_clock::now();
            // Waiting for four passes checks that the refusal is reported once in all, not once
            // per pass.
            while (c.ticks.load() < 4 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_GE(c.ticks.load(), 4) << "fewer passes than looked for";
            EXPECT_FALSE(c.isConnected());
            c.stopLIPCSession();
        }
        Lct::setLogSinks(previous);
        std::lock_guard<std::mutex> lock(gLogLock);
        size_t errors = 0;
        // Each "<ERRO>" in the captured text is counted, and exactly one is expected.
        for (size_t at = gLogLines.find("<ERRO>"); at != std::string::npos; at = gLogLines.find("<ERRO>", at + 1))
            ++errors;
        EXPECT_EQ(errors, 1u) << gLogLines;
        EXPECT_NE(gLogLines.find("LIPC_SESSION_PREFIX " + prefix
                                 + " cannot name a session (letters, digits, - and _, at most 72 characters)"),
                  std::string::npos)
            << gLogLines;
    }
    ::unsetenv("LIPC_SESSION_PREFIX");
}

// Without a host a client probes, on every pass, for the session and for
// another user's objects under its own names. A probe makes no key file:
// an instance in a DAW that never met a host leaves nothing in the folder.
TEST(ClientSession, PassesWithoutAHostLeaveNoKeyFiles)
{
    const std::string root = lipctest::isolatedRoot();
    const std::string prefix = lipctest::uniquePrefix();
    ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
    std::string id;
    {
        CountingClient c;
        id = c.configGetClientID();
        c.startLIPCSession(0);
        const auto start = std::chrono::steady_clock::now();
        while (c.ticks.load() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(c.ticks.load(), 3) << "fewer passes than looked for";
        EXPECT_FALSE(c.isConnected());
        c.stopLIPCSession();
    }
    ::unsetenv("LIPC_SESSION_PREFIX");
    ASSERT_FALSE(id.empty());
    std::vector<std::string> left;
    if (DIR* dir = ::opendir(root.c_str()))
    {
        while (const dirent* e = ::readdir(dir))
        {
            const std::string name = e->d_name;
            // Any name in the isolated folder that carries the prefix or the client id counts as a
            // file left behind.
            if (name.find(prefix) != std::string::npos || name.find(id) != std::string::npos)
                left.push_back(name);
        }
        ::closedir(dir);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(ClientSession, LoopDurationIsClamped)
{
    ProbeClient c;
    // The duration is clamped to [100, 500] ms and the value in force is returned: 10 gives 100,
    // 250 stays, and 5000 gives 500.
    EXPECT_EQ(c.setAutoConnectLoopDurationMS(10), 100);
    EXPECT_EQ(c.setAutoConnectLoopDurationMS(250), 250);
    EXPECT_EQ(c.setAutoConnectLoopDurationMS(5000), 500);
}

} // namespace lipc_client_test
