// Session, client, slice and DAW-value records: byte positions seen from
// another process, value semantics, the block-time ring, the keep-alive stamp
// and bounds on what shared memory says.

#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "shm_test_support.h"

#include <climits>
#include <thread>
#include <vector>

using namespace lipctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace records_test {
using namespace LIPC;

namespace {

// Copies the bytes with memcpy, so a read at an unaligned offset, or of a type other than what the
// record holds there, stays defined behaviour.
template <class T>
T readAt(const void* base, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

// Reads at most `max` bytes through strnlen, so a field with no terminator comes back as exactly
// `max` characters instead of running past it.
std::string textAt(const void* base, std::size_t offset, std::size_t max)
{
    const char* p = static_cast<const char*>(base) + offset;
    return std::string(p, ::strnlen(p, max));
}

class RecordsTest : public ShmTest
{
};

// The session a host creates, read byte by byte by another process.
TEST_F(RecordsTest, SessionBytesAsAnotherProcessSeesThem)
{
    const SessionNames names(uniquePrefix());
    const std::string session = names.session();
    Pipe ready, done;
    // The child holds the creating handle, so the segment and its semaphores live exactly as long
    // as that process. It fills the record, signals `ready`, and keeps everything alive until the
    // parent sends `done`.
    const pid_t host = startChild([&] {
        ShmManagedCreateOpen<SessionBuffer> holder(session.c_str(), sizeof(SessionBuffer));
        if (!holder.isAttached())
            return 1;
        SessionBuffer& s = *holder.get();
        s.setHeartbeat(0x1122334455667788ull);
        ClientEntry* e = s.getClientEntry(5);
        e->mClientID.setTo("client-five");
        e->mClientType = fourCC("KBUS");
        e->setName("Bus Five");
        e->mMode = 3;
        e->mSendChannelCount = 16;
        e->mReturnChannelCount = 2;
        e->setOfflineParameter(7, 0.25f);
        e->mStrings[1].put("second string", 13);
        s.setRequest(ClientID("client-five"), true);
        ready.send();
        // Exit status 0 only if the parent's byte arrives as 'x'; 2 if the pipe broke, which
        // `waitChild` reports below.
        return done.receive() == 'x' ? 0 : 2;
    });
    ASSERT_EQ(ready.receive(), 'x');
    int shmId = -1;
    {
        ShmManagedOpen<SessionBuffer> reader(session.c_str());
        ASSERT_TRUE(reader.isAttached());
        shmId = reader.mShmId;
        // The size is checked first, so every fixed offset read below falls inside the mapping.
        ASSERT_EQ(reader.mSize, 1508456u);
        const void* b = reader.mAddress;
        EXPECT_EQ(textAt(b, 0, 65), "client-five");
        // The byte after the 65-byte request id is expected to read 1 once `setRequest(..., true)`
        // has run.
        EXPECT_EQ(readAt<std::uint8_t>(b, 65), 1);
        // Each semaphore record holds its name text 128 bytes in: the session name plus the
        // suffix. Records start at 68, 328, 588 and 856.
        EXPECT_EQ(textAt(b, 68 + 128, 128), session + "RegistrationSemaphore");
        EXPECT_EQ(textAt(b, 328 + 128, 128), session + "RegistrationEndedSemaphore");
        EXPECT_EQ(textAt(b, 588 + 128, 128), session + "NewAudioDataAvailable");
        EXPECT_EQ(textAt(b, 856 + 128, 128), session + "ClientsCanRegisterMutex");
        // The word 256 bytes into a record is 0 for the registration semaphore and 1 for the
        // clients-can-register lock.
        EXPECT_EQ(readAt<std::uint32_t>(b, 68 + 256), 0u);
        EXPECT_EQ(readAt<std::uint32_t>(b, 856 + 256), 1u);
        EXPECT_EQ(readAt<std::uint64_t>(b, 848), 0u);
        // The heartbeat fills the last 8 bytes: 1508448 + 8 = 1508456, the segment size.
        EXPECT_EQ(readAt<std::uint64_t>(b, 1508448), 0x1122334455667788ull);

        // Entry 5 at a stride of 1472 from 1120: 1120 + 7360 = 8480.
        const std::size_t e = 1120 + 5 * 1472;
        EXPECT_EQ(textAt(b, e, 65), "client-five");
        EXPECT_EQ(readAt<std::int32_t>(b, e + 68), fourCC("KBUS"));
        EXPECT_EQ(textAt(b, e + 72, 64), "Bus Five");
        EXPECT_EQ(readAt<std::int32_t>(b, e + 136), 3);
        EXPECT_EQ(readAt<std::uint16_t>(b, e + 140), 16);
        EXPECT_EQ(readAt<std::uint16_t>(b, e + 142), 2);
        EXPECT_EQ(readAt<float>(b, e + 144 + 7 * 4), 0.25f);
        // String 1 begins 272 bytes after string 0, which starts 656 bytes into the entry. Each
        // string has its current index at 264 and 128-byte buffers from 8.
        const std::size_t s1 = e + 656 + 272;
        const int current = readAt<std::int32_t>(b, s1 + 264);
        // One put has switched the index from buffer 0 to buffer 1, so the text is read at s1 + 8
        // + 128.
        EXPECT_EQ(current, 1);
        EXPECT_EQ(textAt(b, s1 + 8 + 128 * current, 128), "second string");

        // The same through the record's own queries.
        const SessionBuffer& s = *reader.get();
        EXPECT_EQ(s.getClientIndex(ClientID("client-five")), 5);
        EXPECT_EQ(s.heartbeat(), 0x1122334455667788ull);
        EXPECT_EQ(s.requestClientID(), "client-five");
        // `done` is sent only after every read, and the host is reaped inside the reader's scope.
        // The segment's removal is checked once the reader has detached too.
        done.send();
        EXPECT_EQ(waitChild(host), 0);
    }
    // With the creator gone and the reader detached, the segment id no longer exists, and neither
    // does any of the four semaphore files.
    EXPECT_FALSE(segmentWithIdExists(shmId));
    for (const char* suffix : {SessionBuffer::kRegistrationSuffix, SessionBuffer::kRegistrationEndedSuffix,
                               SessionBuffer::kNewAudioDataSuffix, SessionBuffer::kClientsCanRegisterSuffix})
    {
        // One byte beyond the longest platform name, for the terminator `deriveSystemName` writes.
        char system[Semaphore::kMaxSystemNameLength + 1];
        Semaphore::deriveSystemName((session + suffix).c_str(), system);
        EXPECT_FALSE(semaphoreFileExists(system)) << suffix;
    }
}

TEST_F(RecordsTest, SessionQueriesOnEntries)
{
    const SessionNames names(uniquePrefix());
    ShmManagedCreateOpen<SessionBuffer> holder(names.session().c_str());
    ASSERT_TRUE(holder.isAttached());
    SessionBuffer& s = *holder.get();

    // An id that matches nothing gives 1024, one past the last index; that index itself yields no
    // entry.
    EXPECT_EQ(s.getClientIndex(ClientID("nobody")), 1024);
    EXPECT_EQ(s.getClientEntry(-1), nullptr);
    EXPECT_EQ(s.getClientEntry(1024), nullptr);
    // A fresh segment is all free, so the first free entry is entry 0.
    EXPECT_EQ(s.getEmptyEntry(), s.getClientEntry(0));

    s.getClientEntry(0)->mClientID.setTo("Default"); // counts as free
    s.getClientEntry(0)->mClientType = fourCC("KMIX");
    s.getClientEntry(1)->mClientID.setTo("bus-a");
    s.getClientEntry(1)->mClientType = fourCC("KBUS");
    s.getClientEntry(2)->mClientID.setTo("mix-a");
    s.getClientEntry(2)->mClientType = fourCC("KMIX");
    EXPECT_EQ(s.getEmptyEntry(), s.getClientEntry(0));
    // With type 0 the count is 2, the two entries with defined ids. The KMIX count skips
    // "Default", which `getClientEntries` still returns.
    EXPECT_EQ(s.getClientEntriesCount(0), 2);
    EXPECT_EQ(s.getClientEntriesCount(fourCC("KMIX")), 1);

    std::deque<ClientEntry> out;
    EXPECT_EQ(s.getClientEntries(fourCC("KMIX"), out), 2); // the "Default" entry has the type too
    EXPECT_EQ(out[0].mClientID, "Default");
    EXPECT_EQ(out[1].mClientID, "mix-a");
    EXPECT_EQ(s.getClientEntries(0, out), 1021); // 0 means free entries, not all

    // The scan stops at the first entry whose `test` returns false. `seen == 3` means entries 0, 1
    // and 2 were visited, ending at "mix-a".
    struct CountUntil : ClientEntry::Predicate
    {
        int seen = 0;
        bool test(const ClientEntry& entry) override
        {
            ++seen;
            return !(entry.mClientID == "mix-a");
        }
    } scan;
    s.scanClientEntries(scan);
    EXPECT_EQ(scan.seen, 3);
}

TEST(RecordsValues, ClientIdCutsComparesAndTerminates)
{
    const std::string id64(64, 'k');
    const std::string id70 = id64 + "EXTRA!";
    // Ids are cut to 64 characters, so the 70-character id keeps only its first 64.
    EXPECT_EQ(ClientID(id70.c_str()).str(), id64);
    EXPECT_EQ(ClientID(id70.c_str()), ClientID(id64.c_str())); // 64 characters compared
    // The storage has a byte past the 64 characters, and it holds the terminator.
    EXPECT_EQ(ClientID(id64.c_str()).c_str()[64], '\0');
    EXPECT_FALSE(ClientID().isDefined());
    EXPECT_FALSE(ClientID("Default").isDefined());
    EXPECT_TRUE(ClientID("Default2").isDefined());
    EXPECT_TRUE(ClientID("a") < ClientID("b"));
    EXPECT_TRUE(ClientID("a") != ClientID("b"));

    // An unterminated id in shared memory is read bounded and copied terminated.
    ClientID raw;
    // Every byte of the field is 'r', with no terminator anywhere, as a stray write in shared
    // memory could leave it.
    std::memset(raw.mText, 'r', sizeof raw.mText);
    EXPECT_EQ(raw.view().size(), 64u);
    const ClientID copy = raw;
    EXPECT_EQ(copy.c_str()[64], '\0');
}

// Copy construction and assignment carry the id, type, name and offline parameters, but never the
// `mStrings`. Each entry keeps its own strings.
TEST(RecordsValues, ClientEntryCopiesLeaveStringsAlone)
{
    ClientEntry a;
    a.mClientID.setTo("entry-a");
    a.mClientType = fourCC("QPRO");
    // A 64-character name fills the field with no terminator; `name()` still returns all 64
    // characters.
    a.setName(std::string(64, 'N').c_str());
    // Index 127 is the last valid offline parameter; 128 reads as 0 and -1 is ignored below.
    a.setOfflineParameter(127, 9.0f);
    a.mStrings[0].put("a's string", 100);

    const ClientEntry copy(a);
    EXPECT_EQ(copy.mClientID, "entry-a");
    EXPECT_EQ(copy.name(), std::string(64, 'N')); // 64 characters, no terminator in the field
    EXPECT_EQ(copy.offlineParameter(127), 9.0f);
    EXPECT_EQ(copy.mStrings[0].get(), "");

    ClientEntry b;
    b.mStrings[0].put("b keeps this", 100);
    b = a;
    EXPECT_EQ(b.mClientType, fourCC("QPRO"));
    EXPECT_EQ(b.mStrings[0].get(), "b keeps this");

    // `clear` frees the entry and zeroes type, name and parameters, but leaves the strings as they
    // were.
    b.clear();
    EXPECT_TRUE(b.isFree());
    EXPECT_EQ(b.mClientType, 0);
    EXPECT_EQ(b.name(), "");
    EXPECT_EQ(b.offlineParameter(127), 0.0f);
    EXPECT_EQ(b.mStrings[0].get(), "b keeps this");

    EXPECT_EQ(b.offlineParameter(128), 0.0f);
    b.setOfflineParameter(-1, 1.0f); // ignored
}

TEST(RecordsValues, SharedStringIsCutPublishedAndReadBounded)
{
    SHMString s;
    const std::string longText(200, 'L');
    // `put` keeps at most 127 characters: 200 'L's become 127. With length 3, "short" becomes
    // "sho".
    s.put(longText.c_str(), 200);
    EXPECT_EQ(s.get(), std::string(127, 'L'));
    // Each put moves `mCurrent` to the other buffer: first 0 to 1, then back to 0.
    EXPECT_EQ(s.mCurrent, 1);
    s.put("short", 3);
    EXPECT_EQ(s.get(), "sho");
    EXPECT_EQ(s.mCurrent, 0);

    // An index outside the two buffers reads buffer 0.
    s.mCurrent = 7; // damaged index: buffer 0
    EXPECT_EQ(s.get(), "sho");
    // Buffer 0 with no terminator is still read to at most 127 characters.
    std::memset(s.mBuffers[0], 'z', 128); // damaged text: still bounded
    EXPECT_EQ(s.get().size(), 127u);
}

// Each test gets its own freshly created client segment named by a unique id. The holder sits in a
// unique_ptr so a test can destroy the creator early.
class ClientBufferTest : public ShmTest
{
protected:
    void SetUp() override
    {
        ShmTest::SetUp();
        mName = uniqueName("client");
        mHolder = std::make_unique<ShmManagedCreateOpen<ClientBuffer>>(mName.c_str());
        ASSERT_TRUE(mHolder->isAttached());
    }
    ClientBuffer& buffer() { return *mHolder->get(); }

    std::string mName;
    std::unique_ptr<ShmManagedCreateOpen<ClientBuffer>> mHolder;
};

TEST_F(ClientBufferTest, BuiltForItsIdWithAFreshStamp)
{
    // The created buffer's id is its segment name.
    EXPECT_EQ(buffer().mClientID, mName.c_str());
    // The semaphore records at 140 and 984 carry the id plus their suffix; the keep-alive lock
    // starts at 1.
    EXPECT_EQ(textAt(mHolder->mAddress, 140 + 128, 128), mName + "ClientMustDisconnect");
    EXPECT_EQ(textAt(mHolder->mAddress, 984 + 128, 128), mName + "mKeepAliveTimestampMutex");
    EXPECT_EQ(readAt<std::uint32_t>(mHolder->mAddress, 984 + 256), 1u);
    // Creation already wrote a 15-character stamp, in the form shown at 522, so a new buffer reads
    // as alive.
    EXPECT_EQ(::strnlen(buffer().mKeepAliveTimestamp, 64), 15u);
    EXPECT_EQ(buffer().isAlive(), ClientBuffer::eAlive);
}

TEST_F(ClientBufferTest, RingHolds63AndRefusesDamagedIndexes)
{
    ClientBuffer& b = buffer();
    // Indices run 0 to 63, and 64 is refused below: 64 slots, of which 63 can be filled.
    for (int i = 0; i < 63; ++i)
        EXPECT_TRUE(b.pushBlockTime(i * 512));
    // A push into a full ring returns false, and the time is dropped, not overwritten.
    EXPECT_FALSE(b.pushBlockTime(99999)); // full: dropped
    std::int64_t t = -1;
    // Popping the oldest time frees a slot, so the next push succeeds; times come out first in,
    // first out.
    ASSERT_TRUE(b.popBlockTime(t));
    EXPECT_EQ(t, 0);
    EXPECT_TRUE(b.pushBlockTime(63 * 512));
    for (int i = 1; i <= 63; ++i)
    {
        ASSERT_TRUE(b.popBlockTime(t));
        EXPECT_EQ(t, i * 512);
    }
    EXPECT_FALSE(b.popBlockTime(t));

    // A read index of 64 is out of range, so push and pop both refuse instead of touching memory.
    b.mReadIndex = 64;
    EXPECT_FALSE(b.pushBlockTime(1));
    EXPECT_FALSE(b.popBlockTime(t));
    b.mReadIndex = b.mWriteIndex;
    // A negative write index is refused the same way.
    b.mWriteIndex = -3;
    EXPECT_FALSE(b.pushBlockTime(1));
    EXPECT_FALSE(b.popBlockTime(t));
}

// One producer process, one consumer process: every time arrives once, in order.
TEST_F(ClientBufferTest, RingCarriesBlockTimesBetweenProcesses)
{
    constexpr int kCount = 5000;
    const std::string name = mName;
    const pid_t producer = startChild([&] {
        ShmManagedOpen<ClientBuffer> client(name.c_str());
        if (!client.isAttached())
            return 1;
        // A full ring refuses the push, so the producer retries the same value until it fits.
        for (int i = 0; i < kCount;)
            if (client->pushBlockTime(static_cast<std::int64_t>(i) * 256))
                ++i;
        return 0;
    });
    std::int64_t expected = 0;
    const auto start = std::chrono::steady_clock::now();
    // The 20 s bound turns a stuck producer into a failure instead of a hang.
    while (expected < static_cast<std::int64_t>(kCount) * 256 && millisecondsSince(start) < 20000)
    {
        std::int64_t t = -1;
        if (buffer().popBlockTime(t))
        {
            // Each time is checked against the next expected value, so a lost, repeated or
            // reordered time fails at once.
            ASSERT_EQ(t, expected);
            expected += 256;
        }
    }
    EXPECT_EQ(expected, static_cast<std::int64_t>(kCount) * 256);
    EXPECT_EQ(waitChild(producer), 0);
}

// The same hand-over between threads, for ThreadSanitizer.
TEST_F(ClientBufferTest, RingCarriesBlockTimesBetweenThreads)
{
    constexpr int kCount = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kCount;)
            if (buffer().pushBlockTime(i))
                ++i;
    });
    std::int64_t expected = 0;
    while (expected < kCount)
    {
        std::int64_t t = -1;
        if (buffer().popBlockTime(t))
        {
            ASSERT_EQ(t, expected);
            ++expected;
        }
    }
    producer.join();
}

TEST_F(ClientBufferTest, StampAgeDecidesLiveness)
{
    // This moment formats as "20231114T221320", checked at 522.
    const std::time_t now = 1700000000;
    struct Case
    {
        std::time_t stampAt;
        const char* text; // used instead of a formatted time when set
        int expected;
    } cases[] = {
        {now, nullptr, ClientBuffer::eAlive},
        {now - 3, nullptr, ClientBuffer::eAlive},
        {now - 4, nullptr, ClientBuffer::eStale},
        {now - 3600, nullptr, ClientBuffer::eStale},
        {now + 60, nullptr, ClientBuffer::eAlive}, // in the future
        {0, "", ClientBuffer::eStale},
        {0, "2023111T221320", ClientBuffer::eStale},
        {0, "20231114X221320", ClientBuffer::eStale},
        {0, "20231314T221320", ClientBuffer::eStale},
    };
    for (const Case& c : cases)
    {
        // Zero-filled, so the `strncpy` copy stays terminated. All 64 bytes are then copied over
        // the stamp field.
        char stamp[64] = {};
        if (c.text != nullptr)
            std::strncpy(stamp, c.text, sizeof stamp - 1);
        else
            ASSERT_TRUE(ClientBuffer::formatStamp(c.stampAt, stamp, sizeof stamp));
        std::memcpy(buffer().mKeepAliveTimestamp, stamp, sizeof stamp);
        EXPECT_EQ(buffer().isAlive(now), c.expected) << stamp;
    }
    char text[64];
    ASSERT_TRUE(ClientBuffer::formatStamp(now, text, sizeof text));
    EXPECT_STREQ(text, "20231114T221320");

    // The guard held elsewhere: unknown after the 1000 ms wait.
    SemaphoreHandle guard(buffer().mKeepAliveTimestampMutex);
    ASSERT_TRUE(guard.try_wait());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffer().isAlive(now), ClientBuffer::eAliveUnknown);
    EXPECT_GE(millisecondsSince(start), 999);
    // `keepAlive` finds the lock taken and skips the stamp. The count is posted back afterwards.
    buffer().keepAlive(); // skipped: the guard is taken
    guard.post();
}

TEST_F(ClientBufferTest, DestroyingTheCreatorRemovesSemaphoresAndSegment)
{
    const std::string mustDisconnect = buffer().mClientMustDisconnect.systemName();
    const std::string keepAlive = buffer().mKeepAliveTimestampMutex.systemName();
    {
        // Opening a handle creates the platform semaphore, so both files exist while the creator
        // lives.
        SemaphoreHandle a(buffer().mClientMustDisconnect);
        a.post();
    }
    EXPECT_TRUE(semaphoreFileExists(keepAlive));
    EXPECT_TRUE(semaphoreFileExists(mustDisconnect));
    const int shmId = mHolder->mShmId;
    // Destroying the creating holder removes both semaphore files and the segment.
    mHolder.reset();
    EXPECT_FALSE(semaphoreFileExists(keepAlive));
    EXPECT_FALSE(semaphoreFileExists(mustDisconnect));
    EXPECT_FALSE(segmentWithIdExists(shmId));
}

TEST_F(RecordsTest, ClientBufferNamesMustBeClientIds)
{
    // Dots are not allowed in a client id, and 65 characters is one over the limit, so neither
    // segment is created.
    ShmManagedCreateOpen<ClientBuffer> bad("id.with.dots");
    EXPECT_FALSE(bad.isAttached());
    ShmManagedCreateOpen<ClientBuffer> tooLong(std::string(65, 'c').c_str());
    EXPECT_FALSE(tooLong.isAttached());
}

class SlicesTest : public ShmTest
{
protected:
    // The segment is named id + "-send", the form `acceptsName` requires, sized for the channel
    // count, then laid out by `allocateChannelCount` within that size.
    std::unique_ptr<ShmManagedCreateOpen<SHMSlices>> make(const std::string& id, std::uint16_t channels)
    {
        auto holder = std::make_unique<ShmManagedCreateOpen<SHMSlices>>((id + "-send").c_str(), SHMSlices::sizeOfStruct(channels));
        EXPECT_TRUE(holder->isAttached());
        if (holder->isAttached())
        {
            EXPECT_TRUE(holder->get()->allocateChannelCount(channels, holder->mSize));
        }
        return holder;
    }
};

TEST_F(SlicesTest, LayoutOfTheChannelBlocks)
{
    auto zero = make(uniqueName("s0"), 0);
    EXPECT_EQ(zero->mSize, 3656u);
    // The offsets fit a count from each slice's own header, with headers 608 bytes apart from byte
    // 8. Slice 0 at 8 gives 3656 - 8 = 3648, and slice 1 at 616 gives 3040.
    const int expectedZero[6] = {3648, 3040, 2432, 1824, 1216, 608};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(zero->get()->mSlices[i].mChannelOffset, expectedZero[i]);
        EXPECT_EQ(zero->get()->channelSamples(i, 0, zero->mSize), nullptr); // no channels
    }

    auto sixteen = make(uniqueName("s16"), 16);
    // Each channel adds 24576 bytes. Samples sit slice by slice, 4096 bytes per channel: slice 1,
    // channel 7 of 16 is at 3656 + 23 × 4096.
    EXPECT_EQ(sixteen->mSize, 3656u + 16 * 24576);
    const char* base = static_cast<const char*>(sixteen->mAddress);
    for (int i = 0; i < 6; ++i)
        for (unsigned c : {0u, 7u, 15u})
            EXPECT_EQ(reinterpret_cast<const char*>(sixteen->get()->channelSamples(i, c, sixteen->mSize)) - base,
                      3656 + (i * 16 + static_cast<int>(c)) * 4096);
    // Channel 16 and slice 6 are out of range. Seventeen channels do not fit a segment sized for
    // 16.
    EXPECT_EQ(sixteen->get()->channelSamples(0, 16, sixteen->mSize), nullptr);
    EXPECT_EQ(sixteen->get()->channelSamples(6, 0, sixteen->mSize), nullptr);
    EXPECT_FALSE(sixteen->get()->allocateChannelCount(17, sixteen->mSize));
}

// A header can say anything; no sample outside the segment is ever handed out.
TEST_F(SlicesTest, DamagedHeadersAreBounded)
{
    auto holder = make(uniqueName("dmg"), 2);
    SHMSlices& s = *holder->get();
    const std::size_t size = holder->mSize;
    struct Case
    {
        std::uint16_t count;
        std::int32_t offset;
        unsigned channel;
    } cases[] = {
        {60000, s.mSlices[0].mChannelOffset, 2},  // count beyond the segment
        {2, -100000, 0},                           // before the segment
        {2, 0, 0},                                 // into the headers
        {2, 0x7fffffff, 0},                        // far beyond
        {2, static_cast<std::int32_t>(size), 1},   // just past the end
        {2, s.mSlices[0].mChannelOffset + 2, 0},   // misaligned
    };
    // Each damaged count or offset is checked against the segment size on every call, so none of
    // them yields a pointer.
    for (const Case& c : cases)
    {
        s.mSlices[0].mChannelCount = c.count;
        s.mSlices[0].mChannelOffset = c.offset;
        EXPECT_EQ(s.channelSamples(0, c.channel, size), nullptr) << c.offset;
    }
    s.mSlices[0].mFrameCount = 5000;
    // A frame count over 1024 reads as 1024, and a current slice out of range reads as 0.
    EXPECT_EQ(s.mSlices[0].frameCount(), 1024u);
    s.mCurrentSlice = 42;
    EXPECT_EQ(s.currentSlice(), 0);
    s.clear(size); // stays inside

    // A buffer that is not one of the six slices has no index and no samples.
    SHMSliceBuffer foreign;
    EXPECT_EQ(s.sliceIndexOf(foreign), -1);
    EXPECT_EQ(s.channelSamples(foreign, 0, size), nullptr);
    EXPECT_EQ(s.sliceIndexOf(s.mSlices[5]), 5);
}

TEST_F(SlicesTest, SliceSearchAndSegmentRules)
{
    auto holder = make(uniqueName("find"), 1);
    SHMSlices& s = *holder->get();
    for (int i = 0; i < 6; ++i)
        s.mSlices[i].setBlockTime(1000 + i * 512);
    s.setCurrentSlice(2);
    EXPECT_EQ(s.getSliceWithTime(1000 + 4 * 512), &s.mSlices[4]);
    EXPECT_EQ(s.getSliceWithTime(1000 + 512 + 2), &s.mSlices[1]);
    EXPECT_EQ(s.getSliceWithTime(1000 + 512 + 3), nullptr);

    struct SizeCase
    {
        std::size_t size;
        bool accepted;
    } sizes[] = {{3656, true}, {3656 + 24576, true}, {3655, false}, {3656 + 4096, false},
                 {SHMSlices::sizeOfStruct(256), true}, {SHMSlices::sizeOfStruct(256) + 24576, false}};
    for (const SizeCase& c : sizes)
        EXPECT_EQ(SHMSlices::acceptsSegmentSize(c.size), c.accepted) << c.size;

    // The name is an id of at most 64 characters, without dots and not empty, followed by "-send"
    // or "-return".
    EXPECT_TRUE(SHMSlices::acceptsName("abc-send"));
    EXPECT_TRUE(SHMSlices::acceptsName("abc-return"));
    EXPECT_FALSE(SHMSlices::acceptsName("-send"));
    EXPECT_FALSE(SHMSlices::acceptsName("abc"));
    EXPECT_FALSE(SHMSlices::acceptsName("a.c-send"));
    EXPECT_FALSE(SHMSlices::acceptsName((std::string(65, 'x') + "-send").c_str()));
}

// Block times a writer chose near the ends of the range: the search forms
// t - 2 and t + 2, which must never overflow (UBSan in the asan tree halts
// on it); a time outside the plausible window matches nothing.
TEST_F(SlicesTest, BlockTimesNearTheInt64ExtremesMatchNothing)
{
    auto holder = make(uniqueName("ext"), 1);
    SHMSlices& s = *holder->get();
    const std::int64_t stamps[] = {INT64_MAX, INT64_MIN, INT64_MAX - 2, INT64_MIN + 2, kMaxPlausibleBlockTime, 512};
    // One stamp per slice. INT64_MAX - 2 is outside the plausible window, so even a search for
    // that same value finds nothing.
    for (int i = 0; i < SHMSlices::kSliceCount; ++i)
        s.mSlices[i].setBlockTime(stamps[i]);
    struct Case
    {
        std::int64_t t;
        int slice; // -1: none
    } cases[] = {
        {INT64_MAX, -1},
        {INT64_MIN, -1},
        {INT64_MAX - 2, -1},
        {INT64_MIN + 1, -1},
        {kMaxPlausibleBlockTime + 1, -1},
        {-kMaxPlausibleBlockTime - 1, -1},
        {kMaxPlausibleBlockTime, 4},
        {kMaxPlausibleBlockTime - 2, 4},
        {514, 5},
    };
    for (const Case& c : cases)
    {
        // Every starting slice gives the same result, so where the search begins never changes
        // what it finds.
        for (int current = 0; current < SHMSlices::kSliceCount; ++current)
        {
            s.setCurrentSlice(current);
            EXPECT_EQ(s.getSliceWithTime(c.t), c.slice < 0 ? nullptr : &s.mSlices[c.slice]) << c.t;
        }
        EXPECT_EQ(stampServes(c.t, c.t), isPlausibleBlockTime(c.t)) << c.t;
    }
}

// The host fills a slice and sets its ready flag; the client sees the flag
// and then the whole block.
TEST_F(SlicesTest, ReadyFlagHandsASliceToAnotherProcess)
{
    const std::string id = uniqueName("ready");
    auto holder = make(id, 4);
    SHMSlices& s = *holder->get();
    // The flag is cleared before the fork, so the loop below cannot take a stale ready flag for
    // the child's block.
    s.mSlices[3].setReady(false);
    const std::string name = id + "-send";
    const pid_t host = startChild([&] {
        ShmManagedOpen<SHMSlices> other(name.c_str());
        // The child derives the channel count from its own segment size before it writes any
        // sample.
        if (!other.isAttached() || SHMSlices::channelsForSize(other.mSize) != 4)
            return 1;
        SHMSliceBuffer& slice = other->mSlices[3];
        for (unsigned c = 0; c < 4; ++c)
        {
            float* samples = other->channelSamples(3, c, other.mSize);
            if (samples == nullptr)
                return 2;
            for (int f = 0; f < 1024; ++f)
                samples[f] = static_cast<float>(c * 10000 + f);
        }
        slice.mParameters[4] = 0.5f;
        slice.setBlockTime(123456);
        slice.setFrameCount(1024);
        // The ready flag is set only after samples, parameter, time and frame count. The parent
        // reads them all as soon as it sees the flag.
        slice.setReady(true);
        other->setCurrentSlice(3);
        return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!s.mSlices[3].isReady() && millisecondsSince(start) < 10000)
        std::this_thread::yield();
    ASSERT_TRUE(s.mSlices[3].isReady());
    EXPECT_EQ(s.mSlices[3].blockTime(), 123456);
    EXPECT_EQ(s.mSlices[3].mParameters[4], 0.5f);
    for (unsigned c = 0; c < 4; ++c)
    {
        const float* samples = s.channelSamples(3, c, holder->mSize);
        ASSERT_NE(samples, nullptr);
        EXPECT_EQ(samples[0], static_cast<float>(c * 10000));
        EXPECT_EQ(samples[1023], static_cast<float>(c * 10000 + 1023));
    }
    EXPECT_EQ(waitChild(host), 0);
    EXPECT_EQ(s.currentSlice(), 3);
    // `clearSamples` zeroes slice 3's channel blocks, checked through the overload that takes the
    // slice buffer.
    s.clearSamples(3, holder->mSize);
    EXPECT_EQ(s.channelSamples(s.mSlices[3], 3, holder->mSize)[1023], 0.0f);
}

TEST_F(RecordsTest, DawValuesStartAsTheHostSetsThemAndSlotsAreBounded)
{
    const SessionNames names(uniquePrefix());
    ShmManagedCreateOpen<SHM_Panner_DAW_Values> holder(names.dawValues().c_str());
    ASSERT_TRUE(holder.isAttached());
    const void* b = holder.mAddress;
    EXPECT_EQ(holder.mSize, 41012u);
    // A new segment is zero in every 32-bit word except those at 40964 and 41008, which start at
    // 1.
    for (std::size_t offset = 0; offset < 41012; offset += 4)
    {
        const std::int32_t expected = (offset == 40964 || offset == 41008) ? 1 : 0;
        ASSERT_EQ(readAt<std::int32_t>(b, offset), expected) << offset;
    }
    SHM_Panner_DAW_Values& v = *holder.get();
    v.mSlotGain[SHM_Panner_DAW_Values::slotForEntry(1023)] = 0.5f;
    float gain = 0;
    EXPECT_TRUE(v.slotGain(SHM_Panner_DAW_Values::slotForEntry(1023), gain));
    EXPECT_EQ(gain, 0.5f);
    // Slot 2048 is out of range, so `slotGain` returns false. A negative slot is refused the same
    // way below.
    EXPECT_FALSE(v.slotGain(2048, gain));
    std::int32_t marker = 0;
    EXPECT_TRUE(v.slotSampleOffset(SHM_Panner_DAW_Values::slotForEntry(985), marker));
    // Entry 985's slot still has a sample-offset marker, but 986's slot falls beyond the 1024
    // markers.
    EXPECT_FALSE(v.slotSampleOffset(SHM_Panner_DAW_Values::slotForEntry(986), marker)); // beyond 1024 markers
    EXPECT_FALSE(v.slotBlockPhase(-1, marker));
    EXPECT_EQ(v.pulseToken(), 1);
    EXPECT_EQ(v.linkLatencyActive(), 1);
}

} // namespace

} // namespace records_test
