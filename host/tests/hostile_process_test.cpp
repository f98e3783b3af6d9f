// A client gone bad against a real Q3DHost: lipc_hostile writes into the
// session's objects while a sender (lipc_clientd, mode 1) streams into a
// receiver (mode 3) wired {0 to 0}, {1 to 1}. After each write the host
// must live on (its heartbeat advances), take a new client, keep the pair
// sample-exact (or make it so again within 2 s of a rebuild), end within
// 5 s of SIGTERM and leave nothing of the session behind; the clients must
// neither crash nor hang and end within 5 s of SIGTERM. Then random writes
// per region. Under the asan tree the host runs with AddressSanitizer and
// UBSan, halting at the first report, so a report ends it with a status
// that is not 0.

#include "host_test_support.h"

#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using hosttest::msSince;
using hosttest::Process;

const char* const kStarted = "start Audio process start requested";
// How long the random rounds write, per region (a longer run:
// tools/hostile-rounds.sh).
constexpr int kRandomWrites = 3000;

long long steadyMS()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a sanitizer says when it finds something.
bool hasSanitizerReport(const std::string& out)
{
    return out.find("AddressSanitizer") != std::string::npos || out.find("runtime error") != std::string::npos
           || out.find("ThreadSanitizer") != std::string::npos || out.find("LeakSanitizer") != std::string::npos;
}

class HostileWriter : public hosttest::HostTest
{
public:
    // For the rows of the table.
    using HostTest::mNames;
    using HostTest::mRoot;
    using HostTest::newClientId;
    using HostTest::startHost;

    Process& startClient(const std::string& id, std::vector<std::string> args)
    {
        const std::string commands = mLogs + "/commands-" + std::to_string(mProcesses.size() + 1);
        std::ofstream(commands).flush();
        mClientIds.insert(id);
        args.insert(args.begin(), {"--id", id});
        args.insert(args.end(), {"--commands", commands});
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(QP_LIPC_CLIENTD_PATH, args, mLogs + "/clientd-" + std::to_string(mProcesses.size()) + ".log");
        mCommands[&p] = commands;
        return p;
    }

    void command(Process& p, const std::string& line) { std::ofstream(mCommands[&p], std::ios::app) << line << "\n"; }

    // Runs lipc_hostile to its end; its exit status.
    int hostile(const std::vector<std::string>& args, int ms = 10000, std::string* output = nullptr)
    {
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(QP_LIPC_HOSTILE_PATH, args, mLogs + "/hostile-" + std::to_string(mProcesses.size()) + ".log");
        const int status = p.wait(ms);
        if (output != nullptr)
            *output = p.output();
        EXPECT_EQ(status, 0) << p.output();
        return status;
    }

    // The host, then the receiver and the sender wired to it; true once the
    // receiver hears the sender.
    bool startSession()
    {
        mHost = &startHost();
        if (!mHost->waitFor(kStarted))
            return false;
        mReceiverId = newClientId();
        mSenderId = newClientId();
        mReceiver = &startClient(mReceiverId, {"--mode", "3", "--send", "2", "--return", "2", "--audio"});
        mSender = &startClient(mSenderId, {"--mode", "1", "--send", "2", "--connect", "self," + mReceiverId, "--wires",
                                           "0:0,1:1", "--audio"});
        return mReceiver->waitFor("established", 10000) && mSender->waitFor("established", 10000)
               && mReceiver->waitFor("audio answered", 10000);
    }

    std::uint64_t heartbeat() const
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        return session.isAttached() ? session->heartbeat() : 0;
    }

    void expectHostAlive()
    {
        const std::uint64_t before = heartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GT(heartbeat(), before) << "the heartbeat stood still\n" << mHost->output();
    }

    // A new client registers (and leaves again).
    void expectNewClientJoins()
    {
        Process& joiner = startClient(newClientId(), {"--mode", "1", "--send", "2"});
        EXPECT_TRUE(joiner.waitFor("established", 5000)) << joiner.output();
        joiner.signal(SIGTERM);
        EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
    }

    struct AudioCounts
    {
        long blocks = -1, answered = -1, wrong = -1;
    };

    // The receiver's audio counters, asked for now.
    AudioCounts audioCounts(Process& p)
    {
        const int before = p.count("audio blocks=");
        command(p, "audio report");
        const auto start = std::chrono::steady_clock::now();
        while (p.count("audio blocks=") <= before && msSince(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        static const std::regex line("audio blocks=([0-9]+) answered=([0-9]+) silent=[0-9]+ wrong=([0-9]+)");
        AudioCounts counts;
        const std::string out = p.output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            counts = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])};
        return counts;
    }

    // From 2 s after `writtenAt` on the receiver hears the sender
    // sample-exact: no wrong block, and nine blocks in ten answered (as the
    // plain audio test asks; a loaded machine may let one come late).
    void expectPairPlays(long long writtenAt)
    {
        const long long settled = writtenAt + 2000;
        while (steadyMS() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const AudioCounts first = audioCounts(*mReceiver);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const AudioCounts second = audioCounts(*mReceiver);
        const long blocks = second.blocks - first.blocks;
        EXPECT_GE(blocks, 60) << mReceiver->output();
        EXPECT_GE(second.answered - first.answered, blocks * 9 / 10) << mReceiver->output();
        EXPECT_EQ(second.wrong, first.wrong) << mReceiver->output();
        EXPECT_EQ(second.wrong, 0) << "every block heard is the sender's, sample for sample\n" << mReceiver->output();
    }

    // SIGTERM ends the host within 5 s (status 0: an orderly stop that
    // removed every segment), then each client within 5 s (status 0).
    void expectOrderlyEnd()
    {
        const auto start = std::chrono::steady_clock::now();
        mHost->signal(SIGTERM);
        const int status = mHost->wait(5000);
        EXPECT_EQ(status, 0) << "host ended with " << status << " after " << msSince(start) << " ms\n"
                             << mHost->output();
        EXPECT_FALSE(hasSanitizerReport(mHost->output())) << mHost->output();
        for (Process* client : {mReceiver, mSender})
        {
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait(5000), 0) << client->output();
            EXPECT_FALSE(hasSanitizerReport(client->output())) << client->output();
        }
    }

    // A semaphore that belongs to nobody in the session, named by the
    // writer: the host must neither use nor remove it.
    std::string makeBystander()
    {
        mBystander = "Hb" + std::to_string(::getpid()) + "x" + mPrefix.substr(1);
        sem_t* s = ::sem_open(("/" + mBystander).c_str(), O_CREAT, 0600, 0);
        EXPECT_NE(s, SEM_FAILED);
        if (s != SEM_FAILED)
            ::sem_close(s);
        return mBystander;
    }

    void TearDown() override
    {
        if (!mBystander.empty())
            ::sem_unlink(("/" + mBystander).c_str());
        HostTest::TearDown();
    }

    // Writes `name` as the record at `offset` of the session header names
    // it: its platform name (terminated) and its full name.
    void renameRecord(std::size_t offset, const std::string& name)
    {
        hostile({"write", "session", std::to_string(offset), "str", name, std::to_string(offset + name.size()), "u8",
                 "0", std::to_string(offset + 128), "str", name, std::to_string(offset + 128 + name.size()), "u8",
                 "0"});
    }

    std::map<const Process*, std::string> mCommands;
    std::string mReceiverId, mSenderId, mBystander;
    Process* mHost = nullptr;
    Process* mReceiver = nullptr;
    Process* mSender = nullptr;
};

// --- one row per case ---------------------------------------------------------------------

struct Row
{
    const char* name;
    // Empty, or what the row still lacks (the row is skipped).
    const char* missing;
    // The write; may check more on its own.
    std::function<void(HostileWriter&)> act;
    // Whether the pair may lose its connection for a moment (a rebuild).
    bool rebuilds = false;
};

constexpr std::size_t kNewData = offsetof(LIPC::SessionBuffer, mNewAudioDataAvailable);
constexpr std::size_t kRegistration = offsetof(LIPC::SessionBuffer, mRegistrationSemaphore);
constexpr std::size_t kEnded = offsetof(LIPC::SessionBuffer, mRegistrationEndedSemaphore);
constexpr std::size_t kCanRegister = offsetof(LIPC::SessionBuffer, mClientsCanRegisterMutex);
const char* const kPoolChecks =
    "the pool's bounds checks, bounded pool waits and the host's rebuild of the session list "
    "(branch pool) are not merged yet";

class HostileRows : public HostileWriter, public ::testing::WithParamInterface<Row>
{
};

TEST_P(HostileRows, HostAndGoodPairSurviveTheWrite)
{
    const Row& row = GetParam();
    if (row.missing[0] != '\0')
        GTEST_SKIP() << row.missing;
    ASSERT_TRUE(startSession()) << mHost->output() << mReceiver->output() << mSender->output();
    const long long writtenAt = steadyMS();
    row.act(*this);
    expectHostAlive();
    // The pair first: a registration itself may cost other clients a block
    // or two.
    expectPairPlays(writtenAt);
    expectNewClientJoins();
    expectOrderlyEnd();
    if (!mBystander.empty())
    {
        EXPECT_TRUE(hosttest::fileExists("/dev/shm/sem." + mBystander)) << "the host removed the writer's semaphore";
    }
}

const Row kRows[] = {
    {"RequestListNodeLinksFarAway", kPoolChecks,
     [](HostileWriter&) {
         // node prev/next of a request list and of the session list set to +2^44
     }},
    {"AllocatorBlockHeaderHugeSize", kPoolChecks, [](HostileWriter&) {}},
    {"PrevAimedAtTheActiveListRoot", kPoolChecks, [](HostileWriter&) {}},
    {"PoolStateWordAllocatorMutexIndexLinks", kPoolChecks, [](HostileWriter&) {}},
    {"NewAudioDataRecordRenamed", "", [](HostileWriter& t) { t.renameRecord(kNewData, t.makeBystander()); }},
    {"NewAudioDataInitialCountChanged", "",
     [](HostileWriter& t) {
         t.hostile({"write", "session", std::to_string(kNewData + 256), "u32", "7"});
     }},
    {"RegistrationRecordsRenamedAndRecounted", "",
     [](HostileWriter& t) {
         const std::string bystander = t.makeBystander();
         for (std::size_t record : {kRegistration, kEnded, kCanRegister})
             t.renameRecord(record, bystander);
         t.hostile({"write", "session", std::to_string(kCanRegister + 256), "u32", "max"});
     }},
    {"SecondHostWithTheSamePrefixAndAnotherRoot", "",
     [](HostileWriter& t) {
         char otherRoot[] = "/tmp/q3dhost-other-XXXXXX";
         ASSERT_NE(::mkdtemp(otherRoot), nullptr);
         ::setenv("LIPC_ROOT", otherRoot, 1);
         Process& second = t.startHost();
         ::setenv("LIPC_ROOT", t.mRoot.c_str(), 1);
         EXPECT_EQ(second.wait(10000), 1) << second.output();
         EXPECT_TRUE(second.has("<ERRO> start another Q3DHost serves this session")) << second.output();
         EXPECT_FALSE(second.has("scanPath")) << "a refused host looked for bundles\n" << second.output();
         const std::string key = std::string(otherRoot) + "/LIPC_" + t.mNames.session();
         EXPECT_FALSE(hosttest::fileExists(key)) << "a refused host made " << key;
         ::rmdir(otherRoot);
     }},
    {"BlockTimesNearTheInt64Extremes", "",
     [](HostileWriter& t) {
         t.hostile({"ring", t.mReceiverId, "max", "min", "9223372036854775806", "-9223372036854775807", "max", "min"});
         std::vector<std::string> stamps{"write", "send:" + t.mSenderId};
         for (int k = 0; k < LIPC::SHMSlices::kSliceCount; ++k)
         {
             const std::size_t at = offsetof(LIPC::SHMSlices, mSlices) + k * sizeof(LIPC::SHMSliceBuffer)
                                    + offsetof(LIPC::SHMSliceBuffer, mBlockTime);
             stamps.insert(stamps.end(), {std::to_string(at), "i64", k % 2 == 0 ? "max" : "min"});
         }
         t.hostile(stamps);
         t.hostile({"ring", t.mReceiverId, "-9223372036854775807", "9223372036854775805"});
     }},
    {"ZombieClientCountsAsGone", "",
     [](HostileWriter& t) {
         const std::string id = t.newClientId();
         Process& zombie = t.startClient(id, {"--mode", "3", "--send", "2", "--return", "2"});
         ASSERT_TRUE(zombie.waitFor("established", 5000)) << zombie.output();
         ::kill(zombie.pid(), SIGKILL); // and never waited for until the test ends
         EXPECT_TRUE(t.mHost->waitFor("client " + id + " is gone", 4000)) << t.mHost->output();
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// --- random writes per region ----------------------------------------------------------------

struct Round
{
    const char* name;
    const char* missing;
    // lipc_hostile random arguments after "random": object and region; "%r"
    // and "%s" stand for the receiver's and the sender's ids.
    std::vector<std::pair<std::string, std::string>> targets;
};

class HostileRounds : public HostileWriter, public ::testing::WithParamInterface<Round>
{
};

TEST_P(HostileRounds, HostNeitherReportsNorCrashesNorHangs)
{
    const Round& round = GetParam();
    if (round.missing[0] != '\0')
        GTEST_SKIP() << round.missing;
    ASSERT_TRUE(startSession()) << mHost->output() << mReceiver->output() << mSender->output();
    const auto expand = [&](std::string s) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"%r", mReceiverId}, {"%s", mSenderId}})
            for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from))
                s.replace(at, from.size(), to);
        return s;
    };
    unsigned seed = 1;
    for (const auto& [object, region] : round.targets)
    {
        const int writes = kRandomWrites / static_cast<int>(round.targets.size());
        hostile({"random", expand(object), region, std::to_string(writes), std::to_string(seed++), "300"}, 30000);
        EXPECT_FALSE(hasSanitizerReport(mHost->output())) << mHost->output();
    }
    expectHostAlive();
    expectNewClientJoins();
    expectOrderlyEnd();
}

// The session header proper: request, semaphore records, reserved words.
const std::string kHeader = "0:" + std::to_string(offsetof(LIPC::SessionBuffer, mClients));
// Every entry.
const std::string kEntries = std::to_string(offsetof(LIPC::SessionBuffer, mClients)) + ":"
                             + std::to_string(sizeof(LIPC::ClientEntry) * LIPC::SessionBuffer::kClientCount);
// What the host reads of a client's buffer (its two semaphore records are
// the client's own business).
const std::string kClientFields =
    "0:" + std::to_string(offsetof(LIPC::ClientBuffer, mClientMustDisconnect)) + ","
    + std::to_string(offsetof(LIPC::ClientBuffer, mReadIndex)) + ":"
    + std::to_string(offsetof(LIPC::ClientBuffer, mKeepAliveTimestampMutex) - offsetof(LIPC::ClientBuffer, mReadIndex));
// The slice headers.
const std::string kSliceHeaders = "0:" + std::to_string(LIPC::SHMSlices::kHeaderBytes);

const Round kRounds[] = {
    {"SessionHeader", "", {{"session", kHeader}}},
    {"Entries", "", {{"session", kEntries}}},
    {"GoodClientsSegmentsAndSlices",
     "",
     {{"client:%r", kClientFields},
      {"send:%s", kSliceHeaders},
      {"return:%r", kSliceHeaders},
      {"send:%r", kSliceHeaders}}},
    {"PoolHeader", kPoolChecks, {{"pool", "header"}}},
    {"PoolIndex", kPoolChecks, {{"pool", "index"}}},
    {"PoolNodes", kPoolChecks, {{"pool", "nodes"}}},
};

INSTANTIATE_TEST_SUITE_P(Regions, HostileRounds, ::testing::ValuesIn(kRounds),
                         [](const ::testing::TestParamInfo<Round>& round) { return std::string(round.param.name); });

} // namespace
