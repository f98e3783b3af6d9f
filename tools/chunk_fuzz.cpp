// libFuzzer target for the legacy binary plug-in state reader and the name
// copy it uses. Whatever the bytes: a state is taken only at its one size,
// every selecting field of a taken record is in range, and every name is
// terminated within its field and valid UTF-8 throughout.
#include "QPStateChunk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    return 0;
}
