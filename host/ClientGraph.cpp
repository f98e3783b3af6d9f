// The client graph's merge: vertices, registrations (addClient,
// removeClient), the requested connections merged into the pool and the
// graph's order (update). Registrations and leaves run on the host's session
// thread ("LIPC Session"): the pool's part (prepareClient, checkPool,
// dropList, the orphan sweep) while frames go on, the graph's part under the
// engine's processing clearance. Frames are in ClientGraphFrames.cpp, the
// state flags and offline parameters in ClientGraphFlags.cpp.

#include "host/ClientGraph.h"

#include "host/ClientGraphDetail.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_connection_pool.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace LIPC {

AudioBuffer::AudioBuffer(std::uint16_t channelsWanted, std::uint32_t frames) : frameCount(frames)
{
    resize(channelsWanted);
}

void AudioBuffer::resize(std::uint16_t channelsWanted)
{
    data.assign(static_cast<std::size_t>(channelsWanted) * frameCount, 0.0f);
    channels.assign(channelsWanted, nullptr);
    for (std::size_t i = 0; i < channelsWanted; ++i)
        channels[i] = data.data() + i * frameCount;
    channelCount = channelsWanted;
}

} // namespace LIPC

namespace Q3D {

namespace {

using GraphDetail::guarded;
using GraphDetail::kModeProcessed;
using GraphDetail::loadShared;
using GraphDetail::modeOf;
using GraphDetail::rawBits;
using GraphDetail::typeOf;

constexpr std::int32_t kMaxWireChannel = 255;

// Connection bookkeeping traces go to standard output, in line with the log.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void traceLine(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

// --- Node ---------------------------------------------------------------

Node::Node(LIPC::ClientEntry* clientEntry, const LIPC::ClientID& clientId, Processor* ownedProcessor)
    : entry(clientEntry), id(clientId), processor(ownedProcessor)
{
    // Room for every channel a record can name: frames never allocate here.
    inputs.reserve(kMaxChannels + 1);
}

Node::~Node()
{
    Lct::Log(Lct::INFO, "~Node", "Node destroyed for %s", id.c_str());
    delete processor;
    processor = nullptr;
}

// --- construction -----------------------------------------------------------------

ClientGraph::ClientGraph(SessionAccess session, LIPC::SessionNames names, const std::string& processorFolder)
    : mSession(std::move(session)), mNames(std::move(names))
{
    mDestinations.reserve(64);
    mRegistry.scanPath(processorFolder);
}

ClientGraph::~ClientGraph()
{
    for (auto& v : mVertices)
        v->node.reset();
    mRegistry.clear();
}

ClientVertex* ClientGraph::findVertex(const LIPC::ClientID& id) const
{
    const auto found = mVertexById.find(id.str());
    return found != mVertexById.end() ? found->second : nullptr;
}

ClientVertex* ClientGraph::findOrCreateVertex(const LIPC::ClientID& id, bool* created)
{
    if (created != nullptr)
        *created = false;
    if (ClientVertex* v = findVertex(id))
        return v;
    auto v = std::make_unique<ClientVertex>();
    v->id = id;
    ClientVertex* raw = v.get();
    mVertices.push_back(std::move(v));
    mVertexById[id.str()] = raw;
    mPlanStale = true;
    if (created != nullptr)
        *created = true;
    return raw;
}

// --- registration -----------------------------------------------------------------

void ClientGraph::addClient(const LIPC::ClientID& id)
{
    bool created = false;
    ClientVertex* v = findOrCreateVertex(id, &created);
    LIPC::SessionBuffer* session = mSession ? mSession() : nullptr;
    LIPC::ClientEntry* entry = session != nullptr ? session->getClientEntry(id.c_str()) : nullptr;
    if (entry == nullptr)
    {
        Lct::Log(Lct::ERRO, "addClient", "*** adding Client with id = %.64s  BUT NO such id in session buffer ***\n ", id.c_str());
        return;
    }
    trace("addClient with id = %.64s   name = %.64s\n", id.c_str(), entry->mClientName);
    if (mPrepared && *mPrepared == id)
    {
        const bool full = mPreparedFull;
        mPrepared.reset();
        if (full)
            throw std::runtime_error("connection pool full");
    }
    else
    {
        addClientConnections(*entry);
    }

    // A client registering again whose unregistration never came: its old
    // processor goes now, with its line.
    if (!created)
        v->node.reset();

    v->entry = entry;
    SourceLink own;
    own.entry = entry;
    v->sources[id] = std::move(own);
    mPlanStale = true;
    v->inputQueue.reserve(v->sources.size() + 1);

    const std::int32_t key = rawBits(entry->offlineParameter(5));
    mGroups[key].members.insert(id.str());
    v->grouped = true;
    v->groupKey = key;

    if ((modeOf(entry) & kModeProcessed) != 0)
    {
        if (const ProcessorLibrary* library = mRegistry.find(typeOf(entry)))
        {
            Processor* processor = nullptr;
            if (library->loaded && library->createProcessor != nullptr)
                guarded("Node", [&] { processor = library->createProcessor(id.c_str()); });
            const LIPC::ClientID entryId = entry->mClientID; // a terminated copy
            v->node = std::make_unique<Node>(entry, entryId, processor);
            Lct::Log(Lct::INFO, "Node", "Node created for %s", entryId.c_str());
        }
    }

    // The graph's copy of the session list, as just merged: read again from
    // the pool, it may say something else by now.
    for (const LIPC::Connection& c : mSessionConnections)
    {
        if (!(c.mSource == id || c.mTarget == id || c.mOwner == id))
            continue;
        if (c.mDisconnected != 0)
        {
            trace("connect : con -> disconnected , src = %.64s  tar = %.64s\n", c.mSource.c_str(), c.mTarget.c_str());
            continue;
        }
        if (c.isDefined())
            connect(c, id);
    }
    update();
}

void ClientGraph::prepareClient(const LIPC::ClientID& id)
{
    mPrepared.reset();
    LIPC::SessionBuffer* session = mSession ? mSession() : nullptr;
    const LIPC::ClientEntry* entry = session != nullptr ? session->getClientEntry(id.c_str()) : nullptr;
    if (entry == nullptr)
        return; // addClient reports it
    mPreparedFull = false;
    try
    {
        addClientConnections(*entry);
    }
    catch (const std::runtime_error&)
    {
        mPreparedFull = true; // the pool is full: addClient throws as it would have
    }
    mPrepared = id;
}

void ClientGraph::addClientConnections(const LIPC::ClientEntry& entry)
{
    const LIPC::ClientID id = entry.mClientID; // a terminated copy
    std::vector<std::string> refused;
    std::size_t refusedCount = 0;

    // Merges the requests into a copy of the session list, the first
    // connection of the same source and target taking a request over; one
    // pass over each list.
    const auto merge = [&](const std::list<LIPC::Connection>& wanted, std::list<LIPC::Connection>& current) {
        using Pair = std::pair<std::string, std::string>;
        refused.clear();
        refusedCount = 0;
        if (wanted.empty())
            traceLine("\n*** addClientConnections : client con list EMPTY *** ");
        // The pairs already in the session list, found once: a search of the
        // list per request would cost the square of a long request list.
        std::set<Pair> stored;
        for (const LIPC::Connection& c : current)
            stored.emplace(c.mSource.str(), c.mTarget.str());
        // The graph's edges and those this request adds, by id: a request
        // whose connection would close a cycle is left out, so the rest of
        // the graph keeps its order.
        std::map<std::string, std::vector<std::string>> edges;
        for (const auto& v : mVertices)
            for (const ClientVertex* t : v->outEdges)
                edges[v->id.str()].push_back(t->id.str());

        std::map<Pair, LIPC::Connection> updates; // records already stored take the last request
        std::vector<LIPC::Connection> added;      // new records, in request order
        std::map<Pair, std::size_t> addedAt;
        for (const LIPC::Connection& r : wanted)
        {
            if (!r.isDefined())
            {
                traceLine("\n*** addClientConnections : con not defined *** ");
                continue;
            }
            if (r.mDisconnected != 0)
            {
                trace("addClientConnections : con -> disconnected , src = %.64s  tar = %.64s\n", r.mSource.c_str(),
                      r.mTarget.c_str());
                continue;
            }
            Pair pair{r.mSource.str(), r.mTarget.str()};
            if (stored.count(pair) != 0)
            {
                updates[pair] = r;
            }
            else if (const auto at = addedAt.find(pair); at != addedAt.end())
            {
                added[at->second] = r;
            }
            else if (closesCycle(edges, pair.first, pair.second))
            {
                if (refused.size() < kRefusedListed)
                    refused.push_back(pair.first + " -> " + pair.second);
                ++refusedCount;
                continue;
            }
            else
            {
                edges[pair.first].push_back(pair.second);
                addedAt.emplace(pair, added.size());
                added.push_back(r);
            }
            mRequesters[pair] = id.str();
        }
        for (LIPC::Connection& record : current)
        {
            if (updates.empty())
                break;
            {
                const LIPC::Connection s = record;
                const auto update = updates.find(Pair{s.mSource.str(), s.mTarget.str()});
                if (update == updates.end())
                    continue;
                const LIPC::Connection& r = update->second;
                if (s.mDisconnected == 0)
                    trace("\naddClientConnections : con updated , src = %.64s  tar = %.64s", r.mSource.c_str(),
                          r.mTarget.c_str());
                else
                    trace("\naddClientConnections : con updated (Session Disconnect = %d) , src = %.64s  tar = "
                          "%.64s",
                          s.mDisconnected, r.mSource.c_str(), r.mTarget.c_str());
                record = r;
                updates.erase(update); // the first record of a pair takes it
            }
        }
        for (const LIPC::Connection& c : added)
        {
            trace("addClientConnections : con added , src = %.64s  tar = %.64s\n", c.mSource.c_str(),
                  c.mTarget.c_str());
            current.push_back(c);
        }
    };
    const auto reportRefused = [&] {
        if (refusedCount == 0)
            return;
        std::string listed;
        for (const std::string& c : refused)
            listed += (listed.empty() ? "" : ", ") + c;
        if (refusedCount > refused.size())
            listed += " and " + std::to_string(refusedCount - refused.size()) + " more";
        Lct::Log(Lct::WARN, "addClient", "connections requested by %s left out, they would close a cycle: %s",
                 id.c_str(), listed.c_str());
    };

    // Every list read once, under one audit, and a whole new pool put in
    // place of the old: clients write the pool too, at any moment.
    LIPC::PoolSnapshot snapshot;
    if (readPool(snapshot))
    {
        std::list<LIPC::Connection> wanted;
        for (LIPC::PoolList& l : snapshot.lists)
            if (l.name == id.str())
            {
                wanted.assign(l.records.begin(), l.records.end());
                l.records.clear(); // handed in: the list stays, emptied
            }
        std::list<LIPC::Connection> current(snapshot.lists.front().records.begin(),
                                            snapshot.lists.front().records.end());
        merge(wanted, current);
        if (!wanted.empty() || !snapshot.unsound.empty())
        {
            try
            {
                publish(snapshot, current);
            }
            catch (const LIPC::PoolFull& e)
            {
                Lct::Log(Lct::ERRO, "addClient", "requests of %s not merged: %s", id.c_str(), e.what());
                throw std::runtime_error("connection pool full");
            }
            catch (const std::exception& e)
            {
                Lct::Log(Lct::ERRO, "addClient", "connection pool not replaced: %s", e.what());
            }
        }
        mSessionConnections.swap(current);
        reportRefused();
        return;
    }
    // The pool is not to be trusted, nor the requests in it: a new pool is
    // built from the graph's copy.
    rebuildPool();
}

bool ClientGraph::readPool(LIPC::PoolSnapshot& snapshot)
{
    try
    {
        snapshot = LIPC::readPool(mNames.pool(), mNames.connectionList());
    }
    catch (const LIPC::PoolCorrupt&)
    {
        return false; // logged where it was found
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool %s unavailable: %s", mNames.pool().c_str(), e.what());
        return false;
    }
    if (snapshot.lists.empty() || snapshot.lists.front().name != mNames.connectionList())
    {
        const auto bad = std::find_if(snapshot.unsound.begin(), snapshot.unsound.end(),
                                      [&](const auto& u) { return u.name == mNames.connectionList(); });
        if (bad != snapshot.unsound.end())
            Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool %s corrupt: %s; left as it is",
                     mNames.pool().c_str(), bad->problem.c_str());
        else
            Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool %s has lost %s", mNames.pool().c_str(),
                     mNames.connectionList().c_str());
        return false;
    }
    return true;
}

void ClientGraph::publish(LIPC::PoolSnapshot& snapshot, const std::list<LIPC::Connection>& session)
{
    // A list that failed its walk (a node of another list in it, a link
    // gone astray) is left out of the new pool, with one line: its client
    // finds no list and hands in a new one.
    for (const LIPC::PoolSnapshot::Unsound& u : snapshot.unsound)
        Lct::Log(Lct::ERRO, "ConnectionPool", "list %s of connection pool %s left out of the new pool: %s",
                 u.name.c_str(), mNames.pool().c_str(), u.problem.c_str());
    snapshot.unsound.clear();
    snapshot.lists.front().records.assign(session.begin(), session.end());
    try
    {
        LIPC::ConnectionPool::publish(mNames.pool(), snapshot.lists);
    }
    catch (const LIPC::PoolNoSpace&)
    {
        // /dev/shm is full (logged once where it was found): the pool in
        // place stays, the graph serves with what it has, and the next
        // change or rebuild once there is room writes it all.
    }
}

void ClientGraph::checkPool()
{
    LIPC::PoolSnapshot snapshot;
    if (!readPool(snapshot))
    {
        rebuildPool();
        return;
    }
    const std::vector<LIPC::Connection>& session = snapshot.lists.front().records;
    mSessionConnections.assign(session.begin(), session.end());
    if (snapshot.unsound.empty())
        return;
    try
    {
        publish(snapshot, mSessionConnections);
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool not replaced: %s", e.what());
        rebuildPool();
    }
}

void ClientGraph::dropList(const std::string& name)
{
    LIPC::PoolSnapshot snapshot;
    if (!readPool(snapshot))
    {
        rebuildPool();
        return;
    }
    const auto before = snapshot.lists.size();
    std::erase_if(snapshot.lists, [&](const LIPC::PoolList& l) { return l.name == name; });
    std::erase_if(snapshot.unsound, [&](const auto& u) { return u.name == name; });
    if (snapshot.lists.size() == before && snapshot.unsound.empty())
        return;
    const std::vector<LIPC::Connection>& session = snapshot.lists.front().records;
    mSessionConnections.assign(session.begin(), session.end());
    try
    {
        publish(snapshot, mSessionConnections);
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "ConnectionPool", "connection pool not replaced: %s", e.what());
    }
}

void ClientGraph::rebuildPool()
{
    if (!mRebuildPool)
        return;
    if (mRebuildPool(mSessionConnections))
        Lct::Log(Lct::WARN, "ConnectionPool", "connection pool %s rebuilt from the graph: %zu session connections",
                 mNames.pool().c_str(), mSessionConnections.size());
}

bool ClientGraph::closesCycle(const std::map<std::string, std::vector<std::string>>& edges, const std::string& source,
                              const std::string& target)
{
    if (source == target)
        return true;
    // Does the target already reach the source? Bounded: a graph too large
    // to search is refused rather than risked.
    std::set<std::string> seen{target};
    std::vector<const std::string*> pending{&target};
    std::size_t visits = 0;
    while (!pending.empty())
    {
        const std::string& at = *pending.back();
        pending.pop_back();
        if (++visits > kMaxCycleSearch)
            return true;
        const auto out = edges.find(at);
        if (out == edges.end())
            continue;
        for (const std::string& next : out->second)
        {
            if (next == source)
                return true;
            if (seen.insert(next).second)
                pending.push_back(&next);
        }
    }
    return false;
}

void ClientGraph::connect(const LIPC::Connection& c, const LIPC::ClientID& requester)
{
    trace("nconnect : src = %.64s   tar = %.64s\n", c.mSource.c_str(), c.mTarget.c_str());
    ClientVertex* s = findOrCreateVertex(c.mSource);
    ClientVertex* t = findOrCreateVertex(c.mTarget);
    if (s->outEdges.count(t) == 0 && reaches(t, s))
    {
        // The session list may hold such a pair from before (a client wrote
        // it there itself): the edge stays out, the rest keeps its order.
        Lct::Log(Lct::WARN, "addClient",
                 "connections requested by %s left out, they would close a cycle: %.64s -> %.64s", requester.c_str(),
                 c.mSource.c_str(), c.mTarget.c_str());
        return;
    }
    s->outEdges.insert(t);
    mPlanStale = true;

    SourceLink link;
    link.entry = s->entry;
    if (c.isDirect())
    {
        link.active = 1;
    }
    else
    {
        // Channel numbers come from clients: only 0..255 can name a channel.
        for (const LIPC::Connection::Wire& w : c.mWires)
            if (w.from >= 0 && w.from <= kMaxWireChannel && w.to >= 0 && w.to <= kMaxWireChannel)
            {
                link.wires[w.from] = w.to;
                link.active = 1;
            }
    }
    if (s->entry != nullptr && t->entry != nullptr && (modeOf(s->entry) & kModeProcessed) != 0
        && (modeOf(t->entry) & kModeProcessed) != 0 && loadShared(s->entry->mReturnChannelCount) != 0
        && loadShared(t->entry->mSendChannelCount) != 0 && s->node != nullptr && s->node->processor != nullptr)
    {
        Node& node = *s->node;
        if (node.output == nullptr)
        {
            std::uint16_t channels = 0;
            guarded("Node", [&] { channels = node.processor->getOutputChannelCount(); });
            node.output = std::make_shared<LIPC::AudioBuffer>(channels, LIPC::AudioBuffer::kFrames);
        }
        link.buffer = node.output;
    }
    t->sources[c.mSource] = std::move(link);
    t->inputQueue.reserve(t->sources.size() + 1);
}

bool ClientGraph::reaches(const ClientVertex* from, const ClientVertex* to) const
{
    if (from == to)
        return true;
    std::set<const ClientVertex*> seen{from};
    std::vector<const ClientVertex*> pending{from};
    while (!pending.empty())
    {
        const ClientVertex* at = pending.back();
        pending.pop_back();
        for (const ClientVertex* next : at->outEdges)
        {
            if (next == to)
                return true;
            if (seen.insert(next).second)
                pending.push_back(next);
        }
    }
    return false;
}

bool ClientGraph::registered(const LIPC::ClientID& id) const
{
    const ClientVertex* v = id.isDefined() ? findVertex(id) : nullptr;
    return v != nullptr && v->entry != nullptr;
}

LIPC::ClientID ClientGraph::ownerOf(const LIPC::Connection& c) const
{
    if (c.mOwner.isDefined())
        return c.mOwner;
    const auto found = mRequesters.find({c.mSource.str(), c.mTarget.str()});
    return found != mRequesters.end() ? LIPC::ClientID(found->second) : LIPC::ClientID();
}

bool ClientGraph::orphaned(const LIPC::Connection& c) const
{
    return c.mDisconnected != 1 && !registered(c.mSource) && !registered(c.mTarget) && !registered(ownerOf(c));
}

std::size_t ClientGraph::sweepOrphans(std::chrono::steady_clock::time_point now)
{
    LIPC::PoolSnapshot snapshot;
    if (!readPool(snapshot))
        return 0; // the next pool check rebuilds it
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> still;
    std::set<std::pair<std::string, std::string>> present;
    std::list<LIPC::Connection> kept;
    std::size_t erased = 0;
    for (const LIPC::Connection& c : snapshot.lists.front().records)
    {
        std::pair<std::string, std::string> pair{c.mSource.str(), c.mTarget.str()};
        if (orphaned(c))
        {
            const auto since = mOrphanSince.find(pair);
            const auto first = since != mOrphanSince.end() ? since->second : now;
            if (now - first >= std::chrono::seconds(kOrphanSeconds))
            {
                mRequesters.erase(pair);
                ++erased;
                continue;
            }
            still.emplace(pair, first);
        }
        present.insert(std::move(pair));
        kept.push_back(c);
    }
    mOrphanSince = std::move(still);
    // Connections the clients took out themselves leave no trace here.
    std::erase_if(mRequesters, [&](const auto& item) { return present.count(item.first) == 0; });
    if (erased == 0 && snapshot.unsound.empty())
    {
        mSessionConnections.swap(kept);
        return 0;
    }
    try
    {
        publish(snapshot, kept);
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sweepOrphans", "connection pool not replaced: %s", e.what());
        return 0;
    }
    mSessionConnections.swap(kept); // the graph's copy follows what left the list
    if (erased > 0)
        Lct::Log(Lct::INFO, "sweepOrphans", "%zu connections without a registered end or owner left the session list",
                 erased);
    return erased;
}

std::size_t ClientGraph::sweepOrphans(std::chrono::steady_clock::time_point now, LIPC::ConnectionListPtr&)
{
    return sweepOrphans(now);
}

void ClientGraph::removeClient(const LIPC::ClientID& id)
{
    LIPC::SessionBuffer* session = mSession ? mSession() : nullptr;
    LIPC::ClientEntry* entry = session != nullptr ? session->getClientEntry(id.c_str()) : nullptr;
    if (entry == nullptr)
    {
        Lct::Log(Lct::ERRO, "removeClient", "*** removing Client with id = %.64s  BUT NO such id in session buffer ***\n ",
                 id.c_str());
        return;
    }
    trace("removeClient with id = %.64s   name = %.64s\n", id.c_str(), entry->mClientName);
    mPlanStale = true;
    const auto group = mGroups.find(rawBits(entry->offlineParameter(5)));
    if (group != mGroups.end())
        group->second.members.erase(id.str());
    ClientVertex* gone = findVertex(id);
    if (gone != nullptr)
        gone->grouped = false;

    // Connections without an owner count as the requester's: once it
    // leaves, those between clients that are not registered either leave
    // with it (nobody else would ever take them out). One that another
    // registered client owns stays while that client does: it plays again
    // when this end registers again (a client whose entry another party
    // took out comes back to its connections).
    const auto leaving = [&](const LIPC::Connection& stored) {
        const LIPC::Connection c = stored;
        const std::pair<std::string, std::string> pair{c.mSource.str(), c.mTarget.str()};
        if (c.mSource == id || c.mTarget == id)
        {
            if (c.mDisconnected == 1 || registered(ownerOf(c)))
                return false;
            mRequesters.erase(pair);
            return true;
        }
        if (!c.mOwner.isDefined() && ownerOf(c) == id && orphaned(c))
        {
            mRequesters.erase(pair);
            return true;
        }
        if (c.mOwner == id)
        {
            mRequesters.erase(pair);
            ClientVertex* t = findVertex(c.mTarget);
            if (t != nullptr)
            {
                t->sources.erase(c.mSource);
                if (ClientVertex* s = findVertex(c.mSource))
                    s->outEdges.erase(t);
            }
            return true;
        }
        return false;
    };
    const LIPC::ClientEntry* saved = gone != nullptr ? gone->entry : nullptr;
    if (gone != nullptr)
        gone->entry = nullptr; // not registered for the checks above
    bool poolSound = false;
    LIPC::PoolSnapshot snapshot;
    if (readPool(snapshot))
    {
        std::list<LIPC::Connection> kept(snapshot.lists.front().records.begin(), snapshot.lists.front().records.end());
        const std::size_t before = kept.size();
        kept.remove_if(leaving);
        poolSound = true;
        if (kept.size() != before || !snapshot.unsound.empty())
        {
            try
            {
                publish(snapshot, kept);
            }
            catch (const std::exception& e)
            {
                Lct::Log(Lct::ERRO, "removeClient", "connection pool not replaced: %s", e.what());
                poolSound = false;
            }
        }
        mSessionConnections.swap(kept);
    }
    if (!poolSound)
    {
        // The graph's copy loses the client's connections and becomes the
        // new pool's list.
        mSessionConnections.remove_if(leaving);
    }
    if (gone != nullptr)
        gone->entry = const_cast<LIPC::ClientEntry*>(saved);
    if (!poolSound)
        rebuildPool();

    if (ClientVertex* v = findVertex(id))
    {
        v->node.reset();
        for (ClientVertex* t : v->outEdges)
            t->sources.erase(id);
        for (auto& u : mVertices)
            u->outEdges.erase(v);
        v->outEdges.clear();
        mVertexById.erase(id.str());
        mVertices.erase(std::find_if(mVertices.begin(), mVertices.end(), [v](const auto& p) { return p.get() == v; }));
    }
    update();
}

void ClientGraph::update()
{
    for (std::size_t i = 0; i < mVertices.size(); ++i)
        mVertices[i]->index = static_cast<std::int32_t>(i);
    mOrder.clear();
    using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
    Graph graph(mVertices.size());
    for (const auto& v : mVertices)
        for (const ClientVertex* t : v->outEdges)
            boost::add_edge(static_cast<std::size_t>(v->index), static_cast<std::size_t>(t->index), graph);
    std::vector<std::size_t> sorted;
    sorted.reserve(mVertices.size());
    try
    {
        // Reverse topological order: every vertex after those it reaches.
        boost::topological_sort(graph, std::back_inserter(sorted));
        for (std::size_t i : sorted)
            mOrder.push_back(mVertices[i].get());
    }
    catch (const boost::not_a_dag& e)
    {
        Lct::Log(Lct::ERRO, "update", "Graph build error: %s", e.what());
        mOrder.clear();
    }
    buildFramePlan();
}

// --- inspection --------------------------------------------------------------------

const ClientVertex* ClientGraph::vertex(const std::string& id) const
{
    const auto found = mVertexById.find(id);
    return found != mVertexById.end() ? found->second : nullptr;
}

std::vector<std::string> ClientGraph::orderIds() const
{
    std::vector<std::string> out;
    for (const ClientVertex* v : mOrder)
        out.push_back(v->id.str());
    return out;
}

const ClientGroup* ClientGraph::group(std::int32_t key) const
{
    const auto found = mGroups.find(key);
    return found != mGroups.end() ? &found->second : nullptr;
}

} // namespace Q3D
