// libFuzzer target for the legacy binary plug-in state reader and the name
// copy it uses, and for the parameter values of the XML chunk. Whatever the
// bytes: a state is taken only at its one size, every selecting field of a
// taken record is in range, every name is terminated within its field and
// valid UTF-8 throughout, and a parameter value read from a chunk is a
// finite number in 0..1 or nothing.
//
// The same bytes also build an XML state with a client configuration (an
// element tree decoded from them, on the small element type of the library's
// tests) and load it into a fresh session client: the client's id stays a
// usable name, the mute state a finite number, every wire index and channel
// in range; a load is refused exactly after 40 sent blocks (or, under AAX,
// for a cached configuration); and what a loaded client saves loads into
// another client and saves again the same.
#include "QPStateChunk.h"
#include "lipc/lipc_client.h"
#include "lipc/lipc_client_serialization.h"
#include "lipc/lipc_shm.h"
#include "tiny_element.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "legacy state invariant broken: %s\n", what);
        std::abort();
    }
}

void checkName(const char* name, std::size_t capacity)
{
    const std::size_t length = strnlen(name, capacity);
    require(length < capacity, "name terminated");
    require(QPStateChunk::IsValidUtf8(name, length), "name is UTF-8");
}

using lipctest::Element;

constexpr const char* kAttributeNames[] = {"ClientID",    "ClientName", "MuteState",         "index",
                                           "Direction",   "IsDirect",   "ConnectedClientId", "SourceClient",
                                           "TargetClient", "Owner",     "Index",             "From",
                                           "To",          "value",      "Cached"};
constexpr const char* kTagNames[] = {"Connection", "Wire", "Mute", "Solo", "MuteState", "AAX", "Other"};
constexpr const char* kIds[] = {"", "Default", "bus-1", "mix-1", "a b", "own_2", "x-3"};

class FuzzClient : public LIPC::Client
{
public:
    FuzzClient() : LIPC::Client(0x5150524f, "Q-T Pro") {}
    int sent() const { return mProcessCount.load(); }
    // As fresh as a new client, but its named semaphore stays: a client per
    // input would leave one behind whenever the fuzzer ends mid-input.
    void renew()
    {
        configBeginEdit();
        configGetConnections().clear();
        configEndEdit();
        clearAutoConnect();
        configSetName("Q-T Pro");
        setOfflineParameter(0, 0.0f);
        setOfflineParameter(6, 1.0f);
        mProcessCount.store(0);
    }
};

// Made once; destroyed (and their semaphores removed) when the fuzzer exits.
FuzzClient& client(int which)
{
    static FuzzClient clients[2];
    FuzzClient& c = clients[which];
    c.renew();
    return c;
}

struct Reader
{
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    template <typename T>
    T value()
    {
        T v{};
        uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw)
            b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
};

// An element tree from the bytes; also the load's wrapper and sent blocks.
void buildState(Reader& in, Element& root, bool& aax, int& sentBlocks)
{
    std::vector<Element*> stack{&root};
    for (int steps = 0; in.more() && steps < 512; ++steps)
    {
        const uint8_t op = in.byte();
        Element& current = *stack.back();
        switch (op % 4)
        {
        case 0:
        {
            const char* name = kAttributeNames[in.byte() % std::size(kAttributeNames)];
            switch (in.byte() % 4)
            {
            case 0:
            {
                const std::size_t length = in.byte() % 96;
                std::string text;
                for (std::size_t i = 0; i < length && in.more(); ++i)
                    text.push_back(static_cast<char>(in.byte()));
                current.setAttribute(name, text);
                break;
            }
            case 1:
                current.setAttribute(name, static_cast<int>(in.value<int32_t>()));
                break;
            case 2:
                current.setAttribute(name, in.value<double>());
                break;
            default:
                current.setAttribute(name, kIds[in.byte() % std::size(kIds)]);
                break;
            }
            break;
        }
        case 1:
            if (stack.size() < 4)
                stack.push_back(current.createNewChildElement(kTagNames[in.byte() % std::size(kTagNames)]));
            break;
        case 2:
            if (stack.size() > 1)
                stack.pop_back();
            break;
        default:
        {
            const uint8_t flags = in.byte();
            aax = (flags & 1) != 0;
            sentBlocks = flags >> 1;
            break;
        }
        }
    }
}

void checkClient(const FuzzClient& c)
{
    require(LIPC::isValidClientId(c.configGetClientID().c_str()), "client id usable");
    require(std::isfinite(c.getOfflineParameter(0)), "mute state finite");
    for (const LIPC::Connection& k : c.configGetConnections())
    {
        for (const LIPC::ClientID* id : {&k.mSource, &k.mTarget, &k.mOwner})
            require(strnlen(id->mText, sizeof id->mText) <= LIPC::ClientID::kLength, "connection id terminated");
        for (const auto& w : k.mWires)
            require(w.from >= -1 && w.from <= 255 && w.to >= -1 && w.to <= 255, "wire channels bounded");
    }
}

// The saved configuration without the "index" attributes (they count the
// connections a save skipped).
std::string describe(const Element& e)
{
    std::string out = "<" + e.tag;
    for (const auto& a : e.attributes)
        if (a.first != "index")
            out += " " + a.first + "=" + a.second;
    out += ">";
    for (const auto& child : e.children)
        out += describe(*child);
    return out + "</" + e.tag + ">";
}

void fuzzClientState(const uint8_t* data, std::size_t size)
{
    Reader in{data, size};
    Element root("Quin-Tara-Pro");
    bool aax = false;
    int sentBlocks = 0;
    buildState(in, root, aax, sentBlocks);

    FuzzClient& c = client(0);
    const std::string idBefore = c.configGetClientID();
    for (int i = 0; i < sentBlocks; ++i)
        c.processLIPC(nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, false);
    c.configBeginEdit();
    const bool loaded = LIPC::configLoad(c, root, c.sent(), aax);
    c.configEndEdit();
    checkClient(c);
    const Element* cached = root.getChildByName("AAX");
    const bool refused = sentBlocks > LIPC::Serialization::kMaxBlocksBeforeLoad
                         || (aax && cached != nullptr && cached->getBoolAttribute("Cached", false));
    require(loaded == !refused, "refusal rule");
    if (!loaded)
    {
        require(c.configGetClientID() == idBefore, "a refused load keeps the id");
        require(c.configGetConnectionCount() == 0, "a refused load adds no connection");
        return;
    }
    require(c.configGetAutoConnectCount() == 0, "rules dropped");

    Element first("Quin-Tara-Pro");
    LIPC::configSave(c, first, false);
    FuzzClient& d = client(1);
    d.configBeginEdit();
    require(LIPC::configLoad(d, first, 0, false), "own save loads");
    d.configEndEdit();
    checkClient(d);
    Element second("Quin-Tara-Pro");
    LIPC::configSave(d, second, false);
    require(describe(first) == describe(second), "save, load, save is stable");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzClientState(data, size);

    using namespace QPStateChunk;

    // The bytes as they come: only 2792 of them are a state.
    SLegacyState state;
    require(ReadLegacyState(data, size, state) == (size == kLegacyStateSize), "size rule");

    // The bytes repeated or cut to the state's size, so every input reaches
    // the reader.
    if (size > 0)
    {
        std::vector<uint8_t> fitted(kLegacyStateSize);
        for (std::size_t i = 0; i < fitted.size(); ++i)
            fitted[i] = data[i % size];
        require(ReadLegacyState(fitted.data(), fitted.size(), state), "fitted state taken");
        const SQPState& s = state.state;
        require(s.nInputMode >= 0 && s.nInputMode <= 3, "input mode");
        require(s.nOutputMode >= 0 && s.nOutputMode <= 6, "output mode");
        require(s.nCenterMode >= 0 && s.nCenterMode <= 5, "centre mode");
        require(s.nRoomIndex >= 0 && s.nRoomIndex <= 3, "room");
        require(s.nPanelIndex >= 0 && s.nPanelIndex <= 1, "panel");
        for (int l = 0; l < kNumLabels; ++l)
        {
            require(s.nInputRouting[l] >= -1 && s.nInputRouting[l] <= 15, "input routing");
            require(s.nOutputRouting[l] >= -1 && s.nOutputRouting[l] <= 15, "output routing");
        }
        require(QPState::IsBareFileName(s.szZirFile, sizeof s.szZirFile), "room file name");
        checkName(state.busName, kNameCapacity);
        checkName(state.lipcName, kNameCapacity);
        checkName(state.lipcClientId, kNameCapacity);
    }

    // The name copy on its own, into fields of several sizes; the source is
    // terminated only by the fuzzer's copy.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    for (std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{5}, kNameCapacity})
    {
        std::vector<char> target(capacity, 'x');
        CopyName(target.data(), capacity, text.data());
        checkName(target.data(), capacity);
        // What was kept is the start of the source.
        require(std::memcmp(target.data(), text.data(), strnlen(target.data(), capacity)) == 0, "prefix");
    }

    // The bytes as the text of a "Param_" attribute: a value in 0..1 or none,
    // and a value taken is written and read back unchanged.
    char written[kParamTextCapacity];
    if (const auto value = ParseParamValue(std::string_view(reinterpret_cast<const char*>(data), size)))
    {
        require(std::isfinite(*value) && *value >= 0.0f && *value <= 1.0f && !std::signbit(*value), "value bounded");
        FormatParamValue(*value, written);
        const auto again = ParseParamValue(written);
        require(again.has_value() && std::bit_cast<uint32_t>(*again) == std::bit_cast<uint32_t>(*value), "value stable");
    }
    // The first four bytes as a stored value: its text reads back as the
    // value, clamped, or (not finite) as 0.
    if (size >= 4)
    {
        float stored = 0.0f;
        std::memcpy(&stored, data, sizeof stored);
        const std::size_t length = FormatParamValue(stored, written);
        require(length > 0 && length < kParamTextCapacity && written[length] == '\0', "value text terminated");
        const auto back = ParseParamValue(written);
        require(back.has_value(), "own text taken");
        const float expected = std::isfinite(stored) ? std::fmin(std::fmax(stored, 0.0f), 1.0f) + 0.0f : 0.0f;
        require(std::bit_cast<uint32_t>(*back) == std::bit_cast<uint32_t>(expected), "own text exact");
    }
    // Attribute names for any index: "Param_<i>" for 0..14, else empty.
    if (size >= 4)
    {
        int32_t index = 0;
        std::memcpy(&index, data, sizeof index);
        char name[kParamTextCapacity];
        const std::size_t length = ParamAttributeName(index, name);
        require(length == std::strlen(name), "name length");
        require((length != 0) == (index >= 0 && index < kNumChunkParams), "name only for an index");
    }
    return 0;
}
