#include "protocol/client/ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
