/*
 * Checks and bounds untrusted plug-in state: a UTF-8 checker measures one character at a time,
 * CopyName keeps only whole valid characters and always terminates, and ReadLegacyState slices the
 * fixed 2792-byte record into the engine record, three 256-byte names and a tail. The parameter
 * helpers turn attribute names and float values into text and back without the C locale, parsing
 * strictly and clamping into 0..1.
 */
#include "QPStateChunk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace QPStateChunk {

std::size_t Utf8CharacterLength(const unsigned char* p, std::size_t available) noexcept
{
    if (available == 0)
        return 0;
    const unsigned c = p[0];
    if (c < 0x80u)
        return 1;
    // n is the sequence length, cp collects the code point and min is the smallest code point that
    // length may encode, which rejects overlong forms.
    std::size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // 0xc0 and 0xc1 are left out because every two-byte sequence they start is overlong.
    if (c >= 0xc2u && c <= 0xdfu)
    {
        n = 2;
        cp = c & 0x1fu;
        min = 0x80u;
    }
    else if (c >= 0xe0u && c <= 0xefu)
    {
        n = 3;
        cp = c & 0x0fu;
        min = 0x800u;
    }
    else if (c >= 0xf0u && c <= 0xf4u)
    {
        n = 4;
        cp = c & 0x07u;
        min = 0x10000u;
    }
    else
        return 0; // a continuation byte, an overlong lead or beyond U+10FFFF
    if (n > available)
        return 0;
    for (std::size_t i = 1; i < n; ++i)
    {
        if ((p[i] & 0xc0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3fu);
    }
    // E0 80 80 decodes to 0, below 0x800; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is
    // 0x110000: each gives 0.
    if (cp < min || cp > 0x10ffffu || (cp >= 0xd800u && cp <= 0xdfffu))
        return 0;
    return n;
}

bool IsValidUtf8(const char* text, std::size_t length) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;)
    {
        const std::size_t n = Utf8CharacterLength(p + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void CopyName(char* target, std::size_t capacity, const char* source) noexcept
{
    if (target == nullptr || capacity == 0)
        return;
    std::size_t n = 0;
    if (source != nullptr)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(source);
        while (n + 1 < capacity && bytes[n] != 0)
        {
            // Only the room left before the terminator may be read, so a character crossing it
            // ends the copy: capacity 4 and "ab€" give "ab".
            const std::size_t length = Utf8CharacterLength(bytes + n, capacity - 1 - n);
            if (length == 0)
                break;
            std::memcpy(target + n, source + n, length);
            n += length;
        }
    }
    // Zeroes the whole remainder, not just one byte, so no earlier bytes of target survive past
    // the name.
    std::memset(target + n, 0, capacity - n);
}

bool ReadLegacyState(const void* data, std::size_t size, SLegacyState& out) noexcept
{
    if (data == nullptr || size != kLegacyStateSize)
        return false;
    static_assert(sizeof(SQPState) + 3 * kNameCapacity + sizeof(int32_t) == kLegacyStateSize);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t offset = 0;
    std::memcpy(&out.state, bytes, sizeof out.state);
    offset += sizeof out.state;
    QPState::Sanitize(out.state);
    QPState::FixTHCInState(out.state);
    for (char* name : {out.busName, out.lipcName, out.lipcClientId})
    {
        // The field itself may hold no terminator: nothing past it is read.
        char field[kNameCapacity + 1];
        std::memcpy(field, bytes + offset, kNameCapacity);
        field[kNameCapacity] = '\0';
        CopyName(name, kNameCapacity, field);
        offset += kNameCapacity;
    }
    std::memcpy(&out.tail, bytes + offset, sizeof out.tail);
    return true;
}

std::size_t ParamAttributeName(int index, char (&out)[kParamTextCapacity]) noexcept
{
    out[0] = '\0';
    if (index < 0 || index >= kNumChunkParams)
        return 0;
    constexpr char prefix[] = "Param_";
    constexpr std::size_t prefixLength = sizeof prefix - 1;
    std::memcpy(out, prefix, prefixLength);
    // The end leaves one byte for the NUL; index 14 writes "Param_14" and returns 8.
    const auto result = std::to_chars(out + prefixLength, out + kParamTextCapacity - 1, index);
    *result.ptr = '\0';
    return static_cast<std::size_t>(result.ptr - out);
}

std::size_t FormatParamValue(float value, char (&out)[kParamTextCapacity]) noexcept
{
    if (!std::isfinite(value))
        value = 0.0f;
    // The shortest round-trip form of a float needs at most 15 characters.
    const auto result = std::to_chars(out, out + kParamTextCapacity - 1, value);
    // A failed conversion writes "0" so the caller still gets a terminated number.
    if (result.ec != std::errc())
    {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    *result.ptr = '\0';
    return static_cast<std::size_t>(result.ptr - out);
}

std::optional<float> ParseParamValue(std::string_view text) noexcept
{
    // Our own texts are short; a long one is nothing we wrote.
    if (text.empty() || text.size() > kMaxParamTextLength)
        return std::nullopt;
    float value = 0.0f;
    const char* const end = text.data() + text.size();
    // from_chars takes no leading blanks or '+', and checking ptr against end rejects trailing
    // text such as "0.5x"; an out-of-range value sets ec, and "inf" or "nan" fail isfinite.
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    // + 0.0f turns a negative zero into zero.
    return std::clamp(value, 0.0f, 1.0f) + 0.0f;
}

} // namespace QPStateChunk
