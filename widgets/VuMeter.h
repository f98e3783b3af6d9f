#pragma once
// Kivo::VuMeter: an image level meter, a bar cut from the "on" image over the
// "off" background, vertical or horizontal, with optional tick lines and a
// caption. Kivo::Scale: the dB scale beside a meter, ticks and labels drawn
// once into an image at each layout. Message thread only; no locks.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace Kivo {

class VuMeter : public juce::ImageComponent
{
public:
    enum meterOrientation
    {
        vertical = 0,
        horizontal = 1,
    };

    explicit VuMeter(meterOrientation orientation);
    ~VuMeter() override;

    // Clamped to 0..1 (NaN reads as 0); repaints only on a change.
    void setValue(float newValue);
    float getValue() const noexcept { return value; }
    void setVuMeterEnabled(bool enabled);
    bool isVuMeterEnabled() const noexcept { return meterEnabled; }
    void setLabelColour(const juce::Colour& colour);
    void setLabel(const char* text);
    juce::Label* getLabel() const noexcept { return captionLabel.get(); }
    void setLabelFont(juce::Font* font);

    void paint(juce::Graphics& g) override;
    void resized() override;

    std::vector<float> tickPositions; // proportions of the length from the bottom

    // What resized() made, for tests and snapshots.
    const juce::Image& getBackgroundImage() const noexcept { return backgroundImage; }
    const juce::Image& getBarImage() const noexcept { return barImage; }
    int getBarLength() const noexcept { return barLength; }

private:
    bool meterEnabled = true;
    float value = 0.0f;
    meterOrientation orientation;
    juce::Image backgroundImage;        // "off" image at the meter's size, with ticks
    juce::Image dimmedBackgroundImage;  // the same at 0.6 alpha
    juce::Image barImage;               // "on" image at the bar's size, 0.75 alpha
    std::unique_ptr<juce::Label> captionLabel;
    juce::Colour labelColour;
    juce::Colour disabledLabelColour;
    int barLength = 0;                  // along the travel
    int backgroundThickness = 0;        // across it
    int barThickness = 0;
};

class Scale : public juce::Component
{
public:
    explicit Scale(const juce::String& name);
    ~Scale() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::Image scaleImage;              // ticks and labels, drawn in resized()
    std::vector<float> dividerPositions; // of the usable length, 0 at the bottom
    std::vector<float> dividerValues;    // dB label per tick
    juce::Font* font = nullptr;          // not owned; null: the context's font
    float fontHeight = 0.0f;             // label height; 0 or less: the font's own
    int tickLength = 4;
    int topMargin = 6;
    int bottomMargin = 17;
    int rightOfMeter = 0;                // non-zero: ticks on the left edge, labels after them
};

} // namespace Kivo
