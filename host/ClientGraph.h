#pragma once
// The client graph: one vertex per client id the host has heard of, an edge
// per active connection, the per-source records through which a vertex
// receives audio, the client groups of the mute and solo logic, the Node of
// each client a processor bundle serves, and the order in which a frame
// visits the vertices (sinks first; frames walk it backwards).
//
// The graph also keeps the session's connection list in the pool: a
// registering client's requests are merged into it, a leaving client's
// connections leave it (unless marked disconnected with value 1).
//
// Beyond the plain graph:
// - Everything read from the session, the pool and the slices is untrusted:
//   pool connections are copied before use, ids compare over at most 64
//   characters, wires outside 0..255 are ignored, slice channels are reached
//   only through the bounded lookups and frame counts are at most 1024.
// - The state-flag word (offline parameter 0) is rewritten with a
//   compare-and-swap, so a client's write between our read and write-back is
//   not lost; a NaN or infinite word reads as 0.
// - The solo mode follows the clients: each pass starts collecting from 3,
//   so it does not flip between two values when no client asks for one.
// - A processor that throws is logged and the frame goes on.
// - A requested connection that would close a cycle (a client wired to
//   itself, or B -> A while A -> B exists) is left out with a WARN naming the
//   requester; the rest of the graph keeps its order and plays.
// - Connections without an owner count as their requester's. Once no end and
//   no owner of a connection is registered, it leaves the session list when
//   its owner leaves, or kOrphanSeconds later (sweepOrphans), so the pool
//   cannot fill with connections nobody will ever take out. A connection
//   whose owner is registered stays when an end of it leaves, and plays
//   again when that end registers again.
// - A group without members whose state has settled is freed; a client of
//   its key finds a new one in the same state.
// - An answer is marked ready only while its slice is still stamped for the
//   frame's block time, and only when the sender's slice was not taken over
//   during the copy: a block reaches a client whole or as silence.
//
// Threading: every call except construction, destruction and the pool's
// calls (prepareClient, checkPool, dropList: the session thread's, which
// change only what frames never read) is made under the engine's
// processing clearance; the graph holds no lock of its own.

#include "host/Processor.h"
#include "host/ProcessorRegistry.h"

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_shm.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace LIPC {

// A processed client's output, shared by its Node and the input records of
// the processed clients downstream of it.
struct AudioBuffer
{
    static constexpr std::uint32_t kFrames = SHMSliceBuffer::kMaxFrames;

    AudioBuffer(std::uint16_t channels, std::uint32_t frames);
    // New arrays for `channels` channels of frameCount samples.
    void resize(std::uint16_t channels);

    std::uint32_t frameCount = 0;
    std::uint16_t channelCount = 0;
    std::vector<float*> channels; // channel i at data + i x frameCount
    std::vector<float> data;
};

} // namespace LIPC

namespace Q3D {

// One slice of a frame: its header and the segment that holds it, whose
// size bounds every channel lookup.
struct SliceRef
{
    LIPC::SHMSlices* slices = nullptr;
    std::size_t segmentSize = 0;
    LIPC::SHMSliceBuffer* header = nullptr;
    // The registration whose segment holds the slice: a frame queued before
    // its client re-registered or left must not reach the detached segment.
    std::uint64_t generation = 0;
    // The host's slot of that registration (kNoSlot: none), through which
    // the check above costs one comparison.
    std::uint32_t slot = kNoSlot;

    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    bool present() const noexcept { return slices != nullptr && header != nullptr; }
    // Channel c, null outside the segment's layout.
    float* channel(unsigned c) const noexcept { return present() ? slices->channelSamples(*header, c, segmentSize) : nullptr; }
    // The header's count, bounded by the segment.
    std::uint16_t channelCount() const noexcept;
    std::uint32_t frameCount() const noexcept { return present() ? header->frameCount() : 0; }
};

// A frame's slices by client id, kept in ascending id order in one array:
// clearing keeps the capacity, so frames that swap maps through the queues
// stop allocating once every slot has seen a full frame, and the graph binds
// a whole frame to its vertices in one merge instead of a search per vertex.
class SliceMap
{
public:
    using value_type = std::pair<LIPC::ClientID, SliceRef>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    iterator begin() noexcept { return mEntries.begin(); }
    iterator end() noexcept { return mEntries.end(); }
    const_iterator begin() const noexcept { return mEntries.begin(); }
    const_iterator end() const noexcept { return mEntries.end(); }
    std::size_t size() const noexcept { return mEntries.size(); }
    bool empty() const noexcept { return mEntries.empty(); }
    void clear() noexcept { mEntries.clear(); }
    void reserve(std::size_t n) { mEntries.reserve(n); }
    void swap(SliceMap& other) noexcept { mEntries.swap(other.mEntries); }

    const_iterator find(const LIPC::ClientID& id) const noexcept;
    iterator find(const LIPC::ClientID& id) noexcept;
    // The entry of `id`, added (empty) when missing.
    SliceRef& operator[](const LIPC::ClientID& id);
    // Adds an entry unless `id` has one; in ascending order it is an append.
    void insert(const LIPC::ClientID& id, const SliceRef& slice);

private:
    std::vector<value_type> mEntries;
};

// What a vertex keeps about one of its sources.
struct SourceLink
{
    SliceRef slice;                              // the source's send slice in this frame
    LIPC::ClientEntry* entry = nullptr;          // the source's session entry
    std::shared_ptr<LIPC::AudioBuffer> buffer;   // a processed source's output
    std::map<std::int32_t, std::int32_t> wires;  // source channel to target channel
    std::uint8_t active = 0;
    std::uint8_t muted = 0;
};

// A processed client: its processor and the channel pointers handed to it.
class Node
{
public:
    static constexpr std::size_t kMaxChannels = 256; // wires are 0..255, slices at most 256 channels

    Node(LIPC::ClientEntry* clientEntry, const LIPC::ClientID& clientId, Processor* ownedProcessor);
    // Logs "Node destroyed for <id>" and deletes the processor.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Fills `inputs` from a record: indexed by the wire's `from`, pointing at
    // the channel its `to` names (every channel straight without wires).
    void setInputChannels(const SliceRef& slice, const LIPC::AudioBuffer* buffer,
                          const std::map<std::int32_t, std::int32_t>* wires, std::uint8_t active);

    std::int64_t heldTime = 0;
    std::int64_t blockTime = -1;
    LIPC::ClientEntry* entry = nullptr;
    LIPC::ClientID id;
    Processor* processor = nullptr; // owned
    std::shared_ptr<LIPC::AudioBuffer> output;
    std::vector<float*> inputs;
};

struct ClientVertex;

// An out edge as a frame walks it: the target and the target's record of
// this source.
struct OutLink
{
    ClientVertex* target = nullptr;
    SourceLink* link = nullptr;
    // The link's wires in ascending source channel, flat.
    const std::pair<std::int32_t, std::int32_t>* wires = nullptr;
    std::uint32_t wireCount = 0;
};

// Aligned to a cache line whose first line holds everything the frame and
// the offline pass read of a vertex: one prefetch a few vertices ahead
// brings it, and with it the pointers to the lines those walks read next.
struct alignas(64) ClientVertex
{
    // --- the frame's line ---
    LIPC::ClientEntry* entry = nullptr;
    // Resolved whenever the graph changes, so a frame neither searches nor
    // compares ids: the out edges in outEdges' order with their records.
    std::vector<OutLink> outLinks;
    // This frame's slices (valid during process() only).
    const SliceRef* send = nullptr;
    const SliceRef* ret = nullptr;
    std::unique_ptr<Node> node;
    std::uint8_t muted = 0;
    std::uint8_t enabled = 1;
    // The group whose members hold this id, as the graph last put it there;
    // spares the offline pass a search by name while nothing moves.
    bool grouped = false;
    std::int32_t groupKey = 0;
    // --- the rest ---
    // The vertex's record of itself (resolved with outLinks).
    SourceLink* self = nullptr;
    LIPC::ClientID id;
    std::set<ClientVertex*> outEdges;
    std::int32_t index = 0;
    std::map<LIPC::ClientID, SourceLink> sources;
    // Capacity kept for every source and the vertex itself, so a frame
    // never allocates here.
    std::vector<SourceLink*> inputQueue;
};

struct ClientGroup
{
    std::set<std::string> members;
    std::set<std::string> soloedBefore;
    std::set<std::string> soloedNow;
    std::uint8_t soloResetActive = 0;
    std::uint8_t soloResetSeen = 0;
    std::uint8_t unmuteAllActive = 0;
    std::uint8_t unmuteAllSeen = 0;
};

// Client state flags (offline parameter 0).
enum ClientStateFlag : std::int32_t
{
    kFlagMute = 0x1,
    kFlagSolo = 0x2,
    kFlagMutedBySolo = 0x4,
    kFlagUnmuteAll = 0x10,
    kFlagSoloReset = 0x100,
    kFlagSoloSafe = 0x10000,
};

class ClientGraph
{
public:
    using SessionAccess = std::function<LIPC::SessionBuffer*()>;

    // Loads the bundles of `processorFolder` as its last step.
    ClientGraph(SessionAccess session, LIPC::SessionNames names, const std::string& processorFolder);
    // Destroys every Node (each processor while its bundle is loaded), then
    // unloads the bundles.
    ~ClientGraph();
    ClientGraph(const ClientGraph&) = delete;
    ClientGraph& operator=(const ClientGraph&) = delete;

    // Registration of a client whose entry is in the session. Throws when the
    // pool cannot take a requested connection (nothing of the client's
    // vertex changes then).
    void addClient(const LIPC::ClientID& id);
    // The pool's part of addClient (the client's requests read, merged into
    // the session list and a new pool put in place), done before the
    // clearance is taken so that no frame waits on it; the next addClient
    // of that id takes its result. Reads the graph, changes only what
    // frames never read. The caller holds the registration lock.
    void prepareClient(const LIPC::ClientID& id);
    void removeClient(const LIPC::ClientID& id);
    // Renumbers the vertices and rebuilds the order.
    void update();

    // --- the session's connection list --------------------------------------
    // The graph keeps its own copy of the session list (what it last wrote
    // there or read back from a sound pool). A pool found corrupt is never
    // mended: a new one is built from that copy through `rebuild` (true when
    // it was), so the clients that behave keep their connections.
    using PoolRebuild = std::function<bool(const std::list<LIPC::Connection>&)>;
    void setPoolRebuild(PoolRebuild rebuild) { mRebuildPool = std::move(rebuild); }
    // Audits the pool and the session list and takes a fresh copy of it; a
    // pool that fails, or has lost the list, is rebuilt. The caller holds
    // the registration lock.
    void checkPool();
    // Leaves the list `name` (a gone client's request list) out of a new
    // pool when the pool holds it. The caller holds the registration lock.
    void dropList(const std::string& name);
    const std::list<LIPC::Connection>& sessionConnections() const noexcept { return mSessionConnections; }
    // Takes out of the session list the connections that have had no
    // registered end or owner for kOrphanSeconds (checked from one call to
    // the next); returns how many.
    std::size_t sweepOrphans(std::chrono::steady_clock::time_point now);
    // The same on a session list opened by the caller (the pool is mapped
    // before the clearance is taken).
    std::size_t sweepOrphans(std::chrono::steady_clock::time_point now, LIPC::ConnectionListPtr& sessionList);
    static constexpr int kOrphanSeconds = 10;
    // One frame: send slices in, return slices out.
    void process(const SliceMap& inputSlices, const SliceMap& outputSlices);
    void updateOfflineParameters();

    static constexpr std::int64_t kAnyBlockTime = INT64_MIN;
    std::int64_t heldTime = -1;     // stored by the engine before each frame
    // The frame's block time, stored by the engine before each frame: an
    // answer is marked ready only while its slice is still stamped for it
    // (kAnyBlockTime: not checked).
    std::int64_t frameBlockTime = kAnyBlockTime;
    std::int32_t overflowValue = 0; // stored by the engine before each frame

    // --- inspection -------------------------------------------------------------
    const ClientVertex* vertex(const std::string& id) const;
    // Ids in the graph's order (sinks first).
    std::vector<std::string> orderIds() const;
    const ClientGroup* group(std::int32_t key) const;
    std::int32_t soloMode() const noexcept { return mSoloMode; }
    const ProcessorRegistry& registry() const noexcept { return mRegistry; }
    // The next n calls of process() throw before touching anything, as a
    // fault inside the graph would.
    void failFramesForTest(int n) noexcept { mFramesToFail.store(n, std::memory_order_release); }

private:
    ClientVertex* findVertex(const LIPC::ClientID& id) const;
    ClientVertex* findOrCreateVertex(const LIPC::ClientID& id, bool* created = nullptr);
    void addClientConnections(const LIPC::ClientEntry& entry);
    // Reads every list of the pool once; false when the pool fails its
    // audit or has lost the session list (logged). The session list comes
    // first.
    bool readPool(LIPC::PoolSnapshot& snapshot);
    // Puts a new pool in place of the old: the snapshot's sound lists with
    // `session` as the session list. Throws as ConnectionPool::publish.
    void publish(LIPC::PoolSnapshot& snapshot, const std::list<LIPC::Connection>& session);
    void rebuildPool();
    // Adds c's edge and record unless the edge would close a cycle (WARN
    // naming `requester`).
    void connect(const LIPC::Connection& c, const LIPC::ClientID& requester);
    // True when the edge source -> target would close a cycle of `edges`
    // (ids to the ids they feed).
    static bool closesCycle(const std::map<std::string, std::vector<std::string>>& edges, const std::string& source,
                            const std::string& target);
    // True when `to` can be reached from `from` along edges.
    bool reaches(const ClientVertex* from, const ClientVertex* to) const;
    bool registered(const LIPC::ClientID& id) const;
    // The connection's owner, or the client that handed it in when it has none.
    LIPC::ClientID ownerOf(const LIPC::Connection& c) const;
    // Neither end nor its owner is registered (and it is not marked
    // disconnected with 1, which keeps it on purpose).
    bool orphaned(const LIPC::Connection& c) const;
    void processNode(ClientVertex& v);
    // Resolves what process() walks: the vertices by id, each one's out
    // links and own record.
    void buildFramePlan();
    // What the last frame's binding found for each entry of its slice map.
    struct BoundSlice
    {
        std::uint32_t slot = SliceRef::kNoSlot;
        std::uint64_t generation = 0;
        ClientVertex* vertex = nullptr;
    };
    // Points every vertex at its slice of `slices` (or null): through
    // `bound` when the map holds the same registrations in the same places
    // as the last frame's, else in one merge by id, which `bound` then
    // remembers.
    void bindSlices(const SliceMap& slices, const SliceRef* ClientVertex::*field,
                    std::vector<BoundSlice>& bound) noexcept;

    struct Destination
    {
        LIPC::ClientID id;
        SliceRef slice;
        LIPC::ClientEntry* entry = nullptr;
        const std::map<std::int32_t, std::int32_t>* wires = nullptr;
        std::uint8_t active = 0;
        bool own = false;
    };

    SessionAccess mSession;
    LIPC::SessionNames mNames;
    ProcessorRegistry mRegistry;
    std::vector<std::unique_ptr<ClientVertex>> mVertices;
    std::map<std::string, ClientVertex*> mVertexById;
    std::map<std::int32_t, ClientGroup> mGroups;
    // Who handed in each session connection (source, target): the owner of
    // one that names none.
    std::map<std::pair<std::string, std::string>, std::string> mRequesters;
    // Since when each orphaned session connection was seen so.
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> mOrphanSince;
    static constexpr std::size_t kRefusedListed = 8;        // named in the refusal line, then counted
    static constexpr std::size_t kMaxCycleSearch = 1000000; // vertices one cycle check may visit
    std::vector<ClientVertex*> mOrder;
    std::vector<ClientVertex*> mById;                          // every vertex, ascending id
    std::vector<std::pair<std::int32_t, std::int32_t>> mWires; // every out link's wires, flat
    bool mPlanStale = true;                                    // the vertices or their links changed
    // The last frame's bindings of the send and the return slices; emptied
    // with every new plan (vertices may have gone).
    std::vector<BoundSlice> mBoundSends;
    std::vector<BoundSlice> mBoundReturns;
    std::int32_t mSoloMode = 3;
    std::int32_t mSoloModeNext = 3;
    std::vector<Destination> mDestinations; // reused by every processed client
    std::atomic<int> mFramesToFail{0};      // see failFramesForTest
    std::list<LIPC::Connection> mSessionConnections; // the session list as last written or read sound
    PoolRebuild mRebuildPool;                        // builds a new pool from mSessionConnections
    std::optional<LIPC::ClientID> mPrepared;         // whose requests prepareClient merged
    bool mPreparedFull = false;                      // and the pool could not take them
};

} // namespace Q3D
