// The client graph in process, on real segments: a session record, a
// connection pool and the clients' slice segments made by the test, the
// processor bundles built beside the tests and loaded from a processor
// folder of the test's own. Log lines are taken from the log sinks and, with
// the recording bundle's calls, written in order into one record file.

#include "host/ClientGraph.h"
#include "host/HostPaths.h"
#include "host_test_support.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/tests/raw_pool.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <atomic>

namespace graph_test {

namespace fs = std::filesystem;
using hosttest::readFile;

// The type ids under which the test bundles register, as looked up by registry().find.
constexpr std::int32_t kRecorderType = 0x52454344; // 'RECD'
constexpr std::int32_t kUpperType = 0x55505052;    // 'UPPR'

// --- log capture ----------------------------------------------------------------

std::mutex gGraphLogLock;
// All log text captured since the last clear. It is read and written only under gGraphLogLock.
std::string gGraphLog;

// Serves as both the info and error sink. Each line goes into gGraphLog and, when
// QP_TEST_PROCESSOR_LOG is set, is appended to that file. The bundles also write their calls to
// that file, so one file holds both in order. The file is opened per line and closed again, so
// nothing stays buffered between a log line and a bundle's write.
void appendToRecord(const char* line, std::size_t length)
{
    std::lock_guard<std::mutex> hold(gGraphLogLock);
    gGraphLog.append(line, length);
    if (const char* path = std::getenv("QP_TEST_PROCESSOR_LOG"))
        if (std::FILE* f = std::fopen(path, "a"))
        {
            std::fwrite(line, 1, length, f);
            std::fclose(f);
        }
}

// Syslog output is dropped.
void toSyslog(int, const char*) {}

// Installed by GraphTest::SetUp through Lct::setLogSinks.
const Lct::LogSinks kCaptureSinks{appendToRecord, appendToRecord, toSyslog};

// The search restarts one character past each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t countIn(const std::string& all, const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// Some offline parameters carry integer bit patterns in float slots, and this reinterprets the
// bits unchanged. bitsToFloat(1) is therefore the smallest denormal, not 1.0f.
float bitsToFloat(std::int32_t bits)
{
    return std::bit_cast<float>(bits);
}

// --- fixture ----------------------------------------------------------------------

struct TestClient
{
    // The entry is freed with the client (the session outlives it).
    ~TestClient()
    {
        if (entry != nullptr)
            entry->clear();
    }

    std::string id;
    // The session entry taken with getEmptyEntry; it stays null if no entry was free.
    LIPC::ClientEntry* entry = nullptr;
    // Each segment exists only when the client has channels on that side; otherwise it stays null.
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>> send, ret;

    // Both refer to slice 0 only, which is the slice stamp() writes.
    Q3D::SliceRef sendSlice() const { return slice(send); }
    Q3D::SliceRef returnSlice() const { return slice(ret); }
    // These dereference the segment without a check, so they are only for clients that have that
    // side.
    LIPC::SHMSliceBuffer& returnHeader() const { return *ret->get()->getSliceBuffer(0); }
    LIPC::SHMSliceBuffer& sendHeader() const { return *send->get()->getSliceBuffer(0); }
    float* returnChannel(unsigned c) const { return ret->get()->channelSamples(0, c, ret->mSize); }
    float* sendChannel(unsigned c) const { return send->get()->channelSamples(0, c, send->mSize); }

private:
    static Q3D::SliceRef slice(const std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>& s)
    {
        if (s == nullptr)
            return {};
        // The braces fill slices, segment size and header of slice 0; the other members keep their
        // defaults.
        return {s->get(), s->mSize, s->get()->getSliceBuffer(0)};
    }
};

// A library root of the test's own (QP_LIBRARY_ROOT) with its processors'
// folder, which holds the test bundles named, and the record the test
// processors keep (QP_TEST_PROCESSOR_LOG); both go once the test's processes
// have ended.
class LibraryTest : public hosttest::HostTest
{
protected:
    // The named bundles are copied into the processor folder during SetUp, before any host or
    // graph scans it.
    explicit LibraryTest(std::vector<std::string> bundles = {}) : mBundles(std::move(bundles)) {}

    void SetUp() override
    {
        HostTest::SetUp();
        // mkdtemp replaces the X's, giving each test a directory of its own.
        char pattern[] = "/tmp/q3dhost-lib-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mLibraryRoot = pattern;
        // This is the folder that Q3D::processorFolder() resolves to under QP_LIBRARY_ROOT; the
        // registry paths are compared against it.
        mFolder = mLibraryRoot + "/Application Support/Kivo Technologies/Processors";
        fs::create_directories(mFolder);
        mRecord = mLibraryRoot + "/record.txt";
        ::setenv("QP_LIBRARY_ROOT", mLibraryRoot.c_str(), 1);
        ::setenv("QP_TEST_PROCESSOR_LOG", mRecord.c_str(), 1);
        // QP_TEST_BUNDLE_DIR names the directory where the test bundles were built.
        for (const std::string& bundle : mBundles)
            fs::copy_file(std::string(QP_TEST_BUNDLE_DIR) + "/" + bundle, mFolder + "/" + bundle);
    }

    void TearDown() override
    {
        HostTest::TearDown();
        ::unsetenv("QP_LIBRARY_ROOT");
        ::unsetenv("QP_TEST_PROCESSOR_LOG");
        // If SetUp failed before mkdtemp there is no root to remove.
        if (!mLibraryRoot.empty())
            fs::remove_all(mLibraryRoot);
    }

    std::string mLibraryRoot;
    std::string mFolder;
    std::string mRecord;

private:
    std::vector<std::string> mBundles;
};

class GraphTest : public LibraryTest
{
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // A fatal failure in the base SetUp leaves no folder, so no session or pool is made.
        if (HasFatalFailure())
            return;
        {
            std::lock_guard<std::mutex> hold(gGraphLogLock);
            gGraphLog.clear();
        }
        // The previous sinks are kept so TearDown can restore them.
        mPreviousSinks = Lct::setLogSinks(&kCaptureSinks);
        // The session segment is made under the fixture's name, which the graph reads through
        // makeGraph's lambda.
        mSession = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>>(mNames.session().c_str());
        ASSERT_TRUE(mSession->isAttached());
        // The pool holds the session connection list and each client's request list.
        mPool = std::make_unique<LIPC::ConnectionPool>(mNames.pool(), mNames.connectionList());
    }

    void TearDown() override
    {
        // The graph goes first because it reads the session through mSession and holds nodes of
        // the clients. The clients go next because they clear entries that live in the session
        // segment.
        mGraph.reset();
        mClients.clear();
        mPool.reset();
        mSession.reset();
        Lct::setLogSinks(mPreviousSinks);
        LibraryTest::TearDown();
    }

    // overwrite_existing lets a test install over an earlier copy. The mode is set afterwards:
    // 0775 leaves the file group-writable, and the loader reports that as an unsafe file.
    void installBundle(const std::string& built, const std::string& as, fs::perms mode = fs::perms(0755))
    {
        const std::string target = mFolder + "/" + as;
        fs::copy_file(std::string(QP_TEST_BUNDLE_DIR) + "/" + built, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, mode);
    }

    Q3D::ClientGraph& makeGraph()
    {
        // The lambda fetches the session each time it is called, so the graph always sees the
        // buffer mSession currently holds.
        mGraph = std::make_unique<Q3D::ClientGraph>([this] { return mSession->get(); }, mNames, Q3D::processorFolder());
        return *mGraph;
    }

    // An entry with slices of its own and an empty request list.
    TestClient& client(const std::string& id, std::int32_t type, std::int32_t mode, std::uint16_t sendChannels,
                       std::uint16_t returnChannels)
    {
        // The entry is filled field by field, as a registering client would fill it, before the
        // graph hears of the id.
        auto c = std::make_unique<TestClient>();
        c->id = id;
        c->entry = mSession->get()->getEmptyEntry();
        EXPECT_NE(c->entry, nullptr);
        c->entry->clear();
        c->entry->mClientID.setTo(id.c_str());
        c->entry->mClientType = type;
        c->entry->setName(("name-" + id).c_str());
        c->entry->mMode = mode;
        c->entry->mSendChannelCount = sendChannels;
        c->entry->mReturnChannelCount = returnChannels;
        c->entry->setOfflineParameter(3, bitsToFloat(1)); // the host may run its processor
        c->entry->setOfflineParameter(4, 2.0f);           // no solo mode of its own
        // Segments are named id + "-send" and id + "-return" and sized by sizeOfStruct for their
        // channel count.
        if (sendChannels > 0)
        {
            c->send = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>(
                (id + "-send").c_str(), LIPC::SHMSlices::sizeOfStruct(sendChannels));
            EXPECT_TRUE(c->send->isAttached());
            c->send->get()->allocateChannelCount(sendChannels, c->send->mSize);
        }
        if (returnChannels > 0)
        {
            c->ret = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>(
                (id + "-return").c_str(), LIPC::SHMSlices::sizeOfStruct(returnChannels));
            EXPECT_TRUE(c->ret->isAttached());
            c->ret->get()->allocateChannelCount(returnChannels, c->ret->mSize);
        }
        // The request list is created only if missing, so a list an id already has, and the
        // requests in it, are kept.
        if (!LIPC::ConnectionListPtr(id, mNames.pool()).exists())
            LIPC::ConnectionListPtr requests(id, mNames.pool(), LIPC::ConnectionListPtr::Mode::constructNew);
        mClients.push_back(std::move(c));
        return *mClients.back();
    }

    // The graph reads the requester's list when addClient runs for it, so requests must be in
    // place before that call.
    void request(const std::string& requester, const LIPC::Connection& c)
    {
        LIPC::ConnectionListPtr requests(requester, mNames.pool());
        ASSERT_TRUE(requests.exists());
        ASSERT_TRUE(requests.append(c));
    }

    // A copy of the session's connection list, as it stands in the pool now.
    std::list<LIPC::Connection> sessionConnections() const
    {
        std::list<LIPC::Connection> out;
        LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        list.copyTo(out);
        return out;
    }

    // The owner defaults to an empty id. Each pair adds a wire from a source channel to a target
    // channel.
    static LIPC::Connection wired(const std::string& source, const std::string& target,
                                  std::initializer_list<std::pair<int, int>> wires, const std::string& owner = "")
    {
        LIPC::Connection c(LIPC::ClientID(source.c_str()), LIPC::ClientID(target.c_str()), LIPC::ClientID(owner.c_str()));
        for (const auto& [from, to] : wires)
            c.addWire(from, to);
        return c;
    }

    // A direct connection carries no wires.
    static LIPC::Connection direct(const std::string& source, const std::string& target, const std::string& owner = "")
    {
        LIPC::Connection c(LIPC::ClientID(source.c_str()), LIPC::ClientID(target.c_str()), LIPC::ClientID(owner.c_str()));
        c.setDirect(true);
        return c;
    }

    // Stamps slice 0 of every client's segments for one block.
    void stamp(std::uint32_t frames, std::int64_t blockTime)
    {
        for (auto& c : mClients)
            for (auto* s : {c->send.get(), c->ret.get()})
                if (s != nullptr)
                {
                    LIPC::SHMSliceBuffer& h = *s->get()->getSliceBuffer(0);
                    h.setFrameCount(frames);
                    h.setBlockTime(blockTime);
                    // Slices start unready, so a ready flag after the pass shows that the graph
                    // set it.
                    h.setReady(false);
                }
    }

    // Keyed by client id; clients without a send segment are left out, as outputMap leaves out
    // those without a return segment.
    Q3D::SliceMap inputMap() const
    {
        Q3D::SliceMap m;
        for (const auto& c : mClients)
            if (c->send != nullptr)
                m[LIPC::ClientID(c->id.c_str())] = c->sendSlice();
        return m;
    }

    Q3D::SliceMap outputMap() const
    {
        Q3D::SliceMap m;
        for (const auto& c : mClients)
            if (c->ret != nullptr)
                m[LIPC::ClientID(c->id.c_str())] = c->returnSlice();
        return m;
    }

    // Stamps every slice, then runs one graph pass over all clients' slices.
    void processFrame(std::uint32_t frames = 256, std::int64_t blockTime = 4800)
    {
        stamp(frames, blockTime);
        mGraph->process(inputMap(), outputMap());
    }

    static std::string log()
    {
        std::lock_guard<std::mutex> hold(gGraphLogLock);
        return gGraphLog;
    }

    // Bundles write their calls to the record under a prefix, such as "record " or "twin ". This
    // returns the lines with that prefix, with the prefix removed.
    std::vector<std::string> recordLines(const std::string& prefix) const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(mRecord));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }

    // Opening a temporary ofstream with trunc empties the record file.
    void clearRecord() const { std::ofstream(mRecord, std::ios::trunc); }

    const Lct::LogSinks* mPreviousSinks = nullptr;
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>> mSession;
    std::unique_ptr<LIPC::ConnectionPool> mPool;
    std::vector<std::unique_ptr<TestClient>> mClients;
    std::unique_ptr<Q3D::ClientGraph> mGraph;
};

// --- bundles ----------------------------------------------------------------------

TEST_F(GraphTest, BundlesLoadByExtensionAndPassTheirChecks)
{
    // Extensions match whatever their case (B.BUNDLE), and C.txt is never considered. Version4 and
    // NoAllocator fail their checks. Shared.bundle is group-writable at 0775 and is refused as
    // unsafe. That leaves two types in the registry.
    installBundle("Recorder.bundle", "A.bundle");
    installBundle("Upper.BUNDLE", "B.BUNDLE");
    installBundle("Recorder.bundle", "C.txt");
    installBundle("Version4.bundle", "Version4.bundle");
    installBundle("NoAllocator.bundle", "NoAllocator.bundle");
    installBundle("Recorder.bundle", "Shared.bundle", fs::perms(0775));
    Q3D::ClientGraph& graph = makeGraph();
    const std::string all = log();

    EXPECT_EQ(graph.registry().size(), 2u) << all;
    ASSERT_NE(graph.registry().find(kRecorderType), nullptr);
    // A.bundle keeps the recorder type because the other copy of the same bundle, Shared.bundle,
    // failed to load.
    EXPECT_EQ(graph.registry().find(kRecorderType)->path, mFolder + "/A.bundle");
    EXPECT_NE(graph.registry().find(kUpperType), nullptr);
    EXPECT_NE(all.find("<INFO> scanPath Scanning for plugin Processors at: " + mFolder), std::string::npos) << all;
    for (const std::string& line : {
             "<INFO> load Processor plugin successfully loaded: " + mFolder + "/A.bundle",
             "<INFO> load Processor plugin successfully loaded: " + mFolder + "/B.BUNDLE",
             "<ERRO> load Processor library loading failed: " + mFolder
                 + "/Version4.bundle - processor LIPC version is 4 whereas Q3DHost's is 5",
             "<ERRO> load Processor library loading failed: " + mFolder + "/NoAllocator.bundle - missing allocator",
             "<ERRO> load Processor library loading failed: " + mFolder + "/Shared.bundle - unsafe file",
         })
        EXPECT_EQ(countIn(all, line), 1u) << line << "\n" << all;
    EXPECT_EQ(all.find("C.txt"), std::string::npos) << all;

    // Each loaded bundle saw loadLibrary; the failed ones never ran a hook.
    EXPECT_EQ(recordLines("record ").size(), 1u) << readFile(mRecord);
    // Destroying the graph unloads the bundles, which adds unloadLibrary to the record.
    mGraph.reset();
    EXPECT_EQ(recordLines("record "), (std::vector<std::string>{"loadLibrary", "unloadLibrary"})) << readFile(mRecord);
    EXPECT_TRUE(recordLines("v4 ").empty());
    EXPECT_TRUE(recordLines("noalloc ").empty());
}

// Without the folder the scan logs one warning, and one newline shows it is the only line. A
// client of a bundle type still gets a vertex, but with no node.
TEST_F(GraphTest, MissingFolderIsOneWarningAndTheGraphRuns)
{
    fs::remove_all(mLibraryRoot + "/Application Support");
    Q3D::ClientGraph& graph = makeGraph();
    const std::string all = log();
    EXPECT_EQ(countIn(all, "<WARN> scanPath Could not find Processors directory: " + mFolder), 1u) << all;
    EXPECT_EQ(countIn(all, "\n"), 1u) << all;
    EXPECT_EQ(graph.registry().size(), 0u);
    client("solo-one", kRecorderType, 7, 2, 2);
    graph.addClient(LIPC::ClientID("solo-one"));
    ASSERT_NE(graph.vertex("solo-one"), nullptr);
    EXPECT_EQ(graph.vertex("solo-one")->node, nullptr);
}

TEST_F(GraphTest, LaterBundleOfATypeServesAndTheReplacedOneIsUnloaded)
{
    installBundle("Recorder.bundle", "Recorder.bundle");
    installBundle("Twin.bundle", "Twin.bundle");
    // The later one in the directory listing wins.
    std::vector<std::string> listing;
    if (DIR* d = ::opendir(mFolder.c_str()))
    {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(".bundle") != std::string::npos)
                listing.push_back(e->d_name);
        ::closedir(d);
    }
    ASSERT_EQ(listing.size(), 2u);
    // Recorder.bundle writes with the "record " prefix and Twin.bundle with "twin ".
    const std::string winner = listing.back() == "Recorder.bundle" ? "record" : "twin";
    const std::string loser = winner == "record" ? "twin" : "record";

    Q3D::ClientGraph& graph = makeGraph();
    EXPECT_EQ(graph.registry().size(), 1u);
    // The replaced bundle was loaded and then unloaded when the later one took its type.
    EXPECT_EQ(recordLines(loser + " "), (std::vector<std::string>{"loadLibrary", "unloadLibrary"})) << readFile(mRecord);
    client("twin-user", kRecorderType, 4, 0, 2);
    graph.addClient(LIPC::ClientID("twin-user"));
    // Only the winning bundle creates the processor for the client.
    EXPECT_EQ(recordLines(winner + " "), (std::vector<std::string>{"loadLibrary", "create twin-user"})) << readFile(mRecord);
}

// The graph goes: every node (and processor) before any bundle.
TEST_F(GraphTest, DestructionDeletesProcessorsBeforeUnloading)
{
    installBundle("Recorder.bundle", "Recorder.bundle");
    Q3D::ClientGraph& graph = makeGraph();
    client("proc-a", kRecorderType, 4, 2, 2);
    client("proc-b", kRecorderType, 4, 2, 2);
    graph.addClient(LIPC::ClientID("proc-a"));
    graph.addClient(LIPC::ClientID("proc-b"));
    // Each node logs one creation line.
    EXPECT_EQ(countIn(log(), "<INFO> Node Node created for proc-a"), 1u);
    // Registered again without leaving: the old processor goes first.
    clearRecord();
    graph.addClient(LIPC::ClientID("proc-a"));
    EXPECT_EQ(recordLines("record "), (std::vector<std::string>{"delete proc-a", "create proc-a"})) << readFile(mRecord);
    EXPECT_EQ(countIn(log(), "<INFO> ~Node Node destroyed for proc-a"), 1u);
    EXPECT_EQ(countIn(log(), "<INFO> Node Node created for proc-a"), 2u);
    clearRecord();
    // The record is emptied first, so afterwards it holds only the teardown. In it, each node's
    // destruction line comes before its processor's delete, and both come before the bundle's
    // unloadLibrary.
    mGraph.reset();
    const std::string record = readFile(mRecord);
    const std::size_t unload = record.find("record unloadLibrary");
    ASSERT_NE(unload, std::string::npos) << record;
    for (const std::string id : {"proc-a", "proc-b"})
    {
        const std::size_t destroyed = record.find("<INFO> ~Node Node destroyed for " + id);
        const std::size_t deleted = record.find("record delete " + id);
        EXPECT_LT(destroyed, deleted) << record;
        EXPECT_LT(deleted, unload) << record;
    }
}

// --- frames ----------------------------------------------------------------------

TEST_F(GraphTest, ProcessedClientSeesTheFrameCallsInOrder)
{
    installBundle("Recorder.bundle", "Recorder.bundle");
    Q3D::ClientGraph& graph = makeGraph();
    // Only p-proc has a bundle type. The other three are plain clients: a-source only sends, and
    // t-one and t-two only return.
    TestClient& source = client("a-source", 0x50524231, 1, 2, 0);
    TestClient& proc = client("p-proc", kRecorderType, 7, 2, 2);
    TestClient& two = client("t-two", 0x50524231, 2, 0, 2);
    TestClient& one = client("t-one", 0x50524231, 2, 0, 2);
    request("a-source", direct("a-source", "p-proc"));
    // p-proc's own wired request sends its channel 0 to return channel 1 of t-two.
    request("p-proc", wired("p-proc", "t-two", {{0, 1}}));
    request("p-proc", direct("p-proc", "t-one"));
    // The clients are added in an order different from the call order expected below, so the graph
    // orders the frame itself.
    for (const auto& id : {"t-one", "t-two", "a-source", "p-proc"})
        graph.addClient(LIPC::ClientID(id));
    // This reads the offline parameters, including parameter 3, which lets the host run p-proc's
    // processor.
    graph.updateOfflineParameters();
    // First samples of the send slices, which the recorder echoes as "first" in its processInput
    // lines.
    source.sendChannel(0)[0] = 3.0f;
    proc.sendChannel(0)[0] = 5.0f;

    clearRecord();
    // heldTime set on the graph is handed to the node for the frame, alongside the frame's block
    // time.
    graph.heldTime = 1234;
    processFrame(256, 4800);
    // Per frame: prepareFrame, setNode and beginFrame; then processInput for the processor's own
    // client first, then for its source; then getOutputBuffers; then renderOutput for each target
    // and for itself; then endFrame.
    EXPECT_EQ(recordLines("record "), (std::vector<std::string>{
                                          "prepareFrame 256",
                                          "setNode",
                                          "beginFrame 4800",
                                          "processInput p-proc channels 2 frames 256 muted 0 first 5",
                                          "processInput a-source channels 2 frames 256 muted 0 first 3",
                                          "getOutputBuffers 256",
                                          "renderOutput t-one channels 2 frames 256",
                                          "renderOutput t-two channels 1 frames 256",
                                          "renderOutput p-proc channels 2 frames 256",
                                          "endFrame 4800",
                                      }))
        << readFile(mRecord);
    EXPECT_TRUE(one.returnHeader().isReady());
    EXPECT_TRUE(two.returnHeader().isReady());
    EXPECT_FALSE(proc.returnHeader().isReady()) << "the own return slice is the processor's business";
    EXPECT_EQ(two.returnChannel(1)[0], 100.0f) << "wire 0 to 1: the processor's channel 0 lands in return channel 1";
    // Sample 255 is the last of the 256 frames, so the whole block was written.
    EXPECT_EQ(one.returnChannel(1)[255], 101.0f);
    ASSERT_NE(graph.vertex("p-proc")->node, nullptr);
    EXPECT_EQ(graph.vertex("p-proc")->node->heldTime, 1234);
    EXPECT_EQ(graph.vertex("p-proc")->node->blockTime, 4800);

    // A processor that throws is logged and the frame goes on.
    proc.entry->setOfflineParameter(6, 1.0f);
    graph.updateOfflineParameters();
    clearRecord();
    processFrame(128, 9600);
    EXPECT_EQ(countIn(log(), "<ERRO> processFrame Processor exception: test processor refuses input"), 2u) << log();
    EXPECT_EQ(recordLines("record ").back(), "endFrame 9600");
    proc.entry->setOfflineParameter(6, 0.0f);

    // Disabled: no call at all, its queue dropped, its targets not marked.
    proc.entry->setOfflineParameter(3, bitsToFloat(0));
    clearRecord();
    graph.updateOfflineParameters();
    // A disabled processor still receives offline changes: offlineParametersChanged and
    // setParameter are recorded.
    EXPECT_EQ(recordLines("record "), (std::vector<std::string>{"offlineParametersChanged 0", "setParameter 0.000000"}))
        << "offline updates go on while disabled";
    clearRecord();
    processFrame(256, 5056);
    EXPECT_TRUE(recordLines("record ").empty()) << readFile(mRecord);
    // The processor's input queue is emptied and t-one's return slice stays unready from the
    // stamp.
    EXPECT_TRUE(graph.vertex("p-proc")->inputQueue.empty());
    EXPECT_FALSE(one.returnHeader().isReady());
}

// Processed to processed: the downstream processor reads the upstream
// processor's output of the same frame through the shared buffer.
TEST_F(GraphTest, ProcessedSourceFeedsItsOutputDownstream)
{
    // Both clients have the recorder type. Only chain-up requests the wired connection into
    // chain-down.
    installBundle("Recorder.bundle", "Recorder.bundle");
    Q3D::ClientGraph& graph = makeGraph();
    TestClient& up = client("chain-up", kRecorderType, 7, 2, 2);
    client("chain-down", kRecorderType, 7, 2, 2);
    request("chain-up", wired("chain-up", "chain-down", {{0, 1}}));
    graph.addClient(LIPC::ClientID("chain-down"));
    graph.addClient(LIPC::ClientID("chain-up"));
    graph.updateOfflineParameters();
    up.sendChannel(0)[0] = 5.0f; // the upstream processor outputs 5 + c on channel c
    clearRecord();
    processFrame(64, 700);
    const std::vector<std::string> calls = recordLines("record ");
    // The downstream processInput line has one channel, the wired one, and its first sample comes
    // from chain-up's output in this frame.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "processInput chain-up channels 1 frames 64 muted 0 first 6"), calls.end())
        << readFile(mRecord);
    // The processor upstream of the chain is prepared before the one downstream.
    EXPECT_EQ(calls.front(), "prepareFrame 64") << "upstream first";
}

// Unprocessed clients: wires copy whole channels from the send slice into
// the return slice, which is then marked ready.
TEST_F(GraphTest, WiresCopyBetweenUnprocessedClients)
{
    struct Case
    {
        const char* name;
        LIPC::Connection connection;
        std::vector<float> expected; // return channels 0 and 1 at sample 0; NaN: untouched
        bool ready;
    };
    const float untouched = std::numeric_limits<float>::quiet_NaN();
    // src sends 11 on channel 0 and 12 on channel 1. In the first case, wire 0→1 puts 11 into
    // return channel 1, and wire 5→0 has no source channel 5, so return channel 0 gets zeros.
    // Wires to a target channel outside the return channels, or with numbers outside 0..255, copy
    // nothing and leave the slice unready. Of two wires from channel 1, only the later one, to
    // channel 1, is copied.
    const std::vector<Case> cases = {
        {"wires 0 to 1 and 5 to 0", wired("src", "dst", {{0, 1}, {5, 0}}), {0.0f, 11.0f}, true},
        {"direct copies nothing", direct("src", "dst"), {untouched, untouched}, false},
        {"to beyond the return channels", wired("src", "dst", {{0, 2}}), {untouched, untouched}, false},
        {"numbers outside 0..255", wired("src", "dst", {{300, 0}, {0, 256}, {-5, 1}}), {untouched, untouched}, false},
        {"later wire with the same from decides", wired("src", "dst", {{1, 0}, {1, 1}}), {untouched, 12.0f}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty session list and a new graph, so no connection from an
        // earlier case is left over.
        mGraph.reset();
        mClients.clear();
        LIPC::ConnectionListPtr(mNames.connectionList(), mNames.pool()).eraseIf([](const LIPC::Connection&) { return true; });
        Q3D::ClientGraph& graph = makeGraph();
        TestClient& src = client("src", 0x50524231, 1, 2, 0);
        TestClient& dst = client("dst", 0x50524231, 2, 0, 2);
        request("src", c.connection);
        graph.addClient(LIPC::ClientID("dst"));
        graph.addClient(LIPC::ClientID("src"));
        graph.updateOfflineParameters();
        // 512 frames per block, so only samples 0 to 511 may change.
        stamp(512, 100);
        for (unsigned ch = 0; ch < 2; ++ch)
        {
            // 1024 samples are filled, more than the frame count, so sample 512 shows whether the
            // copy stopped at the frame count.
            std::fill(src.sendChannel(ch), src.sendChannel(ch) + 1024, 11.0f + static_cast<float>(ch));
            std::fill(dst.returnChannel(ch), dst.returnChannel(ch) + 1024, -1.0f);
        }
        graph.process(inputMap(), outputMap());
        for (unsigned ch = 0; ch < 2; ++ch)
        {
            if (std::isnan(c.expected[ch]))
            {
                EXPECT_EQ(dst.returnChannel(ch)[0], -1.0f) << ch;
                continue;
            }
            EXPECT_EQ(dst.returnChannel(ch)[0], c.expected[ch]) << ch;
            EXPECT_EQ(dst.returnChannel(ch)[511], c.expected[ch]) << ch;
            EXPECT_EQ(dst.returnChannel(ch)[512], -1.0f) << "only the frame count is written";
        }
        EXPECT_EQ(dst.returnHeader().isReady(), c.ready);
        mClients.clear(); // segments go before the next case makes them again
    }
}

// A request that would close a cycle is left out with a WARN naming the
// requester and the connection; A -> B keeps its order and its frames.
TEST_F(GraphTest, ConnectionClosingACycleIsLeftOutAndTheRestPlays)
{
    struct Row
    {
        const char* name;
        const char* requester;
        const char* source;
        const char* target;
        bool inSessionList; // written into the session list by a client itself
    };
    // In every row cyc-a is wired to cyc-b. The refused connection is either a self-connection of
    // cyc-c or the back edge cyc-b → cyc-a, requested by different clients or already written in
    // the session list.
    const Row rows[] = {
        {"self-connection", "cyc-c", "cyc-c", "cyc-c", false},
        {"back edge by the target", "cyc-b", "cyc-b", "cyc-a", false},
        {"back edge by a third client", "cyc-c", "cyc-b", "cyc-a", false},
        {"back edge already in the session list", "cyc-c", "cyc-b", "cyc-a", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        mGraph.reset();
        mClients.clear();
        {
            LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
            list.eraseIf([](const LIPC::Connection&) { return true; });
        }
        {
            std::lock_guard<std::mutex> hold(gGraphLogLock);
            gGraphLog.clear();
        }
        Q3D::ClientGraph& graph = makeGraph();
        TestClient& a = client("cyc-a", 0x50524231, 1, 2, 0);
        TestClient& b = client("cyc-b", 0x50524231, 3, 2, 2);
        client("cyc-c", 0x50524231, 3, 2, 2);
        request("cyc-a", wired("cyc-a", "cyc-b", {{0, 0}}));
        graph.addClient(LIPC::ClientID("cyc-a"));
        // Except in the session-list row, the request is placed before cyc-b registers, so it is
        // read when its requester is added.
        if (!row.inSessionList)
            request(row.requester, direct(row.source, row.target));
        graph.addClient(LIPC::ClientID("cyc-b"));
        if (row.inSessionList)
        {
            // In this row the back edge goes straight into the session list, with the requester as
            // owner, once cyc-b is in the graph.
            ASSERT_TRUE(LIPC::ConnectionListPtr(mNames.connectionList(), mNames.pool())
                            .append(direct(row.source, row.target, row.requester)));
        }
        // cyc-b was already added, so only cyc-c still has to register.
        if (std::string(row.requester) != "cyc-b")
            graph.addClient(LIPC::ClientID(row.requester));

        const std::string warn = std::string("<WARN> addClient connections requested by ") + row.requester
                                 + " left out, they would close a cycle: " + row.source + " -> " + row.target;
        EXPECT_EQ(countIn(log(), warn), 1u) << log();
        EXPECT_EQ(countIn(log(), "Graph build error"), 0u) << log();
        // When cyc-b was the requester, cyc-c never registers, leaving two vertices instead of
        // three.
        EXPECT_EQ(graph.orderIds().size(), 3u - (std::string(row.requester) == "cyc-b" ? 1u : 0u));
        bool listed = false;
        for (const LIPC::Connection& c : sessionConnections())
            listed = listed || (c.mSource == LIPC::ClientID(row.source) && c.mTarget == LIPC::ClientID(row.target));
        EXPECT_EQ(listed, row.inSessionList) << "a refused request stays out of the session list";

        // The refused edge changes nothing for cyc-a → cyc-b, whose wire 0→0 still copies the 0.5
        // sample.
        a.sendChannel(0)[0] = 0.5f;
        processFrame();
        EXPECT_TRUE(b.returnHeader().isReady());
        EXPECT_EQ(b.returnChannel(0)[0], 0.5f);
    }
}

TEST_F(GraphTest, RemovalKeepsOnlyConnectionsMarkedOne)
{
    Q3D::ClientGraph& graph = makeGraph();
    client("rm-a", 0x50524231, 3, 2, 2);
    client("rm-b", 0x50524231, 3, 2, 2);
    client("rm-c", 0x50524231, 3, 2, 2);
    client("rm-d", 0x50524231, 3, 2, 2);
    {
        LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        // Three session connections, with mDisconnected set to 0 (rm-a → rm-b), 1 (rm-b → rm-a)
        // and 2 (rm-a → rm-c). With rm-c → rm-d, owned by rm-a, the list holds four.
        for (int value : {0, 1, 2})
        {
            LIPC::Connection c = direct(value == 1 ? "rm-b" : "rm-a", value == 1 ? "rm-a" : "rm-b");
            c.mDisconnected = value;
            if (value == 2)
                c.mTarget.setTo("rm-c");
            ASSERT_TRUE(list.append(c));
        }
    }
    request("rm-a", direct("rm-c", "rm-d", "rm-a")); // owned by rm-a
    for (const auto& id : {"rm-b", "rm-c", "rm-d", "rm-a"})
        graph.addClient(LIPC::ClientID(id));
    ASSERT_EQ(sessionConnections().size(), 4u);
    ASSERT_EQ(graph.vertex("rm-c")->outEdges.size(), 1u);
    ASSERT_EQ(graph.vertex("rm-d")->sources.count(LIPC::ClientID("rm-c")), 1u);

    // rm-a leaves. Every connection touching it or owned by it goes, except the one marked 1,
    // which stays although rm-a is one of its ends.
    graph.removeClient(LIPC::ClientID("rm-a"));
    const std::list<LIPC::Connection> left = sessionConnections();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().mSource, LIPC::ClientID("rm-b"));
    EXPECT_EQ(left.front().mDisconnected, 1);
    EXPECT_TRUE(graph.vertex("rm-c")->outEdges.empty()) << "the owned connection's edge leaves with its owner";
    EXPECT_EQ(graph.vertex("rm-d")->sources.count(LIPC::ClientID("rm-c")), 0u);
    EXPECT_EQ(graph.vertex("rm-a"), nullptr);
    EXPECT_EQ(graph.orderIds().size(), 3u);

    // An id without entry changes nothing.
    graph.removeClient(LIPC::ClientID("nobody"));
    EXPECT_EQ(countIn(log(),
                      "<ERRO> removeClient *** removing Client with id = nobody  BUT NO such id in session buffer ***"),
              1u);
    EXPECT_EQ(sessionConnections().size(), 1u);
}

// An end that leaves (its entry taken out by another party, say) takes out
// only the connections nobody registered holds: the one its registered
// peer asked for stays and plays again when it registers again.
TEST_F(GraphTest, ConnectionOfARegisteredOwnerOutlivesItsEnd)
{
    Q3D::ClientGraph& graph = makeGraph();
    TestClient& s = client("keep-s", 0x50524231, 1, 2, 0);
    client("keep-x", 0x50524231, 1, 2, 0);
    TestClient& r = client("keep-r", 0x50524231, 2, 0, 2);
    // keep-s asks for keep-s → keep-r, and keep-r asks for keep-x → keep-r.
    request("keep-s", wired("keep-s", "keep-r", {{0, 0}, {1, 1}}));
    request("keep-r", wired("keep-x", "keep-r", {{0, 1}}));
    for (const auto& id : {"keep-s", "keep-x", "keep-r"})
        graph.addClient(LIPC::ClientID(id));
    ASSERT_EQ(sessionConnections().size(), 2u);

    // keep-r's own request leaves with it. keep-s's request stays because keep-s is still
    // registered, but the edge leaves the graph.
    graph.removeClient(LIPC::ClientID("keep-r"));
    const std::list<LIPC::Connection> left = sessionConnections();
    ASSERT_EQ(left.size(), 1u) << "the leaving end's own request goes";
    EXPECT_EQ(left.front().mSource, LIPC::ClientID("keep-s"));
    EXPECT_EQ(graph.vertex("keep-r"), nullptr);
    EXPECT_TRUE(graph.vertex("keep-s")->outEdges.empty());

    // On registering again, keep-r gets keep-s back as a source from the kept connection. The
    // wires copy 0.25 and 1.25 into its two return channels.
    graph.addClient(LIPC::ClientID("keep-r"));
    ASSERT_NE(graph.vertex("keep-r"), nullptr);
    EXPECT_EQ(graph.vertex("keep-r")->sources.count(LIPC::ClientID("keep-s")), 1u);
    graph.updateOfflineParameters();
    stamp(256, 4800);
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        std::fill(s.sendChannel(ch), s.sendChannel(ch) + 256, 0.25f + static_cast<float>(ch));
        std::fill(r.returnChannel(ch), r.returnChannel(ch) + 256, -1.0f);
    }
    graph.process(inputMap(), outputMap());
    EXPECT_TRUE(r.returnHeader().isReady());
    EXPECT_EQ(r.returnChannel(0)[255], 0.25f);
    EXPECT_EQ(r.returnChannel(1)[255], 1.25f);

    // Once keep-s, the owner, leaves too, the connection leaves the list and keep-r loses the
    // source.
    graph.removeClient(LIPC::ClientID("keep-s"));
    EXPECT_TRUE(sessionConnections().empty()) << "it leaves with its owner";
    EXPECT_TRUE(graph.vertex("keep-r")->sources.count(LIPC::ClientID("keep-s")) == 0);
}

TEST_F(GraphTest, RequestForAnExistingPairTakesItOver)
{
    Q3D::ClientGraph& graph = makeGraph();
    client("to-x", 0x50524231, 3, 2, 2);
    client("to-y", 0x50524231, 3, 2, 2);
    client("to-w", 0x50524231, 3, 2, 2);
    {
        LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        // The pair to-x → to-y is already in the session list, direct and owned by to-x.
        ASSERT_TRUE(list.append(direct("to-x", "to-y", "to-x")));
    }
    // to-w asks for the same pair with wire 1→0, which replaces the existing connection and makes
    // to-w its owner. A connection to "Default" is reported as not defined. The one marked
    // disconnected 3 is reported as disconnected. Neither is added.
    request("to-w", wired("to-x", "to-y", {{1, 0}}, "to-w"));
    request("to-w", direct("to-w", "Default"));
    LIPC::Connection off = direct("to-w", "to-x");
    off.mDisconnected = 3;
    request("to-w", off);
    // These reports go to stdout, not to the log sinks, so gtest's capture collects them.
    testing::internal::CaptureStdout();
    graph.addClient(LIPC::ClientID("to-w"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\naddClientConnections : con updated , src = to-x  tar = to-y"), std::string::npos) << out;
    EXPECT_NE(out.find("\n*** addClientConnections : con not defined *** \n"), std::string::npos) << out;
    EXPECT_NE(out.find("addClientConnections : con -> disconnected , src = to-w  tar = to-x\n"), std::string::npos) << out;
    EXPECT_NE(out.find("addClient with id = to-w   name = name-to-w\n"), std::string::npos) << out;
    const std::list<LIPC::Connection> all = sessionConnections();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().mOwner, LIPC::ClientID("to-w"));
    EXPECT_FALSE(all.front().isDirect());
    EXPECT_EQ(all.front().getWiredChannel(1, LIPC::Connection::eFrom), 0);
    // Every request is taken out of to-w's list, whether it was kept or not.
    EXPECT_EQ(LIPC::ConnectionListPtr("to-w", mNames.pool()).size(), 0u) << "the request list is emptied";
    ASSERT_NE(graph.vertex("to-y"), nullptr);
    // to-y has a vertex only because a connection names it; it has no session entry.
    EXPECT_EQ(graph.vertex("to-y")->entry, nullptr) << "named, not registered";
}

// A pool a client wrote into is never mended: the graph gives its copy of
// the session list to a new pool, whichever path finds the fault, and the
// connections of the clients that behave come back whole.
TEST_F(GraphTest, CorruptPoolIsRebuiltFromTheGraphsCopy)
{
    Q3D::ClientGraph& graph = makeGraph();
    int rebuilds = 0;
    // The rebuild callback counts its calls, makes a new pool under the same names, and writes the
    // graph's copy of the connections into it.
    graph.setPoolRebuild([&](const std::list<LIPC::Connection>& connections) {
        ++rebuilds;
        mPool.reset();
        mPool = std::make_unique<LIPC::ConnectionPool>(mNames.pool(), mNames.connectionList());
        LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        for (const LIPC::Connection& c : connections)
            EXPECT_TRUE(list.append(c));
        return true;
    });
    client("rb-a", 0x50524231, 1, 2, 0);
    client("rb-b", 0x50524231, 1, 0, 2);
    client("rb-c", 0x50524231, 1, 2, 0);
    request("rb-a", wired("rb-a", "rb-b", {{0, 0}, {1, 1}}, "rb-a"));
    request("rb-c", direct("rb-c", "rb-b", "rb-c"));
    for (const char* id : {"rb-a", "rb-b", "rb-c"})
        graph.addClient(LIPC::ClientID(id));
    ASSERT_EQ(sessionConnections().size(), 2u);

    // Finds the session list's offsets in the pool layout; it returns an empty ListAt if the list
    // is not there.
    const auto sessionList = [&](const LIPC::PoolOffsets& layout) {
        for (const auto& l : layout.lists)
            if (l.name == mNames.connectionList())
                return l;
        return LIPC::PoolOffsets::ListAt{};
    };
    // 2^44 is an offset far past the end of the pool.
    constexpr std::uint64_t kFar = std::uint64_t(1) << 44;
    struct Case
    {
        const char* what;
        std::function<void(lipctest::RawPool&, const LIPC::PoolOffsets&)> write;
        std::function<void()> finds; // the path that meets the fault
        std::function<void()> prepare = [] {};
    };
    // Counter for extra clients named rb-t0, rb-t1, and so on. Cases whose detecting path adds or
    // removes a client make one in prepare.
    int transient = 0;
    const auto lastTransient = [&] { return LIPC::ClientID(("rb-t" + std::to_string(transient - 1)).c_str()); };
    const auto makeTransient = [&] { client("rb-t" + std::to_string(transient++), 0x50524231, 1, 2, 0); };
    const auto addTransient = [&] {
        makeTransient();
        graph.addClient(lastTransient());
    };
    // Each case corrupts a different part of the pool: a list link, a block size, the state word,
    // the allocator mutex, or the named index. It is then found on a different path: checkPool, a
    // leaving client, or a registering client.
    const Case cases[] = {
        {"session node's next link far away, found by the idle check",
         [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) { p.setWord(sessionList(l).nodes[0], kFar); },
         [&] { graph.checkPool(); }},
        {"session node's previous link on the root, found by a leaving client",
         [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) {
             const auto s = sessionList(l);
             // The link is stored relative to its own address, so this value points it at the list
             // root.
             p.setWord(s.nodes[1] + 8, s.root - (s.nodes[1] + 8));
         },
         [&] { graph.removeClient(lastTransient()); }, addTransient},
        {"block size word huge, found by a registering client",
         [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) {
             const auto s = sessionList(l);
             // Setting bit 40 makes the block size word far larger than the pool.
             p.setWord(s.nodes[0] - 8, p.word(s.nodes[0] - 8) | (std::uint64_t(1) << 40));
         },
         [&] { graph.addClient(lastTransient()); }, makeTransient},
        {"state word 1", [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) { p.setWord32(l.stateWord, 1); },
         [&] { graph.checkPool(); }},
        {"allocator mutex left locked",
         [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) { p.setWord32(l.allocatorMutex, 1); },
         [&] { graph.checkPool(); }},
        {"named index entry's links",
         [&](lipctest::RawPool& p, const LIPC::PoolOffsets& l) { p.setWord(sessionList(l).indexNode + 8, 0x100); },
         [&] { graph.checkPool(); }},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> hold(gGraphLogLock);
            gGraphLog.clear();
        }
        k.prepare();
        const int before = rebuilds;
        {
            // RawPool is scoped, so the raw mapping is released before the detecting step runs.
            lipctest::RawPool raw(mNames.pool());
            ASSERT_TRUE(raw);
            k.write(raw, LIPC::describePool(mNames.pool()));
        }
        k.finds();
        // Each fault causes exactly one rebuild and one corruption error line.
        EXPECT_EQ(rebuilds, before + 1);
        EXPECT_EQ(countIn(log(), "<ERRO> ConnectionPool connection pool " + mNames.pool() + " corrupt: "), 1u) << log();
        const std::list<LIPC::Connection> now = sessionConnections();
        // After the rebuild the two connections come back in their order with their wires, and
        // rb-b still has both sources.
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now.front().mSource, LIPC::ClientID("rb-a"));
        EXPECT_EQ(now.front().getWiredChannel(1, LIPC::Connection::eFrom), 1);
        EXPECT_EQ(now.back().mSource, LIPC::ClientID("rb-c"));
        ASSERT_NE(graph.vertex("rb-b"), nullptr);
        EXPECT_EQ(graph.vertex("rb-b")->sources.count(LIPC::ClientID("rb-a")), 1u);
        EXPECT_EQ(graph.vertex("rb-b")->sources.count(LIPC::ClientID("rb-c")), 1u);
        // A sound pool is left alone.
        graph.checkPool();
        EXPECT_EQ(rebuilds, before + 1);
    }
}

// Part of the flag word's history, one pass per step.
struct FlagStep
{
    std::map<char, float> flags;  // parameter 0 written before the pass
    std::map<char, float> solo;   // parameter 4 written before the pass
    std::map<char, std::int32_t> expected; // parameter 0 after the pass
    std::map<char, int> muted;    // the vertex's muted after the pass
};

struct FlagCase
{
    const char* name;
    std::vector<FlagStep> steps;
};

TEST_F(GraphTest, MuteAndSoloPropagateThroughTheGroup)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A worked case, the first one. In pass 1, A writes 2 (solo) and B is still 0. In pass 2, B
    // gets 4 and is muted. In pass 3, A clears its word but B keeps 4. In pass 4, B is 0 again.
    // Values round half away from zero: 0.5 gives 1 (muted), 1.5 gives 2, and 2.4 gives 2 (not
    // muted). A value of 0x1 therefore means muted.
    const std::vector<FlagCase> cases = {
        {"solo mutes the others a pass later, and lets go a pass later",
         {{{{'A', 2}}, {}, {{'A', 2}, {'B', 0}}, {{'B', 0}}},
          {{}, {}, {{'A', 2}, {'B', 4}}, {{'A', 0}, {'B', 1}}},
          {{{'A', 0}}, {}, {{'A', 0}, {'B', 4}}, {{'B', 1}}},
          {{}, {}, {{'A', 0}, {'B', 0}}, {{'B', 0}}}}},
        {"solo safe never gets 0x4",
         {{{{'A', 2}, {'B', 0x10000}}, {}, {{'A', 2}, {'B', 0x10000}}, {}},
          {{}, {}, {{'A', 2}, {'B', 0x10000}, {'C', 4}}, {{'B', 0}, {'C', 1}}}}},
        {"unmute-all is consumed at once and unmutes the group a pass later",
         {{{{'A', 0x11}, {'B', 0x1}}, {}, {{'A', 0x1}, {'B', 0x1}}, {{'A', 1}, {'B', 1}}},
          {{}, {}, {{'A', 0}, {'B', 0}}, {{'A', 0}, {'B', 0}}}}},
        {"solo reset clears every solo and gives nobody 0x4",
         {{{{'A', 0x102}, {'B', 0x2}}, {}, {{'A', 2}, {'B', 2}}, {}},
          {{}, {}, {{'A', 0}, {'B', 0}, {'C', 0}}, {{'C', 0}}}}},
        {"exclusive solo: the newer soloist takes over",
         {{{{'A', 2}}, {{'C', 1}}, {{'A', 2}}, {}},
          {{{'B', 2}}, {}, {{'A', 2}, {'B', 6}}, {}},
          {{}, {}, {{'A', 4}, {'B', 2}, {'C', 4}}, {{'A', 1}, {'B', 0}}}}},
        {"exclusive solo: of two new soloists the lower id wins",
         {{{}, {{'C', 1}}, {}, {}},
          {{{'B', 2}, {'C', 2}}, {}, {{'B', 2}, {'C', 2}}, {}},
          {{}, {}, {{'A', 4}, {'B', 2}, {'C', 4}}, {}}}},
        {"a NaN or infinite word reads as 0",
         {{{{'A', nan}, {'B', inf}, {'C', -inf}}, {}, {{'A', 0}, {'B', 0}, {'C', 0}}, {}}}},
        {"halves round away from zero",
         {{{{'A', 0.5f}, {'B', 1.5f}, {'C', 2.4f}}, {}, {{'A', 1}, {'B', 2}, {'C', 2}}, {{'A', 1}, {'C', 0}}}}},
    };
    for (const FlagCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        mGraph.reset();
        mClients.clear();
        Q3D::ClientGraph& graph = makeGraph();
        std::map<char, TestClient*> members;
        for (char name : {'A', 'B', 'C'})
        {
            // The members are grp-a, grp-b and grp-c. Parameter 5 puts all three under the same
            // group key.
            const std::string id = std::string("grp-") + static_cast<char>(name - 'A' + 'a');
            // Without channels the clients have no segments; they take part only through their
            // flag words.
            members[name] = &client(id, 0x50524231, 3, 0, 0);
            members[name]->entry->setOfflineParameter(5, bitsToFloat(LIPC::fourCC("KSRC")));
            graph.addClient(LIPC::ClientID(id.c_str()));
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE("pass " + std::to_string(i + 1));
            const FlagStep& step = c.steps[i];
            for (const auto& [name, value] : step.flags)
                members[name]->entry->setOfflineParameter(0, value);
            for (const auto& [name, value] : step.solo)
                members[name]->entry->setOfflineParameter(4, value);
            // One updateOfflineParameters call is one pass; the step's expectations are checked
            // after it.
            graph.updateOfflineParameters();
            for (const auto& [name, value] : step.expected)
                EXPECT_EQ(members[name]->entry->offlineParameter(0), static_cast<float>(value)) << name;
            for (const auto& [name, value] : step.muted)
                EXPECT_EQ(graph.vertex(members[name]->id)->muted, value) << name;
        }
        mClients.clear();
    }
}

// The solo mode follows the clients instead of alternating once no client
// asks for one.
TEST_F(GraphTest, SoloModeFollowsTheClients)
{
    // A client asking for solo mode 1 gives mode 1. While it asks for 2, the mode stays 3 on every
    // pass.
    Q3D::ClientGraph& graph = makeGraph();
    TestClient& a = client("mode-a", 0x50524231, 3, 0, 0);
    graph.addClient(LIPC::ClientID("mode-a"));
    a.entry->setOfflineParameter(4, 1.0f);
    graph.updateOfflineParameters();
    EXPECT_EQ(graph.soloMode(), 1);
    a.entry->setOfflineParameter(4, 2.0f);
    for (int pass = 0; pass < 4; ++pass)
    {
        graph.updateOfflineParameters();
        EXPECT_EQ(graph.soloMode(), 3) << "pass " << pass;
    }
}

TEST_F(GraphTest, GroupMoveOverflowAndOutputBufferSize)
{
    installBundle("Recorder.bundle", "Recorder.bundle");
    Q3D::ClientGraph& graph = makeGraph();
    // buf-p has mode 6 and two return channels; buf-q has mode 5 and two send channels.
    TestClient& p = client("buf-p", kRecorderType, 6, 0, 2);
    TestClient& q = client("buf-q", kRecorderType, 5, 2, 0);
    request("buf-p", direct("buf-p", "buf-q"));
    graph.addClient(LIPC::ClientID("buf-q"));
    graph.addClient(LIPC::ClientID("buf-p"));
    ASSERT_NE(graph.vertex("buf-p")->node, nullptr) << log();
    ASSERT_NE(graph.vertex("buf-p")->node->output, nullptr);
    EXPECT_EQ(graph.vertex("buf-p")->node->output->channelCount, 2);
    // buf-q reads buf-p through buf-p's node output buffer, not a copy of it.
    EXPECT_EQ(graph.vertex("buf-q")->sources.at(LIPC::ClientID("buf-p")).buffer, graph.vertex("buf-p")->node->output);

    // Parameter 2 set to 4 makes the output buffer 4 channels of 1024 frames. The bit pattern 7 in
    // parameter 5 moves buf-p into group 7 and leaves buf-q in group 0.
    p.entry->setOfflineParameter(2, 4.0f);
    p.entry->setOfflineParameter(5, bitsToFloat(7));
    // The graph's overflowValue is written into parameter 7 of every client in the pass.
    graph.overflowValue = 17;
    graph.updateOfflineParameters();
    EXPECT_EQ(graph.vertex("buf-p")->node->output->channelCount, 4);
    EXPECT_EQ(graph.vertex("buf-p")->node->output->frameCount, 1024u);
    EXPECT_EQ(p.entry->offlineParameter(7), 17.0f);
    EXPECT_EQ(q.entry->offlineParameter(7), 17.0f);
    ASSERT_NE(graph.group(7), nullptr);
    EXPECT_EQ(graph.group(7)->members, (std::set<std::string>{"buf-p"}));
    EXPECT_EQ(graph.group(0)->members, (std::set<std::string>{"buf-q"}));
}

// A client's write of its flag word while passes run is never lost: after
// each write, two passes later the word holds what the client wrote.
TEST_F(GraphTest, FlagWordWrittenDuringAPassIsKept)
{
    Q3D::ClientGraph& graph = makeGraph();
    TestClient& a = client("cas-a", 0x50524231, 3, 0, 0);
    graph.addClient(LIPC::ClientID("cas-a"));
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    // The passes run nonstop on a second thread while this thread writes the flag word.
    std::thread host([&] {
        while (!stop.load())
        {
            graph.updateOfflineParameters();
            passes.fetch_add(1);
        }
    });
    int lost = 0;
    for (int i = 0; i < 300; ++i)
    {
        const float wanted = (i % 2 == 0) ? 1.0f : 0.0f; // mute on, off
        a.entry->setOfflineParameter(0, wanted);
        const int seen = passes.load();
        // Waiting until two passes have started after the write means at least one whole pass ran
        // after it.
        while (passes.load() < seen + 2)
            std::this_thread::yield();
        lost += a.entry->offlineParameter(0) != wanted ? 1 : 0;
    }
    stop.store(true);
    host.join();
    EXPECT_EQ(lost, 0);
}

// A real Q3DHost with the recording bundle: a processed client of its type
// gets a Node at its registration, and at SIGINT the node goes before the
// bundle is unloaded.
class HostWithBundles : public LibraryTest
{
protected:
    // Only Recorder.bundle is copied into the processor folder.
    HostWithBundles() : LibraryTest({"Recorder.bundle"}) {}

    void TearDown() override
    {
        LibraryTest::TearDown();
        // The probe variables are cleared for the tests that follow.
        for (const char* name : {"LIPC_PROBE_TYPE", "LIPC_PROBE_MODE"})
            ::unsetenv(name);
    }
};

TEST_F(HostWithBundles, ProcessedClientGetsANodeUntilItLeaves)
{
    // A real host process, reading the processor folder through QP_LIBRARY_ROOT.
    hosttest::Process& host = startHost();
    ASSERT_TRUE(host.waitFor("Audio process start requested...")) << host.output();
    ASSERT_TRUE(hostServes()) << host.output();
    ::setenv("LIPC_PROBE_TYPE", "RECD", 1);
    ::setenv("LIPC_PROBE_MODE", "7", 1);
    const std::string id = newClientId();
    hosttest::Process& probe = startProbe("answer", id);
    ASSERT_TRUE(probe.waitFor("registered ")) << probe.output();
    EXPECT_TRUE(host.waitFor("<INFO> Node Node created for " + id)) << host.output();
    EXPECT_TRUE(host.has("record create " + id));

    // SIGINT must end the host with status 0. Its output must show the node's destruction, then
    // the processor's delete, then the bundle's unload.
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(probe.wait(), 0) << probe.output();
    const std::string out = host.output();
    const std::size_t destroyed = out.find("<INFO> ~Node Node destroyed for " + id);
    const std::size_t deleted = out.find("record delete " + id);
    const std::size_t unloaded = out.find("record unloadLibrary");
    ASSERT_NE(destroyed, std::string::npos) << out;
    ASSERT_NE(unloaded, std::string::npos) << out;
    EXPECT_LT(destroyed, deleted) << out;
    EXPECT_LT(deleted, unloaded) << out;
}

// A group whose last member left is freed once its state has settled (one
// pass), and comes back with its key in the state a new group has; members
// of other groups see nothing change.
TEST_F(GraphTest, GroupWithoutMembersIsFreedAndReturnsWithItsKey)
{
    Q3D::ClientGraph& graph = makeGraph();
    TestClient& a = client("grp-a", 0x50524231, 3, 0, 0);
    TestClient& b = client("grp-b", 0x50524231, 3, 0, 0);
    a.entry->setOfflineParameter(5, bitsToFloat(11));
    b.entry->setOfflineParameter(5, bitsToFloat(11));
    graph.addClient(LIPC::ClientID("grp-a"));
    graph.addClient(LIPC::ClientID("grp-b"));
    // After two passes, b's word holds 4.
    a.entry->setOfflineParameter(0, 2.0f); // a solos: b is muted by it
    graph.updateOfflineParameters();
    graph.updateOfflineParameters();
    EXPECT_EQ(b.entry->offlineParameter(0), 4.0f);

    // Keys changing in a loop leave no group behind.
    for (int key = 100; key < 400; ++key)
    {
        a.entry->setOfflineParameter(5, bitsToFloat(key));
        graph.updateOfflineParameters();
    }
    graph.updateOfflineParameters();
    EXPECT_EQ(graph.group(398), nullptr);
    ASSERT_NE(graph.group(399), nullptr);
    EXPECT_EQ(graph.group(399)->members, (std::set<std::string>{"grp-a"}));
    EXPECT_EQ(b.entry->offlineParameter(0), 0.0f) << "the soloist left the group";

    // Back to the first key: the group returns, and the solo works as before.
    a.entry->setOfflineParameter(5, bitsToFloat(11));
    graph.updateOfflineParameters();
    graph.updateOfflineParameters();
    EXPECT_EQ(graph.group(399), nullptr);
    EXPECT_EQ(graph.group(11)->members, (std::set<std::string>{"grp-a", "grp-b"}));
    EXPECT_EQ(b.entry->offlineParameter(0), 4.0f);

    // With both members gone, one pass frees group 11.
    graph.removeClient(LIPC::ClientID("grp-a"));
    graph.removeClient(LIPC::ClientID("grp-b"));
    graph.updateOfflineParameters();
    EXPECT_EQ(graph.group(11), nullptr);
}

// Connections nobody registered will ever take out: those a leaving client
// handed in without an owner go with it; those owned by an id that never
// registers go kOrphanSeconds after they were first seen so. Connections
// with a registered end, and those marked disconnected with 1, stay.
TEST_F(GraphTest, OrphanedConnectionsLeaveTheSessionList)
{
    Q3D::ClientGraph& graph = makeGraph();
    client("orph-r", 0x50524231, 3, 2, 2);
    client("orph-live", 0x50524231, 3, 2, 2);
    graph.addClient(LIPC::ClientID("orph-live"));
    // Three requests: ghost-1 → ghost-2 with no owner, ghost-3 → orph-live with a registered
    // target, and ghost-4 → ghost-5 owned by ghost-owner. A fourth connection, marked 1, is
    // written straight into the list.
    request("orph-r", direct("ghost-1", "ghost-2"));
    request("orph-r", direct("ghost-3", "orph-live"));
    request("orph-r", direct("ghost-4", "ghost-5", "ghost-owner"));
    graph.addClient(LIPC::ClientID("orph-r"));
    {
        LIPC::Connection marked = direct("ghost-6", "ghost-7");
        marked.mDisconnected = 1;
        ASSERT_TRUE(LIPC::ConnectionListPtr(mNames.connectionList(), mNames.pool()).append(marked));
    }
    const auto targets = [&] {
        std::set<std::string> out;
        for (const LIPC::Connection& c : sessionConnections())
            out.insert(c.mTarget.str());
        return out;
    };
    EXPECT_EQ(targets(), (std::set<std::string>{"ghost-2", "orph-live", "ghost-5", "ghost-7"}));

    // orph-r leaves and takes ghost-1 → ghost-2, the unowned connection it handed in.
    graph.removeClient(LIPC::ClientID("orph-r"));
    EXPECT_EQ(targets(), (std::set<std::string>{"orph-live", "ghost-5", "ghost-7"}));

    const auto start = std::chrono::steady_clock::now();
    // The first sweep records when the owned orphan was seen and removes nothing; one second short
    // of kOrphanSeconds still removes nothing.
    EXPECT_EQ(graph.sweepOrphans(start), 0u);
    EXPECT_EQ(graph.sweepOrphans(start + std::chrono::seconds(Q3D::ClientGraph::kOrphanSeconds - 1)), 0u);
    // At kOrphanSeconds, ghost-4 → ghost-5 goes. The connection to orph-live and the one marked 1
    // stay.
    EXPECT_EQ(graph.sweepOrphans(start + std::chrono::seconds(Q3D::ClientGraph::kOrphanSeconds)), 1u);
    EXPECT_EQ(targets(), (std::set<std::string>{"orph-live", "ghost-7"}));
}

} // namespace graph_test
