// The session client's configuration in the plug-in state chunk: written
// first, taken inside one configuration edit on restore, and what it brings
// back (id, name, connections, mute state, page) or refuses.
#include "HostIdentity.h"
#include "QPStateChunk.h"
#include "lipc/lipc_client_serialization.h"
#include "short_rooms_fixture.h"

#include <cstring>
#include <vector>

using namespace proctest;

namespace chunk_client_test {

// Test fixture whose helpers round-trip a processor's state through JUCE's binary XML form, so
// each test can read, edit and re-apply a saved chunk.
class ChunkClient : public ShortRoomsProcessorTest
{
protected:
    static juce::MemoryBlock chunkOf(CQPProcessor& p)
    {
        juce::MemoryBlock chunk;
        p.getStateInformation(chunk);
        return chunk;
    }
    // Returns null when the bytes are not JUCE binary XML, so callers assert non-null before
    // reading attributes.
    static std::unique_ptr<juce::XmlElement> xmlOf(const juce::MemoryBlock& chunk)
    {
        return juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize()));
    }
    // Wraps the XML in the same binary form getStateInformation writes, so setStateInformation
    // takes the XML path; it does not wait for the preset thread, and callers that read modes
    // afterwards wait themselves.
    static void restore(CQPProcessor& p, const juce::XmlElement& xml)
    {
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary(xml, chunk);
        p.setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    }
    // Linear search of the client's connections by exact source and target IDs; the cast selects
    // the LIPC::Client accessor; nullptr means no such connection and is how absence is asserted.
    static const LIPC::Connection* find(const CQPProcessor& p, const char* source, const char* target)
    {
        for (const auto& c : static_cast<const LIPC::Client&>(p).configGetConnections())
            if (c.mSource == source && c.mTarget == target)
                return &c;
        return nullptr;
    }
};

TEST_F(ChunkClient, TheConfigurationComesFirstAndTravelsWithTheRestOfTheState)
{
    auto source = prepared();
    const std::string id = source->configGetClientID();
    source->configSetName("Lead vocal");
    // All three connections are made inside one edit; off-1 is connected and then disconnected, so
    // it exists in the configuration but must not be saved.
    source->configBeginEdit();
    source->configEditConnection(LIPC::ClientID(id), LIPC::ClientID("bus-1")).setDirect(true);
    LIPC::Connection& mixer = source->configEditConnection(LIPC::ClientID(id), LIPC::ClientID("mix-1"));
    mixer.setDirect(true);
    mixer.mOwner = LIPC::ClientID("bus-1");
    source->configEditConnection(LIPC::ClientID(id), LIPC::ClientID("off-1")).setDirect(true);
    source->configDisconnect(LIPC::ClientID(id), LIPC::ClientID("off-1"));
    source->configEndEdit();
    source->setParameter(kParamSolo, 1.0f); // the state flag word's solo bit
    // Solo is applied asynchronously, so the wait must come before offline parameter 0 is read;
    // bit value 2 of that float is the solo bit checked next.
    ASSERT_TRUE(source->waitForParameterApplier(5000)); // applied off the calling thread
    source->SetPanelIndex(1);
    source->SetOutputMode(5);
    ASSERT_TRUE(source->getControl()->WaitForPresetThread());
    const float flags = source->getOfflineParameter(0);
    EXPECT_EQ(static_cast<int>(flags) & 2, 2);

    const juce::MemoryBlock chunk = chunkOf(*source);
    const auto xml = xmlOf(chunk);
    ASSERT_NE(xml, nullptr);
    // Position matters as well as presence: the configuration attributes must be the first three,
    // ahead of every other state attribute.
    ASSERT_GE(xml->getNumAttributes(), 3);
    EXPECT_EQ(xml->getAttributeName(0), "ClientID");
    EXPECT_EQ(xml->getAttributeName(1), "ClientName");
    EXPECT_EQ(xml->getAttributeName(2), "MuteState");
    EXPECT_EQ(xml->getStringAttribute("ClientID"), juce::String(id));
    EXPECT_EQ(xml->getStringAttribute("ClientName"), "Lead vocal");
    EXPECT_EQ(xml->getDoubleAttribute("MuteState"), static_cast<double>(flags));
    EXPECT_EQ(xml->getIntAttribute("PanelIndex"), 1);
    // Two children are bus-1 and mix-1; off-1 is dropped because it was disconnected.
    EXPECT_EQ(xml->getNumChildElements(), 2) << "the switched-off connection is not saved";
    EXPECT_EQ(xml->getChildByName("AAX"), nullptr);

    auto target = prepared();
    // A fresh prepared instance starts with exactly one auto-connect rule; after the restore the
    // count drops to 0.
    const int rulesBefore = target->configGetAutoConnectCount();
    EXPECT_EQ(rulesBefore, 1);
    ASSERT_FALSE(target->isStateLoaded());
    target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    ASSERT_TRUE(target->getControl()->WaitForPresetThread());
    // isStateLoaded flips only after the preset thread has finished applying the chunk.
    EXPECT_TRUE(target->isStateLoaded()) << "a taken configuration counts as a loaded state";
    EXPECT_EQ(target->configGetClientID(), id);
    EXPECT_EQ(target->configGetName(), "Lead vocal");
    EXPECT_EQ(target->getOfflineParameter(0), flags);
    EXPECT_EQ(static_cast<int>(target->getOfflineParameter(6)) & 2, 2);
    EXPECT_EQ(target->configGetAutoConnectCount(), 0) << "the restored connections replace the rules";
    ASSERT_NE(find(*target, id.c_str(), "bus-1"), nullptr);
    const LIPC::Connection* m = find(*target, id.c_str(), "mix-1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mOwner, "bus-1");
    EXPECT_TRUE(m->isDirect());
    EXPECT_EQ(find(*target, id.c_str(), "off-1"), nullptr);
    EXPECT_EQ(target->GetPanelIndex(), 1);
    EXPECT_EQ(target->getOutputMode(), 5);
    EXPECT_EQ(target->getParameter(kParamSolo), 1.0f);
}

TEST_F(ChunkClient, AStateIntoAnInstanceThatHasSentKeepsItsSessionIdentity)
{
    auto source = prepared();
    const auto xml = xmlOf(chunkOf(*source));
    ASSERT_NE(xml, nullptr);

    auto running = prepared();
    const std::string id = running->configGetClientID();
    // Blocks that reach the session: more than 40 of them.
    for (int i = 0; i < 41; ++i)
    {
        auto b = noiseBuffer(14, 2, 512, unsigned(i));
        process(*running, b);
    }
    ASSERT_EQ(running->getSentBlockCount(), 41);
    // A copy of a fresh chunk with only non-configuration attributes changed, so the test can tell
    // the refused configuration apart from the accepted remainder.
    juce::XmlElement changed(*xml);
    changed.setAttribute("Output_Mode", 6);
    changed.setAttribute("PanelIndex", 1);
    restore(*running, changed);
    ASSERT_TRUE(running->getControl()->WaitForPresetThread());
    EXPECT_EQ(running->configGetClientID(), id) << "the configuration is refused";
    // The running instance keeps both its own ID and its single auto-connect rule.
    EXPECT_EQ(running->configGetAutoConnectCount(), 1);
    EXPECT_EQ(running->getOutputMode(), 6) << "the rest of the state is taken";
    EXPECT_EQ(running->GetPanelIndex(), 1);
}

TEST_F(ChunkClient, WhatAStateBringsIsBounded)
{
    auto p = prepared();
    const std::string id = p->configGetClientID();
    juce::XmlElement xml("Quin-Tara-Pro");
    // A client ID with a space and a slash must be rejected, leaving the instance's own ID.
    xml.setAttribute("ClientID", "no spaces/or slashes");
    xml.setAttribute("PanelIndex", 7);
    auto* c = xml.createNewChildElement("Connection");
    c->setAttribute("ConnectedClientId", "bus-9");
    c->setAttribute("Direction", 1);
    c->setAttribute("IsDirect", 0);
    // Only index 0 is in range. The indexes -1, 32 and 1000 must be dropped, so wire 0 gets From 4
    // and To 5 and every later wire keeps from -1.
    for (const int index : {-1, 0, 32, 1000})
    {
        auto* w = c->createNewChildElement("Wire");
        w->setAttribute("Index", index);
        w->setAttribute("From", 4);
        w->setAttribute("To", 5);
    }
    restore(*p, xml);
    EXPECT_EQ(p->configGetClientID(), id);
    // PanelIndex 7 becomes 1, the highest of the two pages.
    EXPECT_EQ(p->GetPanelIndex(), 1) << "page indexes are bounded to the two pages";
    const LIPC::Connection* restored = find(*p, id.c_str(), "bus-9");
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->mWires[0].from, 4);
    EXPECT_EQ(restored->mWires[0].to, 5);
    for (int w = 1; w < LIPC::Connection::kWireCount; ++w)
        ASSERT_EQ(restored->mWires[w].from, -1) << w;
}

TEST_F(ChunkClient, UnderAAXAFreshInstanceSavesACachedConfiguration)
{
    // The override covers only the two makeProcessor calls; it is cleared before plain is made, so
    // plain sees the real host.
    HostIdentity aax;
    aax.aaxWrapper = true;
    setHostIdentityOverride(aax);
    auto fresh = makeProcessor();
    auto other = makeProcessor();
    clearHostIdentityOverride();
    const auto xml = xmlOf(chunkOf(*fresh));
    ASSERT_NE(xml, nullptr);
    const juce::XmlElement* cached = xml->getChildByName("AAX");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->getStringAttribute("Cached"), "true");

    const std::string id = other->configGetClientID();
    // Restoring a cached (fresh) configuration leaves other's ID and its single auto-connect rule
    // unchanged.
    restore(*other, *xml);
    EXPECT_EQ(other->configGetClientID(), id);
    // Offline parameter 6 must read exactly 3 after a cached configuration is restored.
    EXPECT_EQ(other->getOfflineParameter(6), 3.0f);
    EXPECT_EQ(other->configGetAutoConnectCount(), 1);

    // Without the AAX wrapper no "AAX" child is written.
    auto plain = makeProcessor();
    EXPECT_EQ(xmlOf(chunkOf(*plain))->getChildByName("AAX"), nullptr);
}

TEST_F(ChunkClient, ALegacyChunksNameAndIdReachTheClientAndNoParameterMoves)
{
    auto p = prepared();
    // Depth is moved off its default before the snapshot, so a restore that rewrote parameters
    // would show up as a difference.
    p->setParameter(kParamDepth, 0.3f);
    std::vector<float> before;
    for (int i = 0; i < kNumQPParameters; ++i)
        before.push_back(p->getParameter(i));

    // A zeroed buffer of exactly the legacy size; the current SQPState fills its start, and the
    // strings are written at the offsets the legacy reader takes the name and ID from, with the
    // zero fill ending each string.
    std::vector<char> legacy(QPStateChunk::kLegacyStateSize, 0);
    SQPState s;
    p->getControl()->_GetState(s);
    std::memcpy(legacy.data(), &s, sizeof s);
    std::strcpy(legacy.data() + 2276, "Legacy name");
    std::strcpy(legacy.data() + 2532, "legacy-client_1");
    p->setStateInformation(legacy.data(), static_cast<int>(legacy.size()));
    EXPECT_EQ(p->configGetName(), "Legacy name");
    EXPECT_EQ(p->configGetClientID(), "legacy-client_1");
    // Although the legacy bytes carry a whole SQPState, every parameter must keep its pre-restore
    // value.
    for (int i = 0; i < kNumQPParameters; ++i)
        EXPECT_EQ(p->getParameter(i), before[size_t(i)]) << i;

    // An XML chunk without parameter values moves none either.
    juce::XmlElement xml("Quin-Tara-Pro");
    // No Param_ attributes at all, only an ID and an output mode; the ID is taken and no parameter
    // may change.
    xml.setAttribute("ClientID", "xml-client");
    xml.setAttribute("Output_Mode", 3);
    restore(*p, xml);
    EXPECT_EQ(p->configGetClientID(), "xml-client");
    for (int i = 0; i < kNumQPParameters; ++i)
        EXPECT_EQ(p->getParameter(i), before[size_t(i)]) << i;
}

} // namespace chunk_client_test
