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
//
// Commands (for the first client): "count S R", "id X", "name X",
// "param I V", "get I", "disconnect SRC TGT", "sync", "dump", "entries CODE",
// "connected CODE", "stop".
//
// Lines on standard output: "established id=<id> index=<n> name=<name>",
// "removed id=<id>", "connected", "disconnected", "version <n>",
// "name-result <r> <name>", "value <i> <v>", "conn <src> <tgt> <owner>
// direct=<d> disc=<d>", "rules <n>", "id <live id>", "dump-end",
// "synced", "entries <n> <name>...", "connected-clients <n>", "queries total=<n>
// empty=<n> maxms=<ms>", "stopped". SIGTERM and SIGINT stop the clients
// (they leave the session) and end the process with 0.

#include "lipc/lipc_client.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
            configEditConnection(LIPC::ClientID(source == "self" ? self : source),
                                 LIPC::ClientID(target == "self" ? self : target))
                .setDirect(true);
        configEndEdit();
        setAutoConnectLoopDurationMS(o.loopMS);
    }

    void onLIPCConnectionEstablished() override
    {
        say("established id=" + configGetClientID() + " index=" + std::to_string(mClientIndex) + " name=" + mClientName);
    }
    void onLIPCConnectionToBeRemoved() override { say("removed id=" + mConnectedClientID); }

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
    for (auto& c : clients)
        c->stopLIPCSession();
    if (o.query)
        say("queries total=" + std::to_string(stats.total.load()) + " empty=" + std::to_string(stats.empty.load())
            + " maxms=" + std::to_string(stats.maxMS.load()));
    say("stopped");
    return 0;
}
