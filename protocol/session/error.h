#pragma once
// The session layer's error: what its fallible operations return. Fixed English texts through
// describe / operator<<; debug_string names the variant and shows its content.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/core/error.h"
#include "protocol/core/payloads.h"
#include "protocol/session/variant_util.h"

namespace talpontiq::session::error {

// The media tracks a session may negotiate.
enum class Track : uint8_t { Camera, Mic, Speaker, Screen };
std::string_view track_name(Track t);  // "camera", "mic", "speaker", "screen"

struct SessionError {
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct NotLive {
    friend bool operator==(const NotLive&, const NotLive&) = default;
  };
  struct ScopeNotGranted {
    core::messages::Scope scope;
    friend bool operator==(const ScopeNotGranted&, const ScopeNotGranted&) = default;
  };
  struct NotNegotiated {
    Track track;
    friend bool operator==(const NotNegotiated&, const NotNegotiated&) = default;
  };
  struct InvalidMedia {
    std::string_view text;  // a fixed text of static storage
    friend bool operator==(const InvalidMedia&, const InvalidMedia&) = default;
  };
  struct WrongHold {
    friend bool operator==(const WrongHold&, const WrongHold&) = default;
  };
  struct NoLocalCandidates {
    friend bool operator==(const NoLocalCandidates&, const NoLocalCandidates&) = default;
  };
  struct Protocol {
    core::error::Error error;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Engine {
    std::string text;
    friend bool operator==(const Engine&, const Engine&) = default;
  };
  struct Internal {
    friend bool operator==(const Internal&, const Internal&) = default;
  };

  // Alternatives in the order of their values 0 to 9.
  using Kind = std::variant<Closed, NotLive, ScopeNotGranted, NotNegotiated, InvalidMedia, WrongHold, NoLocalCandidates,
                            Protocol, Engine, Internal>;
  Kind kind;

  // Made from any one of its alternatives, and from nothing else.
  template <typename T>
  requires ::talpontiq::session::detail::alternative_of<std::remove_cvref_t<T>, Kind> SessionError(T&& alternative)
      : kind(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  uint8_t value() const { return static_cast<uint8_t>(kind.index()); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  std::string debug_string() const;

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

std::string describe(const SessionError& e);
std::ostream& operator<<(std::ostream& os, const SessionError& e);

}  // namespace talpontiq::session::error
