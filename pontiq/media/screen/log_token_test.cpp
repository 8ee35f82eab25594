#include "pontiq/media/screen/log_token.h"

#include <gtest/gtest.h>

#include "pontiq/media/screen/h264_encoder.h"

namespace pontiq::media {
namespace {

TEST(LogTokenTest, ErrorsBecomeOneWord) {
  struct Case {
    std::string token;
    std::string expected;
  };
  const Case cases[] = {
      // The minus sign of the status stays beside the hyphen that replaced the blank.
      {logToken(EncoderError::vt("set profile", -12900)), "set-profile-failed---12900"},
      {logToken(EncoderError::vt("VTCompressionSessionCreate", -12908)), "VTCompressionSessionCreate-failed---12908"},
      {logToken(EncoderError::invalidated()), "encoder-invalidated"},
      {logToken(PlatformError{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801}),
       "domain-com.apple.ScreenCaptureKit.SCStreamErrorDomain-code--3801"},
      {logToken(PlatformError{"NSPOSIXErrorDomain", 13}), "domain-NSPOSIXErrorDomain-code-13"},
      {tokenFromText("marker open failed: errno 13"), "marker-open-failed--errno-13"},
      {tokenFromText(" =: :"), "-----"},
      {tokenFromText("a_b.c-d"), "a_b.c-d"},
      {tokenFromText(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token, c.expected);
}

}  // namespace
}  // namespace pontiq::media
