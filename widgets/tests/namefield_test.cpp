// The name field: its background, single-click editing and the flat-name
// filter on typed and pasted text.
#include "EditableLabel.h"
#include "KitResources.h"
#include "product_fixture.h"

namespace namefield_test {

using namespace widgettest;

TEST(FlatNameInputFilter, KeepsOnlyFlatNameCharacters)
{
    // The allowed set holds 74 characters; the filter drops anything outside it.
    EXPECT_EQ(juce::String(Kivo::FlatNameInputFilter::allowedNameCharacters).length(), 74);
    juce::TextEditor ed;
    Kivo::FlatNameInputFilter filter;
    // Each pair is input and filtered output. '#', tab, newline, '/' and non-ASCII characters are
    // removed with nothing in their place, which is why "Drum # Bus (2)" keeps both spaces around
    // the removed '#'. Letters, digits, spaces, parentheses and = + * ; : _ . , - stay.
    const std::pair<juce::String, juce::String> cases[] = {
        {"Drum # Bus (2)", "Drum  Bus (2)"},
        {juce::String("a\tb\nc") + juce::String(juce::CharPointer_UTF8("\xc3\xa9")) + "d/e", "abcde"},
        {"#\t\n/", ""},
        {"x=1+2*3;y:_z.,-", "x=1+2*3;y:_z.,-"},
        {juce::String(juce::CharPointer_UTF8("caf\xc3\xa9 au lait")), "caf au lait"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(filter.filterNewText(ed, in), out) << in;
}

TEST(EditableLabel, ConstructionAndColours)
{
    juce::Component parent;
    // The colour set on the component passed as parent is the one the field reports afterwards.
    parent.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xFF102030u));
    Kivo::EditableLabel field(&parent, "TrackName");
    EXPECT_EQ(field.getName(), "TrackName");
    EXPECT_EQ(field.getHeight(), 24);
    // 143 is the width at which BackgroundAtItsWidths expects the image drawn once, unstretched.
    EXPECT_EQ(field.backgroundImage.getWidth(), 143);
    EXPECT_TRUE(field.isEditableOnSingleClick());
    EXPECT_FALSE(field.isEditableOnDoubleClick());
    EXPECT_FALSE(field.doesLossOfFocusDiscardChanges());
    EXPECT_EQ(field.findColour(juce::Label::textColourId), juce::Colour(195, 195, 195));
    EXPECT_EQ(field.findColour(juce::TextEditor::backgroundColourId), juce::Colour(0xFF102030u));
    EXPECT_EQ(field.getFont().getHeight(), 14.0f);
}

// Editing needs the field on the desktop (a click counts only inside a
// showing component).
TEST(WindowedEditableLabel, SingleClickEditsAndTheFilterHoldsForTypedAndPastedText)
{
    QP_NEEDS_WINDOW();
    Kivo::EditableLabel field(nullptr, "TrackName");
    field.setBounds(0, 0, 95, 24);
    field.addToDesktop(0);
    field.setVisible(true);
    // A single click opens the editor, which gets a fresh filter each time.
    for (int round = 0; round < 2; ++round)
    {
        // Called through juce::Component&, virtual dispatch still reaches the label's mouseUp. A
        // single click inside the showing field opens the editor.
        static_cast<juce::Component&>(field).mouseUp(mouseAt(field, {40, 12}, 0));
        auto* ed = field.getCurrentTextEditor();
        ASSERT_NE(ed, nullptr);
        EXPECT_NE(ed->getInputFilter(), nullptr);
        // Clears the previous round's text so each round starts empty.
        ed->setText({}, false);
        // Typed one key at a time so each character passes the filter: "My #1 (mix)/" becomes "My
        // 1 (mix)".
        for (auto ch : juce::String("My #1 (mix)/"))
            ed->keyPressed(juce::KeyPress(0, juce::ModifierKeys(), ch));
        // Inserted text goes through the same filter: the tab, newline, non-ASCII character, '/'
        // and '#' drop out, leaving " abc".
        ed->insertTextAtCaret(juce::String(" a\tb\n") + juce::String(juce::CharPointer_UTF8("\xc3\xa9")) + "/#c");
        EXPECT_EQ(ed->getText(), "My 1 (mix) abc");
        // Losing focus keeps the typed text (doesLossOfFocusDiscardChanges is
        // false, so JUCE closes the editor as below).
        field.hideEditor(false);
        // Lets JUCE's asynchronous steps of closing the editor run before the checks.
        pumpFor(20);
        EXPECT_EQ(field.getCurrentTextEditor(), nullptr);
        EXPECT_EQ(field.getText(), "My 1 (mix) abc");
    }
}

TEST(EditableLabel, BackgroundAtItsWidths)
{
    Kivo::EditableLabel field(nullptr, "TrackName");
    const auto& bg = field.backgroundImage;
    // Counts pixels in columns x0 to x0 + w - 1 of the render that differ from the background
    // starting at column sx, over all 24 rows.
    const auto same = [&](const juce::Image& image, int x0, int w, int sx) {
        int bad = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = x0; x < x0 + w; ++x)
                bad += image.getPixelAt(x, y) == bg.getPixelAt(sx + x - x0, y) ? 0 : 1;
        return bad;
    };
    // At 95, image columns 0 to 47 go to x 0 to 47, and the right 48 columns (from image column
    // 95) go to x 47 to 94. Column 47 is drawn twice, so x 48 holds image column 96.
    field.setBounds(0, 0, 95, 24);
    auto image = render(field);
    EXPECT_EQ(same(image, 0, 47, 0), 0) << "left 48 (the 48th overdrawn by the right part)";
    EXPECT_EQ(same(image, 48, 47, 96), 0) << "right 48 at x 47 (its first column over the left part's last)";
    snapshot(image, "name_field_95", 4);

    field.setBounds(0, 0, 143, 24);
    EXPECT_EQ(same(render(field), 0, 143, 0), 0) << "143: the image once, unstretched";

    // At 200, columns 0 to 70 are copied and column 71 is stretched over x 71 to 127 (57 columns).
    // Then 71 columns from image column 71 are drawn from x 128 = 200 - 71 - 1.
    field.setBounds(0, 0, 200, 24);
    image = render(field);
    EXPECT_EQ(same(image, 0, 71, 0), 0);
    for (int x = 71; x < 71 + 57; ++x)
        ASSERT_EQ(same(image, x, 1, 71), 0) << "column 71 stretched over 57, x " << x;
    EXPECT_EQ(same(image, 128, 71, 71), 0) << "right part at 200 - 71 - 1";
    field.setText("Lead Vocal", juce::dontSendNotification);
    snapshot(render(field), "name_field_200", 4);
}

} // namespace namefield_test
