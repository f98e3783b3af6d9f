#pragma once
// LIPC::Client: the base of every object that takes part in a LIPC session as
// a client (the plug-in processor derives from it).
//
// This first cut holds the client's identity and its double-buffered
// configuration, the offline parameters and strings, and the subclass hooks
// in their final order. It does not join a session yet: startLIPCSession
// starts no thread, the client never counts itself connected, and
// processLIPC always takes the disconnected path (silence on the return
// channels). The joining, keep-alive and slice exchange code fills these
// members in later without changing the interface below.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace LIPC {

struct SHM_Panner_DAW_Values; // DAW fader values segment (session records)
struct AutoConnection;        // auto-connection rule (connection records)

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
    int configBeginEdit();
    void configEndEdit();
    std::string configGetClientID() const;   // the live id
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
    // Auto-connection rules are applied at registration, which this cut does
    // not perform; rules are accepted and ignored until then.
    void configAutoConnect(const AutoConnection& rule);
    void clearAutoConnect();

    // --- offline parameters and strings ---------------------------------------
    // Indexes outside 0..127 are ignored (the getter gives 0).
    void setOfflineParameter(int index, float value);
    float getOfflineParameter(int index) const; // lock-free, any thread
    void setString(int index, const char* text);
    std::string getString(int index) const;

    // --- session --------------------------------------------------------------
    // Stores the start delay; does nothing more until the session code lands.
    void startLIPCSession(int startDelayMS);
    // Asks the connection thread to stop; returns at once while there is none.
    void stopLIPCSession();
    bool isConnected() const;
    // 0 no version segment, 1 equal, 2 host newer, 3 host older.
    int getVersionState() const;
    // Pass period while connected, clamped to 100..500 ms; returns it.
    int setAutoConnectLoopDurationMS(int ms);

    // --- audio thread -----------------------------------------------------------
    // One block: sends channels[0 .. min(channelCount, send count) - 1] and
    // overwrites channels[0 .. return count - 1] with the return. Never blocks
    // on a lock. While disconnected (always, in this cut) the return channels
    // and the first returnParameterCount return parameters are zeroed.
    void processLIPC(float** channels, int frames, int channelCount, int unused, long long blockTime,
                     const float* parameters, int parameterCount, float* returnParameters,
                     int returnParameterCount, bool waitForReturn) noexcept;
    // Hands the DAW fader values to updateDAWvaluesCallback (see there).
    void updateDAWvaluesFromShMem() noexcept;

protected:
    // One configuration set.
    struct AsyncData
    {
        std::string mClientID;             // names the client's segments
        std::uint16_t mSendChannelCount = 0;
        std::uint16_t mReturnChannelCount = 0;
        std::vector<int> mOutputRouting;   // output i plays return channel [i]; < 0 silence
    };

    AsyncData& editSet() { return mAsyncData[mEditIndex.load()]; }
    const AsyncData& liveSet() const { return mAsyncData[1 - mEditIndex.load()]; }

    int mClientIndex = -1;        // own session entry, set at each registration
    int mClientType;              // four-character code
    std::string mClientName;      // display name
    int mMode = 0;                // eClientMode bits, not double-buffered
    AsyncData mAsyncData[2];      // edit set [mEditIndex], live set the other
    std::atomic<int> mEditIndex{0}; // read by the audio thread
    int mEditDepth = 0;           // nesting depth of configBeginEdit
    bool mConfigChanged = false;  // an edit that needs a reconnect
    alignas(16) float mOfflineParameters[kOfflineParameterCount]; // read lock-free by other threads
    std::string mStrings[kStringCount]; // local copies of the client strings
    std::atomic<bool> mConnected{false};
    mutable std::mutex mMutex;    // the client mutex (not recursive)
    std::string mConnectedClientID; // id of the current registration
    int mStartDelayMS = 500;
    std::atomic<int> mProcessCount{0}; // processLIPC calls
    std::atomic<bool> mStopRequested{false};
    int mAutoConnectLoopDurationMS = 500;
    std::uint64_t mLastHeartbeat = 0;
    int mHeartbeatUnchangedCount = 0;
    std::atomic<int> mVersionState{0};
};

} // namespace LIPC
