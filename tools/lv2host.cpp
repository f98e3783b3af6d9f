/*
 * Hosts one LV2 plug-in through lilv and converts the state text JUCE's wrapper keeps. A Plugin
 * loads a bundle, picks the plug-in, and builds the URID map, option list and feature array out of
 * its own members, which is why it can be neither copied nor moved. instantiate hands back an
 * Instance whose heap buffers are connected to the plug-in's ports. State moves either as the one
 * string property (restoreStateText, saveStateText) or as lilv's Turtle text. The free functions
 * frame the XML as a chunk and turn it into text, and the decoders undo each step, giving empty on
 * malformed input.
 */
#include "lv2host.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qphost {

namespace {

constexpr uint32_t kChunkMagic = 0x21324356u; // "VC2!"
// Character set indexed by a six-bit value; the encoder and the decoder share it, so both ends
// agree on every symbol.
constexpr char kSixBits[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// Little-endian read of four bytes; the caller must ensure at + 4 <= bytes.size().
uint32_t readLE32(std::string_view bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// What the plug-in's state restore asks for: one string property.
struct StateSource
{
    LV2_URID key = 0;
    LV2_URID stringType = 0;
    const std::string* text = nullptr;

    // Answers only the one key it was set up with, and returns nullptr for any other. The size
    // includes the terminating NUL that c_str() provides.
    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        const auto* self = static_cast<const StateSource*>(handle);
        if (key != self->key)
            return nullptr;
        *size = self->text->size() + 1;
        *type = self->stringType;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return self->text->c_str();
    }
};

// What the plug-in's state save hands over: that string property.
struct StateSink
{
    LV2_URID key = 0;
    LV2_URID stringType = 0;
    std::string text;

    // Keeps only a string under the expected key and reports success for every other property, so
    // a plug-in that stores extra keys still saves. strnlen caps the copy at `size` and stops at
    // the first NUL, so a stored terminator is left out.
    static LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                                  uint32_t)
    {
        auto* self = static_cast<StateSink*>(handle);
        if (key == self->key && type == self->stringType && value != nullptr)
            self->text.assign(static_cast<const char*>(value), ::strnlen(static_cast<const char*>(value), size));
        return LV2_STATE_SUCCESS;
    }
};

const LV2_State_Interface& stateInterface(const Instance& instance)
{
    // The returned reference points at data owned by the plug-in instance.
    const auto* iface =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance.lilv, LV2_STATE__interface));
    if (iface == nullptr || iface->restore == nullptr || iface->save == nullptr)
        throw std::runtime_error("the plug-in has no state interface");
    return *iface;
}

// Runs `f` with stderr pointed at /dev/null: serd and lilv print their own
// lines about a file they cannot read, which the caller's one line says.
template <class F>
void quietly(F&& f)
{
    // Flushes first so earlier buffered output reaches the real stderr rather than /dev/null.
    std::fflush(stderr);
    // A CLOEXEC duplicate of fd 2 keeps the real stderr for the restore below.
    const int kept = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If either descriptor failed, f runs with stderr left as it was.
    if (kept >= 0 && null >= 0)
        ::dup2(null, 2);
    f();
    std::fflush(stderr);
    if (kept >= 0 && null >= 0)
        ::dup2(kept, 2);
    for (const int fd : {kept, null})
        if (fd >= 0)
            ::close(fd);
}

} // namespace

std::string juceStateChunk(std::string_view xml)
{
    // Strips only trailing newlines, carriage returns and spaces; tabs are kept.
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r' || xml.back() == ' '))
        xml.remove_suffix(1);
    std::string chunk(8, '\0');
    // The stored length excludes the NUL appended below. For example, "<a/>\n" gives length 4 and
    // a chunk of 8 + 4 + 1 = 13 bytes.
    const auto length = static_cast<uint32_t>(xml.size());
    for (int i = 0; i < 4; ++i)
    {
        chunk[static_cast<size_t>(i)] = static_cast<char>((kChunkMagic >> (8 * i)) & 0xff);
        chunk[static_cast<size_t>(4 + i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    chunk += xml;
    chunk += '\0';
    return chunk;
}

std::string juceBase64(std::string_view bytes)
{
    std::string text = std::to_string(bytes.size()) + ".";
    // Rounds up to whole characters. For example, one byte 0x05 gives (8 + 5) / 6 = 2 characters:
    // bits 0 to 5 give index 5 and bits 6 to 7 give index 0, so the text is "1." followed by
    // kSixBits[5] and kSixBits[0].
    const size_t chars = (bytes.size() * 8 + 5) / 6;
    for (size_t i = 0; i < chars; ++i)
    {
        int value = 0;
        for (size_t b = 0; b < 6; ++b)
        {
            const size_t bit = i * 6 + b;
            // Bits past the last byte read as zero, which pads the final character.
            if (bit / 8 < bytes.size() && ((static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1) != 0)
                value |= 1 << b;
        }
        text += kSixBits[value];
    }
    return text;
}

std::string juceBase64Decode(std::string_view text)
{
    const size_t dot = text.find('.');
    // The prefix before '.' must be one to ten decimal digits.
    if (dot == std::string_view::npos || dot == 0 || dot > 10)
        return {};
    size_t size = 0;
    for (size_t i = 0; i < dot; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return {};
        size = size * 10 + static_cast<size_t>(text[i] - '0');
    }
    const std::string_view digits = text.substr(dot + 1);
    // Accepts between the exact character count and one more. For size 3 this is 24 bits: at least
    // 4 characters (4 * 6 >= 24) and at most (24 + 5) / 6 + 1 = 5.
    if (digits.size() > (size * 8 + 5) / 6 + 1 || digits.size() * 6 < size * 8)
        return {};
    std::string bytes(size, '\0');
    for (size_t i = 0; i < digits.size(); ++i)
    {
        // Searches only the first 64 entries, so the array's terminating NUL never matches.
        const char* at = std::char_traits<char>::find(kSixBits, 64, digits[i]);
        if (at == nullptr)
            return {};
        const auto value = static_cast<unsigned>(at - kSixBits);
        for (size_t b = 0; b < 6; ++b)
        {
            const size_t bit = i * 6 + b;
            // Bits beyond `size` bytes are dropped, so padding bits in the last character are
            // ignored.
            if (bit / 8 < size && ((value >> b) & 1) != 0)
                bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (1 << (bit % 8)));
        }
    }
    return bytes;
}

std::string juceChunkXml(std::string_view bytes)
{
    // Needs the eight-byte header plus at least one byte, which also keeps `bytes.size() - 8`
    // below from wrapping.
    if (bytes.size() < 9 || readLE32(bytes, 0) != kChunkMagic)
        return {};
    const uint32_t length = readLE32(bytes, 4);
    // The declared length must fit after the header; the NUL and anything after the text are not
    // returned.
    if (length > bytes.size() - 8)
        return {};
    return std::string(bytes.substr(8, length));
}

std::string juceStateText(std::string_view xml) { return juceBase64(juceStateChunk(xml)); }

// Empty when either the text or the chunk inside it is malformed.
std::string juceStateXml(std::string_view text) { return juceChunkXml(juceBase64Decode(text)); }

LV2_URID UridMap::map(const char* uri)
{
    // The candidate id is names.size() taken before insertion. Since names starts with one entry,
    // the first URI gets 1. A duplicate URI returns its existing id and the candidate is
    // discarded.
    auto [it, added] = ids.emplace(uri, static_cast<LV2_URID>(names.size()));
    if (added)
        names.emplace_back(uri);
    return it->second;
}

LV2_URID UridMap::mapC(LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }

const char* UridMap::unmapC(LV2_URID_Unmap_Handle h, LV2_URID id)
{
    auto* self = static_cast<UridMap*>(h);
    // An id never handed out gives nullptr.
    return id < self->names.size() ? self->names[id].c_str() : nullptr;
}

// Nulling other.lilv keeps the moved-from destructor from freeing the instance. The buffers move
// with their heap storage, so the pointers already connected to ports stay valid.
Instance::Instance(Instance&& other) noexcept
    : lilv(std::exchange(other.lilv, nullptr)),
      audio(std::move(other.audio)),
      controls(std::move(other.controls)),
      atoms(std::move(other.atoms)),
      atomBytes(other.atomBytes)
{
}

Instance::~Instance()
{
    if (lilv != nullptr)
        lilv_instance_free(lilv);
}

void Instance::clearAtomInput(uint32_t port, LV2_URID sequenceType) const
{
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms[port].get());
    // The body holds only unit and pad, so this is a sequence with no events.
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->atom.type = sequenceType;
    seq->body.unit = 0;
    seq->body.pad = 0;
}

void Instance::offerAtomOutput(uint32_t port, LV2_URID chunkType) const
{
    auto* atom = reinterpret_cast<LV2_Atom*>(atoms[port].get());
    // Declares the whole buffer minus the atom header as space the plug-in may write into. The
    // port must be an atom port whose buffer was allocated with atomBytes >= sizeof(LV2_Atom).
    atom->size = static_cast<uint32_t>(atomBytes - sizeof(LV2_Atom));
    atom->type = chunkType;
}

Plugin::Plugin(const std::string& bundle, double sampleRate, int32_t maxBlockLength, int32_t minBlockLength,
               const std::string& uri)
    : world(lilv_world_new()),
      maxBlock(maxBlockLength),
      minBlock(minBlockLength),
      nominalBlock(maxBlockLength),
      rateF(static_cast<float>(sampleRate)),
      rate(sampleRate)
{
    {
        std::string dir = bundle;
        // The manifest path below is built by appending to dir, so it must end in '/'.
        if (dir.empty() || dir.back() != '/')
            dir += '/';
        // A bundle without a manifest it can read is named with the reason.
        const std::string manifest = dir + "manifest.ttl";
        if (::access(manifest.c_str(), R_OK) != 0)
        {
            const int error = errno;
            // The world was created in the initializer list, and the destructor does not run when
            // a constructor throws, so every throw here frees it first.
            lilv_world_free(world);
            // strerrorname_np may return null, in which case the symbolic name is left out.
            const char* name = ::strerrorname_np(error);
            throw std::runtime_error("no plug-in in bundle " + bundle + ": " + manifest + ": " + std::strerror(error)
                                     + (name != nullptr ? std::string(" (") + name + ")" : std::string()));
        }
        LilvNode* b = lilv_new_file_uri(world, nullptr, dir.c_str());
        quietly([&] { lilv_world_load_bundle(world, b); });
        lilv_node_free(b);
    }
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH(plugins, it, plugins)
    {
        const LilvPlugin* p = lilv_plugins_get(plugins, it);
        // An empty uri takes the first plug-in in lilv's iteration.
        if (uri.empty() || uri == lilv_node_as_uri(lilv_plugin_get_uri(p)))
        {
            plugin = p;
            break;
        }
    }
    if (plugin == nullptr)
    {
        lilv_world_free(world);
        throw std::runtime_error("no plug-in " + (uri.empty() ? std::string() : uri + " ") + "in bundle " + bundle);
    }
    pluginUri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));

    mapF = {&urids, UridMap::mapC};
    unmapF = {&urids, UridMap::unmapC};
    const LV2_URID intType = urids.map(LV2_ATOM__Int), floatType = urids.map(LV2_ATOM__Float);
    // Each option points at a member of this object, so the option list is only valid while the
    // Plugin stays at its address.
    options[0] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__maxBlockLength),
                  sizeof(int32_t),      intType, &maxBlock};
    options[1] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__minBlockLength),
                  sizeof(int32_t),      intType, &minBlock};
    options[2] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__nominalBlockLength),
                  sizeof(int32_t),      intType, &nominalBlock};
    options[3] = {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rateF};
    // The all-zero entry terminates the option list, as features[4] = nullptr terminates the
    // feature array.
    options[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    mapFeatureF = {LV2_URID__map, &mapF};
    unmapFeatureF = {LV2_URID__unmap, &unmapF};
    optionsF = {LV2_OPTIONS__options, options};
    boundedF = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    features[0] = &mapFeatureF;
    features[1] = &unmapFeatureF;
    features[2] = &optionsF;
    features[3] = &boundedF;
    features[4] = nullptr;

    LilvNode* audioClass = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* controlClass = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* enabled = lilv_new_uri(world, LV2_CORE__enabled);
    LilvNode* freeWheeling = lilv_new_uri(world, LV2_CORE__freeWheeling);
    LilvNode* designation = lilv_new_uri(world, LV2_CORE__designation);
    const uint32_t numPorts = lilv_plugin_get_num_ports(plugin);
    portList.resize(numPorts);
    std::vector<float> mins(numPorts), maxs(numPorts), defs(numPorts);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const bool input = lilv_port_is_a(plugin, port, inputClass);
        Port& d = portList[p];
        d.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (lilv_port_is_a(plugin, port, audioClass))
        {
            d.kind = input ? PortKind::audioIn : PortKind::audioOut;
            (input ? audioIns : audioOuts).push_back(p);
        }
        else if (lilv_port_is_a(plugin, port, controlClass))
        {
            d.kind = input ? PortKind::controlIn : PortKind::controlOut;
            // A port without a default reports NaN and starts at 0.
            d.value = std::isnan(defs[p]) ? 0.0f : defs[p];
            if (LilvNode* des = lilv_port_get(plugin, port, designation))
            {
                if (lilv_node_equals(des, enabled))
                    d.value = 1.0f;
                else if (lilv_node_equals(des, freeWheeling))
                    d.freeWheel = true;
                lilv_node_free(des);
            }
        }
        else if (lilv_port_is_a(plugin, port, atomClass))
            d.kind = input ? PortKind::atomIn : PortKind::atomOut;
    }
    for (LilvNode* n : {audioClass, controlClass, atomClass, inputClass, enabled, freeWheeling, designation})
        lilv_node_free(n);

    LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
    LilvNodes* params = lilv_world_find_nodes(world, lilv_plugin_get_uri(plugin), writable, nullptr);
    std::vector<std::string> all;
    LILV_FOREACH(nodes, it, params)
    all.emplace_back(lilv_node_as_uri(lilv_nodes_get(params, it)));
    lilv_nodes_free(params);
    lilv_node_free(writable);
    // JUCE names the properties (parameters, the state) after the URI it was
    // built with, which the other plug-ins of one binary share: the prefix of
    // the first parameter, else the plug-in's own URI.
    propertyPrefix = pluginUri;
    for (const std::string& parameterUri : all)
        if (parameterUri.size() > 3 && parameterUri.compare(parameterUri.size() - 3, 3, ":p0") == 0)
            propertyPrefix = parameterUri.substr(0, parameterUri.size() - 3);
    // The parameter objects are named after their index ("p0", "p1", ...);
    // fall back to the bare index for plug-ins that name them so.
    for (size_t i = 0; i < all.size(); ++i)
    {
        for (const std::string& candidate :
             {propertyPrefix + ":p" + std::to_string(i), propertyPrefix + ":" + std::to_string(i)})
            if (std::find(all.begin(), all.end(), candidate) != all.end())
            {
                paramUris.push_back(candidate);
                break;
            }
        // Stops at the first index with neither name.
        if (paramUris.size() != i + 1)
            break;
    }
    // For example, "foo:p0", "foo:p1" and "foo:x" match indices 0 and 1 but fail at 2, so 2 != 3
    // and the list falls back to the plug-in's order. With no parameters, both lists are empty.
    if (paramUris.size() != all.size())
        paramUris = all; // unknown naming: keep the plug-in's own order
}

Plugin::~Plugin() { lilv_world_free(world); }

Instance Plugin::instantiate(size_t block, size_t atomBytes)
{
    Instance in;
    in.lilv = lilv_plugin_instantiate(plugin, rate, features);
    if (in.lilv == nullptr)
        throw std::runtime_error("instantiation failed");
    const size_t numPorts = portList.size();
    // Every vector is sized once, before any port is connected, because resizing later would move
    // the buffers the plug-in holds pointers into.
    in.audio.resize(numPorts);
    in.controls.resize(numPorts);
    in.atoms.resize(numPorts);
    in.atomBytes = atomBytes;
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        switch (portList[p].kind)
        {
        case PortKind::audioIn:
        case PortKind::audioOut:
            in.audio[p].assign(block, 0.0f);
            lilv_instance_connect_port(in.lilv, p, in.audio[p].data());
            break;
        case PortKind::controlIn:
        case PortKind::controlOut:
            in.controls[p] = portList[p].value;
            lilv_instance_connect_port(in.lilv, p, &in.controls[p]);
            break;
        case PortKind::atomIn:
        case PortKind::atomOut:
            // uint64_t elements give 8-byte alignment; the () zero-fills the buffer. For example,
            // atomBytes 100 gives 13 words, which is 104 bytes.
            in.atoms[p].reset(new uint64_t[(atomBytes + 7) / 8]());
            lilv_instance_connect_port(in.lilv, p, in.atoms[p].get());
            break;
        default: lilv_instance_connect_port(in.lilv, p, nullptr);
        }
    }
    return in;
}

void Plugin::restoreStateText(const Instance& instance, const std::string& text)
{
    const LV2_State_Interface& iface = stateInterface(instance);
    StateSource source;
    source.text = &text;
    // The key must match what JUCE's wrapper stores, namely the prefix followed by ":StateString".
    source.key = urids.map((propertyPrefix + ":StateString").c_str());
    source.stringType = urids.map(LV2_ATOM__String);
    // No flags are passed to restore; a status other than success throws.
    if (iface.restore(lilv_instance_get_handle(instance.lilv), StateSource::retrieve, &source, 0, features)
        != LV2_STATE_SUCCESS)
        throw std::runtime_error("the plug-in refused the state");
}

std::string Plugin::saveStateText(const Instance& instance)
{
    const LV2_State_Interface& iface = stateInterface(instance);
    StateSink sink;
    sink.key = urids.map((propertyPrefix + ":StateString").c_str());
    sink.stringType = urids.map(LV2_ATOM__String);
    if (iface.save(lilv_instance_get_handle(instance.lilv), StateSink::store, &sink,
                   LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features)
        != LV2_STATE_SUCCESS)
        return {};
    return sink.text;
}

void Plugin::restoreStateTurtle(const Instance& instance, const std::string& turtle)
{
    LilvState* saved = nullptr;
    // Silenced because lilv and serd print their own messages when the text does not parse.
    quietly([&] { saved = lilv_state_new_from_string(world, &mapF, turtle.c_str()); });
    if (saved == nullptr)
        throw std::runtime_error("not a saved state");
    // A parsed state with no properties is rejected rather than restored as a no-op.
    if (lilv_state_get_num_properties(saved) == 0)
    {
        lilv_state_free(saved);
        throw std::runtime_error("the state holds no property");
    }
    lilv_state_restore(saved, instance.lilv, nullptr, nullptr, 0, features);
    lilv_state_free(saved);
}

std::string Plugin::saveStateTurtle(const Instance& instance, const char* stateUri)
{
    LilvState* state =
        lilv_state_new_from_instance(plugin, instance.lilv, &mapF, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    // Frees a state that has no properties before throwing, so nothing leaks on either error path.
    if (state == nullptr || lilv_state_get_num_properties(state) == 0)
    {
        if (state != nullptr)
            lilv_state_free(state);
        throw std::runtime_error("the plug-in saved no state");
    }
    char* text = lilv_state_to_string(world, &mapF, &unmapF, state, stateUri, nullptr);
    lilv_state_free(state);
    if (text == nullptr)
        throw std::runtime_error("cannot write the state as text");
    // Copies the text before releasing lilv's allocation with lilv_free.
    std::string out = text;
    lilv_free(text);
    return out;
}

} // namespace qphost
