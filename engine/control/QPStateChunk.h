#pragma once
// The legacy binary plug-in state: a raw record of exactly 2792 bytes, still
// accepted on restore (nothing writes it any more).
//
//   offset 0     2020 bytes  the engine state record (QPState.h)
//   offset 2020   256 bytes  bus name (NUL-terminated)
//   offset 2276   256 bytes  LIPC display name (empty: none)
//   offset 2532   256 bytes  LIPC client id (empty: none)
//   offset 2788     4 bytes  an int nobody reads
//
// The bytes come from a DAW project and are not trusted: the record is
// bounded (QPState::Sanitize) and every name is cut to at most 255 bytes of
// complete, valid UTF-8 and terminated, so that it can be handed to any text
// class. (The framework's string builds from unterminated or invalid UTF-8 by
// decoding and re-encoding, which can write past what it allocated.)
//
// The XML chunk also carries the 15 DAW parameter values, as attributes
// "Param_0" .. "Param_14" written after every other attribute: LV2 and VST3
// hosts restore a plug-in from its state alone, so values left to the host
// would come back at their defaults. A chunk without them (older ones) leaves
// every parameter as it is. The text form of those values is here.
//
// No JUCE here: pure functions, any thread.

#include "QPState.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QPStateChunk {

inline constexpr std::size_t kLegacyStateSize = 2792;
inline constexpr std::size_t kNameCapacity = 256;

struct SLegacyState
{
    SQPState state;                  // bounded and group-completed
    char busName[kNameCapacity];      // terminated, valid UTF-8
    char lipcName[kNameCapacity];
    char lipcClientId[kNameCapacity];
    int32_t tail;                     // stored, not used
};

// Reads a legacy state. False, and `out` untouched, for any size but 2792 or
// null data.
bool ReadLegacyState(const void* data, std::size_t size, SLegacyState& out) noexcept;

// Copies a name of at most capacity - 1 bytes from `source` (reading no more
// than that many) and terminates it; the copy ends at the first byte that
// does not start a complete, valid UTF-8 character. A null source gives "".
void CopyName(char* target, std::size_t capacity, const char* source) noexcept;

// Length of the valid UTF-8 character at p when at most `available` bytes may
// be read there; 0 when the bytes are not one (overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences included).
std::size_t Utf8CharacterLength(const unsigned char* p, std::size_t available) noexcept;

// True when the first `length` bytes are valid UTF-8 throughout.
bool IsValidUtf8(const char* text, std::size_t length) noexcept;

// --- parameter values of the XML chunk ----------------------------------------

inline constexpr int kNumChunkParams = QPParams::kNumParameters;
// Room for an attribute name or a value text, NUL included.
inline constexpr std::size_t kParamTextCapacity = 32;
// The longest value text read back.
inline constexpr std::size_t kMaxParamTextLength = 256;

// "Param_" followed by the index in decimal; "" for an index outside 0..14.
// Returns the length written (without the NUL).
std::size_t ParamAttributeName(int index, char (&out)[kParamTextCapacity]) noexcept;

// The shortest decimal text that reads back as exactly `value`, independent
// of the C locale (a DAW may have set one with a decimal comma). Non-finite
// values, which the parameter block never holds, are written as "0".
std::size_t FormatParamValue(float value, char (&out)[kParamTextCapacity]) noexcept;

// The value of an attribute text: the whole text must be one decimal number
// of at most kMaxParamTextLength characters (no blanks, no sign other than
// '-'); anything else, and numbers that are not finite or do not fit a
// float, give nothing and the parameter keeps its value. A finite value
// outside 0..1 is clamped into it: parameter values are normalised.
std::optional<float> ParseParamValue(std::string_view text) noexcept;

} // namespace QPStateChunk
