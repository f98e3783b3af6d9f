/*
 * Implements the kit's name field and its input filter. The constructor loads the background image
 * and bold font, makes the label edit on a single click, copies the TextEditor colours of the
 * parent, and sets the height to the image's. Each editor the label shows gets a fresh filter, so
 * only the allowed characters can be typed or pasted.
 */
#include "EditableLabel.h"

#include "EditorLNF.h"
#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

FlatNameInputFilter::~FlatNameInputFilter() = default;

juce::String FlatNameInputFilter::filterNewText(juce::TextEditor&, const juce::String& newInput)
{
    // retainCharacters keeps the allowed characters in their order and drops the rest, so a pasted
    // "a/b" becomes "ab".
    return newInput.retainCharacters(allowedNameCharacters);
}

EditableLabel::EditableLabel(juce::Component* owner, const juce::String& name)
    : juce::Label(name, juce::String()), parent(owner),
      backgroundImage(imageFromBlock(BinaryData::qp_trackname_textfield_png,
                                     BinaryData::qp_trackname_textfield_pngSize)),
      font(Kivo::getFont(Fonts::melbourne_bold_dat, static_cast<std::size_t>(Fonts::melbourne_bold_datSize), 14.0f))
{
    // Editing starts on a single click, not on a double click, and losing focus keeps the typed
    // text instead of discarding it.
    setEditable(true, false, false);
    // A field without a parent is centred on the monitor; with no display
    // (a headless host) there is none, and the owner's bounds replace this
    // position anyway.
    if (getParentComponent() != nullptr || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        setCentreRelative(0.5f, 0.5f);
    setFont(font);
    setJustificationType(juce::Justification::centred);

    setColour(juce::Label::textColourId, juce::Colour(195, 195, 195));
    setColour(juce::Label::backgroundColourId, juce::Colour(0x00000000u));
    // findColour with false reads the parent's own colours without falling back to its ancestors.
    if (parent != nullptr)
        for (const int id : {juce::TextEditor::textColourId, juce::TextEditor::backgroundColourId,
                             juce::TextEditor::outlineColourId})
            setColour(id, parent->findColour(id, false));

    // Only the height is taken from the image; the width stays as it is.
    setSize(getWidth(), backgroundImage.getHeight());
    // The label listens to itself so that editorShown is called for each new editor.
    addListener(this);
}

EditableLabel::~EditableLabel()
{
    removeListener(this);
}

void EditableLabel::paint(juce::Graphics& g)
{
    drawStretchedBackground(g, backgroundImage, getWidth(), getHeight());
    juce::Label::paint(g);
}

void EditableLabel::labelTextChanged(juce::Label*) {}

void EditableLabel::editorShown(juce::Label*, juce::TextEditor& ed)
{
    // Passing true hands the filter's ownership to the editor, which deletes it.
    ed.setInputFilter(new FlatNameInputFilter(), true);
}

} // namespace Kivo
