#include "protocol/client/ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/client/http.h"
#include "protocol/client/session/start.h"
#include "protocol/client/testing/loopback_server.h"

namespace talpontiq::client::ws {
namespace {

using testing::LoopbackServer;
using testing::Reply;

const tls::Timeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300),
                           std::chrono::milliseconds(2000)};

// The python3-websockets server of interop/, started per test and stopped by closing its stdin (or killed).
class PythonServer {
 public:
  explicit PythonServer(const tal::tls::testing::SelfSigned* cert) {
    std::vector<std::string> args{"/usr/bin/python3", TAL_TEST_SOURCE_DIR "/interop/ws_server.py"};
    if (cert) {
      dir_ = std::filesystem::temp_directory_path() / ("tal-ws-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      std::ofstream(dir_ / "cert.pem") << cert->cert_pem;
      std::ofstream(dir_ / "key.pem") << cert->key_pem;
      args.insert(args.end(), {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The port comes as one line; the pipe stays open so the server can never write into a closed one.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      char buf[32];
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.find('\n') != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~PythonServer() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
};

// Reads one message of the non-blocking socket, waiting up to 5 s for it to arrive.
ReadResult next(WebSocket& ws) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    ReadResult r = ws.read();
    if (r.status != ReadResult::Status::WouldBlock || std::chrono::steady_clock::now() > until) return r;
    pollfd p{ws.stream().fd(), POLLIN, 0};
    poll(&p, 1, 50);
  }
}

void send(WebSocket& ws, std::string_view text) {
  ASSERT_EQ(ws.write_text(text).status, WriteResult::Status::Ok);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ws.flush().status == WriteResult::Status::WouldBlock && std::chrono::steady_clock::now() < until) {
    pollfd p{ws.stream().fd(), POLLOUT, 0};
    poll(&p, 1, 50);
  }
}

tls::CertPin pin_of(const tal::tls::testing::SelfSigned& cert) {
  std::string hex;
  for (uint8_t b : cert.pin) hex += fmt::format("{:02x}", b);
  return *tls::CertPin::parse(hex);
}

std::string text_of(const ReadResult& r) {
  EXPECT_EQ(r.status, ReadResult::Status::Message) << r.error;
  EXPECT_EQ(r.message.kind, Message::Kind::Text);
  return r.message.data;
}

TEST(WebSocket, AcceptValueOfTheStandardExample) {
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A WebSocket over one end of a socket pair, the test playing the box on the other end byte by byte. The
// client's socket takes little, so what the box leaves unread soon stays in the WebSocket's own output.
struct Paired {
  std::optional<WebSocket> ws;
  int box = -1;

  Paired() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    box = fds[1];
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::thread answer([this] {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(box, &c, 1) == 1) head.push_back(c);
      const size_t at = head.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n";
      (void)!::write(box, reply.data(), reply.size());
    });
    auto got = WebSocket::handshake(session::BoxStream::plain(fds[0]), *Url::parse("ws://box/pontiq"));
    answer.join();
    if (!got) return;
    ws.emplace(std::move(*got));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(box, F_SETFL, fcntl(box, F_GETFL) | O_NONBLOCK);
  }
  ~Paired() {
    if (box >= 0) close(box);
  }
  // As much of `bytes` as the socket takes now, from `from` on; where the next write starts.
  size_t offer(std::string_view bytes, size_t from = 0) {
    while (from < bytes.size()) {
      const ssize_t n = ::send(box, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL);
      if (n <= 0) break;
      from += static_cast<size_t>(n);
    }
    return from;
  }
};

std::string server_frame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out += {char(126), static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  }
  return out + std::string(payload);
}

// Pongs the box received, in order (the client's frames are masked).
std::vector<std::string> pongs_from(int fd) {
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) in.append(buf, static_cast<size_t>(n));
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 6 <= in.size()) {
    const auto opcode = static_cast<uint8_t>(in[at] & 0x0f);
    const size_t len = static_cast<uint8_t>(in[at + 1]) & 0x7f;  // pongs stay under 126 bytes
    if (at + 6 + len > in.size()) break;
    std::string payload = in.substr(at + 6, len);
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ in[at + 2 + i % 4]);
    if (opcode == 0xA) out.push_back(std::move(payload));
    at += 6 + len;
  }
  return out;
}

TEST(WebSocket, APingFloodFromABoxThatDoesNotReadHoldsOnePongAtMost) {
  Paired p;
  ASSERT_TRUE(p.ws);
  WebSocket& ws = *p.ws;
  size_t max_unsent = 0, pings = 0;
  std::string last;
  for (int round = 0; round < 300; ++round) {
    std::string burst;
    for (int i = 0; i < 64; ++i) {
      last = fmt::format("{:0>125}", round * 64 + i);
      burst += server_frame(0x89, last);
    }
    for (size_t at = p.offer(burst); at < burst.size(); at = p.offer(burst, at)) {
      ws.new_turn();
      for (ReadResult r; (r = ws.read()).status == ReadResult::Status::Message;) ++pings;
      max_unsent = std::max(max_unsent, ws.unsent());
    }
  }
  for (int turn = 0; turn < 100; ++turn) {
    ws.new_turn();
    for (ReadResult r; (r = ws.read()).status == ReadResult::Status::Message;) ++pings;
  }
  EXPECT_EQ(pings, 300u * 64u);
  // At most the pong being written and the one that replaced those behind it.
  EXPECT_LE(max_unsent, 2u * (125 + 6));
  // The box reads again: the last pong it gets answers the last ping.
  std::vector<std::string> pongs;
  for (int i = 0; i < 50 && ws.unsent() > 0; ++i) {
    auto got = pongs_from(p.box);
    pongs.insert(pongs.end(), got.begin(), got.end());
    (void)ws.flush();
  }
  auto got = pongs_from(p.box);
  pongs.insert(pongs.end(), got.begin(), got.end());
  ASSERT_FALSE(pongs.empty());
  EXPECT_LT(pongs.size(), pings / 4);
  EXPECT_EQ(pongs.back(), last);
}

TEST(WebSocket, OutputTheBoxDoesNotTakeIsCapped) {
  Paired p;
  ASSERT_TRUE(p.ws);
  WebSocket& ws = *p.ws;
  const std::string signal(3000, 's');
  WriteResult w;
  int written = 0;
  while ((w = ws.write_text(signal)).status == WriteResult::Status::Ok && written < 1000) {
    ++written;
    (void)ws.flush();
  }
  EXPECT_EQ(w.status, WriteResult::Status::Failed);
  EXPECT_EQ(w.error, "the box is not reading: too much signalling unsent");
  EXPECT_LE(ws.unsent(), kMaxUnsentBytes);
  EXPECT_GT(ws.unsent(), kMaxUnsentBytes - 2 * signal.size());
}

TEST(WebSocket, ATurnReadsABoundedShareOfAFlood) {
  struct Case {
    const char* name;
    std::string flood_frame;  // repeated
    std::string first, last;  // before and after the flood
    std::string message;      // what the last frame completes
  };
  const Case cases[] = {
      {"empty continuations", server_frame(0x00, ""), server_frame(0x01, "start-"), server_frame(0x80, "end"),
       "start-end"},
      {"pings", server_frame(0x89, std::string(125, 'p')), "", server_frame(0x81, "after"), "after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paired p;
    ASSERT_TRUE(p.ws);
    WebSocket& ws = *p.ws;
    std::string all = c.first;
    while (all.size() < 4 * kTurnReadBytes) all += c.flood_frame;
    all += c.last;
    size_t sent = p.offer(all);
    int turns = 0;
    std::optional<Message> got;
    while (!got && turns < 1000) {
      ++turns;
      ws.new_turn();
      for (;;) {
        ReadResult r = ws.read();
        if (r.status == ReadResult::Status::Message && r.message.kind != Message::Kind::Ping) got = r.message;
        if (r.status != ReadResult::Status::Message) {
          ASSERT_EQ(r.status, ReadResult::Status::WouldBlock) << r.error;
          // A turn stops at its share while the flood lasts, not when the socket runs dry.
          if (sent < all.size()) {
            EXPECT_TRUE(r.more);
          }
          break;
        }
      }
      EXPECT_LE(ws.buffered(), 2 * (kTurnReadBytes + 4096));
      sent = p.offer(all, sent);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, c.message);
    EXPECT_GE(turns, 4);
  }
}

class WebSocketInterop : public ::testing::TestWithParam<bool> {};

// The signalling WebSocket to the python server, over ws or over wss with its certificate pinned.
std::expected<WebSocket, Error> open_to(const PythonServer& server, const tal::tls::testing::SelfSigned* cert,
                                        std::string_view path_and_query = "") {
  const Url url = *Url::parse(std::string(cert ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) +
                              std::string(path_and_query));
  const auto where = http::box_socket_addr(url);
  if (!where) return std::unexpected(where.error());
  std::optional<tls::CertPin> pin;
  if (cert) pin = pin_of(*cert);
  return session::open_signaling(url, where->address, where->host, pin, kQuick);
}

TEST_P(WebSocketInterop, AgainstPythonWebsockets) {
  const bool tls = GetParam();
  const auto cert = tal::tls::testing::make_self_signed();
  PythonServer server(tls ? &cert : nullptr);
  if (server.port() == 0) GTEST_SKIP() << "python3-websockets server did not start (is python3-websockets installed?)";

  auto opened = open_to(server, tls ? &cert : nullptr, "/ignored/path?room=7&x=y");
  ASSERT_TRUE(opened.has_value()) << describe(opened.error());
  WebSocket& ws = *opened;

  EXPECT_EQ(text_of(next(ws)), "path:/pontiq?room=7&x=y");
  send(ws, "echo:hello");
  EXPECT_EQ(text_of(next(ws)), "hello");

  send(ws, "ping");
  auto ping = next(ws);
  ASSERT_EQ(ping.status, ReadResult::Status::Message);
  EXPECT_EQ(ping.message.kind, Message::Kind::Ping);
  EXPECT_EQ(text_of(next(ws)), "pong-received");

  send(ws, "fragment");
  EXPECT_EQ(text_of(next(ws)), "fragmented");

  send(ws, "binary");
  auto bin = next(ws);
  ASSERT_EQ(bin.status, ReadResult::Status::Message);
  EXPECT_EQ(bin.message.kind, Message::Kind::Binary);
  EXPECT_EQ(bin.message.data, std::string("\x00\x01", 2));

  send(ws, "close");
  auto close = next(ws);
  ASSERT_EQ(close.status, ReadResult::Status::Message);
  EXPECT_EQ(close.message.kind, Message::Kind::Close);
  EXPECT_EQ(close.message.close_code, 4000);
  EXPECT_EQ(close.message.data, "bye");
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(next(ws).status, ReadResult::Status::Failed);
}

TEST_P(WebSocketInterop, MessageOverTheLimitIsRefusedUnbuffered) {
  const bool tls = GetParam();
  const auto cert = tal::tls::testing::make_self_signed();
  PythonServer server(tls ? &cert : nullptr);
  if (server.port() == 0) GTEST_SKIP() << "python3-websockets server did not start (is python3-websockets installed?)";
  auto opened = open_to(server, tls ? &cert : nullptr);
  ASSERT_TRUE(opened.has_value()) << describe(opened.error());
  WebSocket& ws = *opened;
  EXPECT_EQ(text_of(next(ws)), "path:/pontiq");
  send(ws, "big");
  auto big = next(ws);
  ASSERT_EQ(big.status, ReadResult::Status::Failed);
  EXPECT_TRUE(big.too_large) << big.error;
  EXPECT_EQ(ws.buffered(), 0u);
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(next(ws).status, ReadResult::Status::Failed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndPinned, WebSocketInterop, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

TEST(OpenSignaling, UpgradeRefusedOrNeverAnswered) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {"404", Reply::http(404, "no"), "signaling: HTTP error: 404"},
      {"silent", Reply{"", Reply::Then::Hold}, "signaling: IO error: "},
      {"wrong accept",
       Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: AAAA\r\n\r\n",
             Reply::Then::Hold},
       "signaling: the answer's Sec-WebSocket-Accept does not match the key"},
  };
  for (const auto& c : cases) {
    LoopbackServer server({.tls = false});
    server.script(c.reply);
    const Url url = *Url::parse(server.base_url());
    const auto where = http::box_socket_addr(url);
    auto got = session::open_signaling(url, where->address, where->host, std::nullopt, kQuick);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, Error::Kind::Signaling) << c.name;
    EXPECT_TRUE(describe(got.error()).starts_with(c.error_start)) << c.name << ": " << describe(got.error());
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/pontiq");
    EXPECT_NE(req.head.find("\r\nUpgrade: websocket"), std::string::npos);
    EXPECT_NE(req.head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  }
}

}  // namespace
}  // namespace talpontiq::client::ws
