// libFuzzer target for the legacy binary plug-in state reader and the name
// copy it uses, and for the parameter values of the XML chunk. Whatever the
// bytes: a state is taken only at its one size, every selecting field of a
// taken record is in range, every name is terminated within its field and
// valid UTF-8 throughout, and a parameter value read from a chunk is a
// finite number in 0..1 or nothing.
#include "QPStateChunk.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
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
