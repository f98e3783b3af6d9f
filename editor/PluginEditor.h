#pragma once
// CQPEditor: the plug-in's editor window.
//
// For now a small window that names the plug-in and shows the Volume and the
// input level; the Controls and Settings pages come later. What the processor
// relies on is already here: the constructor takes the processor, the
// destructor tells the processor the editor is gone before anything else, and
// updates arrive through juce::AsyncUpdater on the message thread with the
// update-flag byte saying what to refresh.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

class CQPProcessor;

class CQPEditor : public juce::AudioProcessorEditor, public juce::AsyncUpdater
{
public:
    // Update-flag bits.
    static constexpr std::uint8_t fullUpdate = 1;      // refresh everything
    static constexpr std::uint8_t levelOnlyUpdate = 2; // only the level display

    explicit CQPEditor(CQPProcessor* processor);
    ~CQPEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Message thread: refreshes what the flags ask for and clears them.
    void handleAsyncUpdate() override;
    // Adds update flags (any thread); the next handleAsyncUpdate serves them.
    void addUpdateFlags(std::uint8_t bits) noexcept { updateFlags.fetch_or(bits); }

    // Selects a page and tells the processor, which keeps the index.
    void SetTab(int index);
    // Reads what the editor takes from the processor and its settings file.
    void UpdateFromProcessor();

    int getDragMode() const noexcept { return dragMode; }
    int getFullUpdateCount() const noexcept { return fullUpdates; }
    int getLevelUpdateCount() const noexcept { return levelUpdates; }

private:
    void refreshLevel();

    CQPProcessor& processor;               // owner of the editor's data
    juce::Label title;                     // product name
    juce::Label levelText;                 // Volume in dB
    std::atomic<std::uint8_t> updateFlags{0}; // fullUpdate | levelOnlyUpdate
    int dragMode = 3;                      // knob drag mode from the settings
    int fullUpdates = 0;                   // full refreshes served
    int levelUpdates = 0;                  // level-only refreshes served
};
