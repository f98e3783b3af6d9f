#include "lipc/lipc_client.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace LIPC {

namespace {

// A random version-4 UUID in 36-character lower-case text. Stands in until
// the library's UUID source takes over; the format is the same.
std::string freshClientID()
{
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uint8_t b[16];
    for (int i = 0; i < 16; i += 8)
    {
        const std::uint64_t r = engine();
        std::memcpy(b + i, &r, 8);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id.push_back('-');
        id.push_back(hex[b[i] >> 4]);
        id.push_back(hex[b[i] & 0x0f]);
    }
    return id;
}

void identityRouting(std::vector<int>& routing)
{
    for (std::size_t i = 0; i < routing.size(); ++i)
        routing[i] = static_cast<int>(i);
}

bool validOfflineIndex(int index)
{
    return index >= 0 && index < Client::kOfflineParameterCount;
}

} // namespace

Client::Client(int clientType, const char* name)
    : mClientType(clientType), mClientName(name != nullptr ? name : "")
{
    mAsyncData[0].mClientID = freshClientID();
    mAsyncData[1].mClientID = freshClientID();
    std::fill(std::begin(mOfflineParameters), std::end(mOfflineParameters), 0.0f);
    mOfflineParameters[3] = std::bit_cast<float>(std::int32_t{1});
    mOfflineParameters[4] = 3.0f;
    mOfflineParameters[5] = std::bit_cast<float>(static_cast<std::int32_t>(clientType));
    mOfflineParameters[6] = 1.0f;
}

Client::~Client() = default;

int Client::configSetName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return -2;
    if (mClientName == name)
        return 1;
    if (std::strspn(name, " ") == std::strlen(name))
        return -3;
    mClientName = name;
    // Once connected the session entry takes the name too (and may give it a
    // number suffix, result -1); not connected, the local name is all there is.
    return 0;
}

std::string Client::configGetDefaultName() const
{
    return "No name";
}

int Client::getOfflineParameterCount() const
{
    return kOfflineParameterCount;
}

void Client::offlineParameterChanged(std::queue<std::pair<unsigned, float>>, const float*) {}
void Client::onLIPCConnectionEstablished() {}
void Client::onLIPCConnectionTick() {}
void Client::onLIPCConnectionToBeRemoved() {}
void Client::updateDAWvaluesCallback(SHM_Panner_DAW_Values*, int) {}

int Client::configBeginEdit()
{
    if (mEditDepth == 0)
        editSet() = liveSet();
    return ++mEditDepth;
}

void Client::configEndEdit()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEditDepth <= 0)
        return; // unpaired end: nothing to publish
    if (--mEditDepth == 0)
    {
        // A connected client would be told to reconnect here when
        // mConfigChanged was set.
        mConfigChanged = false;
        mEditIndex.store(1 - mEditIndex.load());
    }
}

std::string Client::configGetClientID() const
{
    return liveSet().mClientID;
}

std::string& Client::configGetEditClientID()
{
    return editSet().mClientID;
}

void Client::configSetClientID(const char* id)
{
    if (id == nullptr)
        return;
    const std::string& live = liveSet().mClientID;
    // An id that begins with the whole live id counts as the same id.
    if (std::strncmp(id, live.c_str(), live.size()) == 0)
        return;
    editSet().mClientID.assign(id, ::strnlen(id, 64));
    mConfigChanged = true;
}

std::string Client::configGetName() const
{
    return mClientName;
}

int Client::configGetMode() const
{
    return mMode;
}

void Client::configSetMode(eClientMode mode)
{
    if (mode == mMode)
        return;
    mMode = (mode & eClientModeExclusive) != 0 ? eClientModeExclusive : mode;
    configSetIOChannelCount(editSet().mSendChannelCount, editSet().mReturnChannelCount);
}

bool Client::configSetIOChannelCount(int sendCount, int returnCount)
{
    AsyncData& set = editSet();
    const auto clampCount = [](int n) { return static_cast<std::uint16_t>(std::clamp(n, 0, 0xffff)); };
    const std::uint16_t send = (mMode & eClientModeSend) != 0 ? clampCount(sendCount) : 0;
    const std::uint16_t ret = (mMode & eClientModeReturn) != 0 ? clampCount(returnCount) : 0;
    bool changed = false;
    if (send != set.mSendChannelCount)
    {
        set.mSendChannelCount = send;
        mConfigChanged = true;
        changed = true;
    }
    if (ret != set.mReturnChannelCount)
    {
        set.mReturnChannelCount = ret;
        set.mOutputRouting.resize(ret);
        identityRouting(set.mOutputRouting);
        mConfigChanged = true;
        changed = true;
    }
    return changed;
}

void Client::configResetOutputRouting()
{
    identityRouting(editSet().mOutputRouting);
}

std::vector<int>& Client::configGetOutputRouting()
{
    return editSet().mOutputRouting;
}

int Client::getSendChannelCount() const
{
    return liveSet().mSendChannelCount;
}

int Client::getReturnChannelCount() const
{
    return liveSet().mReturnChannelCount;
}

void Client::configAutoConnect(const AutoConnection&) {}
void Client::clearAutoConnect() {}

void Client::setOfflineParameter(int index, float value)
{
    if (!validOfflineIndex(index))
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    std::atomic_ref<float>(mOfflineParameters[index]).store(value, std::memory_order_relaxed);
}

float Client::getOfflineParameter(int index) const
{
    if (!validOfflineIndex(index))
        return 0.0f;
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<float>(const_cast<float&>(mOfflineParameters[index])).load(std::memory_order_relaxed);
}

void Client::setString(int index, const char* text)
{
    if (index < 0 || index >= kStringCount)
        return;
    const char* t = text != nullptr ? text : "";
    std::lock_guard<std::mutex> lock(mMutex);
    mStrings[index].assign(t, ::strnlen(t, kMaxStringLength));
}

std::string Client::getString(int index) const
{
    if (index < 0 || index >= kStringCount)
        return {};
    std::lock_guard<std::mutex> lock(mMutex);
    return mStrings[index];
}

void Client::startLIPCSession(int startDelayMS)
{
    mStartDelayMS = startDelayMS;
}

void Client::stopLIPCSession()
{
    mStopRequested = true;
}

bool Client::isConnected() const
{
    return mConnected.load();
}

int Client::getVersionState() const
{
    return mVersionState.load();
}

int Client::setAutoConnectLoopDurationMS(int ms)
{
    mAutoConnectLoopDurationMS = std::clamp(ms, 100, 500);
    return mAutoConnectLoopDurationMS;
}

void Client::processLIPC(float** channels, int frames, int /*channelCount*/, int /*unused*/, long long /*blockTime*/,
                         const float* /*parameters*/, int /*parameterCount*/, float* returnParameters,
                         int returnParameterCount, bool /*waitForReturn*/) noexcept
{
    mProcessCount.fetch_add(1, std::memory_order_relaxed);
    // Disconnected: silence on the return channels, zeroed return parameters.
    const int returns = liveSet().mReturnChannelCount;
    if (channels != nullptr && frames > 0)
        for (int c = 0; c < returns; ++c)
            if (channels[c] != nullptr)
                std::fill_n(channels[c], frames, 0.0f);
    if (returnParameters != nullptr && returnParameterCount > 0)
        std::fill_n(returnParameters, std::min(returnParameterCount, kOfflineParameterCount), 0.0f);
}

void Client::updateDAWvaluesFromShMem() noexcept
{
    updateDAWvaluesCallback(nullptr, 0);
}

} // namespace LIPC
