#pragma once
// LIPC::Client: the base of every object that takes part in a LIPC session as
// a client (the plug-in processor derives from it).
//
// The client holds its identity, a double-buffered configuration, the
// connections and auto-connection rules it asks for, its offline parameters
// and strings, and read access to the other clients' session entries. Its
// thread "LIPC Client AutoConnect" joins the session the graph host serves,
// keeps the membership alive, follows the host's heartbeat and leaves again.
// Once per audio block processLIPC hands the block to the host through the
// send slices and plays back the host's answer for an earlier block from
// the return slices.
//
// Lock order: the client mutex, then the slice access semaphore
// ("<id>SHMSliceBufferAccessMutex"), then the session's registration lock.
// The audio thread only tries the slice access semaphore, never blocks.

#include "lipc/lipc_connection.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LIPC {

// Client mode bits. 8 excludes the others.
enum eClientMode : int
{
    eClientModeNone = 0,
    eClientModeSend = 1,      // has send channels
    eClientModeReturn = 2,    // has return channels
    eClientModeProcessed = 4, // the host runs the processor bundle of its type
    eClientModeExclusive = 8,
};

class Client
{
public:
    static constexpr int kOfflineParameterCount = 128;
    static constexpr int kStringCount = 3;
    static constexpr int kMaxStringLength = 127; // longer strings are cut

    // clientType: a four-character code such as 'QPRO'; name: display name.
    Client(int clientType, const char* name);

    // --- virtual operations, in this order -----------------------------------

    // Sets the display name: 1 when unchanged, -2 for an empty name, -3 for a
    // name of blanks only (those leave the name as it was), else 0 (-1 once
    // the session makes the name unique with a number suffix).
    virtual int configSetName(const char* name);
    virtual std::string configGetDefaultName() const;
    // How many offline parameters the client uses (128 by default); limits
    // which indexes are taken over from the session.
    virtual int getOfflineParameterCount() const;
    // Host-side changes of offline parameters: (index, previous value) pairs
    // in ascending index order and the updated local array. Runs on the
    // connection thread without the client mutex.
    virtual void offlineParameterChanged(std::queue<std::pair<unsigned, float>> changes, const float* parameters);
    // The owner calls stopLIPCSession() before destruction.
    virtual ~Client();
    // Connection callbacks. Established and ToBeRemoved run with the client
    // mutex held: they must not call client operations that take it.
    virtual void onLIPCConnectionEstablished();
    virtual void onLIPCConnectionTick();
    virtual void onLIPCConnectionToBeRemoved();
    // Audio thread, from updateDAWvaluesFromShMem: values and 1 when the
    // segment is attached, null and -1 when not, null and 0 when the slices
    // are busy or the client is disconnected.
    virtual void updateDAWvaluesCallback(SHM_Panner_DAW_Values* values, int state);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // --- configuration (one editing thread at a time) -------------------------
    // Setters write the edit set; the outermost configEndEdit makes it live.
    // While the connection thread holds the client mutex (a registration can
    // take seconds), that end is left to the mutex's holder: the call returns
    // at once, the edit set goes live and the reconnect is asked for when the
    // holder lets go. A configBeginEdit meanwhile goes on editing that set.
    int configBeginEdit();
    void configEndEdit();
    std::string configGetClientID() const;   // the live id, or the one of an end left to the holder
    std::string& configGetEditClientID();    // the edit set's id
    void configSetClientID(const char* id);
    std::string configGetName() const;
    int configGetMode() const;
    void configSetMode(eClientMode mode);
    // Send count kept only in a mode with bit 1, return count only with bit 2;
    // true when a count of the edit set changed.
    bool configSetIOChannelCount(int sendCount, int returnCount);
    void configResetOutputRouting();
    std::vector<int>& configGetOutputRouting(); // the edit set's routing
    // Counts of the live set (what processLIPC uses).
    int getSendChannelCount() const;
    int getReturnChannelCount() const;

    // Configured connections (ids compared over 64 characters). The editors
    // set the reconnect flag; a connection flagged disconnected is dropped in
    // the session at the next leave.
    Connection& configEditConnection(const ClientID& source, const ClientID& target);
    void configDisconnect(const ClientID& source, const ClientID& target);
    const Connection& configGetConnection(const ClientID& source, const ClientID& target) const;
    // The first configured connection whose source or target is the id.
    Connection& configEditConnection(const ClientID& id);
    const Connection& configGetConnection(const ClientID& id) const;
    void configDisconnect(const ClientID& id);
    const std::list<Connection>& configGetConnections() const;
    std::list<Connection>& configGetConnections(); // sets the reconnect flag
    int configGetConnectionCount() const;

    // Rules are kept as deep copies and applied once, at the next successful
    // registration, then dropped.
    void configAutoConnect(const AutoConnection& rule);
    void clearAutoConnect();
    int configGetAutoConnectCount() const;

    // --- offline parameters and strings ---------------------------------------
    // Indexes outside 0..127 are ignored (the getter gives 0). The setter
    // never waits for the client mutex: the local value is set at once, and
    // the session entry is written now, or by the mutex's holder as it lets
    // go when it is busy (ours then wins over what the host wrote meanwhile).
    void setOfflineParameter(int index, float value);
    float getOfflineParameter(int index) const; // lock-free, any thread
    // Another client's offline parameter; 0 when not connected or absent.
    float getOfflineParameter(const std::string& clientID, int index) const;
    void setString(int index, const char* text);
    std::string getString(int index) const;
    std::string getString(const std::string& clientID, int index) const;

    // --- session queries (empty results while not connected) -------------------
    // Copies of the entries of that type, in entry order (0 is no wildcard).
    std::deque<ClientEntry> getClientEntries(int clientType) const;
    // Copies of the entries connected to id (the own id when id is not
    // defined), of that type or all for 0. Never waits for the session's
    // registration lock: when it is busy the last list read is used.
    std::deque<ClientEntry> getConnectedClients(int clientType, ClientID id = ClientID()) const;
    bool getClientEntryCopy(const char* id, ClientEntry& out) const;
    bool getClientEntryCopy(int index, ClientEntry& out) const;
    // Index of the entry holding id, 1024 when none does, -1 when not connected.
    int getClientIndex(const ClientID& id) const;
    void scanClientEntries(ClientEntry::Predicate& predicate) const;
    void scanClientEntryAt(int index, ClientEntry::Predicate& predicate) const;

    // --- session --------------------------------------------------------------
    // Starts the connection thread once (never a second one, also after it
    // ended); it waits startDelayMS before its first pass.
    void startLIPCSession(int startDelayMS);
    // Stops the connection thread, which leaves the session when connected,
    // and joins it; returns at once when it was never started.
    void stopLIPCSession();
    bool isConnected() const;
    // 0 no version segment, 1 equal, 2 host newer, 3 host older.
    int getVersionState() const;
    // Pass period while connected, clamped to 100..500 ms; returns it.
    int setAutoConnectLoopDurationMS(int ms);

    // --- audio thread -----------------------------------------------------------
    // One block at block time `blockTime` (samples). Sends channels[0 ..
    // min(channelCount, send count) - 1] and `parameterCount` parameters,
    // reserves the return slice for blockTime, and overwrites channels[0 ..
    // return count - 1] with the host's answer for blockTime - 4 x frames
    // (output i plays the return channel the routing names); the caller
    // provides max(min(channelCount, send count), return count) pointers of
    // `frames` samples. A client of mode bit 2 or 4 announces the block to
    // the host. The fourth argument is not used. With waitForReturn (offline
    // rendering) an answer not there yet is polled for at most 10 times 1 ms
    // apart. Silence and zeroed return parameters while disconnected, while
    // the slices are busy (a leave), for an unanswered block, and for a
    // block of more than 1024 frames, which is not sent (counted, see
    // getRefusedBlockCount). Counts are bounded: channels by what the slice
    // segments were laid out for, parameters to 0..128; a routing entry
    // outside the return slices plays silence. Never blocks on a lock, never
    // allocates.
    void processLIPC(float** channels, int frames, int channelCount, int unused, long long blockTime,
                     const float* parameters, int parameterCount, float* returnParameters,
                     int returnParameterCount, bool waitForReturn) noexcept;
    // Blocks processLIPC refused (frame count above 1024 or negative).
    int getRefusedBlockCount() const noexcept { return mRefusedBlockCount.load(std::memory_order_relaxed); }

    // For a client that fills slices itself, holding the slice access
    // (enterSlices) and no other lock. prepareSendBuffer: the send slice for
    // blockTime (the matching one, else the next one claimed and stamped),
    // its frame count set and its ready flag raised. prepareReturnBuffer:
    // the next return slice, stamped with blockTime and the frame count,
    // not ready. Both null while the slices are not attached; the 16-bit
    // argument is not used; frame counts are cut to 1024.
    SHMSliceBuffer* prepareSendBuffer(long long blockTime, unsigned short unused, unsigned int frames) noexcept;
    SHMSliceBuffer* prepareReturnBuffer(long long blockTime, unsigned short unused, unsigned int frames) noexcept;
    // Pushes blockTime into the block-time ring and posts the session's
    // "NewAudioDataAvailable"; nothing when the ring is full.
    void signalBufferAvailable(long long blockTime) noexcept;
    // Under the client mutex and only while connected: zeroes the
    // parameters and channel blocks of all six return slices.
    void clearReturnBuffers();
    // Hands the DAW fader values to updateDAWvaluesCallback (see there).
    void updateDAWvaluesFromShMem() noexcept;

    // Merges the connections the host holds for this client into the
    // configured ones (before the configuration is saved).
    void syncClientConnections();

    // Gives `name` a " (n)" suffix when another entry shows it (n = depth + 1,
    // and up while taken).
    static void makeNameUnique(SessionBuffer* session, std::string& name, int depth);

private:
    void setClientName(const std::string& name);

protected:
    // One configuration set.
    struct AsyncData
    {
        std::string mClientID;             // names the client's segments
        std::uint16_t mSendChannelCount = 0;
        std::uint16_t mReturnChannelCount = 0;
        std::vector<int> mOutputRouting;   // output i plays return channel [i]; < 0 silence
    };

    // The edit set, once the audio thread has left it (it may still read a
    // set that was live a moment ago).
    AsyncData& editSet();
    const AsyncData& liveSet() const { return mAsyncData[1 - mEditIndex.load()]; }

    // The audio thread's view of the live set: it stays unchanged while the
    // reader exists (edits of the other set wait for it).
    class LiveSetReader
    {
    public:
        explicit LiveSetReader(const Client& client) noexcept;
        ~LiveSetReader();
        LiveSetReader(const LiveSetReader&) = delete;
        LiveSetReader& operator=(const LiveSetReader&) = delete;
        const AsyncData& operator*() const noexcept { return mClient.mAsyncData[mIndex]; }
        const AsyncData* operator->() const noexcept { return &mClient.mAsyncData[mIndex]; }

    private:
        const Client& mClient;
        int mIndex;
    };

    // Audio side of the slice access semaphore: true when the slices may be
    // touched until exitSlices(). Never blocks, never allocates.
    bool enterSlices() noexcept;
    void exitSlices() noexcept;
    // Pushes the block time into the client buffer's ring and posts
    // "NewAudioDataAvailable" (neither when the ring is full). Audio thread.
    void announce(long long blockTime) noexcept;

    // --- what calls that found the client mutex busy leave to its holder -----
    // The client mutex for one call: its holder writes what was left before
    // and after the call, and takes the mutex again for what was left while
    // it let go (a call that found it busy after the holder's last look).
    class ClientLock
    {
    public:
        explicit ClientLock(const Client& client) : mClient(client)
        {
            mClient.mMutex.lock();
            mClient.applyLeftWithoutLock();
        }
        ~ClientLock() { mClient.releaseClientMutex(); }
        ClientLock(const ClientLock&) = delete;
        ClientLock& operator=(const ClientLock&) = delete;

    private:
        const Client& mClient;
    };
    // Marked offline parameters go into the session entry (dropped while
    // not connected: a registration copies every local value), and an edit
    // end left goes live. The client mutex held.
    void applyLeftWithoutLock() const noexcept;
    void writeLeftOfflineParametersWithoutLock() const noexcept;
    void applyLeftEndWithoutLock() const noexcept;
    bool anythingLeft() const noexcept;
    // Applies what is left and lets the mutex go; then applyLeftWhileFree:
    // what was left meanwhile, as long as the mutex is free at once.
    void releaseClientMutex() const noexcept;
    void applyLeftWhileFree() const noexcept;

    // --- connection thread (the client mutex held where named WithoutLock) ---
    void autoConnectExec();
    void tryConnectWithoutLock();
    void disconnectWithoutLock();
    void deleteManagedPtrs();
    // True while the session attached by an earlier pass that found the
    // registration lock busy is still the host's, with its semaphores open.
    bool queuedSessionHolds() const;
    // One connected pass's checks (heartbeat, disconnect request, keep-alive).
    void keepAliveWithoutLock();
    // Steps of an attempt from the client buffer to the written request,
    // under the registration lock taken at `lockGeneration`; the entry is
    // claimed last. False on a failure; `lockLost` set when the host broke
    // the lock meanwhile (then it is not ours to give back).
    bool registerWithoutLock(SessionBuffer& session, std::uint32_t lockGeneration, bool& lockLost);
    // The client's own objects (client buffer, slices, ClientMustDisconnect
    // and slice access semaphores) for mConnectedClientID and the live
    // channel counts: made by a queued client before it takes the lock, so
    // that the lock is held only for what others share. Nothing is made for
    // an id an entry or a segment already holds.
    void prepareOwnObjects(const SessionBuffer& session);
    // Makes them (false on a failure, logged; what was made stays for
    // dropOwnObjects or deleteManagedPtrs).
    bool makeOwnObjects();
    // True when they are made for the current id and channel counts.
    bool ownObjectsReady() const;
    void dropOwnObjects();
    std::queue<std::pair<unsigned, float>> syncOfflineParameters();
    // The slice access semaphore named by `id`, made when the name changes
    // (only while disconnected, its count then 0).
    void nameSliceAccessSemaphore(const std::string& id);
    // Unpublishes the slice access semaphore and removes its name: a client
    // that is not registered leaves no object behind.
    void dropSliceAccessSemaphore();
    // Disconnects and waits until no audio call is inside the slices (a
    // block at most): before any segment the audio thread reads is released.
    void waitForAudioToLeave() noexcept;
    // What of the registration others may have altered since we wrote it:
    // null when the session still holds our entry, client buffer and slices
    // as written, else what differs.
    const char* registrationAltered() const;
    // An object under one of our id's names that another user owns: its
    // description, the owner's uid, and how to remove it; empty when none.
    std::string squattedObject(const std::string& id) const;
    // Replaces the live id by a fresh generated one (our connections follow).
    void takeFreshId();
    // Opens again (never makes) each session semaphore whose handle is
    // empty, lost its page or no longer has the name; false when one still
    // cannot be opened.
    bool reopenStaleSessionSemaphores();
    // Waits for the host's answer to the request `id` handed in under the
    // lock generation `generation`, at most `ms`, less once a stop is asked
    // for or the host broke that lock; true when it came.
    bool awaitAnswer(SemaphoreHandle& ended, int ms, const SessionBuffer& session, const ClientID& id,
                     std::uint32_t generation);
    // The session's connection list: read under the registration lock when
    // the caller holds it or it is free at once, else the last list read.
    void readSessionConnections(std::list<Connection>& out, bool lockHeld) const;
    // The attached session for a query of `op`, null (with the WARN line
    // when connected) when there is none.
    SessionBuffer* sessionFor(const char* op) const;
    // A pool found corrupt is the host's to rebuild, under the registration
    // lock. Once we found it so, the pool is read without that lock before
    // the lock is taken again: while it still fails, the lock is left to the
    // host (true), and we never hold it just to probe a damaged pool.
    bool poolLeftToHost() const;

    int mClientIndex = -1;        // own session entry, set at each registration
    int mClientType;              // four-character code
    std::string mClientName;      // display name
    int mMode = 0;                // eClientMode bits, not double-buffered
    AsyncData mAsyncData[2];      // edit set [mEditIndex], live set the other
    // Read by the audio thread; flipped by whoever holds the client mutex
    // when an edit's end was left to it (a query's holder too).
    mutable std::atomic<int> mEditIndex{0};
    std::atomic<int> mEditDepth{0};                  // nesting depth of configBeginEdit
    mutable std::atomic<bool> mConfigChanged{false}; // an edit that needs a reconnect
    // An outermost configEndEdit that found the client mutex busy.
    enum : int
    {
        kNoEndLeft,
        kEndLeft,     // the edit set waits to go live
        kEndApplying, // a holder makes it live now
    };
    mutable std::atomic<int> mEndLeft{kNoEndLeft};
    alignas(16) float mOfflineParameters[kOfflineParameterCount]; // read lock-free by other threads
    // Offline parameters set while the client mutex was busy, one bit each:
    // their entry values wait for the mutex's holder.
    mutable std::atomic<std::uint64_t> mOfflineLeft[kOfflineParameterCount / 64] = {0, 0};
    std::string mStrings[kStringCount]; // local copies of the client strings
    std::list<Connection> mConnections;          // the configured connections
    std::list<AutoConnection> mAutoConnections;  // pending rules

    SessionNames mNames;          // this process's session (LIPC_SESSION_PREFIX)
    std::shared_ptr<ShmManagedOpen<SessionBuffer>> mSessionBuffer; // one attachment for the process's clients
    std::unique_ptr<SemaphoreHandle> mSessionBufferNewAudioDataAvailableSemaphore;
    std::unique_ptr<ShmManagedCreateOpen<ClientBuffer>> mClientBuffer;
    std::unique_ptr<ShmManagedCreateOpen<SHMSlices>> mSendSlices;
    std::unique_ptr<ShmManagedCreateOpen<SHMSlices>> mReturnSlices;
    std::unique_ptr<SemaphoreHandle> mSessionBufferRegistrationEndedSemaphore;
    std::unique_ptr<SemaphoreHandle> mSessionBufferRegistrationSemaphore;
    std::unique_ptr<SemaphoreHandle> mSessionBufferClientsCanRegisterSemaphore;
    std::unique_ptr<SemaphoreHandle> mClientMustDisconnectSemaphore;
    timed_posix_sema_waiter mTimedWaiter;
    std::unique_ptr<ShmManagedOpen<SHM_Panner_DAW_Values>> mPannerDAWValues;

    std::atomic<bool> mConnected{false};
    mutable std::mutex mMutex;    // the client mutex (not recursive)
    // Guards mClientName alone, held only for a copy: the name is read from
    // the message thread while the connection thread may hold mMutex for seconds.
    mutable std::mutex mNameMutex;
    std::string mConnectedClientID; // id of the current registration
    int mStartDelayMS = 500;
    std::atomic<int> mProcessCount{0}; // processLIPC calls
    std::atomic<int> mRefusedBlockCount{0}; // blocks not sent: frame count outside 0..1024
    std::thread mThread;
    bool mThreadStarted = false;
    std::mutex mThreadLock;       // start and stop of mThread
    std::atomic<bool> mStopRequested{false};
    std::atomic<int> mAutoConnectLoopDurationMS{500};
    std::string mOwnObjectsId;                 // whose own objects are made (empty: none or not all)
    std::uint16_t mRegisteredSendChannels = 0; // the slices' layout of the current registration
    std::uint16_t mRegisteredReturnChannels = 0;
    std::uint64_t mLastHeartbeat = 0;
    int mHeartbeatUnchangedCount = 0;
    std::atomic<int> mVersionState{0};
    bool mNoRoomReported = false; // "semaphores cannot be made" logged (client mutex)
    bool mBadPrefixReported = false;                // a session prefix that names no object, logged once (client mutex)
    bool mSessionSemaphoresMissingReported = false; // the session's semaphores not opened, logged once (client mutex)
    // The id was generated here (no saved state named it): another may be
    // taken when another user's object blocks it.
    std::atomic<bool> mIdGenerated{true};
    std::string mSquatReported; // the blocking object last logged (client mutex)

    // Slice access: the record and handle of "<id>SHMSliceBufferAccessMutex"
    // (count 0 while disconnected), published to the audio thread through
    // mSHMSliceBufferAccessMutex; mAudioInside counts audio calls using it.
    std::unique_ptr<Semaphore> mSHMSliceBufferAccessRecord;
    std::unique_ptr<SemaphoreHandle> mSHMSliceBufferAccessHandle;
    std::atomic<SemaphoreHandle*> mSHMSliceBufferAccessMutex{nullptr};
    mutable std::atomic<int> mAudioInside{0};
    // Audio readers per configuration set (see LiveSetReader).
    mutable std::atomic<int> mSetReaders[2] = {0, 0};

    // Last copy of the session's connection list (client mutex).
    mutable std::list<Connection> mSessionConnectionsCache;
    // The pool was found corrupt and has not been read sound since (client mutex).
    mutable bool mPoolFoundCorrupt = false;
    // Attempts that found the registration lock busy (for tests and tools).
    std::atomic<int> mRegistrationLockBusyCount{0};
};

} // namespace LIPC
