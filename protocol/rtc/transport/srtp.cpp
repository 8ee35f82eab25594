#include "protocol/rtc/transport/srtp.h"

#include <pthread.h>
#include <signal.h>
#include <nss.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace talpontiq::rtc {
namespace {

constexpr size_t kTrailerRoom = SRTP_MAX_TRAILER_LEN + 4;  // tag, MKI and the SRTCP index

std::once_flag libraryOnce;
std::atomic<bool> libraryStarted{false};
std::atomic<bool> libraryOk{false};

SrtpError mapError(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_auth_fail:
      return SrtpError::AuthFailed;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return SrtpError::Replayed;
    case srtp_err_status_bad_param:
      return SrtpError::TooShort;
    default:
      return SrtpError::Failed;
  }
}

}  // namespace

std::string_view describe(SrtpError e) {
  switch (e) {
    case SrtpError::BadKey:
      return "SRTP key material has the wrong length";
    case SrtpError::Init:
      return "SRTP could not be set up";
    case SrtpError::TooShort:
      return "packet too short for SRTP";
    case SrtpError::TooLarge:
      return "packet too large for SRTP";
    case SrtpError::AuthFailed:
      return "SRTP authentication failed";
    case SrtpError::Replayed:
      return "SRTP packet replayed or too old";
    case SrtpError::Failed:
      return "SRTP processing failed";
  }
  return "unknown SRTP error";
}
std::ostream& operator<<(std::ostream& os, SrtpError e) {
  return os << describe(e);
}

bool SrtpSession::initializeLibrary() {
  std::call_once(libraryOnce, [] {
    // libsrtp's ciphers each open an NSS context and shut it when they go; the last one to go takes
    // all of NSS down with it, and the next one loads its modules and gathers entropy again (a few
    // milliseconds, a dozen times in a link, and again for every self-test). One context held for the
    // life of the process keeps NSS up; it is never shut, as the process may encrypt until it ends.
    static NSSInitContext* const keepNssUp =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                            NSS_INIT_OPTIMIZESPACE);
    (void)keepNssUp;
    libraryOk = srtp_init() == srtp_err_status_ok;
    libraryStarted = true;
  });
  return libraryOk;
}

bool SrtpSession::libraryInitialized() {
  return libraryStarted;
}

void SrtpSession::startInBackground() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Joined when the process exits, so the start never races the process's own end.
    struct Starter {
      std::thread thread;
      ~Starter() {
        if (thread.joinable()) thread.join();
      }
    };
    static Starter starter;
    // Started before the program has set up its signal handling: the thread takes no signal at all, so
    // none that the program means to wait for ends the process here.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      starter.thread = std::thread([] {
        pthread_setname_np(pthread_self(), "talpontiq-srtp");
        (void)initializeLibrary();
      });
    } catch (const std::system_error&) {
      // No thread: the first transport starts the library itself.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

struct SrtpSession::Sessions {
  srtp_t tx = nullptr;
  srtp_t rx = nullptr;
  ~Sessions() {
    if (tx) srtp_dealloc(tx);
    if (rx) srtp_dealloc(rx);
  }
};

std::expected<std::unique_ptr<SrtpSession>, SrtpError> SrtpSession::create(const SrtpKeyingMaterial& keys,
                                                                           unsigned replayWindow) {
  if (!initializeLibrary()) return std::unexpected(SrtpError::Init);
  const size_t expected =
      keys.profile == SrtpProfile::AeadAes128Gcm ? SRTP_AES_GCM_128_KEY_LEN_WSALT : SRTP_AES_ICM_128_KEY_LEN_WSALT;
  if (keys.local.size() != expected || keys.remote.size() != expected) return std::unexpected(SrtpError::BadKey);

  std::unique_ptr<SrtpSession> session(new SrtpSession());
  session->profile_ = keys.profile;
  session->s_ = std::make_unique<Sessions>();
  auto make = [&](srtp_t* out, srtp_ssrc_type_t type, const std::vector<uint8_t>& key) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (keys.profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = type;
    policy.key = const_cast<unsigned char*>(key.data());
    policy.window_size = replayWindow;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    return srtp_create(out, &policy) == srtp_err_status_ok;
  };
  if (!make(&session->s_->tx, ssrc_any_outbound, keys.local) ||
      !make(&session->s_->rx, ssrc_any_inbound, keys.remote)) {
    return std::unexpected(SrtpError::Init);
  }
  return session;
}

SrtpSession::~SrtpSession() = default;

std::expected<std::vector<uint8_t>, SrtpError> SrtpSession::protectRtp(std::span<const uint8_t> rtp) {
  if (rtp.size() < 12) return std::unexpected(SrtpError::TooShort);
  if (rtp.size() > kMaxPacket) return std::unexpected(SrtpError::TooLarge);
  std::vector<uint8_t> buf(rtp.size() + kTrailerRoom);
  std::memcpy(buf.data(), rtp.data(), rtp.size());
  int len = static_cast<int>(rtp.size());
  const auto s = srtp_protect(s_->tx, buf.data(), &len);
  if (s != srtp_err_status_ok) return std::unexpected(mapError(s));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

std::expected<std::vector<uint8_t>, SrtpError> SrtpSession::unprotectRtp(std::span<const uint8_t> srtp) {
  if (srtp.size() < 12) return std::unexpected(SrtpError::TooShort);
  if (srtp.size() > kMaxPacket + kTrailerRoom) return std::unexpected(SrtpError::TooLarge);
  std::vector<uint8_t> buf(srtp.begin(), srtp.end());
  int len = static_cast<int>(buf.size());
  const auto s = srtp_unprotect(s_->rx, buf.data(), &len);
  if (s != srtp_err_status_ok) return std::unexpected(mapError(s));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

std::expected<std::vector<uint8_t>, SrtpError> SrtpSession::protectRtcp(std::span<const uint8_t> rtcp) {
  if (rtcp.size() < 8) return std::unexpected(SrtpError::TooShort);
  if (rtcp.size() > kMaxPacket) return std::unexpected(SrtpError::TooLarge);
  std::vector<uint8_t> buf(rtcp.size() + kTrailerRoom);
  std::memcpy(buf.data(), rtcp.data(), rtcp.size());
  int len = static_cast<int>(rtcp.size());
  const auto s = srtp_protect_rtcp(s_->tx, buf.data(), &len);
  if (s != srtp_err_status_ok) return std::unexpected(mapError(s));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

std::expected<std::vector<uint8_t>, SrtpError> SrtpSession::unprotectRtcp(std::span<const uint8_t> srtcp) {
  if (srtcp.size() < 8) return std::unexpected(SrtpError::TooShort);
  if (srtcp.size() > kMaxPacket + kTrailerRoom) return std::unexpected(SrtpError::TooLarge);
  std::vector<uint8_t> buf(srtcp.begin(), srtcp.end());
  int len = static_cast<int>(buf.size());
  const auto s = srtp_unprotect_rtcp(s_->rx, buf.data(), &len);
  if (s != srtp_err_status_ok) return std::unexpected(mapError(s));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

}  // namespace talpontiq::rtc
