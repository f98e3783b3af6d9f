// The processor's helpers: the held-peak meter, the deletion list and the
// user settings file.
#include "DeletionList.h"
#include "PeakSustainer.h"
#include "UserSettings.h"
#include "proc_fixture.h"

#include <cstdlib>

using namespace proctest;

// Each case feeds the peaks in order to a fresh meter, which then holds the largest of the last
// `blocks` of them. For example, 3 blocks over 0.5, 0.2, 0.1, 0.1, 0.05 keeps 0.1, 0.1, 0.05 and
// holds 0.1.
TEST(ProcPeakSustainer, HoldsTheLargestOfTheLastNPeaks)
{
    struct Case
    {
        int blocks;
        std::vector<float> peaks;
        float held;
    };
    const Case cases[] = {
        {3, {0.5f, 0.2f, 0.1f}, 0.5f},
        {3, {0.5f, 0.2f, 0.1f, 0.1f}, 0.2f},
        {3, {0.5f, 0.2f, 0.1f, 0.1f, 0.05f}, 0.1f},
        {1, {0.9f, 0.3f}, 0.3f},
        {4, {0.1f, 0.4f, 0.4f, 0.2f, 0.3f, 0.1f}, 0.4f}, // the later of two equal maxima stays
        {0, {0.7f, 0.6f}, 0.6f},                          // 0 is taken as 1
        {5000, {0.7f}, 0.7f},                             // limited to 1024
    };
    for (const auto& c : cases)
    {
        // A new meter per case, so no history carries over from the case before.
        PeakSustainer m;
        m.setNumSustainBlocks(c.blocks);
        for (float p : c.peaks)
            m.addPeak(p);
        EXPECT_FLOAT_EQ(m.getSustainedPeak(), c.held) << "blocks " << c.blocks << " after " << c.peaks.size();
    }
    PeakSustainer big;
    big.setNumSustainBlocks(5000);
    EXPECT_EQ(big.getNumSustainBlocks(), PeakSustainer::kMaxBlocks);
    // 3000 peaks overrun the 1024-block window, so the 1.0 at peak 10 has long dropped out and
    // only 0.01 remains.
    for (int i = 0; i < 3000; ++i)
        big.addPeak(i == 10 ? 1.0f : 0.01f);
    EXPECT_FLOAT_EQ(big.getSustainedPeak(), 0.01f);
    big.addPeak(0.5f);
    // Clearing the history drops even the 0.5 just added, so the held value falls to 0.
    big.clearHistory();
    EXPECT_EQ(big.getSustainedPeak(), 0.0f);
}

namespace proc_support_test {
// Each destruction bumps the shared counter, so `deleted` counts every object that was destroyed,
// whether by the list or by the test.
struct Counted
{
    explicit Counted(int& counter) : count(counter) {}
    ~Counted() { ++count; }
    int& count;
};

TEST(ProcDeletionList, BoundedListRefusesWhenFullAndDeletesEverything)
{
    int deleted = 0;
    CDeletionList<Counted, 4> list;
    std::vector<Counted*> kept;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(list.push(new Counted(deleted)));
    auto* extra = new Counted(deleted);
    EXPECT_FALSE(list.push(extra)) << "full";
    // A null push reports success but takes no slot: the size stays 4.
    EXPECT_TRUE(list.push(nullptr));
    EXPECT_EQ(list.size(), 4);
    // Freeing one slot (deleted becomes 1) is what lets the refused object in. deleteAll then
    // destroys the 4 held objects, for 5 in all.
    EXPECT_TRUE(list.deleteOne());
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(list.push(extra));
    EXPECT_EQ(list.deleteAll(), 4);
    EXPECT_EQ(deleted, 5);
    EXPECT_FALSE(list.deleteOne());
    // These three stay in `list` until the final deleteAll, so only the scoped list's one object
    // raises the count to 6.
    for (int i = 0; i < 3; ++i)
        list.push(new Counted(deleted));
    {
        CDeletionList<Counted, 4> scoped;
        scoped.push(new Counted(deleted));
    }
    EXPECT_EQ(deleted, 6) << "the destructor empties the list";
    list.deleteAll();
}

// Four threads make 128 pushes into 64 slots: exactly 64 must be taken. The refused ones are
// collected under a mutex and deleted only after the count of 64 is checked.
TEST(ProcDeletionList, ConcurrentPushersNeverLoseOrDuplicateAnObject)
{
    int deleted = 0;
    CDeletionList<Counted, 64> list;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    std::mutex refusedMutex;
    std::vector<Counted*> refused;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 32; ++i)
            {
                auto* c = new Counted(deleted);
                if (list.push(c))
                    ++accepted;
                else
                {
                    const std::lock_guard<std::mutex> lock(refusedMutex);
                    refused.push_back(c);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 64);
    EXPECT_EQ(list.deleteAll(), 64);
    EXPECT_EQ(deleted, 64);
    for (auto* c : refused)
        delete c;
}

class ProcSettings : public ProcessorTest
{
};

// The file is deleted first, so open() starts from the default drag mode of 3.
TEST_F(ProcSettings, SettingsFileLivesUnderTheConfigRootAndKeepsTheDragMode)
{
    const juce::File root = testConfigRoot();
    const juce::File expected = root.getChildFile("KivoTechnologies").getChildFile("QuintaraPro.settings");
    EXPECT_EQ(UserSettings::settingsFile(), expected);
    expected.deleteFile();
    {
        auto file = UserSettings::open();
        EXPECT_EQ(UserSettings::getDragMode(*file), 3);
        UserSettings::setDragMode(*file, 1);
    } // saved at the latest when closed
    ASSERT_TRUE(expected.existsAsFile());
    // The closed file must exist and parse as XML.
    auto xml = juce::parseXML(expected);
    ASSERT_NE(xml, nullptr);
    {
        auto file = UserSettings::open();
        EXPECT_EQ(UserSettings::getDragMode(*file), 1);
        EXPECT_EQ(file->getIntValue("dragmode", -1), 1) << "keys compare without case";
    }
    // The processor opens the same file.
    auto p = makeProcessor();
    ASSERT_NE(p->getSettingsFile(), nullptr);
    EXPECT_EQ(p->getSettingsFile()->getFile(), expected);
    expected.deleteFile();
}

// A relative or empty XDG_CONFIG_HOME, or an unset one, must all give ~/.config.
TEST_F(ProcSettings, RelativeOrEmptyConfigHomeFallsBackToDotConfig)
{
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", "");
    const juce::File dotConfig = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
    for (const char* value : {"relative/dir", ""})
    {
        setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(UserSettings::configRoot(), dotConfig) << value;
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserSettings::configRoot(), dotConfig);
    // Restoring the saved value must lead back to the fixture's own config root.
    setenv("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
    EXPECT_EQ(UserSettings::configRoot(), testConfigRoot());
}

} // namespace proc_support_test
