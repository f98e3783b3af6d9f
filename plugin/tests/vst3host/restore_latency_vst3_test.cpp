// A state in each centre mode restored in the processor as the VST3 wrapper
// makes it, before preparation and while blocks run: getLatencySamples, which
// the wrapper hands the host, is the delay the outputs play with
// (restore_latency.h).
#include "proc_fixture.h"
#include "restore_latency.h"
#include "wrapper_flavour.h"

#include <memory>

namespace restore_latency_vst3_test {

using namespace proctest;
namespace rl = qptest::restore_latency;

namespace {

class Host
{
public:
    Host()
    {
        const qptest::MadeBy madeBy(juce::AudioProcessor::wrapperType_VST3);
        p = std::make_unique<CQPProcessor>();
    }

    void restore(const std::string& attributes)
    {
        const auto xml = juce::parseXML("<Quin-Tara-Pro " + attributes + "/>");
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary(*xml, chunk);
        p->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    }

    long run(const std::vector<float>& left, std::array<std::vector<float>, 3>& lrc)
    {
        if (!prepared)
        {
            p->prepareToPlay(48000.0, static_cast<int>(rl::kBlock));
            prepared = true;
        }
        const int n = static_cast<int>(rl::kBlock);
        juce::AudioBuffer<float> b(std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels()), n);
        b.clear();
        b.copyFrom(0, 0, left.data(), n);
        process(*p, b);
        for (size_t o = 0; o < lrc.size(); ++o)
        {
            const float* y = b.getReadPointer(static_cast<int>(o));
            lrc[o].assign(y, y + n);
        }
        return p->getLatencySamples();
    }

private:
    std::unique_ptr<CQPProcessor> p;
    bool prepared = false;
};

class RestoreLatency : public ProcessorTest
{
};

} // namespace

TEST_F(RestoreLatency, TheVst3ReportsTheDelayOfEveryRestoredCentreMode)
{
    for (const rl::Case& c : rl::cases())
        rl::check(c, [] { return std::make_unique<Host>(); });
}

} // namespace restore_latency_vst3_test
