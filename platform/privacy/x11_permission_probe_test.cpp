// The X11 probe against a private Xvfb server, and against a display that is not there.
#include "platform/privacy/x11_permission_probe.h"

#include <gtest/gtest.h>

#include "platform/workspace/testing/xvfb_session.h"

namespace platform::privacy {
namespace {

TEST(X11PermissionProbeTest, GrantsFollowTheDisplay) {
  std::string why;
  auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "no Xvfb: " << why;
  struct Case {
    std::string display;
    bool screen;
  };
  // A display number nothing listens on: no socket, so the open fails at once.
  for (const Case& c : {Case{session->display(), true}, Case{":65000", false}}) {
    SCOPED_TRACE(c.display);
    X11PermissionProbe probe(c.display);
    EXPECT_EQ(probe.preflight(Permission::screenRecording), c.screen);
    EXPECT_EQ(probe.request(Permission::screenRecording), c.screen);
    EXPECT_FALSE(probe.preflight(Permission::accessibility));
    EXPECT_FALSE(probe.request(Permission::accessibility));
    // Accessibility is the accessibility layer's answer when the probe is given one.
    bool trusted = false;
    X11PermissionProbe withLayer(c.display, [&trusted] { return trusted; });
    EXPECT_FALSE(withLayer.preflight(Permission::accessibility));
    trusted = true;
    EXPECT_TRUE(withLayer.preflight(Permission::accessibility));
    EXPECT_TRUE(withLayer.request(Permission::accessibility));
  }
}

}  // namespace
}  // namespace platform::privacy
