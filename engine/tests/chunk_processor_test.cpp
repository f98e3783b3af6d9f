// The plug-in state chunk through the processor: what a saved chunk brings
// back into another instance, and which chunks are refused.
#include "proc_fixture.h"

#include "QPControl.h"
#include "conv_unit_fixture.h"

#include <cstring>
#include <vector>

using namespace proctest;

namespace {

// Tests the processor's state chunk: a chunk saved by one prepared instance and restored into
// another, a restore before the first prepare, and chunks that are not the processor's XML. The
// fixture points QP_BUNDLE_FOLDER at a fresh temporary folder holding synthetic rooms of 64
// samples under the four room file names, then restores the variable and removes the folder.
// prepared() makes a controlled processor, prepares it at 48 kHz with 512-sample blocks and waits
// for the preset thread, so its state is settled before a test reads it.
class ChunkProcessor : public ProcessorTest
{
protected:
    // Short synthetic rooms under the real names keep unit building quick.
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX and creates the folder; any earlier QP_BUNDLE_FOLDER value
        // is kept for TearDown.
        char pattern[] = "/tmp/qp_chunk_bundleXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        if (const char* old = std::getenv("QP_BUNDLE_FOLDER"))
            savedFolder = old;
        setenv("QP_BUNDLE_FOLDER", folder.c_str(), 1);
        conv_unit_test::SyntheticRoom room;
        room.length = 64;
        for (const char* name : {"QPSmall.zir", "QPMedium.zir", "QPLarge.zir", "QPOpen.zir"})
            conv_unit_test::WriteSyntheticRoom(folder + "/" + name, room);
    }
    void TearDown() override
    {
        // An empty savedFolder stands for an unset variable, so it is removed again.
        if (savedFolder.empty())
            unsetenv("QP_BUNDLE_FOLDER");
        else
            setenv("QP_BUNDLE_FOLDER", savedFolder.c_str(), 1);
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    static SQPState StateOf(CQPProcessor& p)
    {
        SQPState s;
        p.getControl()->_GetState(s);
        return s;
    }
    static std::unique_ptr<CQPProcessor> prepared()
    {
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 512);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    }

    std::string folder;
    std::string savedFolder;
};

TEST_F(ChunkProcessor, ASavedChunkRestoresModesAndRoutingButNoParameter)
{
    auto source = prepared();
    source->SetOutputMode(4);
    source->getControl()->SetOutChannel(15, kLabelHL);
    source->getControl()->SetCenterMode(0);
    source->setParameter(kParamDepth, 0.9f);
    juce::MemoryBlock chunk;
    source->getStateInformation(chunk);
    // The chunk is JUCE binary XML; its root tag and attributes show the output mode and
    // FollowDAWvolume being saved.
    const std::unique_ptr<juce::XmlElement> xml = juce::AudioProcessor::getXmlFromBinary(chunk.getData(),
                                                                                         static_cast<int>(chunk.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("Quin-Tara-Pro"));
    EXPECT_EQ(xml->getIntAttribute("Output_Mode"), 4);
    EXPECT_EQ(xml->getIntAttribute("FollowDAWvolume"), 1);

    auto target = prepared();
    // The chunk carries modes and routing but no parameter, so the target keeps its own 0.2 depth,
    // not the source's 0.9, in both the parameter and the state.
    target->setParameter(kParamDepth, 0.2f);
    target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    // The restore is applied through the preset thread, so the test waits before reading state.
    ASSERT_TRUE(target->getControl()->WaitForPresetThread());
    const SQPState s = StateOf(*target);
    EXPECT_EQ(s.nOutputMode, 4);
    EXPECT_EQ(s.nCenterMode, 0);
    EXPECT_EQ(s.nOutputRouting[kLabelHL], 15);
    EXPECT_EQ(target->getOutputMode(), 4);
    EXPECT_EQ(target->getCenterMode(), 0);
    EXPECT_EQ(target->getLabelOutput(kLabelHL), 15);
    EXPECT_EQ(target->getParameter(kParamDepth), 0.2f);
    EXPECT_FLOAT_EQ(s.fDepthValue, 0.2f);
}

TEST_F(ChunkProcessor, BeforeTheFirstPrepareARestoreOnlyFillsTheState)
{
    auto source = prepared();
    source->SetOutputMode(6);
    juce::MemoryBlock chunk;
    source->getStateInformation(chunk);

    // Unprepared, the restore only stores mode 6 in the state; the live mode changes at the first
    // prepareToPlay.
    auto target = makeControlledProcessor();
    const int before = target->getOutputMode();
    target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    EXPECT_EQ(target->getOutputMode(), before);
    EXPECT_EQ(StateOf(*target).nOutputMode, 6);
    target->prepareToPlay(48000.0, 512);
    ASSERT_TRUE(target->getControl()->WaitForPresetThread());
    EXPECT_EQ(target->getOutputMode(), 6);
}

TEST_F(ChunkProcessor, OtherChunksGoToTheLegacyReaderWhichTakesOneSize)
{
    auto p = prepared();
    const SQPState before = StateOf(*p);

    // Binary XML with another root, and plain bytes of the wrong sizes.
    juce::XmlElement other("Other");
    other.setAttribute("Output_Mode", 6);
    juce::MemoryBlock otherChunk;
    juce::AudioProcessor::copyXmlToBinary(other, otherChunk);
    // Neither XML with another root nor raw data of 2791 bytes, size 0 or a null pointer may
    // change any byte of the state.
    p->setStateInformation(otherChunk.getData(), static_cast<int>(otherChunk.getSize()));
    std::vector<unsigned char> bytes(2791, 0x5a);
    p->setStateInformation(bytes.data(), 2791);
    p->setStateInformation(bytes.data(), 0);
    p->setStateInformation(nullptr, 2792);
    SQPState now = StateOf(*p);
    EXPECT_EQ(std::memcmp(&before, &now, sizeof now), 0);

    // 2792 bytes that are not XML: the legacy state, bounded and applied.
    SQPState legacy = QPState::s_StateDefault;
    legacy.nOutputMode = 5;
    legacy.nCenterMode = 77;
    legacy.nOutputRouting[kLabelT] = 300;
    bytes.assign(2792, 0);
    std::memcpy(bytes.data(), &legacy, sizeof legacy);
    // Output mode 5 is kept, center mode 77 is expected back as 5, and routing 300 must end within
    // -1 to 15 like every other entry.
    p->setStateInformation(bytes.data(), 2792);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    now = StateOf(*p);
    EXPECT_EQ(now.nOutputMode, 5);
    EXPECT_EQ(now.nCenterMode, 5);
    for (int l = 0; l < kNumLabels; ++l)
    {
        EXPECT_GE(now.nOutputRouting[l], -1) << l;
        EXPECT_LE(now.nOutputRouting[l], 15) << l;
    }
    EXPECT_EQ(p->getOutputMode(), 5);
    EXPECT_EQ(p->getCenterMode(), 5);
}

} // namespace
