#pragma once
// A TLS client connection whose only trust decision is a certificate pin: the SHA-256 of the peer's leaf
// certificate in DER. No trust store, chain, issuer, validity period or host name is checked; OpenSSL still
// checks the handshake signatures against the pinned leaf's key. Every connection builds its own context, so
// nothing is shared or resumed between connections.
//
// The caller owns the TCP side (connect, time-outs, no-delay); the stream reads and writes a blocking socket,
// or a non-blocking one, reporting a would-block (which is also what a socket read time-out gives).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tal::tls {

inline constexpr std::size_t kPinSize = 32;
using Pin = std::array<std::uint8_t, kPinSize>;

// SHA-256 over a DER-encoded certificate: the pin of that certificate.
Pin pin_of_der(std::span<const std::uint8_t> der);

// What the handshake presents as the server's name. An IP literal (square brackets stripped) is never sent as
// a server name indication; a DNS name is.
struct ServerName {
  std::string name;
  bool is_ip = false;
};

// nullopt when the host, brackets stripped, is neither an IPv4/IPv6 address nor a valid DNS name.
std::optional<ServerName> server_name(std::string_view host);

enum class HandshakeFailure : std::uint8_t {
  Setup,        // OpenSSL refused to make the context or the connection object
  PinMismatch,  // the leaf certificate does not hash to the pin
  Handshake,    // any other handshake failure: alert, bad signature, I/O error, time-out
};

struct HandshakeError {
  HandshakeFailure failure;
  std::string text;  // OpenSSL's reason or the operating system's error text
};

enum class IoStatus : std::uint8_t {
  Ok,          // `bytes` were read or written
  Closed,      // the peer closed with the TLS closing message
  Eof,         // the peer closed the TCP connection without the TLS closing message
  WouldBlock,  // nothing now: a non-blocking socket or an expired socket time-out
  Failed,      // see `text`
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  std::size_t bytes = 0;
  std::string text;  // for Failed (and WouldBlock: the operating system's text)
};

class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // frees the TLS state and closes the socket; no closing message is sent

  int fd() const;

  // Reads at most out.size() bytes (at least one on Ok).
  IoResult read(std::span<std::uint8_t> out);
  // Writes some or all of `data` (at least one byte on Ok).
  IoResult write(std::span<const std::uint8_t> data);
  // Bytes already decrypted and waiting to be read, so a caller polling the socket does not miss them.
  std::size_t pending() const;
  // Sends the TLS closing message, best effort.
  void close_notify();

  struct State;

 private:
  friend std::expected<Stream, HandshakeError> handshake(int, const ServerName&, const Pin&, std::function<void()>);
  explicit Stream(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Runs the client handshake on the connected socket `fd` and takes ownership of it: on failure the socket is
// closed, on success the stream owns it. `on_pin_mismatch` runs, before the handshake fails, when the leaf
// certificate does not hash to `pin`.
std::expected<Stream, HandshakeError> handshake(int fd, const ServerName& name, const Pin& pin,
                                                std::function<void()> on_pin_mismatch = {});

}  // namespace tal::tls
