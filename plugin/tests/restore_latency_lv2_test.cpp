// A state in each centre mode restored in the real LV2 through a plain lilv
// host, before the first block and while blocks run: the latency port reads
// the delay the outputs play with (restore_latency.h).
#include "lv2_harness.h"
#include "restore_latency.h"

#include <memory>

namespace restore_latency_lv2_test {

using namespace qptest;
namespace rl = qptest::restore_latency;

namespace {

// The latency port read after each block.
class Host : LilvHost
{
public:
    Host() : LilvHost(rl::kBlock)
    {
        const auto& ports = plugin.ports();
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == qphost::PortKind::controlOut && ports[p].symbol == "latency")
                latencyPort = p;
    }

    using LilvHost::restore;

    long run(const std::vector<float>& left, std::array<std::vector<float>, 3>& lrc)
    {
        const auto& ins = plugin.audioInputs();
        std::copy(left.begin(), left.end(), instance.audio[ins.at(0)].begin());
        std::fill(instance.audio[ins.at(1)].begin(), instance.audio[ins.at(1)].end(), 0.0f);
        LilvHost::run(rl::kBlock);
        for (size_t o = 0; o < lrc.size(); ++o)
            lrc[o] = instance.audio[plugin.audioOutputs().at(o)];
        return std::lround(instance.controls.at(latencyPort));
    }

private:
    uint32_t latencyPort = UINT32_MAX;
};

} // namespace

TEST(RestoreLatency, TheLv2LatencyPortReadsTheDelayOfEveryRestoredCentreMode)
{
    for (const rl::Case& c : rl::cases())
        rl::check(c, [] { return std::make_unique<Host>(); });
}

} // namespace restore_latency_lv2_test
