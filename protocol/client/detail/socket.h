#pragma once
// Private: TCP connections to the box with the transport's time-outs.

#include <sys/socket.h>

#include <chrono>
#include <expected>

#include "protocol/rtc/transport/socket_address.h"

namespace talpontiq::client::detail {

sockaddr_storage to_sockaddr(const rtc::SocketAddress& a, socklen_t* len);
rtc::SocketAddress from_sockaddr(const sockaddr_storage& s);

// A blocking TCP socket connected within `connect_timeout`, with no-delay on and the read and write
// time-outs set. The error is an errno value; nothing is left open on failure.
std::expected<int, int> connect_tcp(const rtc::SocketAddress& address, std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

// Sets SO_RCVTIMEO or SO_SNDTIMEO; false with errno set on failure.
bool set_timeout(int fd, int option, std::chrono::milliseconds t);

}  // namespace talpontiq::client::detail
