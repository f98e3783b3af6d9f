// Who is who in a session, against real Q3DHost and lipc_clientd processes:
// - a dead client whose pid another process took (forced in a pid namespace
//   of its own through ns_last_pid) is reaped all the same: its id joins
//   again, and an orderly stop leaves nothing of it;
// - two sessions whose prefixes the old 29-character semaphore names merged
//   (anagrams in their first eight bytes) share nothing: each host serves
//   its own clients, and one host's stop leaves the other's session open;
// - two client ids of one session with swapped bytes (Mix1Mix2-..., and
//   Mix2Mix1-...) keep semaphores of their own: one leaves, the other plays;
// - an id another user blocked (a semaphore file or a segment under one of
//   its names, made first) is said so once, naming the object, its owner
//   and the fix; the object is never touched, and the id joins once the
//   object is removed.
// In each the host lives, a good pair is sample-exact within 2 s, a new
// client joins, SIGTERM ends the host within 5 s and nothing is left.

#include "host_test_support.h"

#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hostile_names_test {

using hosttest::kStarted;
using hosttest::msSince;
using hosttest::nowMS;
using hosttest::Process;

class Names : public hosttest::PairTest
{
protected:
    void expectJoinAndOrderlyStop()
    {
        Process& joiner = startClient(newClientId(), {"--mode", "1", "--send", "2"});
        EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output() << mHost->output();
        const auto start = std::chrono::steady_clock::now();
        mHost->signal(SIGTERM);
        EXPECT_EQ(mHost->wait(5000), 0) << "after " << msSince(start) << " ms\n" << mHost->output();
        for (Process* client : {mReceiver, mSender, &joiner})
        {
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait(5000), 0) << client->output();
        }
    }

    // True when no segment is left under the key file of `name`.
    bool noSegmentNamed(const std::string& name) const
    {
        const int key = LIPC::shmKey(name.c_str());
        return key == -1 || (::shmget(key, 0, 0) == -1 && errno == ENOENT);
    }
};

// Run inside a pid namespace of its own (unshare --pid --fork --mount-proc):
// host; a client that registers and is killed; its pid handed to a sleeper
// through ns_last_pid; the host must reap the dead client, the id join
// again, and the host stop within 5 s.
constexpr const char* kPidReuseScript = R"SH(set -u
host=$1; clientd=$2; id=$3; logs=$4
waitfor() { for i in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
"$host" > "$logs/ns-host.log" 2>&1 & hp=$!
waitfor "$logs/ns-host.log" "start Audio process start requested" || { echo "no host"; exit 1; }
"$clientd" --id "$id" --mode 1 --send 2 > "$logs/ns-client1.log" 2>&1 & cp=$!
waitfor "$logs/ns-client1.log" "established" || { echo "no client"; exit 1; }
kill -KILL $cp; wait $cp 2>/dev/null
echo $((cp - 1)) > /proc/sys/kernel/ns_last_pid || { echo "no ns_last_pid"; exit 2; }
sleep 600 & sp=$!
echo "pid $cp taken by $sp"
waitfor "$logs/ns-host.log" "client $id is gone" && echo "reaped"
"$clientd" --id "$id" --mode 1 --send 2 > "$logs/ns-client2.log" 2>&1 & c2=$!
waitfor "$logs/ns-client2.log" "established id=$id " && echo "joined again"
kill -TERM $c2; wait $c2
start=$(date +%s%N)
kill -TERM $hp; wait $hp; status=$?
echo "host stopped status=$status ms=$(( ($(date +%s%N) - start) / 1000000 ))"
kill -KILL $sp
)SH";

TEST_F(Names, DeadClientWhosePidWasTakenIsReaped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a pid namespace of our own needs root";
    const std::string script = mLogs + "/pid-reuse.sh";
    std::ofstream(script) << kPidReuseScript;
    const std::string id = newClientId();
    Process& ns = *mProcesses.emplace_back(std::make_unique<Process>());
    ns.start("/usr/bin/unshare",
             {"--pid", "--fork", "--mount-proc", "/bin/sh", script, QP_Q3DHOST_PATH, QP_LIPC_CLIENTD_PATH, id, mLogs},
             mLogs + "/pid-reuse.log");
    const int status = ns.wait(60000);
    const std::string out = ns.output();
    if (status != 0 && (out.find("unshare") != std::string::npos || out.find("no ns_last_pid") != std::string::npos))
        GTEST_SKIP() << "no pid namespace here: " << out;
    ASSERT_EQ(status, 0) << out;
    std::smatch taken;
    ASSERT_TRUE(std::regex_search(out, taken, std::regex("pid ([0-9]+) taken by ([0-9]+)"))) << out;
    if (taken[1] != taken[2])
        GTEST_SKIP() << "the pid could not be handed on: " << out;
    const std::string host = hosttest::readFile(mLogs + "/ns-host.log");
    EXPECT_NE(out.find("reaped"), std::string::npos) << out << host;
    EXPECT_NE(out.find("joined again"), std::string::npos) << out << hosttest::readFile(mLogs + "/ns-client2.log");
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(out, stopped, std::regex("host stopped status=([0-9]+) ms=([0-9]+)"))) << out;
    EXPECT_EQ(stopped[1], "0") << host;
    EXPECT_LT(std::stol(stopped[2]), 5000) << host;
    // The fixture checks the semaphores by name; the segments were made by
    // processes of the namespace, so they are looked up by name here.
    for (const std::string& name : {id, id + "-send", id + "-return", mNames.session(), mNames.version()})
        EXPECT_TRUE(noSegmentNamed(name)) << name << " left\n" << host;
}

// "Mix1Mix2" and "Mix2Mix1": the first two 32-bit words swapped, which kept
// the old names' word sum; the rest (from byte 8) is equal.
std::string swappedWords(const std::string& tail, bool swapped) { return (swapped ? "Mix2Mix1" : "Mix1Mix2") + tail; }

TEST_F(Names, SessionsWithMergedOldNamesShareNothing)
{
    // Prefixes equal from byte 8, anagrams in bytes 0 to 7.
    const std::string tail = mPrefix.substr(8);
    const std::string prefixA = swappedWords(tail, false), prefixB = swappedWords(tail, true);
    ::setenv("LIPC_SESSION_PREFIX", prefixA.c_str(), 1);
    mPrefix = prefixA;
    mNames = LIPC::SessionNames(prefixA);
    ASSERT_TRUE(startPair()) << mHost->output() << mReceiver->output();

    // Session B: its own key-file folder and prefix, its own host and client.
    char pattern[] = "/tmp/q3dhost-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string rootB = pattern;
    ::setenv("LIPC_ROOT", rootB.c_str(), 1);
    ::setenv("LIPC_SESSION_PREFIX", prefixB.c_str(), 1);
    Process& hostB = startHost();
    const bool hostBUp = hostB.waitFor(kStarted);
    const std::string clientB = newClientId();
    Process& inB = startClient(clientB, {"--mode", "1", "--send", "2"});
    ::setenv("LIPC_ROOT", mRoot.c_str(), 1);
    ::setenv("LIPC_SESSION_PREFIX", prefixA.c_str(), 1);
    ASSERT_TRUE(hostBUp) << hostB.output();
    EXPECT_TRUE(inB.waitFor("established", hosttest::kJoinMs)) << inB.output();
    EXPECT_TRUE(hostB.waitFor("CLIENT REGISTRATION (" + clientB + ")", 5000)) << hostB.output();

    // A client of A is registered by A's host, not B's.
    const std::string clientA = newClientId();
    Process& inA = startClient(clientA, {"--mode", "1", "--send", "2"});
    EXPECT_TRUE(inA.waitFor("established", hosttest::kJoinMs)) << inA.output();
    EXPECT_TRUE(mHost->waitFor("CLIENT REGISTRATION (" + clientA + ")", 5000)) << mHost->output();
    EXPECT_FALSE(hostB.has("CLIENT REGISTRATION (" + clientA + ")")) << hostB.output();

    // B stops and removes its session: A's stays whole.
    inB.signal(SIGTERM);
    EXPECT_EQ(inB.wait(5000), 0) << inB.output();
    hostB.signal(SIGTERM);
    EXPECT_EQ(hostB.wait(5000), 0) << hostB.output();
    for (const std::string& name : sessionSemaphores())
        EXPECT_TRUE(hosttest::fileExists(hosttest::semaphoreFile(name))) << name << " went with the other session";
    const long long at = nowMS();
    expectPairExact(at);
    inA.signal(SIGTERM);
    EXPECT_EQ(inA.wait(5000), 0) << inA.output();
    expectJoinAndOrderlyStop();

    // Nothing of B is left either.
    for (const char* suffix :
         {LIPC::SessionBuffer::kRegistrationSuffix, LIPC::SessionBuffer::kRegistrationEndedSuffix,
          LIPC::SessionBuffer::kNewAudioDataSuffix, LIPC::SessionBuffer::kClientsCanRegisterSuffix})
        EXPECT_FALSE(hosttest::fileExists(hosttest::semaphoreFile(prefixB + "_SESSION" + suffix))) << suffix;
    for (const std::string& s : clientSemaphores(clientB))
        EXPECT_FALSE(hosttest::fileExists(hosttest::semaphoreFile(s))) << s;
    hosttest::removeFolder(rootB);
}

TEST_F(Names, ClientIdsWithMergedOldNamesKeepTheirOwnSemaphores)
{
    ASSERT_TRUE(startPair()) << mHost->output() << mReceiver->output();
    const std::string tail = "-" + newClientId();
    const std::string first = swappedWords(tail, false), second = swappedWords(tail, true);
    Process& one = startClient(first, {"--mode", "1", "--send", "2"});
    Process& two = startClient(second, {"--mode", "1", "--send", "2"});
    ASSERT_TRUE(one.waitFor("established id=" + first, 10000)) << one.output();
    ASSERT_TRUE(two.waitFor("established id=" + second, 10000)) << two.output();
    for (const std::string& s : clientSemaphores(second))
        ASSERT_TRUE(hosttest::fileExists(hosttest::semaphoreFile(s))) << s;

    one.signal(SIGTERM);
    EXPECT_EQ(one.wait(5000), 0) << one.output();
    EXPECT_TRUE(mHost->waitFor("CLIENT UNREGISTRATION (" + first + ")", 5000)) << mHost->output();
    // The other keeps its ClientMustDisconnect and slice access semaphores,
    // and its registration: three of its passes go by unaltered.
    for (const std::string& s : clientSemaphores(second))
        EXPECT_TRUE(hosttest::fileExists(hosttest::semaphoreFile(s))) << s << " went with " << first;
    const int registrations = two.count("established");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(two.count("established"), registrations) << two.output();
    EXPECT_FALSE(two.has("altered by another party")) << two.output();
    const long long at = nowMS();
    expectPairExact(at);

    // Told to leave at the stop, it answers as itself.
    expectJoinAndOrderlyStop();
    EXPECT_TRUE(mHost->has("CLIENT UNREGISTRATION (" + second + ")")) << mHost->output();
    two.signal(SIGTERM);
    EXPECT_EQ(two.wait(5000), 0) << two.output();
}

TEST_F(Names, SquattedIdSaysSoOnceAndNeverTouchesTheObject)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "objects of another user need root";
    constexpr uid_t kOther = 65534;
    ASSERT_TRUE(startPair()) << mHost->output() << mReceiver->output();

    struct Case
    {
        const char* what;
        std::function<void(const std::string&id)> squat, remove;
    };
    int segment = -1;
    const Case cases[] = {
        {"semaphore file",
         [&](const std::string& id) {
             const std::string file = hosttest::semaphoreFile(id + LIPC::ClientBuffer::kMustDisconnectSuffix);
             const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             ASSERT_NE(fd, -1) << file;
             ASSERT_EQ(::ftruncate(fd, 32), 0);
             ASSERT_EQ(::fchown(fd, kOther, kOther), 0);
             ::close(fd);
         },
         [&](const std::string& id) {
             const std::string file = hosttest::semaphoreFile(id + LIPC::ClientBuffer::kMustDisconnectSuffix);
             struct stat st
             {
             };
             EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "the other user's file went";
             EXPECT_EQ(st.st_uid, kOther);
             EXPECT_EQ(st.st_size, 32) << "the other user's file was written";
             EXPECT_EQ(::unlink(file.c_str()), 0);
         }},
        {"shm segment",
         [&](const std::string& id) {
             segment = ::shmget(LIPC::shmKey(id.c_str()), 4096, IPC_CREAT | IPC_EXCL | 0600);
             ASSERT_NE(segment, -1);
             shmid_ds ds{};
             ASSERT_EQ(::shmctl(segment, IPC_STAT, &ds), 0);
             ds.shm_perm.uid = kOther;
             ASSERT_EQ(::shmctl(segment, IPC_SET, &ds), 0);
         },
         [&](const std::string&) {
             shmid_ds ds{};
             EXPECT_EQ(::shmctl(segment, IPC_STAT, &ds), 0) << "the other user's segment went";
             EXPECT_EQ(ds.shm_perm.uid, kOther);
             EXPECT_EQ(ds.shm_nattch, 0u) << "the other user's segment was attached";
             EXPECT_EQ(::shmctl(segment, IPC_RMID, nullptr), 0);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string id = newClientId();
        c.squat(id);
        Process& blocked = startClient(id, {"--mode", "1", "--send", "2"});
        ASSERT_TRUE(blocked.waitFor("is blocked by", 5000)) << blocked.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // passes go by
        EXPECT_EQ(blocked.count("is blocked by"), 1) << blocked.output();
        const std::string said = blocked.output();
        EXPECT_NE(said.find(c.what), std::string::npos) << said;
        EXPECT_NE(said.find("of uid 65534: remove it"), std::string::npos) << said;
        EXPECT_FALSE(blocked.has("established")) << said;
        EXPECT_FALSE(blocked.has("Refused")) << "the object was tried\n" << said;
        c.remove(id);
        EXPECT_TRUE(blocked.waitFor("established id=" + id, 5000)) << blocked.output() << mHost->output();
        blocked.signal(SIGTERM);
        EXPECT_EQ(blocked.wait(5000), 0) << blocked.output();
    }
    expectJoinAndOrderlyStop();
}

TEST_F(Names, SquattedGeneratedIdIsGivenUpForAFreshOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "objects of another user need root";
    Process* host = &startHost();
    ASSERT_TRUE(host->waitFor(kStarted, 10000)) << host->output();
    // No id given: the client generates its own.
    Process& client = startClient("", {"--mode", "1", "--send", "2"});
    ASSERT_TRUE(client.waitFor("established id=", 10000)) << client.output();
    const std::regex established("established id=(\\S+)");
    std::smatch m;
    const std::string first = client.output();
    ASSERT_TRUE(std::regex_search(first, m, established)) << first;
    const std::string generated = m[1];
    mClientIds.insert(generated);
    const std::string file = hosttest::semaphoreFile(generated + LIPC::ClientBuffer::kMustDisconnectSuffix);

    // The host stops; the client leaves, removes its objects and waits for
    // the next host. Another user takes one of its names meanwhile.
    host->signal(SIGTERM);
    ASSERT_EQ(host->wait(5000), 0) << host->output();
    const auto start = std::chrono::steady_clock::now();
    while (hosttest::fileExists(file) && msSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1) << file;
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);

    host = &startHost();
    EXPECT_TRUE(client.waitFor("a fresh id taken", 10000)) << client.output();
    EXPECT_TRUE(waitForCount(client, "established id=", 2, 10000)) << client.output() << host->output();
    const std::string all = client.output();
    std::string second;
    for (std::sregex_iterator it(all.begin(), all.end(), established), end; it != end; ++it)
        second = (*it)[1];
    mClientIds.insert(second);
    EXPECT_NE(second, generated);
    EXPECT_EQ(client.count("is blocked by"), 1) << all;
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "the other user's file went";
    EXPECT_EQ(st.st_uid, 65534u);
    ::unlink(file.c_str());
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(5000), 0) << client.output();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(5000), 0) << host->output();
}

} // namespace hostile_names_test
