#include "pontiq/media/screen/log_token.h"

#include <fmt/format.h>

#include "pontiq/media/screen/h264_encoder.h"

namespace pontiq::media {

std::string tokenFromText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ' ' || c == '=' || c == ':') c = '-';
  }
  return out;
}

std::string logToken(const EncoderError& error) {
  return tokenFromText(error.description());
}

std::string logToken(const PlatformError& error) {
  return tokenFromText(fmt::format("domain={} code={}", error.domain, error.code));
}

}  // namespace pontiq::media
