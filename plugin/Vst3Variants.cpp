// The VST3 binary's factory: JUCE's (its GetPluginFactory renamed
// juceGetPluginFactory, see CMakeLists.txt), with an audio effect class per
// input variant besides JUCE's own, which stays the stereo plug-in under the
// class ID saved sessions name. A host that keeps a VST3 at its default bus
// layout (Ardour 7) sees a variant's inputs as its layout's channels: each
// variant class is JUCE's component made while the variant is pending
// (InputVariants.h), so its processor starts with the variant's input bus.
// The edit controller is JUCE's, shared; the variants' class IDs are JUCE's
// with the last word replaced by the variant's code, so they stay the same
// from build to build.
#include "InputVariants.h"

#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/base/ipluginbase.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

// The factory JUCE's wrapper builds; every call that the variant classes do not answer is passed
// on to it.
extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace {

using namespace Steinberg;

// Entry 0 of kVariants is the stereo plug-in, which is JUCE's own class, so variant class v here
// stands for entry v + 1.
constexpr int32 kVariantClasses = static_cast<int32>(QPVariants::kVariants.size()) - 1;
// The category of an audio effect's component class (ivstaudioprocessor.h).
constexpr char kAudioEffectClass[] = "Audio Module Class";

// JUCE's classes keep their indices, and the variant classes are listed after them. A variant
// index is answered from copies of JUCE's component info that carry the variant's ID and name.
class VariantFactory final : public IPluginFactory3
{
public:
    // Takes over the reference the caller got from juceGetPluginFactory; the destructor releases
    // it.
    explicit VariantFactory(IPluginFactory* juceFactory) : juce(juceFactory)
    {
        juce->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&juce2));
        juce->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&juce3));
        juceClasses = juce->countClasses();
        // Only the first class in the audio effect category gets variants. If JUCE's factory lacks
        // IPluginFactory2 or IPluginFactory3, or has no such class, variants stays 0 and the
        // factory lists JUCE's classes alone.
        for (int32 i = 0; i < juceClasses && juce2 != nullptr && juce3 != nullptr; ++i)
        {
            PClassInfo2 info{};
            if (juce2->getClassInfo2(i, &info) != kResultOk || std::strcmp(info.category, kAudioEffectClass) != 0)
                continue;
            PClassInfoW wide{};
            juce3->getClassInfoUnicode(i, &wide);
            // The ID that createInstance asks JUCE for whenever a variant class is requested.
            std::memcpy(juceComponent, info.cid, sizeof(TUID));
            for (int32 v = 0; v < kVariantClasses; ++v)
                makeVariant(v, info, wide);
            // Set only after every info is filled, so countClasses and variantAt expose no
            // half-made class.
            variants = kVariantClasses;
            break;
        }
    }

    ~VariantFactory()
    {
        // Each successful queryInterface added a reference, so each interface held is released,
        // with the base factory last.
        for (FUnknown* f : {static_cast<FUnknown*>(juce3), static_cast<FUnknown*>(juce2), static_cast<FUnknown*>(juce)})
            if (f != nullptr)
                f->release();
    }

    VariantFactory(const VariantFactory&) = delete;
    VariantFactory& operator=(const VariantFactory&) = delete;

    // This one object answers for all four factory interfaces; every query that succeeds adds a
    // reference.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return ++refs; }

    uint32 PLUGIN_API release() override;

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return juce->getFactoryInfo(info); }

    // Example: with juceClasses 2 and variants 3, indices 0 and 1 are JUCE's and indices 2 to 4
    // are the variants.
    int32 PLUGIN_API countClasses() override { return juceClasses + variants; }

    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        if (const int32 v = variantAt(index); v >= 0 && info != nullptr)
        {
            // PClassInfo has no room for PClassInfo2's extra fields, so only the shared fields are
            // copied.
            std::memcpy(info->cid, infos[static_cast<size_t>(v)].cid, sizeof(TUID));
            info->cardinality = infos[static_cast<size_t>(v)].cardinality;
            std::memcpy(info->category, infos[static_cast<size_t>(v)].category, sizeof info->category);
            std::memcpy(info->name, infos[static_cast<size_t>(v)].name, sizeof info->name);
            return kResultOk;
        }
        return juce->getClassInfo(index, info);
    }

    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        if (const int32 v = variantAt(index); v >= 0 && info != nullptr)
        {
            *info = infos[static_cast<size_t>(v)];
            return kResultOk;
        }
        return juce2 != nullptr ? juce2->getClassInfo2(index, info) : kNotImplemented;
    }

    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        if (const int32 v = variantAt(index); v >= 0 && info != nullptr)
        {
            *info = wideInfos[static_cast<size_t>(v)];
            return kResultOk;
        }
        return juce3 != nullptr ? juce3->getClassInfoUnicode(index, info) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        // A variant's ID is swapped for JUCE's component ID, and the instance is created while
        // variant v + 1 is pending. The processor JUCE builds then takes that variant's input bus,
        // and the pending variant ends when the call returns. Any other ID, the controller's
        // included, goes straight to JUCE.
        for (int32 v = 0; v < variants && cid != nullptr; ++v)
            if (std::memcmp(cid, infos[static_cast<size_t>(v)].cid, sizeof(TUID)) == 0)
            {
                const QPVariants::ScopedVariant pending(v + 1);
                return juce->createInstance(reinterpret_cast<FIDString>(juceComponent), iid, obj);
            }
        return juce->createInstance(cid, iid, obj);
    }

    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        return juce3 != nullptr ? juce3->setHostContext(context) : kNotImplemented;
    }

private:
    int32 variantAt(int32 index) const noexcept
    {
        // Example: with juceClasses 2 and variants 3, index 4 gives variant 2 and index 1 gives
        // -1.
        return index >= juceClasses && index < juceClasses + variants ? index - juceClasses : -1;
    }

    void makeVariant(int32 v, const PClassInfo2& info, const PClassInfoW& wide)
    {
        const QPVariants::SVariant& variant = QPVariants::kVariants[static_cast<size_t>(v + 1)];
        PClassInfo2& out = infos[static_cast<size_t>(v)];
        PClassInfoW& outWide = wideInfos[static_cast<size_t>(v)];
        out = info;
        outWide = wide;
        // Writes vst3Code big-endian into bytes 12 to 15, the last word of the ID; code 0x11223344
        // gives bytes 0x11, 0x22, 0x33, 0x44. The other twelve bytes stay JUCE's.
        for (int b = 0; b < 4; ++b)
            out.cid[12 + b] = static_cast<char>((variant.vst3Code >> (24 - 8 * b)) & 0xff);
        std::memcpy(outWide.cid, out.cid, sizeof(TUID));
        const std::string name = std::string(info.name) + variant.nameSuffix;
        std::memset(out.name, 0, sizeof out.name);
        std::memset(outWide.name, 0, sizeof outWide.name);
        // Copies at most kNameSize - 1 characters, so the zeroed buffers keep their terminator.
        // Each byte is widened on its own, which gives the same text in both buffers for ASCII
        // names.
        for (size_t i = 0; i < name.size() && i + 1 < static_cast<size_t>(PClassInfo::kNameSize); ++i)
        {
            out.name[i] = name[i];
            outWide.name[i] = static_cast<char16>(static_cast<unsigned char>(name[i]));
        }
    }

    IPluginFactory* juce;
    IPluginFactory2* juce2 = nullptr;
    IPluginFactory3* juce3 = nullptr;
    int32 juceClasses = 0;
    int32 variants = 0;
    TUID juceComponent{};
    std::array<PClassInfo2, kVariantClasses> infos{};
    std::array<PClassInfoW, kVariantClasses> wideInfos{};
    // Starts at 1 for the reference GetPluginFactory hands out when it creates the factory.
    std::atomic<uint32> refs{1};
};

// The factory handed out; it is cleared when its last reference goes, so the next GetPluginFactory
// builds a new one.
VariantFactory* g_factory = nullptr;

uint32 PLUGIN_API VariantFactory::release()
{
    const uint32 left = --refs;
    if (left == 0)
    {
        if (g_factory == this)
            g_factory = nullptr;
        delete this;
    }
    return left;
}

} // namespace

// While a factory is held, every call returns that same factory with one more reference.
extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    // Hosts ask for the factory on one thread, as JUCE's own assumes.
    if (g_factory == nullptr)
    {
        IPluginFactory* juceFactory = juceGetPluginFactory();
        if (juceFactory == nullptr)
            return nullptr;
        g_factory = new VariantFactory(juceFactory);
    }
    else
        g_factory->addRef();
    return g_factory;
}
