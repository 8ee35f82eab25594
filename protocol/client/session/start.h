#pragma once
// The sockets a session starts with: the UDP socket toward the box and the signalling WebSocket.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/client/error.h"
#include "protocol/client/tls.h"
#include "protocol/client/url.h"
#include "protocol/client/ws.h"
#include "protocol/rtc/transport/socket_address.h"
#include "protocol/session/diag.h"

namespace talpontiq::client::session {

// A UDP socket bound to the local address the system would use toward the box, port 0, with a 5 ms read
// time-out; not connected. The error is an errno value.
std::expected<int, int> bind_toward(const rtc::SocketAddress& box);

// The signalling WebSocket at "/pontiq" of the box's base URL (query and fragment kept), over plain TCP for
// http and over the pinned TLS stream for https, its socket non-blocking once open.
std::expected<ws::WebSocket, Error> open_signaling(const Url& url, const rtc::SocketAddress& box, std::string_view host,
                                                   const std::optional<tls::CertPin>& pin,
                                                   const tls::Timeouts& timeouts = {}, const Diag& diag = {});

}  // namespace talpontiq::client::session
