// lipc_clientd: LIPC::Client objects in a process of their own, set from the
// command line, for real-process tests of the client and of the host. It
// finds its session the way every party does (LIPC_ROOT, LIPC_SESSION_PREFIX).
//
//   lipc_clientd [options]
//     --id ID            client id (the first client's; see --clients)
//     --name NAME        display name (default "clientd")
//     --type CODE        four-character client type (default "TST1")
//     --mode N           eClientMode bits (default 3)
//     --send N --return N  channel counts (default 2 and 2)
//     --param I=V        offline parameter before the start (repeatable)
//     --rule TYPE[,CHILD]  auto-connection rule, direction to, with a child
//     --connect SRC,TGT  configured connection; "self" is the own id
//     --loop-ms N        pass period while connected (100..500)
//     --start-delay N    before the first pass (default 0)
//     --clients N        N clients, ids ID-0 .. ID-(N-1) (with --id)
//     --query TYPE,ID,MS each client asks getConnectedClients(TYPE, ID)
//                        every MS ms; a summary line at the end
//     --commands FILE    lines appended to FILE are run as commands
//     --wires F:T,...    every --connect connection is wired (send channel
//                        F to return channel T) instead of direct
//     --audio            the first client runs an audio thread from the start
//     --fifo PRIO        the audio thread runs at SCHED_FIFO PRIO (when
//                        allowed; a line "fifo refused" otherwise)
//     --flood OFFSET     the first client keeps its block-time ring full
//                        with the shared block clock's time + OFFSET samples
//                        and posts "NewAudioDataAvailable" 8 times a ms
//     --group-churn MS   the first client gives itself a new group key
//                        (offline parameter 5) every MS ms
//     --no-free-descriptors  once started, RLIMIT_NOFILE is lowered to the
//                        descriptors the process holds: every open fails
//                        with EMFILE until another process raises it
//     --ghosts N         the first client also asks for N direct
//                        connections between ids that never register
//                        (ghost<pid>-<i>a to ghost<pid>-<i>b, no owner)
//
// Audio thread: paced by the steady clock at 48 kHz, one block of 512 frames
// at each boundary of the shared block clock (block times k x 512, the same
// in every process), through processLIPC: it sends a ramp on every send
// channel and checks what returns against the ramp of the block four blocks
// (2048 frames) back, return channel c against send channel c.
//
// Commands (for the first client): "count S R", "id X", "name X",
// "param I V", "get I", "disconnect SRC TGT", "sync", "dump", "entries CODE",
// "connected CODE", "audio start", "audio stop", "audio report", "audio row"
// (rows of answered blocks count from the next block on), "stop".
//
// Lines on standard output: "established id=<id> index=<n> name=<name>",
// "removed id=<id>", "connected", "disconnected", "version <n>",
// "name-result <r> <name>", "value <i> <v>", "conn <src> <tgt> <owner>
// direct=<d> disc=<d>", "rules <n>", "id <live id>", "dump-end",
// "synced", "entries <n> <name>...", "connected-clients <n>", "queries total=<n>
// empty=<n> maxms=<ms>", "audio <state> <ms>" when the returned blocks
// change between "answered" (the ramp of 2048 frames back, sample-exact),
// "silence" and "wrong" (anything else), with the steady clock's
// milliseconds of the first such block, "audio blocks=<n> answered=<n>
// silent=<n> wrong=<n> maxlateus=<us> p99lateus=<us> late=<n> row=<n>" (the
// report, also at the end; p99 of the blocks since the last report, in steps
// of 50 us; late: boundaries of the block clock the thread missed, and
// blocks it began two blocks or more after their boundary, when a receiver
// has already been answered without them; row: the most blocks answered in
// a row since the last "audio row", or the start),
// "session stop ms=<ms>" (how long the clients' own stop took), "stopped".
// SIGTERM and SIGINT stop the clients (they leave the session)
// and end the process with 0.

#include "lipc/lipc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> gQuit{false};

extern "C" void onQuit(int)
{
    gQuit.store(true);
}

std::mutex gOut;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gOut);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int code(const std::string& text)
{
    char c[5] = {' ', ' ', ' ', ' ', 0};
    for (std::size_t i = 0; i < 4 && i < text.size(); ++i)
        c[i] = text[i];
    return LIPC::fourCC(c);
}

struct Options
{
    std::string id;
    std::string name = "clientd";
    int type = code("TST1");
    int mode = 3;
    int send = 2;
    int ret = 2;
    std::vector<std::pair<int, float>> params;
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<std::pair<std::string, std::string>> connections;
    int loopMS = 500;
    int startDelay = 0;
    int clients = 1;
    bool query = false;
    int queryType = 0;
    std::string queryId;
    int queryMS = 10;
    std::string commands;
    std::vector<std::pair<int, int>> wires;
    bool audio = false;
    int fifo = 0;
    bool flood = false;
    long long floodOffset = 0;
    int groupChurnMS = 0;
    int ghosts = 0;
};

std::pair<std::string, std::string> split(const std::string& text, char sep)
{
    const auto at = text.find(sep);
    if (at == std::string::npos)
        return {text, ""};
    return {text.substr(0, at), text.substr(at + 1)};
}

class Daemon : public LIPC::Client
{
public:
    Daemon(const Options& o, const std::string& id) : LIPC::Client(o.type, o.name.c_str())
    {
        configSetMode(LIPC::eClientMode(o.mode));
        configBeginEdit();
        if (!id.empty())
            configSetClientID(id.c_str());
        configSetIOChannelCount(o.send, o.ret);
        configEndEdit();
        for (const auto& [i, v] : o.params)
            setOfflineParameter(i, v);
        for (const auto& [type, child] : o.rules)
        {
            LIPC::AutoConnection rule(code(type), LIPC::Connection::eTo, 0);
            if (!child.empty())
                rule.addChild(code(child), LIPC::Connection::eTo, 0);
            configAutoConnect(rule);
        }
        const std::string self = configGetClientID();
        configBeginEdit();
        for (const auto& [source, target] : o.connections)
        {
            LIPC::Connection& c = configEditConnection(LIPC::ClientID(source == "self" ? self : source),
                                                       LIPC::ClientID(target == "self" ? self : target));
            c.setDirect(o.wires.empty()); // a wired connection copies by its wires
            for (const auto& [from, to] : o.wires)
                c.addWire(from, to);
        }
        for (int i = 0; i < o.ghosts; ++i)
        {
            const std::string ghost = "ghost" + std::to_string(::getpid()) + "-" + std::to_string(i);
            configEditConnection(LIPC::ClientID(ghost + "a"), LIPC::ClientID(ghost + "b")).setDirect(true);
        }
        configEndEdit();
        setAutoConnectLoopDurationMS(o.loopMS);
    }

    void onLIPCConnectionEstablished() override
    {
        say("established id=" + configGetClientID() + " index=" + std::to_string(mClientIndex)
            + " name=" + configGetName());
    }
    void onLIPCConnectionToBeRemoved() override { say("removed id=" + mConnectedClientID); }

    // One flood step: fills the ring with t and posts 8 times.
    void flood(long long t)
    {
        if (!enterSlices())
            return;
        if (mClientBuffer != nullptr && mClientBuffer->isAttached())
            while (mClientBuffer->get()->pushBlockTime(t))
            {
            }
        if (mSessionBufferNewAudioDataAvailableSemaphore != nullptr)
            for (int i = 0; i < 8; ++i)
                mSessionBufferNewAudioDataAvailableSemaphore->release();
        exitSlices();
    }

    void dump()
    {
        say("id " + configGetClientID());
        say("rules " + std::to_string(configGetAutoConnectCount()));
        std::list<LIPC::Connection> copy;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            copy = mConnections;
        }
        for (const LIPC::Connection& c : copy)
            say("conn " + c.mSource.str() + " " + c.mTarget.str() + " " + (c.mOwner.isDefined() ? c.mOwner.str() : "-")
                + " direct=" + std::to_string(int(c.mIsDirect)) + " disc=" + std::to_string(c.mDisconnected));
        say("dump-end");
    }
};

// --- audio thread ---------------------------------------------------------------------

constexpr std::int64_t kBlockFrames = 512;
constexpr std::int64_t kBlockNS = kBlockFrames * 1000000000LL / 48000;
constexpr int kMaxChannels = 16;

// The ramp a sender writes: exact in float, a function of the block time.
float rampSample(std::int64_t blockTime, int channel, std::int64_t i)
{
    return static_cast<float>((blockTime + i) % 65536) + 0.25f * static_cast<float>(channel + 1);
}

long long steadyMS()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class AudioThread
{
public:
    enum State
    {
        eNone = -1,
        eSilence = 0,
        eAnswered = 1,
        eWrong = 2,
    };

    explicit AudioThread(Daemon& d) : mClient(d) {}
    ~AudioThread() { stop(); }

    void start()
    {
        if (mThread.joinable())
            return;
        mRun.store(true);
        mThread = std::thread([this] { run(); });
    }
    void stop()
    {
        mRun.store(false);
        if (mThread.joinable())
            mThread.join();
    }

    std::string report() const
    {
        return "audio blocks=" + std::to_string(mBlocks.load()) + " answered=" + std::to_string(mAnswered.load())
               + " silent=" + std::to_string(mSilent.load()) + " wrong=" + std::to_string(mWrong.load())
               + " maxlateus=" + std::to_string(mMaxLateUS.load()) + " p99lateus=" + std::to_string(takeP99LateUS())
               + " late=" + std::to_string(mLateBlocks.load()) + " row=" + std::to_string(longestRow());
    }

    // Rows of answered blocks count afresh from the next block on.
    void restartRows() { mRowEpoch.fetch_add(1); }

    // The audio thread's scheduling policy, asked for before the start.
    void setFifo(int priority) { mFifo = priority; }
    // The state of the last checked block and the steady-clock ms of the
    // first block in it.
    State state() const { return static_cast<State>(mState.load()); }
    bool ran() const { return mBlocks.load() > 0; }
    long long stateSince() const { return mStateSince.load(); }

private:
    // The longest row since the last restart; 0 until the audio thread has
    // taken the restart, so that an earlier row is never reported as new.
    long longestRow() const
    {
        if (mRowEpochTaken.load() != mRowEpoch.load())
            return 0;
        return mLongestRow.load();
    }

    // The 99th percentile lateness of the blocks since the last call, and a
    // fresh count.
    long takeP99LateUS() const
    {
        long counts[kLateBuckets];
        long total = 0;
        for (int b = 0; b < kLateBuckets; ++b)
            total += counts[b] = mLate[b].exchange(0);
        long seen = 0;
        for (int b = 0; b < kLateBuckets; ++b)
            if ((seen += counts[b]) * 100 >= total * 99 && total > 0)
                return static_cast<long>(b + 1) * kLateBucketUS;
        return 0;
    }

    void run()
    {
        if (mFifo > 0)
        {
            sched_param p{};
            p.sched_priority = mFifo;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
                say("fifo refused");
        }
        std::vector<std::vector<float>> data(kMaxChannels, std::vector<float>(kBlockFrames));
        float* channels[kMaxChannels];
        for (int c = 0; c < kMaxChannels; ++c)
            channels[c] = data[std::size_t(c)].data();
        float parameters[11] = {};
        std::int64_t lastK = -1;
        long row = 0, longest = 0;
        while (mRun.load())
        {
            if (const long epoch = mRowEpoch.load(); epoch != mRowEpochTaken.load())
            {
                row = longest = 0;
                mLongestRow.store(0);
                mRowEpochTaken.store(epoch);
            }
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const std::int64_t k = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / kBlockNS + 1;
            const auto boundary = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(k * kBlockNS));
            std::this_thread::sleep_until(boundary);
            const long late = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - boundary).count());
            if (late > mMaxLateUS.load())
                mMaxLateUS.store(late);
            if (lastK >= 0 && k > lastK + 1)
                mLateBlocks.fetch_add(static_cast<long>(k - lastK - 1));
            if (late >= 2 * kBlockNS / 1000)
                mLateBlocks.fetch_add(1);
            lastK = k;
            mLate[std::clamp<long>(late / kLateBucketUS, 0, kLateBuckets - 1)].fetch_add(1);
            const std::int64_t t = k * kBlockFrames;
            const int sends = std::min(mClient.getSendChannelCount(), kMaxChannels);
            const int returns = std::min(mClient.getReturnChannelCount(), kMaxChannels);
            for (int c = 0; c < kMaxChannels; ++c)
                for (std::int64_t i = 0; i < kBlockFrames; ++i)
                    channels[c][i] = rampSample(t, c, i);
            mClient.processLIPC(channels, kBlockFrames, sends, 0, t, parameters, 11, nullptr, 0, false);
            mBlocks.fetch_add(1);
            if (returns == 0)
                continue;
            bool silent = true, answered = true;
            for (int c = 0; c < returns; ++c)
                for (std::int64_t i = 0; i < kBlockFrames; ++i)
                {
                    const float v = channels[c][i];
                    silent = silent && v == 0.0f;
                    answered = answered && v == rampSample(t - 4 * kBlockFrames, c, i);
                }
            const State s = answered ? eAnswered : silent ? eSilence : eWrong;
            (s == eAnswered ? mAnswered : s == eSilence ? mSilent : mWrong).fetch_add(1);
            row = s == eAnswered ? row + 1 : 0;
            if (row > longest)
                mLongestRow.store(longest = row);
            if (s != mState.load())
            {
                mStateSince.store(steadyMS());
                mState.store(s);
            }
        }
    }

    Daemon& mClient;
    std::thread mThread;
    std::atomic<bool> mRun{false};
    std::atomic<long> mBlocks{0}, mAnswered{0}, mSilent{0}, mWrong{0}, mMaxLateUS{0}, mLateBlocks{0};
    std::atomic<long> mLongestRow{0}, mRowEpoch{0}, mRowEpochTaken{0};
    std::atomic<int> mState{eNone};
    std::atomic<long long> mStateSince{0};
    static constexpr int kLateBuckets = 2000;
    static constexpr long kLateBucketUS = 50;
    mutable std::atomic<long> mLate[kLateBuckets] = {};
    int mFifo = 0;
};

// A misbehaving client's side of the block clock: its ring kept full with
// times OFFSET samples off the shared clock, and many posts.
void floodLoop(Daemon& d, long long offset)
{
    while (!gQuit.load())
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const std::int64_t k = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / kBlockNS;
        d.flood(k * kBlockFrames + offset);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A new group key every `ms` ms.
void groupChurnLoop(Daemon& d, int ms)
{
    for (int key = 1000; !gQuit.load(); ++key)
    {
        d.setOfflineParameter(5, static_cast<float>(key));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

AudioThread* gAudio = nullptr;

void runCommand(Daemon& d, const std::string& line)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "count")
    {
        int s = 0, r = 0;
        in >> s >> r;
        d.configBeginEdit();
        d.configSetIOChannelCount(s, r);
        d.configEndEdit();
    }
    else if (op == "id")
    {
        std::string id;
        in >> id;
        d.configBeginEdit();
        d.configSetClientID(id.c_str());
        d.configEndEdit();
    }
    else if (op == "name")
    {
        std::string name;
        std::getline(in >> std::ws, name);
        const int r = d.configSetName(name.c_str());
        say("name-result " + std::to_string(r) + " " + d.configGetName());
    }
    else if (op == "param")
    {
        int i = 0;
        float v = 0;
        in >> i >> v;
        d.setOfflineParameter(i, v);
    }
    else if (op == "get")
    {
        int i = 0;
        in >> i;
        char text[64];
        std::snprintf(text, sizeof text, "value %d %g", i, static_cast<double>(d.getOfflineParameter(i)));
        say(text);
    }
    else if (op == "disconnect")
    {
        std::string s, t;
        in >> s >> t;
        const std::string self = d.configGetClientID();
        d.configBeginEdit();
        d.configDisconnect(LIPC::ClientID(s == "self" ? self : s), LIPC::ClientID(t == "self" ? self : t));
        d.configEndEdit();
    }
    else if (op == "sync")
    {
        d.syncClientConnections();
        say("synced");
    }
    else if (op == "dump")
    {
        d.dump();
    }
    else if (op == "entries")
    {
        std::string type;
        in >> type;
        const auto entries = d.getClientEntries(code(type));
        std::string text = "entries ";
        text += std::to_string(entries.size());
        for (const LIPC::ClientEntry& e : entries)
        {
            text += ' ';
            text += e.name();
        }
        say(text);
    }
    else if (op == "connected")
    {
        std::string type;
        in >> type;
        say("connected-clients " + std::to_string(d.getConnectedClients(type == "0" ? 0 : code(type)).size()));
    }
    else if (op == "audio")
    {
        std::string what;
        in >> what;
        if (what == "start")
            gAudio->start();
        else if (what == "stop")
            gAudio->stop();
        else if (what == "row")
            gAudio->restartRows();
        else
            say(gAudio->report());
    }
    else if (op == "stop")
    {
        gQuit.store(true);
    }
}

struct QueryStats
{
    std::atomic<long> total{0}, empty{0}, maxMS{0};
};

void queryLoop(Daemon& d, const Options& o, QueryStats& stats)
{
    bool answered = false;
    while (!gQuit.load())
    {
        // Only queries of a client connected throughout count: the own
        // attempt holds the client mutex while the host answers.
        const bool before = d.isConnected();
        const auto start = std::chrono::steady_clock::now();
        const auto found = d.getConnectedClients(o.queryType, LIPC::ClientID(o.queryId));
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (before && d.isConnected())
        {
            stats.total.fetch_add(1);
            if (!found.empty())
                answered = true;
            else if (answered)
                stats.empty.fetch_add(1); // empty after a full answer
            long seen = stats.maxMS.load();
            while (ms > seen && !stats.maxMS.compare_exchange_weak(seen, ms))
            {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.queryMS));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const std::string v = i + 1 < argc ? argv[i + 1] : "";
        const auto next = [&] { ++i; return v; };
        if (a == "--id") o.id = next();
        else if (a == "--name") o.name = next();
        else if (a == "--type") o.type = code(next());
        else if (a == "--mode") o.mode = std::atoi(next().c_str());
        else if (a == "--send") o.send = std::atoi(next().c_str());
        else if (a == "--return") o.ret = std::atoi(next().c_str());
        else if (a == "--param")
        {
            const auto [index, value] = split(next(), '=');
            o.params.emplace_back(std::atoi(index.c_str()), std::strtof(value.c_str(), nullptr));
        }
        else if (a == "--rule") o.rules.push_back(split(next(), ','));
        else if (a == "--connect") o.connections.push_back(split(next(), ','));
        else if (a == "--loop-ms") o.loopMS = std::atoi(next().c_str());
        else if (a == "--start-delay") o.startDelay = std::atoi(next().c_str());
        else if (a == "--clients") o.clients = std::max(1, std::atoi(next().c_str()));
        else if (a == "--query")
        {
            const auto [type, rest] = split(next(), ',');
            const auto [id, ms] = split(rest, ',');
            o.query = true;
            o.queryType = type == "0" ? 0 : code(type);
            o.queryId = id;
            o.queryMS = std::max(1, std::atoi(ms.c_str()));
        }
        else if (a == "--commands") o.commands = next();
        else if (a == "--audio") o.audio = true;
        else if (a == "--fifo")
            o.fifo = std::atoi(next().c_str());
        else if (a == "--flood")
        {
            o.flood = true;
            o.floodOffset = std::atoll(next().c_str());
        }
        else if (a == "--group-churn")
            o.groupChurnMS = std::max(1, std::atoi(next().c_str()));
        else if (a == "--ghosts")
            o.ghosts = std::max(0, std::atoi(next().c_str()));
        else if (a == "--no-free-descriptors")
        {
            // After the loader's opens: the lowest free descriptor becomes the limit.
            const int lowest = ::fcntl(0, F_DUPFD, 0);
            rlimit limit{};
            if (lowest == -1 || ::close(lowest) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 71;
            limit.rlim_cur = static_cast<rlim_t>(lowest);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 71;
        }
        else if (a == "--wires")
        {
            std::istringstream list(next());
            for (std::string wire; std::getline(list, wire, ',');)
            {
                const auto [from, to] = split(wire, ':');
                o.wires.emplace_back(std::atoi(from.c_str()), std::atoi(to.c_str()));
            }
        }
        else
        {
            std::fprintf(stderr, "lipc_clientd: unknown option %s\n", a.c_str());
            return 64;
        }
    }
    std::signal(SIGTERM, onQuit);
    std::signal(SIGINT, onQuit);

    std::vector<std::unique_ptr<Daemon>> clients;
    for (int i = 0; i < o.clients; ++i)
    {
        const std::string id = o.clients == 1 || o.id.empty() ? o.id : o.id + "-" + std::to_string(i);
        clients.push_back(std::make_unique<Daemon>(o, id));
    }
    for (auto& c : clients)
        c->startLIPCSession(o.startDelay);

    QueryStats stats;
    std::vector<std::thread> queries;
    if (o.query)
        for (auto& c : clients)
            queries.emplace_back([&, d = c.get()] { queryLoop(*d, o, stats); });

    Daemon& first = *clients.front();
    AudioThread audio(first);
    audio.setFifo(o.fifo);
    gAudio = &audio;
    if (o.audio)
        audio.start();
    if (o.flood)
        queries.emplace_back([&] { floodLoop(first, o.floodOffset); });
    if (o.groupChurnMS > 0)
        queries.emplace_back([&] { groupChurnLoop(first, o.groupChurnMS); });
    AudioThread::State audioState = AudioThread::eNone;
    bool connected = false;
    int version = 0;
    std::size_t commandsRead = 0;
    while (!gQuit.load())
    {
        if (first.isConnected() != connected)
        {
            connected = !connected;
            say(connected ? "connected" : "disconnected");
        }
        if (audio.state() != audioState)
        {
            audioState = audio.state();
            static const char* const kNames[] = {"silence", "answered", "wrong"};
            say(std::string("audio ") + kNames[audioState] + " " + std::to_string(audio.stateSince()));
        }
        if (first.getVersionState() != version)
        {
            version = first.getVersionState();
            say("version " + std::to_string(version));
        }
        if (!o.commands.empty())
        {
            std::ifstream in(o.commands);
            std::string line;
            std::size_t n = 0;
            while (std::getline(in, line))
                if (++n > commandsRead && !line.empty())
                {
                    commandsRead = n;
                    runCommand(first, line);
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : queries)
        t.join();
    audio.stop();
    if (audio.ran())
        say(audio.report());
    // How long the clients' own stop took (their leave, bounded however the
    // host answers), apart from this process's scheduling and exit.
    const auto stopStart = std::chrono::steady_clock::now();
    for (auto& c : clients)
        c->stopLIPCSession();
    say("session stop ms="
        + std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart)
                .count()));
    if (o.query)
        say("queries total=" + std::to_string(stats.total.load()) + " empty=" + std::to_string(stats.empty.load())
            + " maxms=" + std::to_string(stats.maxMS.load()));
    say("stopped");
    return 0;
}
