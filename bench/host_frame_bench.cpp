// Cost of one host frame against one JACK2 cycle, in one run.
//
// Ours: a Q3DHost engine in this process and N LIPC clients registered with
// it the ordinary way (real segments, real registration); half of them send
// 2 channels (mode 1), each wired {0 to 0}, {1 to 1} to one of the other
// half (mode 2, 2 return channels). Per frame of 512 frames, under the
// processing clearance: assembly of the return and send slice maps (with
// the registration-lock check and the client-map lock, as the data-update
// thread does it), the offline-parameter update and the graph's processing
// (2 x 512 floats copied per pair, return slices marked ready). Not
// included: waking the engine threads (one semaphore post and one condition
// variable) and the clients' own processLIPC. The clients' slices are
// stamped before each frame, outside the measurement. "copies" is the floor
// under the processing part: the same number of 2 x 512-float copies
// between the same segments with nothing else, in frames of their own.
// "data" is the data movement alone: the same copies with every channel
// pointer looked up before the clock starts (the headers then in cache,
// the samples as cold as in a frame).
//
// Peer: jackd (JACK2) with the dummy backend at 48 kHz, 512 frames, no
// realtime, a private server name, and N libjack clients of this process
// (2 in, 2 out, copying in to out; the first half's outputs connected to
// the second half's inputs). Its cycle cost per cycle: from the cycle start
// jack_get_cycle_times reports to the end of the last client's process
// callback of that cycle, so it includes waking every client.
//
// Also: processLIPC of a 12-channel client, 512 frames, back to back, while
// its connection thread leaves and registers again in a loop (a new id each
// time), p50, p99 and max.
//
//   host_frame_bench [--frames F] [--jack-seconds S] [--sizes 16,128,...]
//                    [--jack-sizes 16,64,128]

#include "host/AudioEngine.h"
#include "host/GraphHost.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_client.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFrames = 512;

using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Percentiles
{
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> v)
{
    Percentiles p;
    if (v.empty())
        return p;
    std::sort(v.begin(), v.end());
    p.n = v.size();
    p.p50 = v[v.size() / 2];
    p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    p.max = v.back();
    return p;
}

std::vector<int> parseList(const char* text)
{
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::atoi(item.c_str()));
    return out;
}

// Output of the host and the clients (trace lines go to stdout) is dropped
// while they run; the tables go to the real stdout.
class QuietStdout
{
public:
    QuietStdout()
    {
        std::fflush(stdout);
        mSaved = ::dup(1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        ::dup2(mSaved, 1);
        ::close(mSaved);
    }

private:
    int mSaved;
};

void dropLine(const char*, std::size_t) {}
void dropSyslog(int, const char*) {}
const Lct::LogSinks kQuiet{dropLine, dropLine, dropSyslog};

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// --- ours -----------------------------------------------------------------------------

class BenchClient : public LIPC::Client
{
public:
    // An empty id keeps the client's own generated one (a UUID, as a
    // plug-in has).
    BenchClient(const std::string& id, int mode, int sendCount, int returnCount)
        : LIPC::Client(LIPC::fourCC("BNCH"), "bench"), mSends(mode & 1)
    {
        configSetMode(LIPC::eClientMode(mode));
        configBeginEdit();
        if (!id.empty())
            configSetClientID(id.c_str());
        configSetIOChannelCount(sendCount, returnCount);
        configEndEdit();
    }
    ~BenchClient() override { stopLIPCSession(); }

    void wire(const std::string& target)
    {
        configBeginEdit();
        LIPC::Connection& c = configEditConnection(LIPC::ClientID(configGetClientID()), LIPC::ClientID(target));
        c.addWire(0, 0);
        c.addWire(1, 1);
        configEndEdit();
    }

    // What the client's block leaves for the host: a ready send slice, or a
    // reserved return slice, for block time t (nothing announced).
    void stamp(long long t)
    {
        if (!enterSlices())
            return;
        if (mSends)
            prepareSendBuffer(t, 0, kFrames);
        else
            prepareReturnBuffer(t, 0, kFrames);
        exitSlices();
    }

    void rename(const std::string& id)
    {
        configBeginEdit();
        configSetClientID(id.c_str());
        configEndEdit();
    }
    void onLIPCConnectionEstablished() override { mEstablished.fetch_add(1); }
    int established() const { return mEstablished.load(); }

private:
    bool mSends;
    std::atomic<int> mEstablished{0};
};

std::string clientId(int i)
{
    return "bench-" + std::to_string(::getpid()) + "-" + std::to_string(i);
}

// Stops the clients in parallel (each leave is a handshake with the host).
void stopAll(std::vector<std::unique_ptr<BenchClient>>& clients)
{
    std::vector<std::thread> stoppers;
    constexpr std::size_t kPerThread = 32;
    for (std::size_t first = 0; first < clients.size(); first += kPerThread)
        stoppers.emplace_back([&clients, first] {
            for (std::size_t i = first; i < std::min(clients.size(), first + kPerThread); ++i)
                clients[i]->stopLIPCSession();
        });
    for (auto& t : stoppers)
        t.join();
    clients.clear();
}

// The N clients live in a process of their own, as they would (the host's
// process then sees none of their page-table traffic), commanded over two
// pipes: grow to n clients (answers once all joined), stamp block time t
// (answers once stamped), quit.
struct Command
{
    enum Op : int
    {
        grow = 1,
        stamp = 2,
        quit = 3,
    } op;
    long long arg;
};

class ClientProcess
{
public:
    // Forks before the host exists in this process.
    ClientProcess()
    {
        std::fflush(stdout); // nothing buffered is written twice
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0)
        {
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        mToChild = down[1];
        mFromChild = up[0];
    }
    ~ClientProcess()
    {
        finish();
        ::close(mToChild);
        ::close(mFromChild);
    }

    // The clients leave; the process ends.
    void finish()
    {
        if (mPid <= 0)
            return;
        ask({Command::quit, 0});
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
    }

    // The child's answer (-1 when it is gone).
    long long ask(Command c)
    {
        long long answer = -1;
        if (::write(mToChild, &c, sizeof c) != static_cast<ssize_t>(sizeof c))
            return -1;
        if (::read(mFromChild, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
            return -1;
        return answer;
    }

private:
    static void serve(int in, int out)
    {
        QuietStdout quiet;
        Lct::setLogSinks(&kQuiet);
        std::vector<std::unique_ptr<BenchClient>> clients; // pairs: receiver 2k, sender 2k + 1
        Command c{};
        while (::read(in, &c, sizeof c) == static_cast<ssize_t>(sizeof c) && c.op != Command::quit)
        {
            long long answer = 0;
            if (c.op == Command::grow)
            {
                // A few at a time: a thousand clients asking for the
                // registration lock at once mostly wait for each other.
                constexpr std::size_t kBatch = 8;
                while (static_cast<long long>(clients.size()) + 2 <= c.arg)
                {
                    const std::size_t first = clients.size();
                    for (std::size_t b = 0; b < kBatch && static_cast<long long>(clients.size()) + 2 <= c.arg; b += 2)
                    {
                        auto receiver = std::make_unique<BenchClient>("", 2, 0, 2);
                        auto sender = std::make_unique<BenchClient>("", 1, 2, 0);
                        sender->wire(receiver->configGetClientID());
                        receiver->startLIPCSession(0);
                        sender->startLIPCSession(0);
                        clients.push_back(std::move(receiver));
                        clients.push_back(std::move(sender));
                    }
                    if (!waitUntil(
                            [&] {
                                return std::all_of(clients.begin() + static_cast<std::ptrdiff_t>(first), clients.end(),
                                                   [](const auto& x) { return x->isConnected(); });
                            },
                            60000))
                        break;
                }
                answer = std::count_if(clients.begin(), clients.end(), [](const auto& x) { return x->isConnected(); });
            }
            else if (c.op == Command::stamp)
            {
                for (auto& x : clients)
                    x->stamp(c.arg);
            }
            if (::write(out, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
                break;
        }
        stopAll(clients);
        long long done = 0;
        (void)!::write(out, &done, sizeof done);
    }

    pid_t mPid = -1;
    int mToChild = -1;
    int mFromChild = -1;
};

struct OurRow
{
    int clients;
    Percentiles cost;
    Percentiles assembly, offline, processing; // the three parts
    Percentiles copyFloor;                     // the frame's copies alone
    Percentiles dataFloor;                     // their data movement alone
    double setupSeconds;
    bool verified;
};

std::vector<OurRow> runOurs(Q3D::GraphHost& host, ClientProcess& clients, const std::vector<int>& sizes, int frames)
{
    std::vector<OurRow> rows;
    Q3D::AudioEngine& engine = host.engineForTest();
    long long t = 1 << 20;
    for (int n : sizes)
    {
        const auto setup = Clock::now();
        const long long joined = clients.ask({Command::grow, n});
        const double setupSeconds = usSince(setup) / 1e6;
        if (joined != n)
        {
            std::fprintf(stderr, "host_frame_bench: %lld of %d clients joined\n", joined, n);
            break;
        }
        std::fprintf(stderr, "host_frame_bench: %d clients joined in %.1f s\n", n, setupSeconds);
        std::vector<double> costs, assembly, offline, processing;
        costs.reserve(static_cast<std::size_t>(frames));
        bool verified = false;
        Q3D::Frame in, out; // reused, as the engine's own frames are
        for (int f = 0; f < frames + 20; ++f, t += kFrames)
        {
            clients.ask({Command::stamp, t});
            std::lock_guard<Q3D::Clearance> clearance(engine.clearance());
            const auto start = Clock::now();
            engine.assembleFramesForTest(in, out, t);
            const auto assembled = Clock::now();
            engine.graph().updateOfflineParameters();
            const auto updated = Clock::now();
            engine.graph().process(in.slices, out.slices);
            const auto end = Clock::now();
            if (f >= 20) // the first frames warm the caches and the maps
            {
                costs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
                assembly.push_back(std::chrono::duration<double, std::micro>(assembled - start).count());
                offline.push_back(std::chrono::duration<double, std::micro>(updated - assembled).count());
                processing.push_back(std::chrono::duration<double, std::micro>(end - updated).count());
            }
            if (!verified && static_cast<int>(in.slices.size()) == n / 2 && static_cast<int>(out.slices.size()) == n / 2)
                verified = std::all_of(out.slices.begin(), out.slices.end(),
                                       [](const auto& e) { return e.second.header->isReady(); });
        }
        // The floor: the same frames' copies alone (2 x 512 floats from each
        // send slice into a return slice, plain memcpy over the same
        // segments), as separate frames so neither pass warms the other.
        // Every other frame moves the data alone, its pointers looked up
        // before the clock starts.
        std::vector<double> copies, data;
        copies.reserve(static_cast<std::size_t>(frames));
        data.reserve(static_cast<std::size_t>(frames));
        std::vector<std::pair<const float*, float*>> blocks;
        blocks.reserve(static_cast<std::size_t>(n) * 2);
        for (int f = 0; f < 2 * frames + 20; ++f, t += kFrames)
        {
            clients.ask({Command::stamp, t});
            std::lock_guard<Q3D::Clearance> clearance(engine.clearance());
            engine.assembleFramesForTest(in, out, t);
            const bool dataAlone = (f & 1) != 0;
            blocks.clear();
            auto o = out.slices.begin();
            if (dataAlone)
                for (auto i = in.slices.begin(); i != in.slices.end() && o != out.slices.end(); ++i, ++o)
                    for (unsigned c = 0; c < 2; ++c)
                        if (const float* from = i->second.channel(c))
                            if (float* to = o->second.channel(c))
                                blocks.emplace_back(from, to);
            const auto start = Clock::now();
            if (dataAlone)
            {
                for (const auto& [from, to] : blocks)
                    std::memcpy(to, from, kFrames * sizeof(float));
            }
            else
            {
                for (auto i = in.slices.begin(); i != in.slices.end() && o != out.slices.end(); ++i, ++o)
                    for (unsigned c = 0; c < 2; ++c)
                        if (const float* from = i->second.channel(c))
                            if (float* to = o->second.channel(c))
                                std::memcpy(to, from, kFrames * sizeof(float));
            }
            if (f >= 20)
                (dataAlone ? data : copies).push_back(usSince(start));
        }
        rows.push_back({n, percentiles(costs), percentiles(assembly), percentiles(offline), percentiles(processing),
                        percentiles(copies), percentiles(data), setupSeconds, verified});
    }
    return rows;
}

struct ProcessRow
{
    Percentiles all;       // every call
    Percentiles connected; // calls made while connected throughout
    int rejoins = 0;
};

// processLIPC of a 12-channel client back to back while its connection
// thread leaves and registers again under a new id in a loop.
ProcessRow runProcessWhileRejoining(int seconds)
{
    BenchClient client(clientId(100000), 3, 12, 12);
    client.setAutoConnectLoopDurationMS(100);
    client.startLIPCSession(0);
    ProcessRow row;
    if (!waitUntil([&] { return client.isConnected(); }, 20000))
        return row;
    std::atomic<bool> stop{false};
    std::thread rejoiner([&] {
        for (int i = 1; !stop.load(); ++i)
        {
            const int before = client.established();
            client.rename(clientId(100000 + i));
            waitUntil([&] { return stop.load() || client.established() > before; }, 10000);
        }
    });
    std::vector<std::vector<float>> data(12, std::vector<float>(kFrames, 0.5f));
    std::vector<float*> channels;
    for (auto& d : data)
        channels.push_back(d.data());
    float parameters[11] = {};
    std::vector<double> all, connected;
    all.reserve(static_cast<std::size_t>(seconds) * 3000000);
    connected.reserve(static_cast<std::size_t>(seconds) * 1000000);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    long long t = 1 << 20;
    while (Clock::now() < end)
    {
        const bool before = client.isConnected();
        const auto start = Clock::now();
        client.processLIPC(channels.data(), kFrames, 12, 0, t, parameters, 11, nullptr, 0, false);
        const double us = usSince(start);
        all.push_back(us);
        if (before && client.isConnected())
            connected.push_back(us);
        t += kFrames;
    }
    stop.store(true);
    rejoiner.join();
    row.rejoins = client.established() - 1;
    row.all = percentiles(all);
    row.connected = percentiles(connected);
    client.stopLIPCSession();
    return row;
}

// --- JACK2 ------------------------------------------------------------------------------

struct JackCycle
{
    jack_nframes_t frame;  // the cycle's first frame
    jack_time_t cycleStart; // usecs, from jack_get_cycle_times
    jack_time_t begin;      // this callback's start
    jack_time_t end;        // and end
};

struct JackPeer
{
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {};
    jack_port_t* out[2] = {};
    std::vector<JackCycle> log;
    std::atomic<std::size_t> used{0};
};

int jackProcess(jack_nframes_t nframes, void* arg)
{
    auto* peer = static_cast<JackPeer*>(arg);
    const jack_time_t begin = jack_get_time();
    jack_nframes_t frame = 0;
    jack_time_t current = 0, next = 0;
    float period = 0;
    jack_get_cycle_times(peer->client, &frame, &current, &next, &period);
    for (int k = 0; k < 2; ++k)
    {
        const auto* src = static_cast<const float*>(jack_port_get_buffer(peer->in[k], nframes));
        auto* dst = static_cast<float*>(jack_port_get_buffer(peer->out[k], nframes));
        std::memcpy(dst, src, sizeof(float) * nframes);
    }
    const std::size_t i = peer->used.load(std::memory_order_relaxed);
    if (i < peer->log.size())
    {
        peer->log[i] = {frame, current, begin, jack_get_time()};
        peer->used.store(i + 1, std::memory_order_release);
    }
    return 0;
}

struct JackRow
{
    int clients;
    int opened;             // clients jackd accepted
    std::size_t cycles = 0; // cycles seen
    int mostCallbacks = 0;  // callbacks of the fullest cycle
    Percentiles cycle;      // cycle start to the last callback's end
    Percentiles callbacks;  // first callback's start to the last one's end
    bool ran;
};

class JackServer
{
public:
    explicit JackServer(const std::string& name) : mName(name)
    {
        mPid = ::fork();
        if (mPid == 0)
        {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("jackd", "jackd", "-n", name.c_str(), "--no-realtime", "--port-max", "2048", "-d", "dummy", "-r",
                     "48000", "-p", "512", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~JackServer()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && ::waitpid(mPid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(mPid, &status, WNOHANG) == 0)
            {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &status, 0);
            }
        }
    }
    jack_client_t* open(const std::string& clientName) const
    {
        jack_status_t status;
        return jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                &status, mName.c_str());
    }
    bool started() const { return mPid > 0; }

private:
    std::string mName;
    pid_t mPid = -1;
};

void silentJack(const char*) {}

JackRow runJack(int n, int seconds)
{
    jack_set_error_function(silentJack);
    jack_set_info_function(silentJack);
    JackRow row{n, 0, {}, {}, false};
    const std::string name = "qpbench" + std::to_string(::getpid()) + "n" + std::to_string(n);
    JackServer server(name);
    jack_client_t* probe = nullptr;
    waitUntil([&] { return (probe = server.open("probe")) != nullptr; }, 10000);
    if (probe == nullptr)
        return row;
    jack_client_close(probe);

    const std::size_t cycles = static_cast<std::size_t>(seconds) * 100 + 200;
    std::vector<std::unique_ptr<JackPeer>> peers;
    for (int i = 0; i < n; ++i)
    {
        auto peer = std::make_unique<JackPeer>();
        std::string clientName = "c"; // appended: GCC 12 warns falsely on "c" + string
        clientName += std::to_string(i);
        peer->client = server.open(clientName);
        if (peer->client == nullptr)
            break;
        for (int k = 0; k < 2; ++k)
        {
            const char* const inNames[] = {"in0", "in1"};
            const char* const outNames[] = {"out0", "out1"};
            peer->in[k] = jack_port_register(peer->client, inNames[k], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            peer->out[k] = jack_port_register(peer->client, outNames[k], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        }
        peer->log.resize(cycles);
        jack_set_process_callback(peer->client, jackProcess, peer.get());
        peers.push_back(std::move(peer));
    }
    row.opened = static_cast<int>(peers.size());
    if (static_cast<int>(peers.size()) == n)
    {
        for (auto& p : peers)
            jack_activate(p->client);
        for (int i = 0; i < n / 2; ++i)
            for (int k = 0; k < 2; ++k)
                jack_connect(peers[std::size_t(i)]->client, jack_port_name(peers[std::size_t(i)]->out[k]),
                             jack_port_name(peers[std::size_t(i + n / 2)]->in[k]));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        for (auto& p : peers)
            jack_deactivate(p->client);
        // Per cycle (by its first frame): cycle start, first begin, last end.
        struct Seen
        {
            jack_time_t start = 0, first = ~jack_time_t(0), last = 0;
            int callbacks = 0;
        };
        // The reported cycle start is the driver's filtered estimate, which
        // may fall after the first callback began; the earlier of the two
        // starts the cycle.
        std::map<jack_nframes_t, Seen> byCycle;
        for (auto& p : peers)
            for (std::size_t i = 0; i < p->used.load(); ++i)
            {
                const JackCycle& c = p->log[i];
                Seen& s = byCycle[c.frame];
                s.start = c.cycleStart;
                s.first = std::min(s.first, c.begin);
                s.last = std::max(s.last, c.end);
                ++s.callbacks;
            }
        std::vector<double> cycle, callbacks;
        int skipped = 0;
        row.cycles = byCycle.size();
        for (const auto& [frame, s] : byCycle)
            row.mostCallbacks = std::max(row.mostCallbacks, s.callbacks);
        for (const auto& [frame, s] : byCycle)
        {
            if (s.callbacks != n || skipped++ < 20) // whole cycles only, after the connections settled
                continue;
            cycle.push_back(static_cast<double>(s.last - std::min(s.start, s.first)));
            callbacks.push_back(static_cast<double>(s.last - s.first));
        }
        row.cycle = percentiles(cycle);
        row.callbacks = percentiles(callbacks);
        row.ran = !cycle.empty();
    }
    for (auto& p : peers)
        jack_client_close(p->client);
    return row;
}

long shmmni()
{
    std::ifstream in("/proc/sys/kernel/shmmni");
    long v = -1;
    in >> v;
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 512;
    int jackSeconds = 3;
    std::vector<int> sizes = {16, 64, 128, 512, 1020};
    std::vector<int> jackSizes = {16, 64, 128};
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--frames")
            frames = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--jack-seconds")
            jackSeconds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--sizes")
            sizes = parseList(argv[i + 1]);
        else if (a == "--jack-sizes")
            jackSizes = parseList(argv[i + 1]);
    }

    // A session of our own.
    char root[] = "/tmp/qp-frame-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr)
        return 1;
    ::setenv("LIPC_ROOT", root, 1);
    ::setenv("LIPC_SESSION_PREFIX", ("FB" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("QP_LIBRARY_ROOT", root, 1); // no processor bundles
    const long mni = shmmni();
    std::printf("kernel.shmmni = %ld: at most %ld clients (3 segments each, the session's 4 besides)\n", mni,
                (mni - 4) / 3);

    std::vector<OurRow> ours;
    ProcessRow rejoining;
    {
        ClientProcess clients; // before any thread of this process
        QuietStdout quiet;
        const Lct::LogSinks* previous = Lct::setLogSinks(&kQuiet);
        {
            Q3D::GraphHost host;
            rejoining = runProcessWhileRejoining(3);
            ours = runOurs(host, clients, sizes, frames);
            clients.finish(); // they leave while the host serves
            host.stop();
        }
        Lct::setLogSinks(previous);
    }
    std::vector<JackRow> jack;
    for (int n : jackSizes)
        jack.push_back(runJack(n, jackSeconds));
    // The key files of the session's and the clients' segments.
    if (DIR* d = ::opendir(root))
    {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((std::string(root) + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    ::rmdir(root);

    std::printf("\nframe cost, %d frames of %d samples per N (us)\n", frames, kFrames);
    std::printf("%8s %10s %10s %10s %12s %12s %12s %12s %10s %10s   %s\n", "clients", "p50", "p99", "max",
                "assembly p50", "offline p50", "process p50", "copies p50", "data p50", "joined(s)", "check");
    for (const OurRow& r : ours)
        std::printf("%8d %10.1f %10.1f %10.1f %12.1f %12.1f %12.1f %12.1f %10.1f %10.1f   %s\n", r.clients,
                    r.cost.p50, r.cost.p99, r.cost.max, r.assembly.p50, r.offline.p50, r.processing.p50,
                    r.copyFloor.p50, r.dataFloor.p50, r.setupSeconds, r.verified ? "answers ready" : "NOT VERIFIED");
    std::printf("\njackd (dummy, 48 kHz, 512, --no-realtime) cycle cost (us): cycle start to last callback end;"
                " first callback start to last end\n");
    std::printf("%8s %10s %10s %10s %12s %12s\n", "clients", "p50", "p99", "max", "cb-span p50", "cb-span p99");
    for (const JackRow& r : jack)
    {
        if (!r.ran)
        {
            std::printf("%8d   (no whole cycle: jackd accepted %d clients; %zu cycles, at most %d callbacks in one)\n",
                        r.clients, r.opened, r.cycles, r.mostCallbacks);
            continue;
        }
        std::printf("%8d %10.1f %10.1f %10.1f %12.1f %12.1f\n", r.clients, r.cycle.p50, r.cycle.p99, r.cycle.max,
                    r.callbacks.p50, r.callbacks.p99);
    }
    std::printf("\nours against jackd at the same N (p50 ratio, below 1 is cheaper)\n");
    for (const JackRow& r : jack)
        for (const OurRow& o : ours)
            if (r.ran && o.clients == r.clients)
                std::printf("%8d   ours %.1f us   jackd %.1f us   ratio %.3f\n", r.clients, o.cost.p50, r.cycle.p50,
                            o.cost.p50 / r.cycle.p50);
    std::printf("\nprocessLIPC, 12 channels x %d, back to back while its client leaves and rejoins (%d rejoins), us\n",
                kFrames, rejoining.rejoins);
    std::printf("%-28s %10s %10s %10s %10s\n", "calls", "count", "p50", "p99", "max");
    std::printf("%-28s %10zu %10.2f %10.2f %10.1f\n", "all", rejoining.all.n, rejoining.all.p50, rejoining.all.p99,
                rejoining.all.max);
    std::printf("%-28s %10zu %10.2f %10.2f %10.1f\n", "connected (sent, answered)", rejoining.connected.n,
                rejoining.connected.p50, rejoining.connected.p99, rejoining.connected.max);
    return 0;
}
