// lipc_hostile: a process that writes chosen values at chosen offsets of any
// session object, as a client of the session can, for the host's
// robustness tests. It finds every object the way a client does (the
// session prefix and key-file root from LIPC_SESSION_PREFIX and LIPC_ROOT;
// System V segments by name, the pool through Boost.Interprocess by its
// name), then writes through a plain mapping of its own.
//
//   lipc_hostile locate OBJECT
//       "object <name> size=<bytes>", and for the pool each region:
//       "region <header|index|nodes> <offset> <length>" and each list node:
//       "node <list> <k> <offset of its record>", "root <list> <offset>".
//   lipc_hostile write OBJECT OFFSET TYPE VALUE [OFFSET TYPE VALUE ...]
//       TYPE: u8 i32 u32 i64 u64 f32 f64 str (str: the bytes of VALUE with
//       no terminator). Integers in decimal or 0x hex; "max", "min" for
//       the type's extremes, "nan" for the floats. Offsets may be negative
//       only for the pool's node-relative forms (see the test).
//   lipc_hostile ring ID T [T ...]
//       pushes block times into client ID's ring as the client would and
//       posts "NewAudioDataAvailable" once per time.
//   lipc_hostile random OBJECT REGION COUNT SEED [PAUSE_US]
//       COUNT writes at random offsets of REGION (for the pool: header,
//       index or nodes; for any other object: all, or OFFSET:LENGTH with
//       more such ranges after commas) of
//       0, -1, integer extremes, NaN, far offsets and unterminated strings;
//       PAUSE_US (default 200) between writes. Prints "wrote <n>".
//   lipc_hostile flip pool WHAT SECONDS
//       for SECONDS flips a word of the pool between its good value and a
//       far offset (2^44 bytes away), a few microseconds each way; WHAT:
//       node-next (the session list's first node's next link), root-prev
//       (the session list root's previous link), free-tree (the allocator
//       header's link to its free-block tree). A pool put in place of the
//       one it flips is found by its name and flipped in turn. SIGTERM or
//       SIGINT ends it early, the word left good. Prints
//       "flipped <n> pools <k>".
//   lipc_hostile steal LIST
//       makes the request list LIST (as a client does) and aims its root's
//       links at the session list's first node. Prints "stolen".
//   lipc_hostile requests LIST N
//       makes the request list LIST (unless there is one) and appends N
//       connections LIST -> "<LIST>-gN". Prints "requests <n>".
//
// OBJECT: session, entry:N (entry N of the session header), client:ID,
// send:ID, return:ID, pool. Exit status 0, 2 on a usage error, 3 when the
// object cannot be found.

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/list.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace bip = boost::interprocess;
using PoolSegment = bip::managed_shared_memory;
using PoolAllocator = bip::allocator<LIPC::Connection, PoolSegment::segment_manager>;
using PoolList = bip::list<LIPC::Connection, PoolAllocator>;

struct Range
{
    std::size_t offset = 0;
    std::size_t length = 0;
};

// One attached object: where it is and how large.
struct Target
{
    std::string name;
    char* base = nullptr;
    std::size_t size = 0;
    std::unique_ptr<LIPC::ShmManaged> segment; // System V objects
    void* mapped = nullptr;                    // the pool
    std::size_t mappedSize = 0;

    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target()
    {
        if (mapped != nullptr)
            ::munmap(mapped, mappedSize);
    }
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr, "lipc_hostile: %s\n", why);
    std::exit(2);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

template <class T>
std::unique_ptr<LIPC::ShmManaged> attach(const std::string& name, char*& base, std::size_t& size)
{
    auto holder = std::make_unique<LIPC::ShmManagedOpen<T>>(name.c_str());
    if (!holder->isAttached())
        return nullptr;
    base = static_cast<char*>(holder->mAddress);
    size = holder->mSize;
    return holder;
}

bool open(const std::string& object, Target& t)
{
    const LIPC::SessionNames names;
    if (object == "session" || startsWith(object, "entry:"))
    {
        t.name = names.session();
        t.segment = attach<LIPC::SessionBuffer>(t.name, t.base, t.size);
        if (t.segment == nullptr)
            return false;
        if (startsWith(object, "entry:"))
        {
            const int n = std::atoi(object.c_str() + 6);
            if (n < 0 || n >= LIPC::SessionBuffer::kClientCount)
                usage("entry index out of range");
            t.base += offsetof(LIPC::SessionBuffer, mClients) + static_cast<std::size_t>(n) * sizeof(LIPC::ClientEntry);
            t.size = sizeof(LIPC::ClientEntry);
        }
        return true;
    }
    if (startsWith(object, "client:"))
    {
        t.name = object.substr(7);
        t.segment = attach<LIPC::ClientBuffer>(t.name, t.base, t.size);
        return t.segment != nullptr;
    }
    if (startsWith(object, "send:") || startsWith(object, "return:"))
    {
        const bool send = startsWith(object, "send:");
        t.name = object.substr(send ? 5 : 7) + (send ? LIPC::SHMSlices::kSendSuffix : LIPC::SHMSlices::kReturnSuffix);
        t.segment = attach<LIPC::SHMSlices>(t.name, t.base, t.size);
        return t.segment != nullptr;
    }
    if (object == "pool")
    {
        t.name = names.pool();
        const int fd = ::open(("/dev/shm/" + t.name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1)
            return false;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        {
            ::close(fd);
            return false;
        }
        t.mappedSize = static_cast<std::size_t>(st.st_size);
        t.mapped = ::mmap(nullptr, t.mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (t.mapped == MAP_FAILED)
        {
            t.mapped = nullptr;
            return false;
        }
        t.base = static_cast<char*>(t.mapped);
        t.size = t.mappedSize;
        return true;
    }
    usage("unknown object");
}

// The pool's regions as a client finds them: through Boost by the pool's
// name, before anything is written (a pool already damaged could hang the
// open; that is the host's problem, not this tool's).
struct PoolMap
{
    std::vector<Range> header, index, nodes;
    std::vector<std::string> lines;
};

PoolMap mapPool()
{
    PoolMap map;
    const LIPC::SessionNames names;
    PoolSegment segment(bip::open_only, names.pool().c_str());
    const char* base = static_cast<const char*>(segment.get_address());
    const auto offsetOf = [&](const void* p) { return static_cast<std::size_t>(static_cast<const char*>(p) - base); };
    const auto add = [&](std::vector<Range>& to, const char* kind, std::size_t offset, std::size_t length) {
        to.push_back({offset, length});
        map.lines.push_back(std::string("region ") + kind + " " + std::to_string(offset) + " "
                            + std::to_string(length));
    };
    // The segment's own header: the state word, the allocator with its
    // mutex and free tree, and the named index's root (the index rows).
    add(map.header, "header", 0, offsetOf(segment.get_segment_manager()) + sizeof(PoolSegment::segment_manager));
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it)
    {
        const std::string listName(it->name(), it->name_length());
        const auto* list = static_cast<const PoolList*>(it->value());
        // The index entry (tree links) and block header in front of the
        // object, its name behind it.
        const std::size_t at = offsetOf(list);
        add(map.index, "index", at >= 40 ? at - 40 : 0, at >= 40 ? 40 : at);
        add(map.index, "index", at + sizeof(PoolList), listName.size() + 1);
        map.lines.push_back("root " + listName + " " + std::to_string(at));
        add(map.nodes, "nodes", at, sizeof(PoolList));
        std::size_t k = 0;
        for (auto n = list->begin(); n != list->end() && k < 4096; ++n, ++k)
        {
            const std::size_t record = offsetOf(&*n);
            map.lines.push_back("node " + listName + " " + std::to_string(k) + " " + std::to_string(record));
            add(map.nodes, "nodes", record - 32, 32 + sizeof(LIPC::Connection));
        }
    }
    return map;
}

long long parseInt(const std::string& v, long long lo, long long hi)
{
    if (v == "max")
        return hi;
    if (v == "min")
        return lo;
    return std::strtoll(v.c_str(), nullptr, 0);
}

void writeValue(Target& t, long long offset, const std::string& type, const std::string& value)
{
    const auto put = [&](const void* bytes, std::size_t n) {
        if (offset < 0 || static_cast<std::size_t>(offset) > t.size || n > t.size - static_cast<std::size_t>(offset))
            usage("write outside the object");
        std::memcpy(t.base + offset, bytes, n);
    };
    if (type == "u8")
    {
        const auto v = static_cast<std::uint8_t>(parseInt(value, 0, 255));
        put(&v, 1);
    }
    else if (type == "i32")
    {
        const auto v = static_cast<std::int32_t>(parseInt(value, INT32_MIN, INT32_MAX));
        put(&v, 4);
    }
    else if (type == "u32")
    {
        const auto v =
            value == "max" ? UINT32_MAX : static_cast<std::uint32_t>(std::strtoull(value.c_str(), nullptr, 0));
        put(&v, 4);
    }
    else if (type == "i64")
    {
        const auto v = static_cast<std::int64_t>(parseInt(value, INT64_MIN, INT64_MAX));
        put(&v, 8);
    }
    else if (type == "u64")
    {
        const auto v =
            value == "max" ? UINT64_MAX : static_cast<std::uint64_t>(std::strtoull(value.c_str(), nullptr, 0));
        put(&v, 8);
    }
    else if (type == "f32")
    {
        const float v = value == "nan" ? std::numeric_limits<float>::quiet_NaN() : std::strtof(value.c_str(), nullptr);
        put(&v, 4);
    }
    else if (type == "f64")
    {
        const double v =
            value == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::strtod(value.c_str(), nullptr);
        put(&v, 8);
    }
    else if (type == "str")
    {
        put(value.data(), value.size());
    }
    else
    {
        usage("unknown type");
    }
}

// The random rounds' values: what a stray or hostile write leaves.
void randomWrite(Target& t, const std::vector<Range>& ranges, std::mt19937_64& rng)
{
    std::size_t total = 0;
    for (const Range& r : ranges)
        total += r.length;
    if (total == 0)
        return;
    std::size_t pick = rng() % total;
    Range at{};
    for (const Range& r : ranges)
    {
        if (pick < r.length)
        {
            at = {r.offset + pick, r.length - pick};
            break;
        }
        pick -= r.length;
    }
    const int kind = static_cast<int>(rng() % 12);
    std::uint8_t bytes[320];
    std::size_t n = 8;
    const auto as = [&](auto v) {
        std::memcpy(bytes, &v, sizeof v);
        n = sizeof v;
    };
    switch (kind)
    {
    case 0: as(std::int64_t{0}); break;
    case 1: as(std::int64_t{-1}); break;
    case 2: as(std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 4)); break;
    case 3: as(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng() % 4)); break;
    case 4: as(std::numeric_limits<std::int32_t>::max()); break;
    case 5: as(std::numeric_limits<std::int32_t>::min()); break;
    case 6: as(std::numeric_limits<float>::quiet_NaN()); break;
    case 7: as(std::numeric_limits<double>::quiet_NaN()); break;
    case 8: as((std::int64_t{1} << (32 + rng() % 16)) * ((rng() & 1) != 0 ? 1 : -1)); break; // a far offset
    case 9: as(static_cast<std::uint8_t>(rng())); break;
    case 10: as(static_cast<std::uint32_t>(rng())); break;
    default:
        // An unterminated string, from a few bytes to past any name field.
        n = 8 + rng() % (sizeof bytes - 8);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>('A' + rng() % 26);
        break;
    }
    n = std::min(n, at.length);
    if (at.offset < t.size)
        std::memcpy(t.base + at.offset, bytes, std::min(n, t.size - at.offset));
}

int ring(int argc, char** argv)
{
    if (argc < 4)
        usage("ring ID T...");
    LIPC::ShmManagedOpen<LIPC::ClientBuffer> buffer(argv[2]);
    if (!buffer.isAttached())
        return 3;
    const LIPC::SessionNames names;
    LIPC::SemaphoreHandle newData(LIPC::SessionBuffer::semaphoreName(names, LIPC::SessionBuffer::kNewAudioDataSuffix),
                                  0);
    for (int i = 3; i < argc; ++i)
    {
        buffer->pushBlockTime(static_cast<std::int64_t>(parseInt(argv[i], INT64_MIN, INT64_MAX)));
        newData.post();
    }
    std::printf("pushed %d\n", argc - 3);
    return 0;
}

// The pool as this tool maps it, and the inode it mapped.
struct PoolView
{
    char* base = nullptr;
    std::size_t size = 0;
    ino_t inode = 0;

    ~PoolView() { unmap(); }
    void unmap()
    {
        if (base != nullptr)
            ::munmap(base, size);
        base = nullptr;
    }
    // Maps the pool the name holds now; false when there is none.
    bool map(const std::string& path)
    {
        unmap();
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1)
            return false;
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        {
            ::close(fd);
            return false;
        }
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            return false;
        base = static_cast<char*>(p);
        size = static_cast<std::size_t>(st.st_size);
        inode = st.st_ino;
        return true;
    }
};

volatile std::sig_atomic_t gStopFlipping = 0;

extern "C" void stopFlipping(int) { gStopFlipping = 1; }

int flip(const std::string& what, double seconds)
{
    if (what != "node-next" && what != "root-prev" && what != "free-tree")
        usage("flip pool node-next|root-prev|free-tree SECONDS");
    std::signal(SIGTERM, stopFlipping);
    std::signal(SIGINT, stopFlipping);
    const LIPC::SessionNames names;
    const std::string path = "/dev/shm/" + names.pool();
    PoolView view;
    std::size_t field = 0;
    std::uint64_t good = 0, bad = 0;
    long flips = 0, pools = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (gStopFlipping == 0 && std::chrono::steady_clock::now() < end)
    {
        // Looked for every round: the host reads a pool put in place at
        // once (a client publishes its requests, then asks to be served).
        {
            struct stat st
            {
            };
            if (::stat(path.c_str(), &st) == 0 && (view.base == nullptr || st.st_ino != view.inode))
            {
                if (view.base != nullptr)
                    std::memcpy(view.base + field, &good, sizeof good); // leave the old one as it was
                view.unmap();
                field = 0;
                try
                {
                    // Located while it is sound: this tool flips only what it finds.
                    const LIPC::PoolOffsets at = LIPC::describePool(names.pool());
                    for (const auto& l : at.lists)
                        if (l.name == names.connectionList())
                        {
                            if (what == "node-next")
                                field = l.nodes.empty() ? l.root : l.nodes.front();
                            else if (what == "root-prev")
                                field = l.root + 8;
                        }
                    if (what == "free-tree")
                        field = at.freeTreeHeader;
                }
                catch (const std::exception&)
                {
                    field = 0; // not sound (yet): looked at again shortly
                }
                if (field != 0 && view.map(path))
                {
                    std::memcpy(&good, view.base + field, sizeof good);
                    bad = good + (std::uint64_t(1) << 44);
                    ++pools;
                }
            }
        }
        if (view.base == nullptr || field == 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::memcpy(view.base + field, &bad, sizeof bad);
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        std::memcpy(view.base + field, &good, sizeof good);
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        ++flips;
    }
    if (view.base != nullptr && field != 0)
        std::memcpy(view.base + field, &good, sizeof good);
    std::printf("flipped %ld pools %ld\n", flips, pools);
    return 0;
}

int steal(const std::string& list)
{
    const LIPC::SessionNames names;
    {
        LIPC::ConnectionListPtr made(list, names.pool(), LIPC::ConnectionListPtr::Mode::constructNew);
    }
    const LIPC::PoolOffsets at = LIPC::describePool(names.pool());
    std::size_t root = 0, node = 0;
    for (const auto& l : at.lists)
    {
        if (l.name == list)
            root = l.root;
        if (l.name == names.connectionList() && !l.nodes.empty())
            node = l.nodes.front();
    }
    if (root == 0 || node == 0)
        return 3;
    PoolView view;
    if (!view.map("/dev/shm/" + names.pool()))
        return 3;
    for (std::size_t field : {root, root + 8})
    {
        const std::uint64_t raw = static_cast<std::uint64_t>(node) - static_cast<std::uint64_t>(field);
        std::memcpy(view.base + field, &raw, sizeof raw);
    }
    std::printf("stolen\n");
    return 0;
}

int requests(const std::string& list, long n)
{
    const LIPC::SessionNames names;
    LIPC::ConnectionListPtr requests(list, names.pool());
    if (!requests.exists())
        LIPC::ConnectionListPtr(list, names.pool(), LIPC::ConnectionListPtr::Mode::constructNew);
    LIPC::ConnectionListPtr made(list, names.pool());
    std::vector<LIPC::Connection> records;
    for (long k = 0; k < n; ++k)
    {
        LIPC::Connection c(LIPC::ClientID(list.c_str()), LIPC::ClientID((list + "-g" + std::to_string(k)).c_str()),
                           LIPC::ClientID());
        c.setDirect(true);
        records.push_back(c);
    }
    std::printf("requests %zu\n", made.appendAll(records));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("locate | write | ring | random");
    const std::string command = argv[1];
    if (command == "ring")
        return ring(argc, argv);
    if (argc < 3)
        usage("no object");
    const std::string object = argv[2];
    try
    {
        if (command == "flip" && object == "pool" && argc == 5)
            return flip(argv[3], std::atof(argv[4]));
        if (command == "steal")
            return steal(object);
        if (command == "requests" && argc == 4)
            return requests(object, std::atol(argv[3]));
        PoolMap poolMap;
        if (object == "pool" && (command == "locate" || command == "random"))
            poolMap = mapPool();
        // A client whose segments the writes altered leaves and registers
        // again with fresh ones (within 2 s): its objects may be missing
        // for a moment, so a missing one is looked for again for 3 s.
        Target t;
        bool found = open(object, t);
        for (int tries = 0; !found && tries < 150; ++tries)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            found = open(object, t);
        }
        if (!found)
        {
            std::fprintf(stderr, "lipc_hostile: %s not found\n", object.c_str());
            return 3;
        }
        if (command == "locate")
        {
            std::printf("object %s size=%zu\n", t.name.c_str(), t.size);
            for (const std::string& line : poolMap.lines)
                std::printf("%s\n", line.c_str());
            return 0;
        }
        if (command == "write")
        {
            if (argc < 6 || (argc - 3) % 3 != 0)
                usage("write OBJECT OFFSET TYPE VALUE ...");
            for (int i = 3; i + 2 < argc; i += 3)
                writeValue(t, std::strtoll(argv[i], nullptr, 0), argv[i + 1], argv[i + 2]);
            std::printf("written\n");
            return 0;
        }
        if (command == "random")
        {
            if (argc < 6)
                usage("random OBJECT REGION COUNT SEED [PAUSE_US]");
            const std::string region = argv[3];
            const long count = std::atol(argv[4]);
            std::mt19937_64 rng(std::strtoull(argv[5], nullptr, 0));
            const long pauseUS = argc > 6 ? std::atol(argv[6]) : 200;
            std::vector<Range> ranges;
            if (object == "pool")
                ranges = region == "header" ? poolMap.header : region == "index" ? poolMap.index : poolMap.nodes;
            else if (region == "all")
                ranges.push_back({0, t.size});
            else
            {
                // OFFSET:LENGTH[,OFFSET:LENGTH...]
                for (std::size_t at = 0; at < region.size();)
                {
                    const std::size_t comma = std::min(region.find(',', at), region.size());
                    const std::string part = region.substr(at, comma - at);
                    const std::size_t colon = part.find(':');
                    if (colon == std::string::npos)
                        usage("region OFFSET:LENGTH");
                    const Range r{static_cast<std::size_t>(std::strtoull(part.c_str(), nullptr, 0)),
                                  static_cast<std::size_t>(std::strtoull(part.c_str() + colon + 1, nullptr, 0))};
                    if (r.offset > t.size || r.length > t.size - r.offset)
                        usage("region outside the object");
                    ranges.push_back(r);
                    at = comma + 1;
                }
            }
            long wrote = 0;
            for (; wrote < count; ++wrote)
            {
                randomWrite(t, ranges, rng);
                if (pauseUS > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(pauseUS));
            }
            std::printf("wrote %ld\n", wrote);
            return 0;
        }
        usage("unknown command");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "lipc_hostile: %s\n", e.what());
        return 3;
    }
}
