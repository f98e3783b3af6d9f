// Registers JUCE's GUI singletons for every widget test.
#include "widget_fixture.h"

namespace main_env {
const auto* const kGui = ::testing::AddGlobalTestEnvironment(new widgettest::GuiEnvironment());

} // namespace main_env
