#pragma once
// CSettingsPanel: the editor's "Settings" page. For now its background and
// tab strip: a click on the "Controls" tab goes back to the Controls page.
// Message thread only.

#include "EditorLNF.h"

#include <juce_gui_basics/juce_gui_basics.h>

class CQPEditor;

class CSettingsPanel : public juce::Component
{
public:
    CSettingsPanel(CQPEditor* editor, CCustomLookAndFeel* lnf);
    ~CSettingsPanel() override;

    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;

private:
    CQPEditor* editor;
    juce::Image backgroundImage;
    juce::Image tabStripImage; // private copy with both tab captions drawn in
};
