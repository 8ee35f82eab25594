#pragma once
// The byte stream under the signalling WebSocket: plain TCP or the pinned TLS stream. Reading, writing and
// flushing pass straight to the one it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/tls/pinned_tls.h"

namespace talpontiq::client::session {

using IoResult = tal::tls::IoResult;
using IoStatus = tal::tls::IoStatus;

class BoxStream {
 public:
  static BoxStream plain(int fd);  // takes ownership
  static BoxStream tls(tal::tls::Stream stream);

  BoxStream(BoxStream&& o) noexcept;
  BoxStream& operator=(BoxStream&& o) noexcept;
  ~BoxStream();

  int fd() const;
  bool is_tls() const { return tls_.has_value(); }
  // Plain: a read of 0 bytes is Closed (the peer's orderly close).
  IoResult read(std::span<uint8_t> out);
  IoResult write(std::span<const uint8_t> data);
  // Both streams hand every write to the socket at once; nothing waits in between.
  IoResult flush() { return {}; }
  // Bytes already received and decrypted but not yet read (TLS only).
  size_t pending() const;

 private:
  BoxStream() = default;
  int fd_ = -1;  // plain only
  std::optional<tal::tls::Stream> tls_;
};

}  // namespace talpontiq::client::session
