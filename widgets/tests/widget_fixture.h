#pragma once
// Shared pieces of the widget tests: JUCE's GUI singletons for the whole
// run, rendering a component into an image without a window, PNG snapshots
// in the build tree, and the asset list the images are drawn from.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace widgettest {

class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// A log sink for the syslog lines a test does not look at.
inline void ignoreSyslog(int, const char*) {}

inline std::string envOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? v : fallback;
}

// The component as it paints itself, without a window.
inline juce::Image render(juce::Component& c)
{
    juce::Image image(juce::Image::ARGB, std::max(1, c.getWidth()), std::max(1, c.getHeight()), true);
    juce::Graphics g(image);
    c.paintEntireComponent(g, false);
    return image;
}

// Writes the image, scaled up without smoothing over a dark backdrop, to
// <build>/widgets/snapshots/<name>.png for people to look at.
inline void snapshot(const juce::Image& image, const std::string& name, int zoom = 3)
{
    const juce::File dir(juce::String(envOr("QP_BINARY_DIR", ".") + "/widgets/snapshots"));
    dir.createDirectory();
    juce::Image big(juce::Image::ARGB, image.getWidth() * zoom, image.getHeight() * zoom, true);
    {
        juce::Graphics g(big);
        g.fillAll(juce::Colour(0xFF26282B));
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        g.drawImage(image, 0, 0, big.getWidth(), big.getHeight(), 0, 0, image.getWidth(), image.getHeight());
    }
    const juce::File file = dir.getChildFile(juce::String(name) + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    ASSERT_TRUE(out.openedOk() && png.writeImageToStream(big, out)) << file.getFullPathName();
}

inline bool painted(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getAlpha() != 0;
}

// Rows of column x that hold any paint.
inline std::vector<int> paintedRows(const juce::Image& image, int x)
{
    std::vector<int> rows;
    for (int y = 0; y < image.getHeight(); ++y)
        if (painted(image, x, y))
            rows.push_back(y);
    return rows;
}

struct ListedAsset
{
    std::string group, symbol, style;
    int width = 0, height = 0;
    long bytes = -1;
    std::vector<std::string> args;
};

// tools/uiassets.list, as the generator reads it.
inline std::vector<ListedAsset> listedAssets()
{
    std::ifstream in(envOr("QP_SOURCE_DIR", ".") + "/tools/uiassets.list");
    std::vector<ListedAsset> assets;
    std::string line;
    while (std::getline(in, line))
    {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        ListedAsset a;
        std::string bytes;
        if (!(words >> a.group >> a.symbol >> a.width >> a.height >> bytes >> a.style))
            continue;
        a.bytes = bytes == "-" ? -1 : std::atol(bytes.c_str());
        for (std::string w; words >> w;)
            a.args.push_back(w);
        assets.push_back(a);
    }
    return assets;
}

inline std::string assetFile(const ListedAsset& a)
{
    std::string group;
    for (std::size_t i = 0; i < a.group.size(); ++i)
    {
        if (a.group.compare(i, 2, "::") == 0)
        {
            group.push_back('_');
            ++i;
        }
        else
            group.push_back(a.group[i]);
    }
    return envOr("QP_BINARY_DIR", ".") + "/widgets/uiassets/" + group + "/" + a.symbol;
}

} // namespace widgettest
