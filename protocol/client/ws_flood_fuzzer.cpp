// A box that never reads and repeats a pattern of control and continuation frames for ever: each input
// byte picks a frame (ping, pong, empty continuation, a fragment, a text, a first fragment), and the
// pattern is written over and over. Whatever the pattern, one turn reads a bounded share, the WebSocket
// holds at most one pong unsent and its input stays within a turn's bytes and one message.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "protocol/client/ws.h"

namespace {

using talpontiq::client::ws::ReadResult;
using talpontiq::client::ws::WebSocket;

std::string frame(uint8_t first, size_t len, char fill) {
  std::string out{static_cast<char>(first), static_cast<char>(len)};
  return out + std::string(len, fill);
}

std::string pattern(std::span<const uint8_t> in) {
  std::string out;
  for (uint8_t b : in) {
    const size_t len = (b >> 3) % 126;
    switch (b & 7) {
      case 0: out += frame(0x89, len, 'p'); break;  // ping
      case 1: out += frame(0x8A, len, 'q'); break;  // pong
      case 2: out += frame(0x00, 0, 0); break;      // empty continuation
      case 3: out += frame(0x00, len, 'c'); break;  // continuation
      case 4: out += frame(0x81, len, 't'); break;  // whole text
      case 5: out += frame(0x01, len, 'f'); break;  // first fragment
      case 6: out += frame(0x80, len, 'e'); break;  // last fragment
      default: out += frame(0x89, 125, 'P'); break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 256) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int box = fds[1];
  std::thread answer([box] {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(box, &c, 1) == 1) head.push_back(c);
    const size_t at = head.find("Sec-WebSocket-Key: ") + 19;
    const std::string reply = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                              talpontiq::client::ws::accept_value(head.substr(at, head.find("\r\n", at) - at)) +
                              "\r\n\r\n";
    (void)!write(box, reply.data(), reply.size());
  });
  auto ws = WebSocket::handshake(talpontiq::client::session::BoxStream::plain(fds[0]),
                                 *talpontiq::client::Url::parse("ws://box/pontiq"));
  answer.join();
  if (!ws) {
    close(box);
    return 0;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fcntl(box, F_SETFL, fcntl(box, F_GETFL) | O_NONBLOCK);

  const std::string bytes = pattern(std::span(data, size));
  size_t written = 0, at = 0;
  // About a megabyte of the pattern, read in turns as the loop would.
  for (int turn = 0; turn < 2000 && written < (1u << 20) && !ws->closed(); ++turn) {
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = send(box, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
      at = (at + static_cast<size_t>(n)) % bytes.size();
    }
    ws->new_turn();
    for (int messages = 0; messages < 16; ++messages) {
      const ReadResult r = ws->read();
      if (r.status != ReadResult::Status::Message) break;
    }
    if (ws->unsent() > 2 * (125 + 8)) __builtin_trap();
    if (ws->buffered() > talpontiq::client::ws::kTurnReadBytes + 2 * talpontiq::client::ws::kMaxMessageBytes)
      __builtin_trap();
  }
  close(box);
  return 0;
}
