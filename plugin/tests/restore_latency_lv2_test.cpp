// A state in each centre mode restored in the real LV2 through a plain lilv
// host, before the first block and while blocks run: the latency port reads
// the delay the outputs play with (restore_latency.h).
#include "lv2_harness.h"
#include "restore_latency.h"

#include <lv2/atom/atom.h>

#include <lilv/lilv.h>

#include <memory>

namespace restore_latency_lv2_test {

using namespace qptest;
namespace rl = qptest::restore_latency;

namespace {

constexpr size_t kAtomBytes = 16384;

class Host
{
public:
    Host()
    {
        const auto& ports = plugin.ports();
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == qphost::PortKind::controlOut && ports[p].symbol == "latency")
                latencyPort = p;
    }
    ~Host()
    {
        if (active)
            lilv_instance_deactivate(instance.lilv);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void restore(const std::string& attributes)
    {
        plugin.restoreStateText(instance, qphost::juceStateText("<Quin-Tara-Pro " + attributes + "/>"));
    }

    long run(const std::vector<float>& left, std::array<std::vector<float>, 3>& lrc)
    {
        if (!active)
        {
            lilv_instance_activate(instance.lilv);
            active = true;
        }
        const auto& ins = plugin.audioInputs();
        std::copy(left.begin(), left.end(), instance.audio[ins.at(0)].begin());
        std::fill(instance.audio[ins.at(1)].begin(), instance.audio[ins.at(1)].end(), 0.0f);
        const auto& ports = plugin.ports();
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == qphost::PortKind::atomIn)
                instance.clearAtomInput(p, sequence);
            else if (ports[p].kind == qphost::PortKind::atomOut)
                instance.offerAtomOutput(p, chunk);
        lilv_instance_run(instance.lilv, static_cast<uint32_t>(rl::kBlock));
        for (size_t o = 0; o < lrc.size(); ++o)
            lrc[o] = instance.audio[plugin.audioOutputs().at(o)];
        return std::lround(instance.controls.at(latencyPort));
    }

private:
    qphost::Plugin plugin{QP_LV2_BUNDLE, 48000.0, static_cast<int32_t>(rl::kBlock), 1};
    qphost::Instance instance = plugin.instantiate(rl::kBlock, kAtomBytes);
    const LV2_URID sequence = plugin.map(LV2_ATOM__Sequence);
    const LV2_URID chunk = plugin.map(LV2_ATOM__Chunk);
    uint32_t latencyPort = UINT32_MAX;
    bool active = false;
};

} // namespace

TEST(RestoreLatency, TheLv2LatencyPortReadsTheDelayOfEveryRestoredCentreMode)
{
    for (const rl::Case& c : rl::cases())
        rl::check(c, [] { return std::make_unique<Host>(); });
}

} // namespace restore_latency_lv2_test
