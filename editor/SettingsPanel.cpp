#include "SettingsPanel.h"

#include "ControlPanelLayout.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "PluginEditor.h"
#include "QTPro_bg_settings.h"

CSettingsPanel::CSettingsPanel(CQPEditor* e, CCustomLookAndFeel* lnf) : editor(e)
{
    setLookAndFeel(lnf);
    setOpaque(true);
    setBufferedToImage(true);
    backgroundImage = Kivo::imageFromBlock(QTPro_bg_settings::bg_qrixo_settings1x_png,
                                           QTPro_bg_settings::bg_qrixo_settings1x_pngSize);
    tabStripImage = Kivo::imageFromBlock(BinaryData::tabs2_png, BinaryData::tabs2_pngSize).createCopy();
    if (tabStripImage.isValid())
    {
        juce::Graphics g(tabStripImage);
        g.setFont(Kivo::getFont(Kivo::Fonts::melbourne_reg_dat,
                                static_cast<std::size_t>(Kivo::Fonts::melbourne_reg_datSize), 14.0f));
        g.setColour(juce::Colours::white.withAlpha(0.5f));
        g.drawText("Controls", juce::Rectangle<int>(35, 4, 75, 50), juce::Justification::centred, true);
        g.setColour(juce::Colours::white);
        g.drawText("Settings", juce::Rectangle<int>(110, 4, 75, 50), juce::Justification::centred, true);
    }
    setSize(650, 445);
}

CSettingsPanel::~CSettingsPanel()
{
    setLookAndFeel(nullptr);
}

void CSettingsPanel::paint(juce::Graphics& g)
{
    g.drawImageAt(backgroundImage, 0, 0);
    g.drawImageWithin(tabStripImage, 467, -1, 261, 65,
                      juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop, false);
}

void CSettingsPanel::mouseDown(const juce::MouseEvent& e)
{
    const auto at = e.getEventRelativeTo(this).getPosition();
    if (ControlLayout::controlsTab.contains(at.x, at.y) && editor != nullptr)
        editor->SetTab(0);
}
