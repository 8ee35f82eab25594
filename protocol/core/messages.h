#pragma once
// Data-channel messages: small versioned CBOR maps, each with an encoder that writes the one
// deterministic form and a strict decoder. Also the rule deciding which display names a room shows.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core/cbor.h"
#include "protocol/core/payloads.h"
#include "protocol/core/words.h"

namespace talpontiq::core::messages {

using error::ErrorCode;

class ByeReason {
 public:
  enum Value : uint8_t { Released, Revoked, Expired, Superseded };
  static constexpr std::array<std::string_view, 4> kWords{"released", "revoked", "expired", "superseded"};
  TALPONTIQ_WORD_TYPE(ByeReason);
};

class AudioState {
 public:
  enum Value : uint8_t { Ok, Lost };
  static constexpr std::array<std::string_view, 2> kWords{"ok", "lost"};
  TALPONTIQ_WORD_TYPE(AudioState);
};

class ScreenState {
 public:
  enum Value : uint8_t { Off, OnTv, NoTv };
  static constexpr std::array<std::string_view, 3> kWords{"off", "on-tv", "no-tv"};
  TALPONTIQ_WORD_TYPE(ScreenState);
};

class RecState {
 public:
  enum Value : uint8_t { Off, Countdown, On, Paused, NotSaving };
  static constexpr std::array<std::string_view, 5> kWords{"off", "countdown", "on", "paused", "not-saving"};
  TALPONTIQ_WORD_TYPE(RecState);
};

class MicState {
 public:
  enum Value : uint8_t { Live, Muted };
  static constexpr std::array<std::string_view, 2> kWords{"live", "muted"};
  TALPONTIQ_WORD_TYPE(MicState);
};

class PtzOp {
 public:
  enum Value : uint8_t { Hold, Stop, Home, PrivacyOn, PrivacyOff, Preset };
  static constexpr std::array<std::string_view, 6> kWords{"hold",       "stop",        "home",
                                                          "privacy-on", "privacy-off", "preset"};
  TALPONTIQ_WORD_TYPE(PtzOp);
};

class PtzCap {
 public:
  enum Value : uint8_t { Move, Zoom, Presets, Privacy, Home };
  static constexpr std::array<std::string_view, 5> kWords{"move", "zoom", "presets", "privacy", "home"};
  TALPONTIQ_WORD_TYPE(PtzCap);
};

class PresentReason {
 public:
  enum Value : uint8_t { Replaced };
  static constexpr std::array<std::string_view, 1> kWords{"replaced"};
  TALPONTIQ_WORD_TYPE(PresentReason);
};

struct Renew {
  Bytes grant;  // the renewed COSE hold grant
  Bytes encode() const;
  static std::expected<Renew, DecodeError> decode(ByteView bytes);
  friend bool operator==(const Renew&, const Renew&) = default;
};

struct Bye {
  ByeReason reason;
  Bytes encode() const;
  static std::expected<Bye, DecodeError> decode(ByteView bytes);
  friend bool operator==(const Bye&, const Bye&) = default;
};

struct ErrorMessage {
  ErrorCode code;
  std::optional<uint64_t> retry_after;
  Bytes encode() const;
  static std::expected<ErrorMessage, DecodeError> decode(ByteView bytes);
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct RoomState {
  RecState rec;
  MicState mic;
  AudioState audio;
  ScreenState screen;
  std::optional<uint32_t> countdown_s;  // present exactly when rec is countdown, at most 60
  Bytes encode() const;
  static std::expected<RoomState, DecodeError> decode(ByteView bytes);
  friend bool operator==(const RoomState&, const RoomState&) = default;
};

struct PtzAxes {
  int16_t pan = 0;
  int16_t tilt = 0;
  int16_t zoom = 0;
  friend bool operator==(const PtzAxes&, const PtzAxes&) = default;
};

struct PtzRequest {
  PtzOp op;
  std::optional<PtzAxes> axes;        // with hold only, each -1000 to 1000
  std::optional<std::string> preset;  // with preset only, 1 to 160 bytes
  Bytes encode() const;
  static std::expected<PtzRequest, DecodeError> decode(ByteView bytes);
  friend bool operator==(const PtzRequest&, const PtzRequest&) = default;
};

struct PtzState {
  std::vector<PtzCap> caps;          // the set of capabilities, written in PtzCap order
  std::vector<std::string> presets;  // at most 12, each 1 to 160 bytes
  bool privacy = false;
  bool moving = false;
  Bytes encode() const;
  static std::expected<PtzState, DecodeError> decode(ByteView bytes);
  friend bool operator==(const PtzState&, const PtzState&) = default;
};

struct Profile {
  std::optional<std::string> display_name;  // none: the name is withdrawn

  static Profile named(std::string name) { return Profile{std::move(name)}; }
  // The name when it passes display_name_is_valid; a received profile is shown only through this.
  std::optional<std::string> shown_name() const;
  Bytes encode() const;
  static std::expected<Profile, DecodeError> decode(ByteView bytes);
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Present {
  bool present = false;
  std::optional<PresentReason> reason;  // only with present false
  Bytes encode() const;
  static std::expected<Present, DecodeError> decode(ByteView bytes);
  friend bool operator==(const Present&, const Present&) = default;
};

struct Leave {
  Bytes encode() const;
  static std::expected<Leave, DecodeError> decode(ByteView bytes);
  friend bool operator==(const Leave&, const Leave&) = default;
};

struct ShowTvPicture {
  Bytes encode() const;
  static std::expected<ShowTvPicture, DecodeError> decode(ByteView bytes);
  friend bool operator==(const ShowTvPicture&, const ShowTvPicture&) = default;
};

struct CameraUse {
  bool camera_in_use = false;
  Bytes encode() const;
  static std::expected<CameraUse, DecodeError> decode(ByteView bytes);
  friend bool operator==(const CameraUse&, const CameraUse&) = default;
};

struct OfferRoom {
  uint64_t offer = 0;
  uint64_t expires_in_s = 0;  // at most 120
  Bytes encode() const;
  static std::expected<OfferRoom, DecodeError> decode(ByteView bytes);
  friend bool operator==(const OfferRoom&, const OfferRoom&) = default;
};

struct OfferWithdrawn {
  uint64_t offer = 0;
  Bytes encode() const;
  static std::expected<OfferWithdrawn, DecodeError> decode(ByteView bytes);
  friend bool operator==(const OfferWithdrawn&, const OfferWithdrawn&) = default;
};

// 1 to 32 bytes, no leading or trailing white space, no control or invisible format characters.
bool display_name_is_valid(std::string_view name);

}  // namespace talpontiq::core::messages
