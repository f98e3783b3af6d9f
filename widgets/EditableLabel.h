#pragma once
// Kivo::EditableLabel, the kit's name field: a label over a background image
// stretched sideways, edited with a single click, whose editor takes only the
// characters of a flat name (Kivo::FlatNameInputFilter, for typed and pasted
// text alike). The owner handles the edited text through its own listener.
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

class FlatNameInputFilter : public juce::TextEditor::InputFilter
{
public:
    ~FlatNameInputFilter() override;

    // The characters of the input that a flat name may hold, in order.
    juce::String filterNewText(juce::TextEditor&, const juce::String& newInput) override;

    static constexpr const char* allowedNameCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789()-_.,;:=+* ";
};

class EditableLabel : public juce::Label, public juce::Label::Listener
{
public:
    EditableLabel(juce::Component* parent, const juce::String& name);
    ~EditableLabel() override;

    void paint(juce::Graphics& g) override;
    void labelTextChanged(juce::Label*) override;
    using juce::Label::editorShown;
    void editorShown(juce::Label*, juce::TextEditor& editor) override;

    juce::Component* parent = nullptr;
    juce::Image backgroundImage;
    juce::Font font;
};

} // namespace Kivo
