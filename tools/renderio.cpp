/*
 * Checks and writes the files of an offline render. Command-line parameter changes and sample
 * rates go through strict decimal readers and are checked against the render's length and the
 * plug-in's playable rates, and fileProblem keeps the input, the state files and the output from
 * naming one file. A state given as an XML chunk is parsed by a small reader that keeps only the
 * root element's name and attributes, and checkStateAttribute bounds each of those; a legacy
 * record is checked by running it through QPState::Sanitize. PrivateSession makes the render's
 * temporary folder and shared-memory prefix, and its destructor removes both. speakerMask,
 * floatWavHeader and writeFloatWav turn the state's output routing and the rendered samples into a
 * 32-bit float WAV file.
 */
#include "renderio.h"

#include "QPStateChunk.h"
#include "renderguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qprender {

namespace {

// writeFloatWav puts the float buffer on disk byte for byte, and WAV samples are little-endian, so
// a build on a big-endian machine is refused here.
static_assert(std::endian::native == std::endian::little, "the samples are written as they lie in memory");

// The plug-in's labels in the order of its state's OutputRouting_<index>,
// with their WAVE_FORMAT_EXTENSIBLE speaker bits (0: no standard position).
enum Label
{
    L,
    R,
    C,
    LFE,
    Ls,
    Rs,
    Lb,
    Rb,
    Cs,
    HL,
    HR,
    HC,
    HLs,
    HRs,
    HCs,
    T,
    LF2,
    kLabels
};

// Indexed by Label. speakerMask ORs these bits and needs them to rise along the outputs, so a
// layout with a label whose bit is 0 gets no mask at all.
constexpr uint32_t kSpeaker[kLabels] = {
    0x1,     // L    front left
    0x2,     // R    front right
    0x4,     // C    front centre
    0x8,     // LFE  low frequency
    0x200,   // Ls   side left
    0x400,   // Rs   side right
    0x10,    // Lb   back left
    0x20,    // Rb   back right
    0x100,   // Cs   back centre
    0x1000,  // HL   top front left
    0x4000,  // HR   top front right
    0x2000,  // HC   top front centre
    0x8000,  // HLs  top back left
    0x20000, // HRs  top back right
    0x10000, // HCs  top back centre
    0x800,   // T    top centre
    0,       // LF2  a second LFE
};

// The integer value of attribute `name` of the state's element.
std::optional<long> attribute(std::string_view xml, const std::string& name)
{
    // The leading blank stops a longer name that ends in the same letters from matching. Only the
    // first occurrence anywhere in the text is read.
    const std::string key = " " + name + "=\"";
    const size_t at = xml.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    size_t i = at + key.size();
    const bool negative = i < xml.size() && xml[i] == '-';
    i += negative ? 1 : 0;
    long value = 0;
    size_t digits = 0;
    // At most 9 digits are read, so the value stays below 10^9 and cannot overflow a long. A 10th
    // digit leaves i on a digit rather than the closing quote, and the value is refused. Examples:
    // ' Output_Mode="2"' gives 2, '="-1"' gives -1, and '="2x"' gives nothing.
    for (; i < xml.size() && xml[i] >= '0' && xml[i] <= '9' && digits < 9; ++i, ++digits)
        value = value * 10 + (xml[i] - '0');
    if (digits == 0 || i >= xml.size() || xml[i] != '"')
        return std::nullopt;
    return negative ? -value : value;
}

// Little-endian order: 0x1234 appends 0x34, then 0x12.
void put16(std::vector<unsigned char>& out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

void put32(std::vector<unsigned char>& out, uint32_t v)
{
    // The low half goes first, so 0x0A0B0C0D appends 0D 0C 0B 0A.
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

void putId(std::vector<unsigned char>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// Little-endian read of bytes at through at+3. The caller must make sure that at + 4 does not
// exceed the size.
uint32_t readLE32(std::string_view bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// --- the plug-in's state element ---------------------------------------------

constexpr const char* kStateElement = "Quin-Tara-Pro";

// The root element of a document: its name and attributes (values with their
// references resolved). Its children are read only as far as it takes to
// know the document is well formed: the session's parts of a state live
// there, and the render's session is private.
struct XmlRoot
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Makes one pass with the cursor i over t. Every step returns false on a failure, after fail has
// recorded why. document returns that reason, or "" when the whole text is one well-formed element
// with only blanks, comments and processing instructions around it.
class XmlReader
{
public:
    explicit XmlReader(std::string_view text) : t(text) {}

    std::string document(XmlRoot& root)
    {
        // A UTF-8 byte order mark is skipped. A declaration is skipped without being parsed.
        if (t.substr(0, 3) == "\xEF\xBB\xBF")
            i = 3;
        if (t.substr(i, 5) == "<?xml" && !skipPast("?>"))
            return "an unterminated XML declaration";
        if (!misc())
            return why;
        if (!element(&root, 0))
            return why;
        if (!misc())
            return why;
        // Anything left after the root, such as a second element or stray text, refuses the
        // document.
        return i == t.size() ? std::string() : "text after the root element";
    }

private:
    // Bounds element's recursion, so a deeply nested document cannot exhaust the stack.
    static constexpr int kMaxDepth = 64;

    bool fail(const std::string& what)
    {
        // Only the first failure is kept, with the byte offset where it was met. Callers that
        // return false after it then do not overwrite the cause.
        if (why.empty())
            why = what + " at byte " + std::to_string(i);
        return false;
    }

    void blanks()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n'))
            ++i;
    }

    // Moves i past the next occurrence of end. When there is none, i stays where it was and the
    // caller reports the unterminated construct.
    bool skipPast(std::string_view end)
    {
        const size_t at = t.find(end, i);
        if (at == std::string_view::npos)
            return false;
        i = at + end.size();
        return true;
    }

    // Blanks, comments and processing instructions.
    bool misc()
    {
        for (;;)
        {
            blanks();
            if (t.substr(i, 4) == "<!--")
            {
                if (!skipPast("-->"))
                    return fail("an unterminated comment");
            }
            else if (t.substr(i, 2) == "<?")
            {
                if (!skipPast("?>"))
                    return fail("an unterminated processing instruction");
            }
            else
                return true;
        }
    }

    static bool nameChar(char c, bool first)
    {
        const auto u = static_cast<unsigned char>(c);
        // Any byte of 0x80 or more counts as a name character, so UTF-8 names pass without being
        // decoded. Digits, '-' and '.' are allowed only after the first character.
        return std::isalpha(u) != 0 || c == '_' || c == ':' || u >= 0x80
               || (!first && (std::isdigit(u) != 0 || c == '-' || c == '.'));
    }

    bool name(std::string& out)
    {
        const size_t from = i;
        while (i < t.size() && nameChar(t[i], i == from))
            ++i;
        if (i == from)
            return fail("a name expected");
        out.assign(t.substr(from, i - from));
        return true;
    }

    // Character data up to `stop`, with its references resolved.
    bool text(char stop, std::string* out)
    {
        // stop is the closing quote for a value and '<' for content. A '<' inside a quoted value
        // is refused; in content the loop simply stops at it.
        while (i < t.size() && t[i] != stop)
        {
            if (t[i] == '<')
                return fail("'<' in a value");
            if (t[i] != '&')
            {
                if (out != nullptr)
                    *out += t[i];
                ++i;
                continue;
            }
            const size_t semi = t.find(';', i);
            // A reference with more than 10 characters before its ';' is refused. Besides the five
            // named entities, decimal "&#65;" and hex "&#x41;" forms are read.
            if (semi == std::string_view::npos || semi - i > 10)
                return fail("a bad reference");
            const std::string_view ref = t.substr(i + 1, semi - i - 1);
            static const std::map<std::string_view, char> named = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            std::string value;
            if (const auto it = named.find(ref); it != named.end())
                value = it->second;
            else if (ref.size() >= 2 && ref[0] == '#')
            {
                const bool hex = ref[1] == 'x';
                const std::string digits(ref.substr(hex ? 2 : 1));
                char* end = nullptr;
                const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                if (digits.empty() || *end != '\0' || code == 0 || code > 0x10FFFF)
                    return fail("a bad character reference");
                // Code 0 and codes above 0x10FFFF are refused. A code of 0x80 or more becomes one
                // '?', so the values stay bytes with no UTF-8 encoding done here.
                value = code < 0x80 ? std::string(1, static_cast<char>(code)) : std::string("?");
            }
            else
                return fail("an unknown entity &" + std::string(ref) + ";");
            if (out != nullptr)
                *out += value;
            i = semi + 1;
        }
        return true;
    }

    bool element(XmlRoot* root, int depth)
    {
        // Depth is 0 at the root, so at most 65 levels are accepted.
        if (depth > kMaxDepth)
            return fail("elements nested too deep");
        if (i >= t.size() || t[i] != '<')
            return fail("an element expected");
        ++i;
        std::string tag;
        if (!name(tag))
            return false;
        // Only the root call gets a non-null root. So only the root's name and attributes are
        // kept; children are checked and dropped.
        if (root != nullptr)
            root->name = tag;
        std::vector<std::string> seen;
        for (;;)
        {
            const size_t before = i;
            blanks();
            if (t.substr(i, 2) == "/>")
            {
                i += 2;
                return true;
            }
            if (i < t.size() && t[i] == '>')
            {
                ++i;
                break;
            }
            // before is taken ahead of blanks(), so i == before means nothing separated this
            // attribute from the name or the previous value. '<a b="1"c="2">' is refused at c.
            if (i == before)
                return fail("a blank expected before an attribute");
            std::string attribute;
            if (!name(attribute))
                return false;
            if (std::find(seen.begin(), seen.end(), attribute) != seen.end())
                return fail("attribute " + attribute + " given twice");
            seen.push_back(attribute);
            blanks();
            if (i >= t.size() || t[i] != '=')
                return fail("'=' expected after " + attribute);
            ++i;
            blanks();
            if (i >= t.size() || (t[i] != '"' && t[i] != '\''))
                return fail("a quoted value expected for " + attribute);
            const char quote = t[i++];
            std::string value;
            if (!text(quote, &value))
                return false;
            // text stops at the quote or at the end of the input; reaching the end means the
            // closing quote is missing.
            if (i >= t.size())
                return fail("an unterminated value of " + attribute);
            ++i;
            if (root != nullptr)
                root->attributes.emplace_back(attribute, value);
        }
        // Content: text, comments, CDATA and child elements, then the end tag.
        for (;;)
        {
            // Character data between markup is checked for bad references but not kept, since out
            // is null.
            if (!text('<', nullptr))
                return false;
            if (i >= t.size())
                return fail("no end tag of <" + tag + ">");
            // Comments, CDATA, processing instructions and end tags are tested first; anything
            // else starting with '<' is parsed as a child element.
            if (t.substr(i, 4) == "<!--")
            {
                if (!skipPast("-->"))
                    return fail("an unterminated comment");
            }
            else if (t.substr(i, 9) == "<![CDATA[")
            {
                if (!skipPast("]]>"))
                    return fail("an unterminated CDATA section");
            }
            else if (t.substr(i, 2) == "<?")
            {
                if (!skipPast("?>"))
                    return fail("an unterminated processing instruction");
            }
            else if (t.substr(i, 2) == "</")
            {
                i += 2;
                std::string end;
                if (!name(end))
                    return false;
                // The end tag must repeat the open tag's name exactly.
                if (end != tag)
                    return fail("</" + end + "> closes <" + tag + ">");
                blanks();
                if (i >= t.size() || t[i] != '>')
                    return fail("'>' expected");
                ++i;
                return true;
            }
            else if (!element(nullptr, depth + 1))
                return false;
        }
    }

    std::string_view t;
    size_t i = 0;
    std::string why;
};

std::string parseXmlRoot(std::string_view text, XmlRoot& root)
{
    // Any NUL byte refuses the text before parsing starts.
    if (text.find('\0') != std::string_view::npos)
        return "a NUL byte";
    return XmlReader(text).document(root);
}

// The whole text as a decimal integer of at most 9 digits.
std::optional<long> wholeInteger(const std::string& text)
{
    // A lone "-" is not taken as a sign, so it reaches the digit loop and fails. One to 9 digits
    // follow an optional minus, and leading zeros are allowed: "007" gives 7, "-12" gives -12, and
    // "1234567890" gives nothing. Nine digits always fit a long, so strtol cannot overflow.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 9)
        return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return std::nullopt;
    return std::strtol(text.c_str(), nullptr, 10);
}

// "Stem_<n>" with n in 0..count-1: n; nothing otherwise.
std::optional<int> indexedName(const std::string& name, const std::string& stem, int count)
{
    // rfind with position 0 tests only whether name starts with stem.
    if (name.rfind(stem, 0) != 0)
        return std::nullopt;
    const std::string digits = name.substr(stem.size());
    // One or two digits with no leading zero, so each index has one spelling. "Param_7" gives 7
    // when count exceeds 7; "Param_07", "Param_" and "Param_100" give nothing.
    if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    const auto n = wholeInteger(digits);
    return n && *n >= 0 && *n < count ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

// Why one attribute of the state element is not one the plug-in takes as it
// stands ("" when it is). The ranges are those the plug-in bounds a restored
// value to.
std::string checkStateAttribute(const std::string& name, const std::string& value)
{
    const std::string given = name + "=\"" + value + "\"";
    auto integerIn = [&](long lo, long hi) -> std::string {
        const auto v = wholeInteger(value);
        if (!v)
            return given + " is not a whole number";
        if (*v < lo || *v > hi)
            return given + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        return {};
    };
    // Each entry bounds a whole number, both ends included. Plugin_ID's low end is one above int's
    // minimum.
    constexpr struct
    {
        const char* name;
        long lo, hi;
    } ranged[] = {
        {"Input_Mode", 0, QPState::kNumInputModes - 1},
        {"Output_Mode", 0, kNumOutputModes - 1},
        {"Center_Mode", 0, QPState::kNumCenterModes - 1},
        {"PanelIndex", 0, QPState::kNumPanels - 1},
        {"HdxAuxTrackInsert", 0, 1},
        {"FollowDAWvolume", 0, 1},
        {"Plugin_ID", std::numeric_limits<int>::min() + 1L, std::numeric_limits<int>::max()},
    };
    for (const auto& r : ranged)
        if (name == r.name)
            return integerIn(r.lo, r.hi);
    if (name == "EQ_On")
        return value == "0" || value == "1" || value == "true" || value == "false" ? std::string()
                                                                                   : given + " is not 0 or 1";
    // Either routing stem needs an index below kNumLabels. Its value is -1 or a routed channel
    // index.
    if (indexedName(name, "OutputRouting_", kNumLabels) || indexedName(name, "InputRouting_", kNumLabels))
        return integerIn(-1, kNumRoutedChannels - 1);
    if (indexedName(name, "Param_", QPStateChunk::kNumChunkParams))
    {
        // Both readers must accept the value. The plug-in's ParseParamValue must take it, and
        // parseNumber's strict decimal form gives the range check its number; an exponent such as
        // 1e999 reads as infinity and fails that check.
        const auto parsed = QPStateChunk::ParseParamValue(value);
        const auto raw = parseNumber(value);
        if (!parsed || !raw)
            return given + " is not a number";
        if (!(*raw >= 0.0 && *raw <= 1.0))
            return given + " is out of range (a parameter's value is normalised, 0 to 1)";
        return {};
    }
    if (name == "ClientID")
    {
        // One to 64 ASCII letters, digits, '_' or '-'. An empty ClientID is refused.
        const bool valid = !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        });
        return valid ? std::string() : given + " is not 1 to 64 letters, digits, '_' or '-'";
    }
    // ClientName takes any text.
    if (name == "ClientName")
        return {};
    if (name == "MuteState")
    {
        // Any decimal number is accepted except one too large for a double, which reads as
        // infinity.
        const auto v = parseNumber(value);
        return v && std::isfinite(*v) ? std::string() : given + " is not a number";
    }
    // Any attribute not named above is refused rather than ignored.
    return "the plug-in's state has no attribute " + name;
}

} // namespace

std::string parseParamChange(const std::string& text, bool withFrame, std::vector<ParamChange>& out)
{
    // On success it appends one ParamChange and returns "". On any failure it returns a message
    // and leaves out unchanged. With withFrame, "480:3=0.25" gives frame 480, index 3 and value
    // 0.25; without it, "3=0.25" is read from its start and frame stays 0.
    const std::string option = withFrame ? "--param-at" : "--param";
    const std::string form = "bad " + option + " " + text + ", expected " + (withFrame ? "FRAME:" : "")
                             + "INDEX=VALUE (FRAME and INDEX whole numbers, VALUE a decimal number)";
    long long frame = 0;
    size_t from = 0;
    if (withFrame)
    {
        // The first colon ends the frame, and '=' is searched for only after it.
        const size_t colon = text.find(':');
        if (colon == std::string::npos
            || (frame = parseWhole(text.substr(0, colon), std::numeric_limits<long>::max())) < 0)
            return form;
        from = colon + 1;
    }
    const size_t eq = text.find('=', from);
    if (eq == std::string::npos)
        return form;
    // Bounded by int's maximum, so the cast to int when storing keeps the value. A negative result
    // is refused.
    const long long index = parseWhole(text.substr(from, eq - from), std::numeric_limits<int>::max());
    if (index < 0)
        return form;
    const std::optional<double> value = parseNumber(text.substr(eq + 1));
    if (!value)
        return form;
    // Written as a negated range test, so an infinite value from parseNumber is refused too.
    if (!(*value >= 0.0 && *value <= 1.0))
        return option + " " + text + ": a parameter's value is normalised, 0 to 1";
    // The given text is kept so later messages, such as paramPastEnd's, can quote it.
    out.push_back({static_cast<long>(frame), static_cast<int>(index), static_cast<float>(*value), withFrame, text});
    return {};
}

// Only changes given with a frame are checked, and the first one past the end is reported. With
// 1000 frames, frame 999 passes and frame 1000 is refused, with 999 named as the last.
std::string paramPastEnd(const std::vector<ParamChange>& changes, long frames)
{
    for (const ParamChange& c : changes)
        if (c.at && c.frame >= frames)
            return "--param-at " + c.given + ": frame " + std::to_string(c.frame) + " is past the end of the render ("
                   + std::to_string(frames) + " frames, the last " + std::to_string(frames - 1) + ")";
    return {};
}

// Accepted forms include "0.5", "5.", ".5" and "-2e-3". Refused forms include "", "-", ".", "+1",
// " 1", "1e" and "0x1".
std::optional<double> parseNumber(const std::string& text)
{
    // Decimal only: an optional minus, digits with an optional point, an
    // optional exponent. strtod alone would take blanks, hex and "nan".
    size_t i = 0;
    const auto digits = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    // mantissa counts the digits on both sides of the point, so "." alone is refused.
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.')
    {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        if (digits() == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    // What is too small for a double comes out as 0 or a subnormal (ERANGE
    // there is no fault); what is too large as infinity, out of any range.
    return std::strtod(text.c_str(), nullptr);
}

std::string parseRateOption(const std::string& text, double& rate)
{
    // Only the form is checked here; zero, negative, tiny or infinite rates are left to
    // rateProblem.
    const std::optional<double> value = parseNumber(text);
    if (!value)
        return "--rate " + text + ": a sample rate is a positive number of Hz";
    rate = *value;
    return {};
}

std::string rateProblem(double rate, const std::string& what, const std::string& input, bool anyRate)
{
    // A rate of exactly 0 passes this test and is caught below, once rounded.
    if (!std::isfinite(rate) || rate < 0.0)
        return what + ": a sample rate is a positive number of Hz";
    // The plug-in runs at the rate rounded to whole Hz: that is what counts.
    const double rounded = std::round(rate);
    // 0.4 rounds to 0 and gets " (it rounds to 0 Hz)"; 0 itself gets the plain message. With
    // anyRate, a rate that rounds to 0 passes.
    if (rounded == 0.0 && !anyRate)
        return what + ": a sample rate is a positive number of Hz"
               + (rate > 0.0 ? std::string(" (it rounds to 0 Hz)") : std::string());
    // anyRate lifts both the lower bound and kMaxPlayedRate.
    if (anyRate || (rounded >= 1.0 && rounded <= kMaxPlayedRate))
        return {};
    const std::string plays =
        what + ": the plug-in plays 1 to " + std::to_string(kMaxPlayedRate) + " Hz and silences higher rates";
    // The resampling hint is given only when there is an input file to name.
    if (input.empty())
        return plays;
    return plays + "; resample the file first, e.g. sox '" + input + "' -r " + std::to_string(kMaxPlayedRate)
           + " in-48k.wav";
}

// stat follows links, so a link and its target count as one file. If either path cannot be
// stat'ed, the answer is false.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa
    {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}

namespace {

// True when two files to be written are one: one existing file, or one path
// once links and dots are resolved (neither need exist yet).
bool sameOutput(const std::string& a, const std::string& b)
{
    if (sameFile(a, b))
        return true;
    std::error_code ea, eb;
    // weakly_canonical resolves the existing leading part and normalises the rest lexically. So
    // "out/../a.wav" and "a.wav" compare equal before either exists, and any error gives false.
    const auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
    const auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
    return !ea && !eb && pa == pb;
}

} // namespace

std::string fileProblem(const RenderFiles& f, bool listOnly)
{
    // Standard input has no path, so it is never compared. With listOnly no output is written, so
    // only --save-state against the input is checked. The first conflict found is returned.
    const std::string in = f.in == "-" ? std::string() : f.in;
    if (!listOnly)
        for (const std::string* source : {&in, &f.state, &f.stateXml, &f.loadState})
            if (!source->empty() && sameFile(*source, f.out))
                return "--out " + f.out + " is the file " + *source + " itself; name another output";
    if (!f.saveState.empty() && !in.empty() && sameFile(in, f.saveState))
        return "--save-state " + f.saveState + " is the input file " + f.in + " itself; name another file";
    if (!listOnly && !f.saveState.empty() && sameOutput(f.saveState, f.out))
        return "--save-state " + f.saveState + " is the output " + f.out + " itself; name another file";
    return {};
}

std::string checkStateXml(std::string_view document)
{
    XmlRoot root;
    if (const std::string why = parseXmlRoot(document, root); !why.empty())
        return "not an XML document (" + why + ")";
    if (root.name != kStateElement)
        return "the root element is <" + root.name + ">, not the plug-in's <" + kStateElement + ">";
    // The first failing check wins: not XML, then a wrong root, then each attribute in document
    // order.
    for (const auto& [name, value] : root.attributes)
        if (const std::string why = checkStateAttribute(name, value); !why.empty())
            return why;
    return {};
}

std::string checkStateChunk(std::string_view bytes)
{
    constexpr uint32_t kChunkMagic = 0x21324356u; // "VC2!"
    // The chunk is a 4-byte magic, a little-endian 32-bit length, then that many bytes of XML.
    // Bytes past the length are not checked. Example: a length of 100 with 80 bytes after the
    // header is cut short.
    if (bytes.size() >= 9 && readLE32(bytes, 0) == kChunkMagic)
    {
        const uint32_t length = readLE32(bytes, 4);
        // size is at least 9 here, so size - 8 cannot wrap around.
        if (length > bytes.size() - 8)
            return "a state chunk cut short";
        return checkStateXml(bytes.substr(8, length));
    }
    // Anything without the magic must be exactly the legacy record's size.
    if (bytes.size() == QPStateChunk::kLegacyStateSize)
    {
        // The plug-in bounds what it reads (QPState::Sanitize); a record
        // that comes out of that changed held a value out of range. The room
        // file's name is not such a value: a name the plug-in cannot use
        // falls back to its default room.
        SQPState raw{};
        std::memcpy(&raw, bytes.data(), sizeof raw);
        SQPState bounded = raw;
        QPState::Sanitize(bounded);
        // Puts the raw room file name back into the bounded copy, so Sanitize's changes there do
        // not count as out of range.
        std::memcpy(bounded.szZirFile, raw.szZirFile, sizeof raw.szZirFile);
        if (std::memcmp(&raw, &bounded, sizeof raw) != 0)
            return "the legacy state record holds values out of range";
        return {};
    }
    return "neither the plug-in's XML state chunk nor its legacy record";
}

PrivateSession::PrivateSession(const char* stem)
{
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; otherwise /tmp. mkdtemp replaces the XXXXXX
    // in place, so pattern becomes the folder's path.
    std::string pattern =
        (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/qp-render-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        // errno is saved before other calls can change it. When strerrorname_np gives null, the
        // symbolic name is left out.
        const int error = errno;
        const char* name = ::strerrorname_np(error);
        throw std::runtime_error("cannot make a private folder for the render's session in "
                                 + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(error)
                                 + (name != nullptr ? std::string(" (") + name + ")" : std::string()));
    }
    dir = pattern;
    // The stem fills the first 8 bytes, then the process id and the folder's
    // random letters: a semaphore's platform name keeps only a sum of the
    // first 8 bytes of its name.
    prefix = stem;
    // resize pads a short stem with '-' or cuts a long one to 8 bytes. Stem "lv2", pid 4321 and
    // folder ".../qp-render-aB3xYz" give "lv2-----4321xaB3xYz". The environment is then
    // overwritten, so child processes inherit the folder and prefix.
    prefix.resize(8, '-');
    prefix += std::to_string(::getpid()) + "x" + dir.substr(dir.size() - 6);
    ::setenv("LIPC_ROOT", dir.c_str(), 1);
    ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
    ::setenv("QP_LIBRARY_ROOT", dir.c_str(), 1);
}

PrivateSession::~PrivateSession()
{
    // The error_code overloads keep the destructor from throwing. The folder goes first, then
    // every /dev/shm entry starting with prefix + "_".
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // The pool and the host's lock (a client never makes them, but nothing
    // of the prefix may stay).
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "_", 0) == 0)
            std::filesystem::remove(entry.path(), ignored);
    }
}

void PrivateSession::removeNested(const char* stem, pid_t pid) const
{
    // Rebuilds the prefix a PrivateSession made by process pid with this stem would carry. It does
    // so for each folder inside dir named like the constructor's pattern, then removes that
    // session's /dev/shm entries and the folder itself.
    std::string start = stem;
    start.resize(8, '-');
    start += std::to_string(pid) + "x";
    std::error_code ignored;
    for (const auto& folder : std::filesystem::directory_iterator(dir, ignored))
    {
        const std::string name = folder.path().filename().string();
        // Ten characters of "qp-render-" plus mkdtemp's six letters, which the constructor puts
        // after the "x".
        if (name.rfind("qp-render-", 0) != 0 || name.size() != 16)
            continue;
        const std::string helperPrefix = start + name.substr(10) + "_";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
            if (entry.path().filename().string().rfind(helperPrefix, 0) == 0)
                std::filesystem::remove(entry.path(), ignored);
        std::filesystem::remove_all(folder.path(), ignored);
    }
}

const std::vector<int>& layoutLabels(int mode)
{
    static const std::vector<int> layouts[7] = {
        {L, R, C, LFE, Ls, Rs},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T, HC},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T, HC, Cs, HCs},
        {L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs},
        {L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs, T, HC},
    };
    // Out-of-range modes are clamped: -3 gets layout 0 and 9 gets layout 6.
    return layouts[std::clamp(mode, 0, 6)];
}

uint32_t speakerMask(std::string_view stateXml, int outputs)
{
    const auto mode = attribute(stateXml, "Output_Mode");
    if (!mode)
        return 0;
    // A stored 0 runs as 1.
    const std::vector<int>& labels = layoutLabels(*mode == 0 ? 1 : static_cast<int>(std::clamp(*mode, 0L, 6L)));
    if (static_cast<int>(labels.size()) > outputs)
        return 0;
    // The label on each of the first outputs.
    std::vector<int> onOutput(labels.size(), -1);
    for (const int l : labels)
    {
        const auto out = attribute(stateXml, "OutputRouting_" + std::to_string(static_cast<int>(l)));
        // Each label must go to one of the first labels.size() outputs, with none taken twice, so
        // the routing is a permutation of those outputs. Anything else gives no mask.
        if (!out || *out < 0 || *out >= static_cast<long>(labels.size()) || onOutput[static_cast<size_t>(*out)] != -1)
            return 0;
        onOutput[static_cast<size_t>(*out)] = l;
    }
    uint32_t mask = 0, last = 0;
    // WAVE_FORMAT_EXTENSIBLE channels follow the order of the mask's bits, so the bits must rise
    // along the outputs. Layout 0 routed in label order has bits 0x1, 0x2, 0x4, 0x8, 0x200, 0x400
    // and gives 0x60F.
    for (const int l : onOutput)
    {
        const uint32_t bit = kSpeaker[l];
        if (bit == 0 || bit <= last)
            return 0;
        mask |= bit;
        last = bit;
    }
    return mask;
}

std::string floatWavProblem(size_t frames, int channels, int rate)
{
    // Three limits are checked: the 16-bit channel count, the 32-bit byte rate, and the 32-bit
    // RIFF size.
    if (channels < 1 || channels > 0xffff)
        return std::to_string(channels) + " outputs are more than a WAV file's channel count holds";
    if (rate < 1)
        return "a WAV file cannot say " + std::to_string(rate) + " Hz";
    const uint64_t frameBytes = 4ull * static_cast<uint64_t>(channels);
    // Two outputs at 48000 Hz need 8 × 48000 = 384000 bytes per second, which fits.
    if (frameBytes * static_cast<uint64_t>(rate) > std::numeric_limits<uint32_t>::max())
        return std::to_string(rate) + " Hz with " + std::to_string(channels)
               + " outputs is more bytes per second than a WAV header's byte-rate field holds (4 GiB)";
    // The division test runs first, so frameBytes * frames cannot overflow in the second test. The
    // RIFF size leaves out the 8 bytes of the RIFF id and size.
    if (frames > std::numeric_limits<uint32_t>::max() / frameBytes
        || frameBytes * frames + kFloatWavHeaderBytes - 8 > std::numeric_limits<uint32_t>::max())
        return std::to_string(frames) + " frames of " + std::to_string(channels)
               + " outputs are more than a WAV file holds (4 GiB); render it in parts";
    return {};
}

bool floatWavFits(size_t frames, int channels, int rate) { return floatWavProblem(frames, channels, rate).empty(); }

size_t floatWavMaxFrames(int channels)
{
    // max keeps a 0 channel count from dividing by zero. Two channels give 8-byte frames and
    // (0xFFFFFFFF - (kFloatWavHeaderBytes - 8)) / 8 frames.
    const uint64_t frameBytes = 4ull * static_cast<uint64_t>(std::max(channels, 1));
    return static_cast<size_t>((std::numeric_limits<uint32_t>::max() - (kFloatWavHeaderBytes - 8)) / frameBytes);
}

std::vector<unsigned char> floatWavHeader(size_t frames, int channels, int rate, uint32_t mask)
{
    // writeFloatWav takes an empty header as refusal.
    if (!floatWavFits(frames, channels, rate))
        return {};
    const uint64_t frameBytes = 4ull * static_cast<uint64_t>(channels);
    const uint64_t dataBytes = frameBytes * frames;

    std::vector<unsigned char> h;
    putId(h, "RIFF");
    put32(h, static_cast<uint32_t>(dataBytes + kFloatWavHeaderBytes - 8));
    putId(h, "WAVE");
    putId(h, "fmt ");
    // 16 bytes of basic format, 2 of extension size and 24 of extension make 42.
    put32(h, 42);
    put16(h, 0xfffe); // WAVE_FORMAT_EXTENSIBLE
    put16(h, static_cast<uint32_t>(channels));
    put32(h, static_cast<uint32_t>(rate));
    // Byte rate is frameBytes × rate, and the block align that follows is frameBytes.
    put32(h, static_cast<uint32_t>(frameBytes * static_cast<uint64_t>(rate)));
    put16(h, static_cast<uint32_t>(frameBytes));
    put16(h, 32);
    // The extension: its 22 bytes, then two zero bytes (size 24). SoX, once
    // it has read the extension, reads a second extension size for a float
    // sub-format and warns when the chunk ends there; readers that follow
    // the format skip what an extension holds past its 22 bytes.
    put16(h, 24);
    put16(h, 32); // valid bits
    put32(h, mask);
    // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    const unsigned char floatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    h.insert(h.end(), floatGuid, floatGuid + 16);
    put16(h, 0);
    putId(h, "fact"); // required beside a format other than PCM
    put32(h, 4);
    // Frames per channel, as the fact chunk gives the sample count.
    put32(h, static_cast<uint32_t>(frames));
    putId(h, "data");
    put32(h, static_cast<uint32_t>(dataBytes));
    return h;
}

bool writeFloatWav(const std::string& path, const float* interleaved, size_t frames, int channels, int rate,
                   uint32_t mask)
{
    const std::vector<unsigned char> h = floatWavHeader(frames, channels, rate, mask);
    if (h.empty())
        return false;
    // floatWavFits has already kept this below 4 GiB. With 0 frames only the header is written.
    const size_t dataBytes = frames * 4 * static_cast<size_t>(channels);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    if (ok && dataBytes > 0)
        ok = std::fwrite(interleaved, 1, dataBytes, f) == dataBytes;
    // Buffered data is flushed at fclose, so its result counts. Any failure after fopen leaves a
    // partial file at path.
    return std::fclose(f) == 0 && ok;
}

} // namespace qprender
