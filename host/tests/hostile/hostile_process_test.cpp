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

#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/tests/semaphore_mappings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <regex>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hostile_process_test {

using hosttest::msSince;
using hosttest::Process;

const char* const kStarted = "start Audio process start requested";
// How many writes a random round makes per region; QP_HOSTILE_WRITES sets
// another count (tools/hostile-rounds.sh runs long rounds with it).
int randomWrites()
{
    const char* v = std::getenv("QP_HOSTILE_WRITES");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 3000;
}

class HostileWriter : public hosttest::PairClients
{
public:
    // For the rows of the table.
    using HostTest::command;
    using HostTest::keyOf;
    using HostTest::mClientIds;
    using HostTest::mLogs;
    using HostTest::mNames;
    using HostTest::mPrefix;
    using HostTest::mProcesses;
    using HostTest::mRoot;
    using HostTest::newClientId;
    using HostTest::sessionSemaphores;
    using HostTest::start;
    using HostTest::startClient;
    using HostTest::startHost;
    using HostTest::waitForCount;
    using PairClients::mReceiver;
    using PairClients::mReceiverId;
    using PairClients::mSender;
    using PairClients::mSenderId;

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
        if (!mHost->waitFor(kStarted, hosttest::kJoinMs))
            return false;
        startPairClients(kFifoAudio);
        // A third client asks for the receiver's connections once a second,
        // as a DAW's connection thread would (each query takes the
        // registration lock, which frame assembly still waits on).
        mQuerier = &startClient(newClientId(), {"--mode", "1", "--send", "2", "--query", "0," + mReceiverId + ",1000"});
        return mQuerier->waitFor("established", hosttest::kJoinMs) && pairHears();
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
        EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output();
        joiner.signal(SIGTERM);
        EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
    }

    // From 2 s after `writtenAt` on the receiver hears the sender
    // sample-exact: a row of kPlayRow blocks answered, no wrong block until
    // then, and the pair connected throughout. The share of blocks answered
    // in time is the plain audio test's to hold: under the sanitizer trees
    // on a loaded machine many come late and count as silent, which is no
    // fault of the write.
    // A row whose write makes the pair register again (`rejoins`) waits for
    // that in its act; the pair must then not leave again.
    void expectPairPlays(long long writtenAt, bool rejoins = false)
    {
        const int leftBefore = mReceiver->count("disconnected");
        const PlayWindow w = playWindowAfter(*mReceiver, writtenAt);
        EXPECT_GE(w.last.row, kPlayRow) << mReceiver->output();
        EXPECT_EQ(w.wrong(), 0) << "every block heard is the sender's, sample for sample\n" << mReceiver->output();
        if (rejoins)
            EXPECT_EQ(mReceiver->count("disconnected"), leftBefore) << mReceiver->output();
        else
            EXPECT_FALSE(mReceiver->has("disconnected")) << mReceiver->output();
    }

    // Waits until the receiver and the sender have registered again after
    // a write that made them leave.
    void expectPairRegistersAgain(int ms = 10000)
    {
        EXPECT_TRUE(waitForCount(*mReceiver, "established", 2, ms)) << mReceiver->output() << mHost->output();
        EXPECT_TRUE(waitForCount(*mSender, "established", 2, ms)) << mSender->output() << mHost->output();
    }

    // SIGTERM ends the host within 5 s (status 0: an orderly stop that
    // removed every segment), then each client within 5 s (status 0).
    long long expectOrderlyEnd()
    {
        const auto start = std::chrono::steady_clock::now();
        mHost->signal(SIGTERM);
        const int status = mHost->wait(5000);
        const long long stoppedMS = msSince(start);
        EXPECT_EQ(status, 0) << "host ended with " << status << " after " << msSince(start) << " ms\n"
                             << mHost->output();
        EXPECT_FALSE(hosttest::sanitizerReported(mHost->output())) << mHost->output();
        for (Process* client : {mReceiver, mSender, mQuerier})
        {
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait(5000), 0) << client->output();
            EXPECT_FALSE(hosttest::sanitizerReported(client->output())) << client->output();
        }
        return stoppedMS;
    }

    // The receiver answers blocks again within `ms` of `since`: its count
    // of answered blocks grows by 20 or more between two of its reports,
    // 250 ms apart. How long after `since` that was seen, or -1.
    long long answersAgainWithin(long long since, int ms)
    {
        long answered = audioCounts(*mReceiver).answered;
        while (hosttest::nowMS() < since + ms)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const long now = audioCounts(*mReceiver).answered;
            if (now - answered >= 20)
                return hosttest::nowMS() - since;
            answered = now;
        }
        return -1;
    }

    // A new pair joins and sounds: a receiver hears a new sender.
    void expectNewPairSounds()
    {
        const std::string receiverId = newClientId();
        Process& receiver = startClient(receiverId, {"--mode", "3", "--send", "2", "--return", "2", "--audio"});
        Process& sender = startClient(newClientId(), {"--mode", "1", "--send", "2", "--connect", "self," + receiverId,
                                                      "--wires", "0:0,1:1", "--audio"});
        EXPECT_TRUE(receiver.waitFor("audio answered", 8000 * hosttest::kSlow))
            << receiver.output() << sender.output() << mHost->output();
        for (Process* p : {&sender, &receiver})
        {
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait(5000), 0) << p->output();
        }
    }

    // A semaphore that belongs to nobody in the session, named by the
    // writer: the host must neither use nor remove it.
    std::string makeBystander()
    {
        mBystander = "b" + mPrefix; // a platform name as it stands: no derived name starts with 'b'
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

    // The pool as lipc_hostile locates it: each list's root and its nodes'
    // records, as offsets from the start of the pool.
    struct PoolMap
    {
        std::map<std::string, std::size_t> roots;
        std::map<std::string, std::vector<std::size_t>> nodes;
    };

    PoolMap locatePool()
    {
        std::string out;
        hostile({"locate", "pool"}, 10000, &out);
        PoolMap map;
        std::istringstream lines(out);
        std::string kind, list;
        std::string line;
        while (std::getline(lines, line))
        {
            std::istringstream f(line);
            f >> kind;
            if (kind == "root")
            {
                std::size_t at = 0;
                f >> list >> at;
                map.roots[list] = at;
            }
            else if (kind == "node")
            {
                std::size_t k = 0, at = 0;
                f >> list >> k >> at;
                map.nodes[list].push_back(at);
            }
        }
        return map;
    }

    // Writes an offset pointer at `field` of the pool aimed at `target`
    // (both offsets from the start of the pool): the raw value is the
    // distance.
    void aimPoolPointer(std::size_t field, long long distance)
    {
        hostile({"write", "pool", std::to_string(field), "i64", std::to_string(distance)});
    }

    // A client that registers after a write: its request list is merged,
    // which is where the host meets the damage.
    void joinAfterTheWrite()
    {
        Process& joiner =
            startClient(newClientId(), {"--mode", "1", "--send", "2", "--connect", "self," + mReceiverId});
        EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output() << mHost->output();
        joiner.signal(SIGTERM);
        EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
    }

    // A DAW-like process playing the real LV2 in real time, joined to the
    // session, beside the pair. Where the plug-in is not built (the
    // sanitizer trees) the row runs without it.
    void startDaw()
    {
#ifdef QP_SESSION_DAW_PATH
        const int before = mHost->count("CLIENT REGISTRATION (");
        mDaw = &start(QP_SESSION_DAW_PATH, {QP_LV2_BUNDLE_DIR}, "daw");
        ASSERT_TRUE(mDaw->waitFor("running", hosttest::kJoinMs)) << mDaw->output();
        ASSERT_TRUE(waitForCount(*mHost, "CLIENT REGISTRATION (", before + 1, hosttest::kJoinMs))
            << "the plug-in did not join\n"
            << mHost->output() << mDaw->output();
#endif
    }

    // The DAW's counters as it last reported them: blocks played, output
    // samples that were not numbers (-1 each before its first report).
    struct DawCounts
    {
        long blocks = -1, nonfinite = -1;
    };
    DawCounts dawCounts() const
    {
        static const std::regex line("blocks=([0-9]+) late=[0-9]+ nonfinite=([0-9]+)");
        DawCounts counts;
        const std::string out = mDaw->output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            counts = {std::stol((*it)[1]), std::stol((*it)[2])};
        return counts;
    }

    // The DAW played through the damage (it reported more blocks at its end
    // than at its start, `atStart`), plays on after it, its output numbers
    // throughout, and ends on SIGTERM with 0: never by a signal.
    void expectDawPlayedOn(const DawCounts& atStart)
    {
        if (mDaw == nullptr)
            return;
        ASSERT_FALSE(mDaw->ended()) << mDaw->output();
        const DawCounts atEnd = dawCounts();
        EXPECT_GT(atEnd.blocks, atStart.blocks) << "the DAW stood still during the damage\n" << mDaw->output();
        // 40 blocks more (0.4 s of audio) once all is repaired.
        const auto start = std::chrono::steady_clock::now();
        while (dawCounts().blocks < atEnd.blocks + 40 && !mDaw->ended()
               && hosttest::msSince(start) < 10000 * hosttest::kSlow)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const DawCounts after = dawCounts();
        EXPECT_GE(after.blocks, atEnd.blocks + 40) << mDaw->output();
        EXPECT_EQ(after.nonfinite, 0) << mDaw->output();
        std::printf("[ figures ] DAW with the LV2: %ld blocks played during the damage, %ld after\n",
                    atEnd.blocks - atStart.blocks, after.blocks - atEnd.blocks);
        mDaw->signal(SIGTERM);
        EXPECT_EQ(mDaw->wait(10000), 0) << mDaw->output();
    }

    std::string mBystander;
    Process* mDaw = nullptr;
    Process* mHost = nullptr;
    Process* mQuerier = nullptr;
};

// --- one row per case ---------------------------------------------------------------------

// The undefined-behaviour sanitizer checks a vptr through a pipe of its
// own: in a client held to one free descriptor it reports every virtual call
// as one on an invalid object.
#ifdef QP_ASAN
constexpr const char* kDescriptorsForTheRuntime = "the sanitizer runtime needs descriptors of its own";
#else
constexpr const char* kDescriptorsForTheRuntime = "";
#endif

struct Row
{
    const char* name;
    // Empty, or what the row still lacks (the row is skipped).
    const char* missing;
    // The write; may check more on its own.
    std::function<void(HostileWriter&)> act;
    // Whether the pair may lose its connection for a moment (a rebuild).
    bool rebuilds = false;
    // > 0: the row runs in private IPC and mount namespaces, with a tmpfs of
    // that many MB on /dev/shm (the whole row, host and clients included).
    int shmMB = 0;
    // The stop must take under a second, every client answering the host.
    bool quickStop = false;
};

// Set in the process that runs a row in its private namespaces.
bool inPrivateShm() { return std::getenv("QP_HOSTILE_PRIVATE_SHM") != nullptr; }

// Runs the row `name` again in private IPC and mount namespaces with a
// tmpfs of `mb` MB on /dev/shm; its exit status.
int runInPrivateShm(HostileWriter& t, const std::string& name, int mb, std::string& output)
{
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return -1;
    t.mProcesses.push_back(std::make_unique<Process>());
    Process& p = *t.mProcesses.back();
    p.start("/usr/bin/unshare",
            {"--ipc", "--mount", "--propagation", "private", "/bin/sh", "-c",
             // The run's own shard and filter settings are not the row's.
             "mount -t tmpfs -o size=" + std::to_string(mb)
                 + "m,mode=1777,nosuid,nodev qp-small-shm /dev/shm && exec env -u GTEST_TOTAL_SHARDS -u "
                   "GTEST_SHARD_INDEX -u GTEST_FILTER -u GTEST_OUTPUT QP_HOSTILE_PRIVATE_SHM=1 \"$0\" "
                   "--gtest_filter=\"$1\"",
             self, "Cases/HostileRows.HostAndGoodPairSurviveTheWrite/" + name},
            t.mLogs + "/private-shm.log");
    const int status = p.wait(240000);
    output = p.output();
    return status;
}

// Fills this row's own /dev/shm (a small tmpfs) with a file of its session
// until at most `leave` bytes are free; release() frees it all again.
class ShmFiller
{
public:
    explicit ShmFiller(const std::string& prefix) : mPath("/dev/shm/" + prefix + "_FILLER") {}
    ~ShmFiller() { release(); }

    void fill(std::size_t leave)
    {
        if (mFd == -1)
            mFd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(mFd, -1);
        // Pages of 4 KB at the end: whatever another process frees meanwhile
        // is taken too.
        const std::vector<char> chunk(64 * 1024, '\x11');
        for (std::size_t step : {chunk.size(), std::size_t{4096}})
            for (;;)
            {
                const ssize_t n = ::pwrite(mFd, chunk.data(), step, mSize);
                if (n <= 0)
                    break;
                mSize += n;
            }
        ASSERT_GT(mSize, 0);
        if (leave > 0)
        {
            mSize -= static_cast<off_t>(leave);
            ASSERT_EQ(::ftruncate(mFd, mSize), 0);
        }
    }
    void release()
    {
        if (mFd == -1)
            return;
        ::close(mFd);
        ::unlink(mPath.c_str());
        mFd = -1;
    }

private:
    std::string mPath;
    int mFd = -1;
    off_t mSize = 0;
};

// Shrinks a file under everyone's mapping, as `truncate -s 0` does.
void shrink(const std::string& path)
{
    EXPECT_EQ(::truncate(path.c_str(), 0), 0) << path << ": " << std::strerror(errno);
}

// Removes the segment `name` (IPC_RMID) and makes another under its key,
// owner-only and of the same size, as another party of the user can.
void replaceSegment(HostileWriter& t, const std::string& name, std::size_t size)
{
    const int key = t.keyOf(name);
    const int id = ::shmget(key, 0, 0);
    ASSERT_NE(id, -1) << name;
    ASSERT_EQ(::shmctl(id, IPC_RMID, nullptr), 0) << name;
    ASSERT_NE(::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600), -1) << name << ": " << std::strerror(errno);
}

// One session semaphore shrunk while the pair streams, then (once the host
// made it again) removed: each time the pair answers again within 5 s.
void loseSessionSemaphore(HostileWriter& t, const char* suffix)
{
    const std::string file = hosttest::semaphoreFile(t.mNames.session() + suffix);
    const int madeBefore = t.mHost->count("made again");
    const long long shrunkAt = hosttest::nowMS();
    shrink(file);
    EXPECT_TRUE(t.waitForCount(*t.mHost, "made again", madeBefore + 1, 5000)) << t.mHost->output();
    const long long afterShrink = t.answersAgainWithin(shrunkAt, 5000 * hosttest::kSlow);
    EXPECT_GE(afterShrink, 0) << t.mReceiver->output() << t.mSender->output() << t.mHost->output();
    const long long removedAt = hosttest::nowMS();
    EXPECT_EQ(::unlink(file.c_str()), 0) << file;
    EXPECT_TRUE(t.waitForCount(*t.mHost, "made again", madeBefore + 2, 5000)) << t.mHost->output();
    const long long afterRemoval = t.answersAgainWithin(removedAt, 5000 * hosttest::kSlow);
    EXPECT_GE(afterRemoval, 0) << t.mReceiver->output() << t.mSender->output() << t.mHost->output();
    std::printf("[ figures ] %s: answering again %lld ms after the shrink, %lld ms after the removal\n", suffix,
                afterShrink, afterRemoval);
}

// Writes `bytes` into the file at `offset`, as a stray pointer of another
// party would; a file the host is making again meanwhile may be missing.
void scribble(const std::string& path, std::size_t offset, const std::vector<unsigned char>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return;
    (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
}

// Waits until the host has made nothing again for `quietMS` (its repairs
// after a damage are over); false when that never came within `ms`.
bool repairsSettle(HostileWriter& t, int quietMS = 2500, int ms = 30000 * hosttest::kSlow)
{
    const long long until = hosttest::nowMS() + ms;
    int seen = t.mHost->count("made again");
    long long quietSince = hosttest::nowMS();
    while (hosttest::nowMS() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = t.mHost->count("made again");
        if (now != seen)
        {
            seen = now;
            quietSince = hosttest::nowMS();
        }
        else if (hosttest::nowMS() - quietSince >= quietMS)
            return true;
    }
    return false;
}

// True while every session semaphore's file holds what the session can have
// written (the host has repaired what it had to).
bool semaphoresWhole(HostileWriter& t)
{
    for (const std::string& name : t.sessionSemaphores())
    {
        const LIPC::SemaphoreHandle h(name, 0, LIPC::SemaphoreHandle::Opening::existingOnly);
        if (!h.isOpen() || !h.plausible())
            return false;
    }
    return true;
}

// When the answering the receiver was in at `at` (steady-clock ms, as it
// reports its blocks) began; when it was silent then, when it next turned to
// answered; -1 when neither. A silence that begins after `at` (a block the
// host of a loaded machine was late for) does not count.
long long answeringSince(const hosttest::Process& receiver, long long at)
{
    static const std::regex line("audio (silence|answered|wrong) ([0-9]+)");
    const std::string out = receiver.output();
    long long since = -1;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    {
        const bool answered = (*it)[1] == "answered";
        const long long ms = std::stoll((*it)[2]);
        if (ms <= at)
            since = answered ? ms : -1;
        else if (since == -1 && answered)
            return ms;
    }
    return since;
}

// After a damage the host repairs: the repairs end, and the pair answers
// again within `boundMS` (3 s) of the damage's end, for good. Measured once
// all is settled (bounded by the test's own time-outs): from the damage's
// end to the first block of the answering the pair was in once the repairs
// had settled (what came after is not theirs); 0 when it never stopped.
void expectAnswersAgainAfterRepairs(HostileWriter& t, const char* what, long long boundMS = 3000)
{
    const long long damageEnded = hosttest::nowMS();
    const long long until = damageEnded + 30000LL * hosttest::kSlow;
    while (!semaphoresWhole(t) && hosttest::nowMS() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(semaphoresWhole(t)) << t.mHost->output();
    std::printf("[ figures ] %s: every semaphore whole %lld ms after the damage\n", what,
                hosttest::nowMS() - damageEnded);
    ASSERT_TRUE(repairsSettle(t)) << t.mHost->output();
    const long long settled = hosttest::nowMS();
    const long long again = t.answersAgainWithin(settled, 30000 * hosttest::kSlow);
    ASSERT_GE(again, 0) << t.mReceiver->output() << t.mSender->output() << t.mHost->output();
    const long long since = answeringSince(*t.mReceiver, settled);
    ASSERT_GE(since, 0) << t.mReceiver->output();
    const long long afterDamage = std::max(0LL, since - damageEnded);
    std::printf("[ figures ] %s: answering again %lld ms after the damage's end\n", what, afterDamage);
    EXPECT_LT(afterDamage, boundMS * hosttest::kSlow)
        << t.mReceiver->output() << t.mSender->output() << t.mHost->output();
}

using lipctest::semaphoreMappings;

// CPU time (user + system, in clock ticks) of the host's thread named `name`.
// `n` clients without audio joining.
std::vector<Process*> startJoiners(HostileWriter& t, int n)
{
    std::vector<Process*> joiners;
    for (int i = 0; i < n; ++i)
        joiners.push_back(&t.startClient(t.newClientId(), {"--mode", "1", "--send", "2"}));
    return joiners;
}

// Room came back at `freed`: a client refused for want of room is in within
// 5 s of it; then each leaves cleanly.
void expectJoinersInAfterRoom(const std::vector<Process*>& joiners, std::chrono::steady_clock::time_point freed)
{
    for (Process* j : joiners)
        EXPECT_TRUE(j->waitFor("established", hosttest::kJoinMs)) << j->output();
    EXPECT_LT(hosttest::msSince(freed), 5000 * hosttest::kSlow) << "ms until every joiner was in";
    for (Process* j : joiners)
    {
        j->signal(SIGTERM);
        EXPECT_EQ(j->wait(5000), 0) << j->output();
    }
}

long threadTicks(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long ticks = 0;
    if (DIR* d = ::opendir(tasks.c_str()))
    {
        while (dirent* e = ::readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = tasks + "/" + e->d_name;
            std::string comm = hosttest::readFile(task + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            if (comm != name.substr(0, 15)) // the kernel keeps 15 characters of a name
                continue;
            const std::string stat = hosttest::readFile(task + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream f(stat.substr(close + 2));
            std::string field;
            long utime = 0, stime = 0;
            for (int i = 3; i <= 13 && (f >> field); ++i)
            {
            }
            f >> utime >> stime; // fields 14 and 15
            ticks += utime + stime;
        }
        ::closedir(d);
    }
    return ticks;
}

// /dev/shm seen read-only from here on (a read-only bind mount over it,
// in the row's private mount namespace), and writable again.
bool shmReadOnly() { return std::system("mount --bind /dev/shm /dev/shm && mount -o remount,bind,ro /dev/shm") == 0; }
bool shmWritable() { return std::system("umount -l /dev/shm") == 0; }

constexpr std::size_t kNewData = offsetof(LIPC::SessionBuffer, mNewAudioDataAvailable);
constexpr std::size_t kRegistration = offsetof(LIPC::SessionBuffer, mRegistrationSemaphore);
constexpr std::size_t kEnded = offsetof(LIPC::SessionBuffer, mRegistrationEndedSemaphore);
constexpr std::size_t kCanRegister = offsetof(LIPC::SessionBuffer, mClientsCanRegisterMutex);

class HostileRows : public HostileWriter, public ::testing::WithParamInterface<Row>
{
};

TEST_P(HostileRows, HostAndGoodPairSurviveTheWrite)
{
    const Row& row = GetParam();
    if (row.missing[0] != '\0')
        GTEST_SKIP() << row.missing;
    if (row.shmMB > 0 && !inPrivateShm())
    {
        if (std::system("/usr/bin/unshare --ipc --mount --propagation private /bin/true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no private IPC and mount namespaces here (unshare refused: not root?)";
        std::string output;
        EXPECT_EQ(runInPrivateShm(*this, row.name, row.shmMB, output), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    ASSERT_TRUE(startSession()) << hosttest::outputOf(mHost) << hosttest::outputOf(mReceiver)
                                << hosttest::outputOf(mSender);
    row.act(*this);
    // Where the write made the host rebuild, it has done so by now.
    const long long writtenAt = hosttest::nowMS();
    expectHostAlive();
    // The pair first: a registration itself may cost other clients a block
    // or two.
    expectPairPlays(writtenAt, row.rebuilds);
    expectNewClientJoins();
    if (row.quickStop)
        expectNewPairSounds();
    const long long stoppedMS = expectOrderlyEnd();
    if (row.quickStop)
    {
        std::printf("[ figures ] %s: host stopped in %lld ms\n", row.name, stoppedMS);
        EXPECT_LT(stoppedMS, 1000 * hosttest::kSlow) << mHost->output();
        EXPECT_FALSE(mHost->has("clients answered within")) << mHost->output();
    }
    // Nothing holds the session's keys once the host has stopped, whoever
    // made it (a replacement made by another party included).
    for (const std::string& name : {mNames.session(), mNames.version()})
        EXPECT_EQ(::shmget(keyOf(name), 0, 0), -1) << name << " left under its key";
    EXPECT_FALSE(mHost->has("Could not remove")) << mHost->output();
    if (!mBystander.empty())
    {
        EXPECT_TRUE(hosttest::fileExists("/dev/shm/sem." + mBystander)) << "the host removed the writer's semaphore";
    }
}

const Row kRows[] = {
    {"ListNodeLinksFarAway", "",
     [](HostileWriter& t) {
         // The session list's node: next and prev (the first two words of a
         // node, in front of its record) sent 2^44 bytes away. A request
         // list lives only while its client registers; the session list is
         // walked, erased from and appended to the same way.
         const HostileWriter::PoolMap pool = t.locatePool();
         const auto& session = pool.nodes.at(t.mNames.connectionList());
         ASSERT_FALSE(session.empty());
         t.aimPoolPointer(session.front() - 16, 1LL << 44);
         t.aimPoolPointer(session.front() - 8, 1LL << 44);
         t.joinAfterTheWrite();
     }},
    {"AllocatorBlockHeaderHugeSize", "",
     [](HostileWriter& t) {
         // The size word of the allocator's block in front of the node.
         const HostileWriter::PoolMap pool = t.locatePool();
         const auto& session = pool.nodes.at(t.mNames.connectionList());
         ASSERT_FALSE(session.empty());
         t.hostile({"write", "pool", std::to_string(session.front() - 24), "u64", "0xfffffffffffffff0"});
         t.joinAfterTheWrite();
     }},
    {"PrevAimedAtTheActiveListRoot", "",
     [](HostileWriter& t) {
         const HostileWriter::PoolMap pool = t.locatePool();
         const std::string list = t.mNames.connectionList();
         const std::size_t root = pool.roots.at(list) + 16; // the list object's root node
         const std::size_t prev = pool.nodes.at(list).front() - 8;
         t.aimPoolPointer(prev, static_cast<long long>(root) - static_cast<long long>(prev));
         t.joinAfterTheWrite();
     }},
    {"PoolStateWordNotInitialised", "",
     [](HostileWriter& t) {
         t.hostile({"write", "pool", "0", "u32", "1"});
         t.joinAfterTheWrite();
     }},
    {"AllocatorMutexLeftLocked", "",
     [](HostileWriter& t) {
         // What a client killed inside an allocation leaves: the lock word
         // taken, an owner that is gone.
         t.hostile({"write", "pool", "16", "i32", "1", "24", "i32", "999999"});
         t.joinAfterTheWrite();
     }},
    {"AllocatorMutexLeftLockedManyJoin", "",
     [](HostileWriter& t) {
         // Each joiner holds the registration lock while it probes the lock
         // word; the host rebuilds the pool under that lock. The joiners
         // leave it to the host once they have met the damage, rather than
         // hand it on to each other until the host breaks it.
         t.hostile({"write", "pool", "16", "i32", "1", "24", "i32", "999999"});
         const std::vector<Process*> joiners = startJoiners(t, 3);
         for (Process* j : joiners)
             EXPECT_TRUE(j->waitFor("established", hosttest::kJoinMs)) << j->output() << t.mHost->output();
         EXPECT_EQ(t.mHost->count("without a request"), 0) << t.mHost->output();
         for (Process* j : joiners)
         {
             j->signal(SIGTERM);
             EXPECT_EQ(j->wait(5000), 0) << j->output();
         }
     }},
    {"NamedObjectIndexLinksOverwritten", "",
     [](HostileWriter& t) {
         // The named-object tree's header node (parent, left, right).
         t.hostile({"write", "pool", std::to_string(16 + 144), "i64", std::to_string(1LL << 44),
                    std::to_string(16 + 152), "i64", "-8", std::to_string(16 + 160), "i64", "max"});
         t.joinAfterTheWrite();
     }},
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
         ASSERT_TRUE(zombie.waitFor("established", hosttest::kJoinMs)) << zombie.output();
         ::kill(zombie.pid(), SIGKILL); // and never waited for until the test ends
         EXPECT_TRUE(t.mHost->waitFor("client " + id + " is gone", 4000)) << t.mHost->output();
     }},
    // --- objects shrunk, removed or replaced under everyone's mapping, and a
    // full /dev/shm ---------------------------------------------------------
    {"SessionSemaphoreFilesShrunk", "",
     [](HostileWriter& t) {
         for (const std::string& name : t.sessionSemaphores())
             shrink(hosttest::semaphoreFile(name));
         EXPECT_TRUE(t.waitForCount(*t.mHost, "made again", 4, 5000)) << t.mHost->output();
         // The receiver posts "NewAudioDataAvailable" each block: its handle
         // lost its page, so it registers again with the new one.
         EXPECT_TRUE(t.waitForCount(*t.mReceiver, "established", 2, 10000)) << t.mReceiver->output();
     },
     true},
    {"NewAudioSemaphoreShrunkThenRemoved", "",
     [](HostileWriter& t) { loseSessionSemaphore(t, LIPC::SessionBuffer::kNewAudioDataSuffix); }, true, 0, true},
    {"RegistrationLockShrunkThenRemoved", "",
     [](HostileWriter& t) { loseSessionSemaphore(t, LIPC::SessionBuffer::kClientsCanRegisterSuffix); }, true, 0, true},
    {"RegistrationSemaphoreShrunkThenRemoved", "",
     [](HostileWriter& t) { loseSessionSemaphore(t, LIPC::SessionBuffer::kRegistrationSuffix); }, true, 0, true},
    {"RegistrationEndedShrunkThenRemoved", "",
     [](HostileWriter& t) { loseSessionSemaphore(t, LIPC::SessionBuffer::kRegistrationEndedSuffix); }, true, 0, true},
    {"SessionSemaphoresGarbageEverySizeAndOffset", "",
     [](HostileWriter& t) {
         // Random bytes of each size at each offset of each session
         // semaphore's file, 2 ms apart, while the pair plays. Nobody dies:
         // the bytes give at most a wrong count, and what no party can have
         // posted the host repairs like a removal. A DAW plays the LV2,
         // joined to the session, throughout.
         t.startDaw();
         if (::testing::Test::HasFatalFailure())
             return;
         const HostileWriter::DawCounts dawAtStart = t.mDaw != nullptr ? t.dawCounts() : HostileWriter::DawCounts{};
         unsigned seed = 11;
         for (const std::string& name : t.sessionSemaphores())
             for (const std::size_t size : {1, 2, 4, 8, 16, 32})
                 for (std::size_t offset = 0; offset + size <= LIPC::SemaphoreHandle::kFileBytes; offset += 1)
                 {
                     std::vector<unsigned char> bytes(size);
                     for (unsigned char& b : bytes)
                         b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
                     scribble(hosttest::semaphoreFile(name), offset, bytes);
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 }
         // A registration lock made again while a client holds the lost
         // one: the host fences the lost one's holders off, and a client
         // takes only its own answer.
         expectAnswersAgainAfterRepairs(t, "garbage");
         t.expectDawPlayedOn(dawAtStart);
     },
     true},
    {"SessionSemaphoresChmodZero", "",
     [](HostileWriter& t) {
         // Closed to everyone but root, one at a time: each is made again,
         // and a newcomer joins after it.
         int made = t.mHost->count("made again");
         for (const std::string& name : t.sessionSemaphores())
         {
             ASSERT_EQ(::chmod(hosttest::semaphoreFile(name).c_str(), 0), 0) << name;
             EXPECT_TRUE(t.waitForCount(*t.mHost, "made again", ++made, 5000 * hosttest::kSlow)) << t.mHost->output();
             t.expectNewClientJoins();
         }
         expectAnswersAgainAfterRepairs(t, "chmod 0");
     },
     true},
    {"SessionSemaphoreCountsAtTheirMaximum", "",
     [](HostileWriter& t) {
         // Every count at 0x7fffffff: the host's real-time "LIPC Data Update"
         // thread stays under 5 % of a core while the host repairs them.
         const std::vector<unsigned char> max = {0xff, 0xff, 0xff, 0x7f};
         t.startDaw();
         if (::testing::Test::HasFatalFailure())
             return;
         const HostileWriter::DawCounts dawAtStart = t.mDaw != nullptr ? t.dawCounts() : HostileWriter::DawCounts{};
         for (const std::string& name : t.sessionSemaphores())
             scribble(hosttest::semaphoreFile(name), 0, max);
         const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
         const long before = threadTicks(t.mHost->pid(), "LIPC Data Update");
         const auto start = std::chrono::steady_clock::now();
         std::this_thread::sleep_for(std::chrono::milliseconds(4000));
         const long used = threadTicks(t.mHost->pid(), "LIPC Data Update") - before;
         const double share = static_cast<double>(used) / static_cast<double>(ticksPerSecond)
                              / (static_cast<double>(hosttest::msSince(start)) / 1000.0);
         std::printf("[ figures ] counts at their maximum: LIPC Data Update used %.1f %% of a core\n", share * 100);
         EXPECT_LT(share, 0.05 * hosttest::kSlow) << t.mHost->output();
         expectAnswersAgainAfterRepairs(t, "counts at their maximum");
         t.expectDawPlayedOn(dawAtStart);
     },
     true},
    {"DirectoryUnderNewAudioDataName", "",
     [](HostileWriter& t) {
         // A name the host cannot make again: it says so once (the name and
         // why), and once when it can again; the clients stay out quietly
         // meanwhile and come back after.
         const std::string name = t.mNames.session() + LIPC::SessionBuffer::kNewAudioDataSuffix;
         const std::string file = hosttest::semaphoreFile(name);
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
         EXPECT_TRUE(
             t.mHost->waitFor("semaphore " + name + " cannot be made again: Is a directory", 5000 * hosttest::kSlow))
             << t.mHost->output();
         std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // passes that fail again
         EXPECT_EQ(t.mHost->count(" cannot be made again"), 1) << t.mHost->output();
         ASSERT_EQ(::rmdir(file.c_str()), 0);
         EXPECT_TRUE(t.mHost->waitFor("semaphore " + name + " can be created again", 5000 * hosttest::kSlow))
             << t.mHost->output();
         EXPECT_EQ(t.mHost->count(" can be created again"), 1) << t.mHost->output();
         expectAnswersAgainAfterRepairs(t, "directory");
     },
     true},
    {"RepairsInARowThenTruncation", "",
     [](HostileWriter& t) {
         // Every session semaphore removed on every pass: the replaced ones
         // go after a few passes, so the host's mappings stay flat; then a
         // truncation, which the host survives too.
         const pid_t host = t.mHost->pid();
         const std::string session = t.mNames.session();
         std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // every client's semaphores mapped
         const int atStart = semaphoreMappings(host);
         int made = t.mHost->count("made again");
         int most = 0;
         for (int pass = 0; pass < 10; ++pass)
         {
             for (const std::string& name : t.sessionSemaphores())
                 ::unlink(hosttest::semaphoreFile(name).c_str());
             made += 4;
             ASSERT_TRUE(t.waitForCount(*t.mHost, "made again", made, 5000 * hosttest::kSlow)) << t.mHost->output();
             most = std::max(most, semaphoreMappings(host));
         }
         std::printf("[ figures ] 40 repairs: %d semaphore mappings at most (%d at the start)\n", most, atStart);
         // Four replaced on each pass, each let go at a pass after the
         // engine's data thread left it (it waits a tenth of a second).
         EXPECT_LE(most, atStart + 4 * 4) << "replaced semaphores are let go";
         shrink(hosttest::semaphoreFile(session + LIPC::SessionBuffer::kNewAudioDataSuffix));
         EXPECT_TRUE(t.waitForCount(*t.mHost, "made again", made + 1, 5000 * hosttest::kSlow)) << t.mHost->output();
         expectAnswersAgainAfterRepairs(t, "repairs then truncation");
     },
     true},
    {"ClientStartedOnReadOnlyShm", "",
     [](HostileWriter& t) {
         // One client leaves while /dev/shm is read-only (its semaphores
         // cannot be removed then), another starts: it stays out, says why
         // once, and joins within 5 s of /dev/shm being writable again.
         // Nothing of either is left once the host stops.
         Process& leaver = t.startClient(t.newClientId(), {"--mode", "1", "--send", "2"});
         ASSERT_TRUE(leaver.waitFor("established", hosttest::kJoinMs)) << leaver.output();
         ASSERT_TRUE(shmReadOnly());
         leaver.signal(SIGTERM);
         EXPECT_EQ(leaver.wait(5000), 0) << leaver.output();
         Process& joiner = t.startClient(t.newClientId(), {"--mode", "1", "--send", "2"});
         EXPECT_TRUE(joiner.waitFor("cannot be", 8000)) << joiner.output();
         std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a few passes refused
         EXPECT_FALSE(joiner.has("established")) << joiner.output();
         EXPECT_LE(joiner.count("cannot be"), 2) << "each cause once\n" << joiner.output();
         ASSERT_TRUE(shmWritable());
         EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output() << t.mHost->output();
         joiner.signal(SIGTERM);
         EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
     },
     false, 16},
    {"ClientStartedWithoutDescriptors", kDescriptorsForTheRuntime,
     [](HostileWriter& t) {
         // No descriptor free once the client has started (it lowers its
         // own RLIMIT_NOFILE to what it holds; a semaphore's open takes one
         // for a moment only, so one free would do): every open fails with
         // EMFILE until the limit is raised under the running client.
         const std::string id = t.newClientId();
         t.mClientIds.insert(id);
         Process& joiner = t.start(QP_LIPC_CLIENTD_PATH,
                                   {"--no-free-descriptors", "--id", id, "--mode", "1", "--send", "2"}, "clientd");
         EXPECT_TRUE(joiner.waitFor("Too many open files", 8000)) << joiner.output();
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         EXPECT_FALSE(joiner.has("established")) << joiner.output();
         rlimit limit{};
         ASSERT_EQ(::prlimit(joiner.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
         limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
         ASSERT_EQ(::prlimit(joiner.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
         EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output() << t.mHost->output();
         joiner.signal(SIGTERM);
         EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
     }},
    {"ClientSemaphoreFilesShrunk", "",
     [](HostileWriter& t) {
         for (const char* suffix : {"ClientMustDisconnect", "SHMSliceBufferAccessMutex"})
             shrink(hosttest::semaphoreFile(t.mReceiverId + suffix));
         EXPECT_TRUE(t.waitForCount(*t.mReceiver, "established", 2, 10000)) << t.mReceiver->output();
     },
     true},
    {"PoolShrunkWhileClientsJoin", "",
     [](HostileWriter& t) {
         // The pool shrunk to nothing and grown again, over and over, while
         // four clients join; every party maps it meanwhile.
         std::atomic<bool> stop{false};
         std::thread shrinker([&] {
             const std::string path = "/dev/shm/" + t.mNames.pool();
             while (!stop.load())
             {
                 const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                 if (fd != -1)
                 {
                     (void)!::ftruncate(fd, 0);
                     std::this_thread::sleep_for(std::chrono::microseconds(300));
                     (void)!::ftruncate(fd, static_cast<off_t>(LIPC::kConnectionPoolSize));
                     ::close(fd);
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
         });
         std::vector<Process*> joiners;
         for (int i = 0; i < 4; ++i)
             joiners.push_back(
                 &t.startClient(t.newClientId(), {"--mode", "1", "--send", "2", "--connect", "self," + t.mReceiverId}));
         std::this_thread::sleep_for(std::chrono::milliseconds(3000));
         stop.store(true);
         shrinker.join();
         for (Process* j : joiners)
         {
             EXPECT_TRUE(j->waitFor("established", hosttest::kJoinMs)) << j->output() << t.mHost->output();
             j->signal(SIGTERM);
             EXPECT_EQ(j->wait(5000), 0) << j->output();
         }
     },
     true},
    {"SessionSegmentReplaced", "",
     [](HostileWriter& t) {
         replaceSegment(t, t.mNames.session(), sizeof(LIPC::SessionBuffer));
         EXPECT_TRUE(t.mHost->waitFor("session segment " + t.mNames.session() + " removed or replaced", 3000))
             << t.mHost->output();
         t.expectPairRegistersAgain();
     },
     true},
    {"VersionSegmentRemovedAndReplaced", "",
     [](HostileWriter& t) {
         replaceSegment(t, t.mNames.version(), sizeof(LIPC::VersionBuffer));
         EXPECT_TRUE(t.mHost->waitFor("version segment " + t.mNames.version() + " removed or replaced", 3000))
             << t.mHost->output();
         ASSERT_EQ(::shmctl(::shmget(t.keyOf(t.mNames.version()), 0, 0), IPC_RMID, nullptr), 0);
         EXPECT_TRUE(
             t.waitForCount(*t.mHost, "version segment " + t.mNames.version() + " removed or replaced", 2, 3000))
             << t.mHost->output();
     }},
    {"FullShmRebuildLeaveAndJoin", "",
     [](HostileWriter& t) {
         Process& leaver = t.startClient(t.newClientId(), {"--mode", "1", "--send", "2"});
         ASSERT_TRUE(leaver.waitFor("established", hosttest::kJoinMs)) << leaver.output();
         ShmFiller filler(t.mPrefix);
         filler.fill(0);
         // A rebuild with no room for it: one ERRO naming the room needed.
         t.hostile({"write", "pool", "0", "u32", "1"});
         EXPECT_TRUE(t.mHost->waitFor("not built: /dev/shm has", 5000)) << t.mHost->output();
         // A client leaving on the full /dev/shm; what it frees is taken.
         leaver.signal(SIGTERM);
         EXPECT_EQ(leaver.wait(5000), 0) << leaver.output();
         filler.fill(0);
         // Clients joining: each says once why it stays out (the pool the
         // host cannot rebuild) and lives on.
         const std::vector<Process*> joiners = startJoiners(t, 3);
         for (Process* j : joiners)
             EXPECT_TRUE(j->waitFor("<ERRO>", 8000)) << j->output();
         for (Process* j : joiners)
         {
             EXPECT_FALSE(j->ended()) << j->output();
             EXPECT_FALSE(j->has("established")) << j->output();
             // Each cause once (the room it finds can change as others
             // free and take pages).
             for (const char* cause : {"cannot be made", "not built", "corrupt"})
                 EXPECT_LE(j->count(cause), 1) << cause << "\n" << j->output();
         }
         EXPECT_EQ(t.mHost->count("not built: /dev/shm has"), 1) << t.mHost->output();
         // Room again: the pool is rebuilt and the joiners get in.
         filler.release();
         const auto freed = std::chrono::steady_clock::now();
         // Within a housekeeping pass, or one after a stuck lock is broken.
         EXPECT_TRUE(t.mHost->waitFor("rebuilt from the graph", 8000 * hosttest::kSlow)) << t.mHost->output();
         expectJoinersInAfterRoom(joiners, freed);
     },
     false, 16},
    {"NearlyFullShmManyJoin", "",
     [](HostileWriter& t) {
         ShmFiller filler(t.mPrefix);
         filler.fill(40 * 1024);
         const std::vector<Process*> joiners = startJoiners(t, 12);
         // Each either gets in or is told there is no room; none dies.
         for (Process* j : joiners)
         {
             const auto start = std::chrono::steady_clock::now();
             while (!j->has("established") && !j->has("not built") && hosttest::msSince(start) < 10000)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             EXPECT_FALSE(j->ended()) << j->output();
         }
         filler.release();
         expectJoinersInAfterRoom(joiners, std::chrono::steady_clock::now());
     },
     false, 16},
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
    ASSERT_TRUE(startSession()) << hosttest::outputOf(mHost) << hosttest::outputOf(mReceiver)
                                << hosttest::outputOf(mSender);
    const auto expand = [&](std::string s) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"%r", mReceiverId}, {"%s", mSenderId}})
            for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from))
                s.replace(at, from.size(), to);
        return s;
    };
    const char* seedText = std::getenv("QP_HOSTILE_SEED");
    unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 0)) : 1;
    const int writes = randomWrites() / static_cast<int>(round.targets.size());
    const auto started = std::chrono::steady_clock::now();
    for (const auto& [object, region] : round.targets)
    {
        // 300 us apart: the host's threads see the damage between writes.
        const int ms = 30000 + writes; // a write takes well under 1 ms, however loaded the machine
        hostile({"random", expand(object), region, std::to_string(writes), std::to_string(seed++), "300"}, ms);
        EXPECT_FALSE(hosttest::sanitizerReported(mHost->output())) << mHost->output();
    }
    const long long writingMS = msSince(started);
    expectHostAlive();
    expectNewClientJoins();
    const auto stopping = std::chrono::steady_clock::now();
    expectOrderlyEnd();
    std::printf(
        "[ figures ] %s: %d writes in %lld ms; host logged %d ERRO lines; stopped in %lld ms (host and clients)\n",
        round.name, writes * static_cast<int>(round.targets.size()), writingMS, mHost->count("<ERRO>"),
        msSince(stopping));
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
    {"PoolHeader", "", {{"pool", "header"}}},
    {"PoolIndex", "", {{"pool", "index"}}},
    {"PoolNodes", "", {{"pool", "nodes"}}},
};

INSTANTIATE_TEST_SUITE_P(Regions, HostileRounds, ::testing::ValuesIn(kRounds),
                         [](const ::testing::TestParamInfo<Round>& round) { return std::string(round.param.name); });

} // namespace hostile_process_test
