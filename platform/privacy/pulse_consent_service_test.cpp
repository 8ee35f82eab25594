#include "platform/privacy/pulse_consent_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio/testing/pulse_daemon.h"

namespace platform::privacy {
namespace {

TEST(PulseConsentService, GrantedWhenASoundServerAnswersAndUnavailableOtherwise) {
  if (!audio::testing::PulseDaemon::available() && std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  std::string why;
  auto daemon = audio::testing::PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  PulseConsentService withServer(daemon->server());
  EXPECT_EQ(withServer.preflight("kTCCServiceAudioCapture"), 0);

  PulseConsentService noServer("unix:" + daemon->directory() + "/nobody-here");
  EXPECT_EQ(noServer.preflight("kTCCServiceAudioCapture"), std::nullopt);
  daemon->killDaemon();
  EXPECT_EQ(withServer.preflight("kTCCServiceAudioCapture"), std::nullopt);

  // There is no way to ask: the completion never runs.
  bool ran = false;
  EXPECT_FALSE(withServer.request("kTCCServiceAudioCapture", [&](bool) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::privacy
