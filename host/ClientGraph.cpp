#include "host/ClientGraph.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_connection_pool.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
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

constexpr std::int32_t kModeSends = 1;
constexpr std::int32_t kModeReceives = 2;
constexpr std::int32_t kModeProcessed = 4;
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

template <class T>
T loadShared(const T& field) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

std::int32_t modeOf(const LIPC::ClientEntry* entry) noexcept
{
    return entry != nullptr ? loadShared(entry->mMode) : 0;
}

std::int32_t typeOf(const LIPC::ClientEntry* entry) noexcept
{
    return entry != nullptr ? loadShared(entry->mClientType) : 0;
}

std::int32_t rawBits(float value) noexcept
{
    return std::bit_cast<std::int32_t>(value);
}

// A parameter read as a whole number: rounded, halves away from zero; NaN
// and infinities read as 0, anything beyond 32 bits saturates.
std::int32_t wholeNumber(float value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    const double r = std::round(static_cast<double>(value));
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return static_cast<std::int32_t>(r);
}

// Runs one processor call; an exception leaves a line, never the frame.
template <class Call>
void guarded(const char* operation, Call&& call) noexcept
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, operation, "Processor exception: %s", e.what());
    }
    catch (...)
    {
        Lct::Log(Lct::ERRO, operation, "Processor exception: unknown");
    }
}

// How many vertices ahead a frame walk asks for each kind of line it will
// read: the lines arrive together instead of one miss after another. The
// walk reaches its lines through a chain (vertex, its out links, their
// targets, the targets' shared lines), so each link of the chain is asked
// for one stage after the line that points to it.
constexpr std::size_t kPrefetchAhead = 4;

void prefetchLines(const void* at, std::size_t offset) noexcept
{
    __builtin_prefetch(static_cast<const char*>(at) + offset);
}

// The header lines a frame reads of a slice: block time, counts and ready
// flag (the flag starts the next line in every other header); the channel
// offset.
void prefetchSlice(const SliceRef* slice) noexcept
{
    if (slice == nullptr)
        return;
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mBlockTime));
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mReady));
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mChannelOffset));
}

// The stages of process()'s walk, furthest first: the vertex's own line;
// its out-link array; the targets' lines; then what the frame reads of the
// clients.
void prefetchVertexLine(const ClientVertex& v) noexcept
{
    __builtin_prefetch(&v);
}

void prefetchOutLinks(const ClientVertex& v) noexcept
{
    if (!v.outLinks.empty())
        __builtin_prefetch(v.outLinks.data());
}

void prefetchTargets(const ClientVertex& v) noexcept
{
    for (const OutLink& out : v.outLinks)
        __builtin_prefetch(out.target);
}

void prefetchVertex(const ClientVertex& v) noexcept
{
    if (v.entry != nullptr)
        prefetchLines(v.entry, offsetof(LIPC::ClientEntry, mMode));
    prefetchSlice(v.send);
    for (const OutLink& out : v.outLinks)
    {
        prefetchLines(out.link, 0);
        if (out.target->entry != nullptr)
            prefetchLines(out.target->entry, offsetof(LIPC::ClientEntry, mMode));
        prefetchSlice(out.target->ret);
    }
}

int compareIds(const LIPC::ClientID& a, const LIPC::ClientID& b) noexcept
{
    return std::strncmp(a.c_str(), b.c_str(), LIPC::ClientID::kLength);
}

// Fills `frames` samples of each wired return channel from the send slice.
bool copyWires(const OutLink& out, const SliceRef& send, const SliceRef& ret)
{
    const std::uint32_t frames = ret.frameCount();
    bool wrote = false;
    for (std::uint32_t w = 0; w < out.wireCount; ++w)
    {
        const auto [from, to] = out.wires[w];
        float* destination = ret.channel(static_cast<unsigned>(to));
        if (destination == nullptr)
            continue;
        const float* source = send.channel(static_cast<unsigned>(from));
        if (source != nullptr)
            std::memcpy(destination, source, frames * sizeof(float));
        else
            std::memset(destination, 0, frames * sizeof(float));
        wrote = true;
    }
    return wrote;
}

// True while the slice is stamped for block time t (or t +- 2, as slices
// match), or when no block time is given. Computed without overflow.
bool stampedFor(const SliceRef& slice, std::int64_t t) noexcept
{
    if (t == ClientGraph::kAnyBlockTime)
        return true;
    const std::uint64_t d = static_cast<std::uint64_t>(slice.header->blockTime()) - static_cast<std::uint64_t>(t);
    return d == 0 || d == 2 || d == static_cast<std::uint64_t>(-2);
}

// Raises the answer's ready flag unless the client has taken the slice for
// a later block meanwhile: a late frame must not mark a reused slice ready
// with another block's samples (the client would play a torn block). The
// stamp is read again after the flag goes up, as the client may re-stamp
// the slice between the check and the store.
void publishAnswer(const SliceRef& ret, std::int64_t t) noexcept
{
    if (!stampedFor(ret, t))
        return;
    ret.header->setReady(true);
    if (!stampedFor(ret, t))
        ret.header->setReady(false);
}

} // namespace

// --- SliceMap ------------------------------------------------------------------------

SliceMap::const_iterator SliceMap::find(const LIPC::ClientID& id) const noexcept
{
    const auto found = std::lower_bound(mEntries.begin(), mEntries.end(), id,
                                        [](const value_type& e, const LIPC::ClientID& key) { return e.first < key; });
    return found != mEntries.end() && found->first == id ? found : mEntries.end();
}

SliceMap::iterator SliceMap::find(const LIPC::ClientID& id) noexcept
{
    const auto found = std::as_const(*this).find(id);
    return mEntries.begin() + (found - mEntries.cbegin());
}

SliceRef& SliceMap::operator[](const LIPC::ClientID& id)
{
    insert(id, SliceRef{});
    return find(id)->second;
}

void SliceMap::insert(const LIPC::ClientID& id, const SliceRef& slice)
{
    if (mEntries.empty() || mEntries.back().first < id)
    {
        mEntries.emplace_back(id, slice);
        return;
    }
    const auto at = std::lower_bound(mEntries.begin(), mEntries.end(), id,
                                     [](const value_type& e, const LIPC::ClientID& key) { return e.first < key; });
    if (at == mEntries.end() || !(at->first == id))
        mEntries.emplace(at, id, slice);
}

// --- SliceRef, Node ---------------------------------------------------------------

std::uint16_t SliceRef::channelCount() const noexcept
{
    if (!present())
        return 0;
    const std::uint16_t claimed = loadShared(header->mChannelCount);
    return std::min(claimed, LIPC::SHMSlices::channelsForSize(segmentSize));
}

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

void Node::setInputChannels(const SliceRef& slice, const LIPC::AudioBuffer* buffer,
                            const std::map<std::int32_t, std::int32_t>* wires, std::uint8_t active)
{
    std::size_t n = 0;
    if (wires != nullptr && !wires->empty())
        n = static_cast<std::size_t>(wires->rbegin()->first) + 1; // wires hold 0..255 only
    else
        n = slice.channelCount();
    n = std::min(n, kMaxChannels);
    inputs.assign(n, nullptr);
    if (active == 0)
        return;
    const auto channel = [&](std::int32_t k) -> float* {
        if (k < 0)
            return nullptr;
        if (buffer != nullptr)
            return static_cast<std::uint32_t>(k) < buffer->channelCount ? buffer->channels[static_cast<std::size_t>(k)] : nullptr;
        return slice.channel(static_cast<unsigned>(k));
    };
    if (wires != nullptr && !wires->empty())
    {
        for (const auto& [from, to] : *wires)
            if (from >= 0 && static_cast<std::size_t>(from) < n)
                inputs[static_cast<std::size_t>(from)] = channel(to);
    }
    else
    {
        for (std::size_t i = 0; i < n; ++i)
            inputs[i] = channel(static_cast<std::int32_t>(i));
    }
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
    LIPC::ConnectionPool::publish(mNames.pool(), snapshot.lists);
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

void ClientGraph::buildFramePlan()
{
    mById.clear();
    mById.reserve(mVertices.size());
    // Sized first: the out links point into it.
    std::size_t wires = 0;
    for (const auto& v : mVertices)
        for (const ClientVertex* t : v->outEdges)
        {
            const auto found = t->sources.find(v->id);
            if (found != t->sources.end())
                wires += found->second.wires.size();
        }
    mWires.clear();
    mWires.reserve(wires);
    for (const auto& v : mVertices)
    {
        ClientVertex& vertex = *v;
        mById.push_back(&vertex);
        vertex.outLinks.clear();
        vertex.outLinks.reserve(vertex.outEdges.size());
        for (ClientVertex* t : vertex.outEdges) // the set's order, as the frames always took it
        {
            const auto found = t->sources.find(vertex.id);
            if (found == t->sources.end())
                continue;
            OutLink out{t, &found->second, mWires.data() + mWires.size(),
                        static_cast<std::uint32_t>(found->second.wires.size())};
            for (const auto& wire : found->second.wires)
                mWires.emplace_back(wire.first, wire.second);
            vertex.outLinks.push_back(out);
        }
        const auto self = vertex.sources.find(vertex.id);
        vertex.self = self != vertex.sources.end() ? &self->second : nullptr;
        vertex.send = vertex.ret = nullptr;
    }
    std::sort(mById.begin(), mById.end(), [](const ClientVertex* a, const ClientVertex* b) { return a->id < b->id; });
    // A frame's maps hold at most one entry per registered client, and every
    // registered client has a vertex.
    for (std::vector<BoundSlice>* bound : {&mBoundSends, &mBoundReturns})
    {
        bound->clear();
        bound->reserve(mById.size());
    }
    mPlanStale = false;
}

void ClientGraph::bindSlices(const SliceMap& slices, const SliceRef* ClientVertex::*field,
                             std::vector<BoundSlice>& bound) noexcept
{
    // A registration number belongs to one registration of one id, so an
    // entry with the slot and number the last frame had in the same place
    // is the same client's, bound to the same vertex while the plan holds.
    if (bound.size() == slices.size())
    {
        bool same = true;
        std::size_t k = 0;
        for (auto s = slices.begin(); s != slices.end() && same; ++s, ++k)
            same = s->second.generation != 0 && s->second.slot == bound[k].slot
                   && s->second.generation == bound[k].generation;
        if (same)
        {
            k = 0;
            for (auto s = slices.begin(); s != slices.end(); ++s, ++k)
                if (bound[k].vertex != nullptr && s->second.present())
                    bound[k].vertex->*field = &s->second;
            return;
        }
    }
    // Remembered only within the capacity the plan reserved: frames never
    // allocate here.
    const bool remember = slices.size() <= bound.capacity();
    bound.clear();
    // Both sides ascend by id: one pass, one comparison per step.
    auto s = slices.begin();
    auto v = mById.begin();
    while (s != slices.end())
    {
        ClientVertex* found = nullptr;
        if (v != mById.end())
        {
            const int order = compareIds(s->first, (*v)->id);
            if (order > 0)
            {
                ++v;
                continue;
            }
            if (order == 0)
            {
                found = *v;
                if (s->second.present())
                    found->*field = &s->second;
                ++v;
            }
        }
        if (remember)
            bound.push_back({s->second.slot, s->second.generation, found});
        ++s;
    }
}

// --- frames -------------------------------------------------------------------------

void ClientGraph::process(const SliceMap& inputSlices, const SliceMap& outputSlices)
{
    if (mFramesToFail.load(std::memory_order_relaxed) > 0 && mFramesToFail.fetch_sub(1, std::memory_order_acq_rel) > 0)
        throw std::runtime_error("graph fault injected by a test");
    if (inputSlices.empty() || outputSlices.empty())
        return;
    if (mPlanStale)
        buildFramePlan(); // a change that ended before update(); rare
    for (ClientVertex* v : mById)
        v->send = v->ret = nullptr;
    bindSlices(inputSlices, &ClientVertex::send, mBoundSends);
    bindSlices(outputSlices, &ClientVertex::ret, mBoundReturns);
    // A client that changed its mode mid-frame may have left entries behind.
    for (ClientVertex* v : mOrder)
        v->inputQueue.clear();
    for (auto it = mOrder.rbegin(); it != mOrder.rend(); ++it)
    {
        const std::size_t left = static_cast<std::size_t>(mOrder.rend() - it);
        if (left > 4 * kPrefetchAhead)
            prefetchVertexLine(**(it + 4 * kPrefetchAhead));
        if (left > 3 * kPrefetchAhead)
            prefetchOutLinks(**(it + 3 * kPrefetchAhead));
        if (left > 2 * kPrefetchAhead)
            prefetchTargets(**(it + 2 * kPrefetchAhead));
        if (left > kPrefetchAhead)
            prefetchVertex(**(it + kPrefetchAhead));
        ClientVertex& v = **it;
        if (v.entry == nullptr)
            continue;
        const std::int32_t mode = modeOf(v.entry);
        const SliceRef* send = v.send;
        if ((mode & (kModeSends | kModeProcessed)) != 0)
        {
            for (const OutLink& out : v.outLinks)
            {
                ClientVertex* t = out.target;
                if (t->entry == nullptr)
                    continue;
                SourceLink& link = *out.link;
                link.slice = send != nullptr ? *send : SliceRef{};
                const std::int32_t targetMode = modeOf(t->entry);
                if ((targetMode & kModeProcessed) != 0)
                    t->inputQueue.push_back(&link);
                if ((mode & kModeProcessed) == 0 && (targetMode & kModeReceives) != 0 && send != nullptr)
                    if (const SliceRef* ret = t->ret)
                        // Published last (the client reads after it), and only
                        // when the sender did not overwrite its slice with a
                        // later block while it was copied.
                        if (copyWires(out, *send, *ret) && stampedFor(*send, frameBlockTime))
                            publishAnswer(*ret, frameBlockTime);
                link.muted = v.muted;
            }
        }
        if ((mode & kModeProcessed) != 0)
            processNode(v);
    }
}

void ClientGraph::processNode(ClientVertex& v)
{
    const SliceRef* send = v.send;
    Node* node = v.node.get();
    if (node == nullptr || node->processor == nullptr || v.enabled == 0)
    {
        v.inputQueue.clear();
        return;
    }
    Processor& processor = *node->processor;

    mDestinations.clear();
    {
        Destination own;
        own.id = v.id;
        if (const SliceRef* ret = v.ret)
            own.slice = *ret;
        own.entry = v.entry;
        own.active = 1;
        own.own = true;
        mDestinations.push_back(own);
    }
    if (v.self != nullptr && send != nullptr)
    {
        v.self->slice = *send;
        v.self->muted = v.muted;
        v.self->active = 1;
        v.inputQueue.insert(v.inputQueue.begin(), v.self);
    }
    for (const OutLink& out : v.outLinks)
    {
        ClientVertex* t = out.target;
        if (t->entry == nullptr || t->enabled != 1)
            continue;
        Destination d;
        d.id = t->id;
        if (const SliceRef* ret = t->ret)
            d.slice = *ret;
        d.entry = t->entry;
        d.wires = &out.link->wires;
        d.active = out.link->active;
        mDestinations.push_back(d);
    }
    std::sort(mDestinations.begin(), mDestinations.end(), [](const Destination& a, const Destination& b) { return a.id < b.id; });

    node->heldTime = heldTime;
    std::uint32_t frames = 0;
    std::int64_t blockTime = 0;
    if (!v.inputQueue.empty() && v.inputQueue.front()->slice.present())
    {
        frames = v.inputQueue.front()->slice.frameCount();
        blockTime = v.inputQueue.front()->slice.header->blockTime();
    }
    else if (mDestinations.front().slice.present())
    {
        frames = mDestinations.front().slice.frameCount();
        blockTime = mDestinations.front().slice.header->blockTime();
    }
    node->blockTime = blockTime;

    guarded("processFrame", [&] { processor.prepareFrame(frames); });
    guarded("processFrame", [&] { processor.setNode(node); });
    guarded("processFrame", [&] { processor.beginFrame(&blockTime); });

    for (SourceLink* r : v.inputQueue)
    {
        if (r->entry != nullptr)
        {
            node->setInputChannels(r->slice, r->buffer.get(), &r->wires, r->active);
            LIPC::SHMSliceBuffer* header = r->slice.present() ? r->slice.header : nullptr;
            guarded("processFrame", [&] {
                processor.processInput(r->entry, typeOf(r->entry), node->inputs.empty() ? nullptr : node->inputs.data(),
                                       static_cast<std::uint16_t>(node->inputs.size()), r->slice.frameCount(),
                                       header != nullptr ? header->mParameters : nullptr, r->entry->mOfflineParameters,
                                       r->muted, r->entry->mStrings);
            });
        }
    }
    v.inputQueue.clear();

    if (frames != 0)
    {
        float** outputs = nullptr;
        guarded("processFrame", [&] { outputs = processor.getOutputBuffers(frames); });
        LIPC::AudioBuffer* buffer = node->output.get();
        if (buffer != nullptr && outputs != nullptr)
        {
            guarded("processFrame", [&] {
                const std::uint32_t n = std::min(frames, buffer->frameCount);
                for (std::uint16_t c = 0; c < processor.getOutputChannelCount() && c < buffer->channelCount; ++c)
                    if (outputs[c] != nullptr)
                        std::memcpy(buffer->channels[c], outputs[c], n * sizeof(float));
            });
        }
    }

    const auto render = [&](Destination& d) {
        node->setInputChannels(d.slice, nullptr, d.wires, d.active);
        LIPC::SHMSliceBuffer* header = d.slice.present() ? d.slice.header : nullptr;
        guarded("processFrame", [&] {
            processor.renderOutput(d.id.c_str(), typeOf(d.entry), node->inputs.empty() ? nullptr : node->inputs.data(),
                                   static_cast<std::uint16_t>(node->inputs.size()), d.slice.frameCount(),
                                   header != nullptr ? header->mParameters : nullptr, d.entry->mOfflineParameters);
        });
    };
    for (Destination& d : mDestinations)
        if (!d.own && d.entry != nullptr)
            render(d);
    for (Destination& d : mDestinations)
        if (d.own)
            render(d);

    guarded("processFrame", [&] { processor.endFrame(&blockTime); });

    for (const OutLink& out : v.outLinks)
        if (out.target->entry != nullptr && out.target->enabled == 1)
            if (const SliceRef* ret = out.target->ret)
                publishAnswer(*ret, frameBlockTime);
}

// --- offline parameters ---------------------------------------------------------

void ClientGraph::updateOfflineParameters()
{
    // Collected afresh in every pass: without a client asking, the mode
    // returns to 3 instead of alternating.
    mSoloModeNext = 3;
    for (std::size_t i = 0; i < mOrder.size(); ++i)
    {
        if (i + 2 * kPrefetchAhead < mOrder.size())
            prefetchVertexLine(*mOrder[i + 2 * kPrefetchAhead]);
        if (i + kPrefetchAhead < mOrder.size())
            if (const LIPC::ClientEntry* ahead = mOrder[i + kPrefetchAhead]->entry)
            {
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mClientID));
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mClientID) + 64);
                prefetchLines(ahead, offsetof(LIPC::ClientEntry, mOfflineParameters));
            }
        ClientVertex* v = mOrder[i];
        LIPC::ClientEntry* entry = v->entry;
        if (entry == nullptr)
            continue;
        const LIPC::ClientID id = entry->mClientID; // a terminated copy
        if (!id.isDefined())
            continue;
        // The id as text only when a group set needs it (a move, a solo).
        std::string idText;
        const auto text = [&]() -> const std::string& {
            if (idText.empty())
                idText = id.str();
            return idText;
        };
        // Shared lines are written only when the value changes: a store of
        // the same value costs the line's ownership, here and in the client.
        const float overflow = static_cast<float>(overflowValue);
        if (rawBits(entry->offlineParameter(7)) != rawBits(overflow))
            entry->setOfflineParameter(7, overflow);
        const std::int32_t solo = wholeNumber(entry->offlineParameter(4));
        const std::int32_t key = rawBits(entry->offlineParameter(5));
        ClientGroup& g = mGroups[key];
        if (!v->grouped || v->groupKey != key)
        {
            if (g.members.count(text()) == 0)
            {
                for (auto& [otherKey, other] : mGroups)
                    if (otherKey != key && other.members.erase(text()) != 0)
                        break;
                g.members.insert(text());
            }
            v->grouped = true;
            v->groupKey = key;
        }
        if (solo <= 1)
            mSoloModeNext = solo;

        const bool soloedBefore = !g.soloedBefore.empty() && g.soloedBefore.count(text()) != 0;
        const auto rewrite = [&](std::int32_t flags) {
            std::int32_t f = flags & ~(kFlagUnmuteAll | kFlagSoloReset);
            if (g.unmuteAllActive != 0)
                f &= ~(kFlagMute | kFlagMutedBySolo);
            if (g.soloResetActive != 0 && !soloedBefore)
                f &= ~(kFlagSolo | kFlagMutedBySolo | kFlagUnmuteAll | kFlagSoloReset);
            if (!g.soloedBefore.empty() && (f & kFlagSoloSafe) == 0 && !soloedBefore)
                f |= kFlagMutedBySolo;
            else
                f &= ~kFlagMutedBySolo;
            return f;
        };
        // The client writes this word without a lock: write back only over
        // the value we read, else read again.
        std::atomic_ref<float> word(entry->mOfflineParameters[0]);
        float seen = word.load(std::memory_order_relaxed);
        std::int32_t flags = 0;
        std::int32_t f = 0;
        for (;;)
        {
            flags = wholeNumber(seen);
            f = rewrite(flags);
            const float next = static_cast<float>(f);
            if (rawBits(next) == rawBits(seen)) // unchanged: nothing to write back
                break;
            if (word.compare_exchange_weak(seen, next, std::memory_order_relaxed))
                break;
        }
        if ((flags & kFlagUnmuteAll) != 0)
            g.unmuteAllSeen = 1;
        if ((flags & kFlagSoloReset) != 0)
            g.soloResetSeen = 1;
        if ((f & kFlagSolo) != 0)
            g.soloedNow.insert(text());

        v->muted = (f & (kFlagMute | kFlagMutedBySolo)) != 0 ? 1 : 0;
        v->enabled = static_cast<std::uint8_t>(rawBits(entry->offlineParameter(3)) & 1);

        Node* node = v->node.get();
        if (node != nullptr && node->processor != nullptr)
        {
            Processor& processor = *node->processor;
            guarded("processFrame", [&] { processor.offlineParametersChanged(entry->mOfflineParameters, entry->mStrings); });
            if (node->output != nullptr)
            {
                std::uint16_t n = 0;
                guarded("processFrame", [&] { n = processor.getOutputChannelCount(); });
                LIPC::AudioBuffer& buffer = *node->output;
                if (n != 0 && buffer.frameCount != 0 && n != buffer.channelCount)
                    buffer.resize(n);
            }
            guarded("processFrame", [&] { processor.setParameter(entry->offlineParameter(1)); });
        }
    }

    for (auto& [key, g] : mGroups)
    {
        const std::set<std::string> soloed = g.soloedNow;
        if (g.soloResetSeen != 0)
            g.soloedNow.clear();
        if (mSoloMode == 1)
        {
            for (const std::string& candidate : soloed) // ascending
                if (g.soloedBefore.count(candidate) == 0)
                {
                    g.soloedNow = {candidate};
                    g.soloResetSeen = 1;
                    break;
                }
        }
        g.soloedBefore = std::move(g.soloedNow);
        g.soloedNow.clear();
        g.soloResetActive = g.soloResetSeen;
        g.soloResetSeen = 0;
        g.unmuteAllActive = g.unmuteAllSeen;
        g.unmuteAllSeen = 0;
    }
    // A group without members whose state has settled is what a new group
    // of its key would be: it goes, and comes back with the key.
    std::erase_if(mGroups, [](const auto& item) {
        const ClientGroup& g = item.second;
        return g.members.empty() && g.soloedBefore.empty() && g.soloedNow.empty() && g.soloResetActive == 0
               && g.soloResetSeen == 0 && g.unmuteAllActive == 0 && g.unmuteAllSeen == 0;
    });
    mSoloMode = mSoloModeNext;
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
