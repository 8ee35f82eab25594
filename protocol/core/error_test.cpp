#include "protocol/core/error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace talpontiq::core {
namespace {

using error::DecodeError;
using error::Error;
using error::ErrorCode;
using error::KeyError;
using session::CloseReason;

TEST(ErrorCodeTest, EveryWordReadsBackToItsValue) {
  for (uint8_t i = 0; i < ErrorCode::kWords.size(); ++i) {
    const auto word = ErrorCode::kWords[i];
    auto c = ErrorCode::from_wire(word);
    ASSERT_TRUE(c) << word;
    EXPECT_EQ(static_cast<uint8_t>(*c), i);
    EXPECT_EQ(describe(*c), word);
  }
  for (const char* bad : {"Busy", " busy", "", "busy ", "grant_invalid"}) {
    EXPECT_FALSE(ErrorCode::from_wire(bad)) << bad;
  }
}

TEST(ErrorTest, TextsAreFixed) {
  EXPECT_EQ(describe(Error{ErrorCode::GrantInvalid, std::nullopt}), "pontiq code=grant-invalid");
  EXPECT_EQ(describe(Error{ErrorCode::RateLimited, 30}), "pontiq code=rate-limited");
  EXPECT_EQ(describe(DecodeError::Malformed), "malformed message");
  EXPECT_EQ(describe(DecodeError::UnsupportedVersion), "unsupported version");
  EXPECT_EQ(describe(KeyError::InvalidPublicKey), "invalid public key");
  EXPECT_EQ(describe(KeyError::InvalidSecretKey), "invalid secret key");
  EXPECT_EQ(describe(KeyError::EmptyKeyId), "empty key id");
  EXPECT_EQ(describe(KeyError::DuplicateKeyId), "duplicate key id");
  std::ostringstream os;
  os << Error{ErrorCode::Busy, 5} << "|" << DecodeError::Malformed;
  EXPECT_EQ(os.str(), "pontiq code=busy|malformed message");
}

TEST(CloseReasonTest, ValuesAndTexts) {
  struct Case {
    uint8_t value;
    const char* text;
  };
  const Case kCases[] = {
      {0, "reason=hello-rejected code=version"},
      {1, "reason=hello-rejected code=grant-invalid"},
      {7, "reason=hello-rejected code=busy"},
      {8, "reason=hello-rejected code=rate-limited"},
      {9, "reason=hello-timeout"},
      {10, "reason=dtls-mismatch"},
      {11, "reason=dtls-timeout"},
      {12, "reason=released"},
      {13, "reason=revoked"},
      {14, "reason=expired"},
      {15, "reason=superseded"},
      {16, "reason=peer-bye"},
      {17, "reason=transport-closed"},
  };
  for (const auto& c : kCases) {
    auto r = CloseReason::from_value(c.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value(), c.value);
    const auto text = describe(*r);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find_first_of("0123456789\n\r"), std::string::npos) << text;
  }
  EXPECT_FALSE(CloseReason::from_value(18));
  EXPECT_EQ(CloseReason(CloseReason::PeerBye).value(), 16);
  EXPECT_EQ(CloseReason::hello_rejected(ErrorCode::Busy).value(), 7);
  EXPECT_EQ(CloseReason::hello_rejected(ErrorCode::Busy).code(), ErrorCode::Busy);
  EXPECT_FALSE(CloseReason(CloseReason::Expired).code());
  EXPECT_EQ(CloseReason(CloseReason::TransportClosed).kind(), CloseReason::TransportClosed);
}

}  // namespace
}  // namespace talpontiq::core
