#include "protocol/session/testing/scripted_engine.h"

#include <stdexcept>

namespace talpontiq::session::testing {
namespace {

class ScriptedEngine final : public peer::Engine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}

  std::expected<void, std::variant<rtc::CandidateError, rtc::RtcError>> add_local_candidate(
      const rtc::SocketAddress& address) override {
    enter("add_local_candidate");
    if (auto e = internal("add_local_candidate")) return std::unexpected(*e);
    if (address.isUnspecified()) return std::unexpected(rtc::CandidateError::Unspecified);
    if (address.isMulticast()) return std::unexpected(rtc::CandidateError::Multicast);
    s_->candidates.push_back(address);
    return {};
  }
  const rtc::Fingerprint& local_fingerprint() const override {
    enter("local_fingerprint");
    return s_->local;
  }
  rtc::Mid add_media(rtc::MediaKind, rtc::Direction) override {
    enter("add_media");
    return std::to_string(s_->media_added++);
  }
  void add_channel(std::string) override { enter("add_channel"); }
  std::expected<rtc::SdpOffer, rtc::RtcError> create_offer() override {
    enter("create_offer");
    if (auto e = internal("create_offer")) return std::unexpected(*e);
    pending_ = true;
    return s_->offer ? *s_->offer : rtc::SdpOffer{};
  }
  bool has_pending_offer() const override { return pending_; }
  std::expected<void, rtc::RtcError> accept_answer(const rtc::SdpAnswer&) override {
    enter("accept_answer");
    pending_ = false;
    return {};
  }
  std::expected<rtc::SdpAnswer, rtc::RtcError> accept_offer(const rtc::SdpOffer&) override {
    enter("accept_offer");
    return rtc::SdpAnswer{};
  }
  void set_remote_fingerprint(rtc::Fingerprint expected) override {
    enter("set_remote_fingerprint");
    s_->remote = std::move(expected);
  }
  std::optional<rtc::Fingerprint> remote_fingerprint() const override {
    enter("remote_fingerprint");
    return s_->remote;
  }
  std::optional<rtc::Input> parse_input(const rtc::SocketAddress& source, const rtc::SocketAddress& destination,
                                        std::span<const uint8_t> contents) const override {
    enter("parse_input");
    return rtc::Rtc::parseInput(source, destination, contents);
  }
  bool accepts(const rtc::Input& input) const override {
    enter("accepts");
    for (const auto& c : s_->candidates)
      if (c == input.destination) return true;
    return !s_->foreign_destination_refused;
  }
  std::expected<void, rtc::RtcError> handle_input(rtc::Instant, const rtc::Input& input) override {
    enter("handle_input");
    if (auto e = internal("handle_input")) return std::unexpected(*e);
    s_->inputs.push_back(input);
    if (s_->refuse_input) return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Transport, "refused"});
    return {};
  }
  std::expected<void, rtc::RtcError> handle_timeout(rtc::Instant) override {
    enter("handle_timeout");
    if (auto e = internal("handle_timeout")) return std::unexpected(*e);
    return {};
  }
  std::expected<rtc::RtcOutput, rtc::RtcError> poll_output() override {
    enter("poll_output");
    if (auto e = internal("poll_output")) return std::unexpected(*e);
    if (s_->outputs.empty()) return rtc::RtcOutput{rtc::RtcTimeout{s_->idle_timeout}};
    auto o = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return o;
  }
  std::optional<std::vector<rtc::PayloadParams>> writer_payloads(const rtc::Mid& mid) override {
    enter("writer_payloads");
    auto it = s_->writers.find(mid);
    if (it == s_->writers.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, rtc::RtcError> write(const rtc::Mid& mid, uint8_t payload_type, rtc::Instant, rtc::MediaTime time,
                                           std::span<const uint8_t> bytes) override {
    enter("write");
    if (auto e = internal("write")) return std::unexpected(*e);
    s_->written.push_back({mid, payload_type, time, bytes.size()});
    return {};
  }
  std::expected<void, rtc::RtcError> request_keyframe(const rtc::Mid& mid) override {
    enter("request_keyframe");
    if (auto e = internal("request_keyframe")) return std::unexpected(*e);
    s_->keyframe_requests.push_back(mid);
    return {};
  }
  bool has_channel(rtc::ChannelId id) const override {
    enter("has_channel");
    return s_->channels.contains(id);
  }
  std::expected<bool, rtc::RtcError> channel_write(rtc::ChannelId, std::span<const uint8_t> bytes) override {
    enter("channel_write");
    if (auto e = internal("channel_write")) return std::unexpected(*e);
    if (!s_->channel_accepts) return false;
    s_->channel_writes.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::expected<void, rtc::RtcError> close() override {
    enter("close");
    ++s_->closes;
    s_->alive = false;
    return {};
  }
  void disconnect() override {
    ++s_->disconnects;
    s_->alive = false;
  }
  bool is_alive() const override {
    enter("is_alive");
    return s_->alive;
  }

 private:
  void enter(const char* name) const {
    s_->calls.emplace_back(name);
    if (s_->throw_in == name) {
      if (s_->throw_without_text) throw 42;
      throw std::runtime_error(std::string("scripted fault in ") + name);
    }
  }
  std::optional<rtc::RtcError> internal(const char* name) const {
    if (s_->internal_in == name) return rtc::RtcError{rtc::RtcErrorKind::Internal, std::string("caught in ") + name};
    return std::nullopt;
  }

  std::shared_ptr<EngineScript> s_;
  bool pending_ = false;
};

}  // namespace

peer::EngineFactory scripted_engine(std::shared_ptr<EngineScript> script) {
  return [script](rtc::Instant, rtc::RtcConfig) -> std::expected<std::unique_ptr<peer::Engine>, rtc::RtcError> {
    script->calls.emplace_back("create");
    if (script->throw_in == "create") throw std::runtime_error("scripted fault in create");
    return std::unique_ptr<peer::Engine>(std::make_unique<ScriptedEngine>(script));
  };
}

}  // namespace talpontiq::session::testing
