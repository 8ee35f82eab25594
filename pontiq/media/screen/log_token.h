#pragma once
// Errors as one word for log lines: a value that must not split a line of key=value fields has no
// blank, "=" or ":". Each error kind gives its text; the text becomes the token.

#include <cstdint>
#include <string>
#include <string_view>

namespace pontiq::media {

class EncoderError;

// An error of the platform known only by its domain and code.
struct PlatformError {
  std::string domain;
  int64_t code = 0;
  bool operator==(const PlatformError&) const = default;
};

// Every blank, "=" and ":" of the text becomes "-"; the rest stays.
std::string tokenFromText(std::string_view text);

std::string logToken(const EncoderError& error);
std::string logToken(const PlatformError& error);

}  // namespace pontiq::media
