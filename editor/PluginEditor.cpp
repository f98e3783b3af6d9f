#include "PluginEditor.h"

#include "Parameters.h"
#include "PluginProcessor.h"
#include "UserSettings.h"
#include "lipc/lipc_gain.h"

CQPEditor::CQPEditor(CQPProcessor* p) : juce::AudioProcessorEditor(p), processor(*p)
{
    title.setText(processor.getName(), juce::dontSendNotification);
    title.setJustificationType(juce::Justification::centred);
    title.setFont(juce::Font(20.0f, juce::Font::bold));
    addAndMakeVisible(title);
    levelText.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(levelText);

    SetTab(processor.GetPanelIndex());
    UpdateFromProcessor();
    setSize(420, 160);
}

CQPEditor::~CQPEditor()
{
    // First of all: the processor must not notify an editor on its way out.
    processor._EditorClosing(this);
    cancelPendingUpdate();
}

void CQPEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff20242a));
}

void CQPEditor::resized()
{
    auto area = getLocalBounds().reduced(10);
    title.setBounds(area.removeFromTop(area.getHeight() / 2));
    levelText.setBounds(area);
}

void CQPEditor::handleAsyncUpdate()
{
    const std::uint8_t bits = updateFlags.exchange(0);
    if ((bits & fullUpdate) != 0)
    {
        ++fullUpdates;
        UpdateFromProcessor();
    }
    else if ((bits & levelOnlyUpdate) != 0)
    {
        ++levelUpdates;
        refreshLevel();
    }
}

void CQPEditor::SetTab(int index)
{
    processor.SetPanelIndex(index);
}

void CQPEditor::UpdateFromProcessor()
{
    if (auto* settings = processor.getSettingsFile())
        dragMode = UserSettings::getDragMode(*settings);
    refreshLevel();
}

void CQPEditor::refreshLevel()
{
    const float value = processor.getParameter(kParamVolume);
    const juce::String text = value <= 0.0f ? juce::String("-inf")
                                            : juce::String(LIPC::PTgainParameterTodB(value), 1) + " dB";
    levelText.setText("Volume " + text, juce::dontSendNotification);
}
