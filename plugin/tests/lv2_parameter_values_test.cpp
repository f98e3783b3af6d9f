// What an LV2 host's generic controls show: the plug-in tells its parameter
// values as patch:Set messages on its atom output, every value once after it
// is made and again after a state is restored, so that the controls show
// what plays and not their own defaults or zero.
#include "lv2_harness.h"

#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>

#include <gtest/gtest.h>

#include <lilv/lilv.h>

#include <map>
#include <optional>

namespace lv2_parameter_values_test {

using namespace qptest;

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kAtomBytes = 16384;

// A host that reads what the plug-in tells on its atom outputs.
struct Host : LilvHost
{
    Host() : LilvHost(kBlock, kAtomBytes) {}

    // One block; the parameter values the plug-in sent after it, by index.
    std::map<int, float> runBlock()
    {
        run(kBlock);
        const auto& ports = plugin.ports();
        std::map<int, float> told;
        const LV2_URID set = plugin.map(LV2_PATCH__Set), property = plugin.map(LV2_PATCH__property),
                       value = plugin.map(LV2_PATCH__value), floatType = plugin.map(LV2_ATOM__Float),
                       uridType = plugin.map(LV2_ATOM__URID), objectType = plugin.map(LV2_ATOM__Object);
        std::map<LV2_URID, int> indexOf;
        for (size_t i = 0; i < plugin.parameters().size(); ++i)
            indexOf[plugin.map(plugin.parameters()[i].c_str())] = static_cast<int>(i);
        for (uint32_t p = 0; p < ports.size(); ++p)
        {
            if (ports[p].kind != qphost::PortKind::atomOut)
                continue;
            const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(instance.atoms[p].get());
            if (seq->atom.type != sequence)
                continue;
            LV2_ATOM_SEQUENCE_FOREACH(seq, ev)
            {
                const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
                if (obj->atom.type != objectType || obj->body.otype != set)
                    continue;
                const LV2_Atom* prop = nullptr;
                const LV2_Atom* val = nullptr;
                lv2_atom_object_get(obj, property, &prop, value, &val, 0);
                if (prop == nullptr || val == nullptr || prop->type != uridType || val->type != floatType)
                    continue;
                const auto it = indexOf.find(reinterpret_cast<const LV2_Atom_URID*>(prop)->body);
                if (it != indexOf.end())
                    told[it->second] = reinterpret_cast<const LV2_Atom_Float*>(val)->body;
            }
        }
        return told;
    }

    // The parameter values the instance's own state holds ("Param_<i>").
    std::map<int, float> savedValues()
    {
        const std::string xml = qphost::juceStateXml(plugin.saveStateText(instance));
        std::map<int, float> values;
        for (size_t i = 0; i < plugin.parameters().size(); ++i)
        {
            const std::string key = " Param_" + std::to_string(i) + "=\"";
            const size_t at = xml.find(key);
            if (at != std::string::npos)
                values[static_cast<int>(i)] = std::stof(xml.substr(at + key.size()));
        }
        return values;
    }
};

void expectEveryValue(const std::map<int, float>& told, const std::map<int, float>& expected, size_t count)
{
    ASSERT_EQ(told.size(), count) << "not every parameter was told";
    for (const auto& [index, value] : expected)
    {
        const auto it = told.find(index);
        ASSERT_NE(it, told.end()) << "parameter " << index;
        EXPECT_NEAR(it->second, value, 1e-5f) << "parameter " << index;
    }
}

} // namespace

// Volume 0.75 and Ambience 0.8 restored; the others keep the values the
// chunk names, and a value the instance had already is told as well.
constexpr const char* kRestored = R"(Param_0="0.75" Param_2="0.8" Param_4="0.25")";

TEST(Lv2ParameterValues, ANewInstanceTellsEveryValueAfterItsFirstBlock)
{
    Host host;
    const size_t count = host.plugin.parameters().size();
    ASSERT_GE(count, 15u);
    const auto told = host.runBlock();
    expectEveryValue(told, host.savedValues(), count);
    EXPECT_TRUE(host.runBlock().empty()) << "unchanged values are not told again";
}

TEST(Lv2ParameterValues, ARestoreTellsEveryValueBeforeAndWhileRunning)
{
    for (const bool running : {false, true})
    {
        SCOPED_TRACE(running ? "restored while running" : "restored before the first block");
        Host host;
        const size_t count = host.plugin.parameters().size();
        if (running)
        {
            host.runBlock();
            host.runBlock();
        }
        host.restore(kRestored);
        const auto told = host.runBlock();
        expectEveryValue(told, host.savedValues(), count);
        EXPECT_NEAR(told.at(0), 0.75f, 1e-6f);
        EXPECT_NEAR(told.at(2), 0.8f, 1e-6f);
        EXPECT_NEAR(told.at(4), 0.25f, 1e-6f);
    }
}

} // namespace lv2_parameter_values_test
