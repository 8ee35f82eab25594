#pragma once
// SRTP and SRTCP with libsrtp2: one session protects what we send, another unprotects what we
// receive (any SSRC), with a replay window on the receiving side.

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/rtc/transport/dtls.h"

namespace talpontiq::rtc {

enum class SrtpError : uint8_t { BadKey, Init, TooShort, TooLarge, AuthFailed, Replayed, Failed };
std::string_view describe(SrtpError e);
std::ostream& operator<<(std::ostream& os, SrtpError e);

class SrtpSession {
 public:
  static constexpr size_t kMaxPacket = 2048;
  static constexpr unsigned kDefaultReplayWindow = 1024;

  // Starts libsrtp once per process. Its start runs self-tests that take tens of milliseconds, so
  // transports call it when they are made rather than inside the packet that completes DTLS.
  static bool initializeLibrary();
  static bool libraryInitialized();
  // The same start on a thread of its own, once per process, so that no link pays for it; a transport
  // made meanwhile waits in initializeLibrary only for what is left. The thread is joined at exit.
  static void startInBackground();

  static std::expected<std::unique_ptr<SrtpSession>, SrtpError> create(const SrtpKeyingMaterial& keys,
                                                                       unsigned replayWindow = kDefaultReplayWindow);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  std::expected<std::vector<uint8_t>, SrtpError> protectRtp(std::span<const uint8_t> rtp);
  std::expected<std::vector<uint8_t>, SrtpError> unprotectRtp(std::span<const uint8_t> srtp);
  std::expected<std::vector<uint8_t>, SrtpError> protectRtcp(std::span<const uint8_t> rtcp);
  std::expected<std::vector<uint8_t>, SrtpError> unprotectRtcp(std::span<const uint8_t> srtcp);

  SrtpProfile profile() const { return profile_; }

 private:
  SrtpSession() = default;
  struct Sessions;
  std::unique_ptr<Sessions> s_;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
};

}  // namespace talpontiq::rtc
