#include "screensaver/core/saver_problem.h"

#include <gtest/gtest.h>

namespace tal::screensaver {
namespace {

TEST(SaverProblem, TextsAreTheFixedOnes) {
  struct Case {
    SaverProblem problem;
    const char* headline;
    const char* fix;
  };
  const Case cases[] = {
      {SaverProblem::setup, "Your team isn\xE2\x80\x99t on this screen yet",
       "Open Talvane \xE2\x86\x92 Settings \xE2\x86\x92 Screen Saver to set it up."},
      {SaverProblem::reconnect, "This screen saver was signed out",
       "Open Talvane \xE2\x86\x92 Settings \xE2\x86\x92 Screen Saver and press Reconnect."},
      {SaverProblem::teamNotFound, "This screen saver\xE2\x80\x99s team isn\xE2\x80\x99t available",
       "Open Talvane \xE2\x86\x92 Settings \xE2\x86\x92 Screen Saver and choose another team."},
      {SaverProblem::offline, "Can\xE2\x80\x99t reach Talvane",
       "Check this Mac\xE2\x80\x99s internet connection. Trying again automatically."},
      {SaverProblem::serverTrouble, "Your team\xE2\x80\x99s canvas isn\xE2\x80\x99t loading",
       "Trying again automatically."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.problem.headline(), c.headline) << c.problem;
    EXPECT_EQ(c.problem.fix(), c.fix) << c.problem;
  }
}

TEST(SaverProblem, OnlyAMissingSessionTokenAsksToReconnect) {
  struct Case {
    ConfigProblem config;
    SaverProblem expected;
  };
  const Case cases[] = {
      {ConfigProblem::missingField("sessionToken"), SaverProblem::reconnect},
      {ConfigProblem::missingField("sessiontoken"), SaverProblem::setup},
      {ConfigProblem::missingField("teamId"), SaverProblem::setup},
      {ConfigProblem::invalidField("sessionToken"), SaverProblem::setup},
      {ConfigProblem::missing(), SaverProblem::setup},
      {ConfigProblem::unreadable(), SaverProblem::setup},
      {ConfigProblem::malformed(), SaverProblem::setup},
      {ConfigProblem::unsupportedVersion(), SaverProblem::setup},
  };
  for (const auto& c : cases) EXPECT_EQ(SaverProblem(c.config), c.expected) << c.config;
  // Through the decoder: a document without the token.
  const auto decoded = SaverConfig::decode(
      R"({"version":1,"baseUrl":"https://talvane.example","teamId":"team-1","rotation":"medium","audio":false})");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(SaverProblem(decoded.error()), SaverProblem::reconnect) << decoded.error();
}

}  // namespace
}  // namespace tal::screensaver
