#pragma once
// A small lilv host shared by lv2render, the instance benchmark and the
// plug-in's black-box tests: loads a plug-in of a bundle (the first one unless
// its URI is given), gives it the features JUCE's LV2 wrapper requires (URID
// map and unmap, options with the block bounds and the sample rate, bounded
// block length), instantiates it with a buffer for every port, and moves its
// state in and out.
//
// Beside it, the text form JUCE's LV2 wrapper keeps a state chunk in (the
// "<plugin URI>:StateString" property): the chunk is JUCE's binary XML
// (magic "VC2!", text length, text, NUL), written as its byte count, '.',
// then six bits per character, least significant first.
//
// Errors are thrown as std::runtime_error with a one-line message.

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qphost {

// JUCE's text form of binary data (MemoryBlock::toBase64Encoding): the byte
// count, '.', then six bits per character, least significant first; and
// back (empty when `text` is not one).
std::string juceBase64(std::string_view bytes);
std::string juceBase64Decode(std::string_view text);
// The plug-in's state chunk for an XML text (trailing white space dropped),
// and the XML text of a chunk (empty when `bytes` is not one; what follows
// the text, e.g. a wrapper's private data, is not part of it).
std::string juceStateChunk(std::string_view xml);
std::string juceChunkXml(std::string_view bytes);
// The chunk in the wrapper's text form, and back to the XML text.
std::string juceStateText(std::string_view xml);
std::string juceStateXml(std::string_view text);

struct UridMap
{
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> names{""};

    LV2_URID map(const char* uri);
    static LV2_URID mapC(LV2_URID_Map_Handle h, const char* uri);
    static const char* unmapC(LV2_URID_Unmap_Handle h, LV2_URID id);
};

enum class PortKind
{
    audioIn,
    audioOut,
    controlIn,
    controlOut,
    atomIn,
    atomOut,
    other
};

struct Port
{
    PortKind kind = PortKind::other;
    std::string symbol;
    float value = 0.0f; // a control's default; 1 for lv2:enabled
    bool freeWheel = false;
};

// One instance with a buffer for every port, connected.
struct Instance
{
    LilvInstance* lilv = nullptr;
    std::vector<std::vector<float>> audio; // audio ports: `block` samples
    std::vector<float> controls;           // control ports: their values
    std::vector<std::unique_ptr<uint64_t[]>> atoms;
    size_t atomBytes = 0;

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Instance(Instance&& other) noexcept;
    Instance& operator=(Instance&&) = delete;
    ~Instance();

    // Writes an empty sequence into atom input `port` and marks atom output
    // ports as free space, as a host does before each run.
    void clearAtomInput(uint32_t port, LV2_URID sequenceType) const;
    void offerAtomOutput(uint32_t port, LV2_URID chunkType) const;
};

class Plugin
{
public:
    // The plug-in `uri` of `bundle`, the first one (lilv's order, by URI)
    // when `uri` is empty; the options announce `rate` and blocks of
    // `minBlock` to `maxBlock` frames (nominal `maxBlock`).
    Plugin(const std::string& bundle, double rate, int32_t maxBlock, int32_t minBlock, const std::string& uri = {});
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& uri() const { return pluginUri; }
    const std::vector<Port>& ports() const { return portList; }
    const std::vector<uint32_t>& audioInputs() const { return audioIns; }
    const std::vector<uint32_t>& audioOutputs() const { return audioOuts; }
    // Parameter URIs by index, in the order the plug-in lists them.
    const std::vector<std::string>& parameters() const { return paramUris; }
    LV2_URID map(const char* uri) { return urids.map(uri); }
    LV2_URID_Map* mapFeature() { return &mapF; }

    // Instantiates and connects every port (audio buffers of `block` frames,
    // atom buffers of `atomBytes`, controls at their defaults).
    Instance instantiate(size_t block, size_t atomBytes);

    // Restores the state chunk in the wrapper's text form through the
    // plug-in's state interface.
    void restoreStateText(const Instance& instance, const std::string& text);
    // The instance's state chunk in that form (empty when it saves none).
    std::string saveStateText(const Instance& instance);
    // Restores / saves a whole state as lilv's Turtle text, as a host's
    // session does.
    void restoreStateTurtle(const Instance& instance, const std::string& turtle);
    std::string saveStateTurtle(const Instance& instance, const char* stateUri);

private:
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    std::string pluginUri;
    std::string propertyPrefix; // what JUCE names the properties after
    UridMap urids;
    LV2_URID_Map mapF{};
    LV2_URID_Unmap unmapF{};
    int32_t maxBlock = 0, minBlock = 0, nominalBlock = 0;
    float rateF = 0.0f;
    double rate = 0.0;
    LV2_Options_Option options[5]{};
    LV2_Feature mapFeatureF{}, unmapFeatureF{}, optionsF{}, boundedF{};
    const LV2_Feature* features[5]{};
    std::vector<Port> portList;
    std::vector<uint32_t> audioIns, audioOuts;
    std::vector<std::string> paramUris;
};

} // namespace qphost
