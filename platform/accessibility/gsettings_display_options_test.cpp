// Reduced motion from GSettings, on the in-memory settings backend.
#include "platform/accessibility/gsettings_display_options.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::accessibility {
namespace {

TEST(GSettingsDisplayOptions, ReducedMotionFollowsTheAnimationsSetting) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsDisplayOptions options;
  if (!options.hasSetting()) GTEST_SKIP() << "the GNOME interface schema is not installed (gsettings-desktop-schemas)";
  int heard = 0, other = 0;
  options.addObserver(GSettingsDisplayOptions::kDidChange, [&heard] { ++heard; });
  const auto gone = options.addObserver(GSettingsDisplayOptions::kDidChange, [&other] { ++other; });
  options.removeObserver(gone);
  EXPECT_FALSE(options.shouldReduceMotion());

  GSettings* user = g_settings_new(GSettingsDisplayOptions::kSchema);
  for (const bool animations : {false, true}) {
    const int before = heard;
    g_settings_set_boolean(user, GSettingsDisplayOptions::kKey, animations);
    for (int i = 0; i < 100 && heard == before; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(heard, before + 1);
    EXPECT_EQ(options.shouldReduceMotion(), !animations);
  }
  EXPECT_EQ(other, 0);
  g_object_unref(user);
}

}  // namespace
}  // namespace platform::accessibility
