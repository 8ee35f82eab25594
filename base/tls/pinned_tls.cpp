#include "base/tls/pinned_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tal::tls {

struct Stream::State {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Pin pin{};
  bool mismatch = false;
  std::function<void()> on_pin_mismatch;

  ~State() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// A socket BIO that writes with MSG_NOSIGNAL: a box that drops the connection must not raise SIGPIPE in the
// process that links us.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::recv(fd, out, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (n == 0) errno = 0;  // an orderly TCP close, not an error of the socket
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tal pinned socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<Stream::State*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (leaf && X509_digest(leaf, EVP_sha256(), md, &len) == 1 && len == kPinSize &&
      CRYPTO_memcmp(md, state->pin.data(), kPinSize) == 0) {
    return 1;
  }
  state->mismatch = true;
  if (state->on_pin_mismatch) state->on_pin_mismatch();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::string openssl_text() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The reason of a failed TLS call, consuming the thread's OpenSSL error queue.
IoResult classify(SSL* ssl, int ret, int saved_errno) {
  const int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return {IoStatus::Closed, 0, {}};
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return {IoStatus::WouldBlock, 0, std::strerror(EAGAIN)};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (saved_errno == 0) return {IoStatus::Eof, 0, "unexpected end of file"};
        return {IoStatus::Failed, 0, std::strerror(saved_errno)};
      }
      return {IoStatus::Failed, 0, openssl_text()};
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {IoStatus::Eof, 0, "unexpected end of file"};
      }
      return {IoStatus::Failed, 0, openssl_text()};
    default:
      return {IoStatus::Failed, 0, openssl_text()};
  }
}

bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

Pin pin_of_der(std::span<const std::uint8_t> der) {
  Pin out{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::optional<ServerName> server_name(std::string_view host) {
  std::string_view s = host;
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  const std::string text(s);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    return ServerName{text, true};
  }
  if (is_dns_name(s)) return ServerName{text, false};
  return std::nullopt;
}

Stream::Stream(std::unique_ptr<State> s) : state_(std::move(s)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

int Stream::fd() const {
  return state_ ? state_->fd : -1;
}

IoResult Stream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return {IoStatus::Ok, 0, {}};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const int ret = SSL_read_ex(state_->ssl, out.data(), out.size(), &n);
  if (ret == 1) return {IoStatus::Ok, n, {}};
  return classify(state_->ssl, ret, errno);
}

IoResult Stream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {IoStatus::Ok, 0, {}};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const int ret = SSL_write_ex(state_->ssl, data.data(), data.size(), &n);
  if (ret == 1) return {IoStatus::Ok, n, {}};
  return classify(state_->ssl, ret, errno);
}

std::size_t Stream::pending() const {
  return static_cast<std::size_t>(SSL_pending(state_->ssl));
}

void Stream::close_notify() {
  ERR_clear_error();
  SSL_shutdown(state_->ssl);
  ERR_clear_error();
}

std::expected<Stream, HandshakeError> handshake(int fd, const ServerName& name, const Pin& pin,
                                                std::function<void()> on_pin_mismatch) {
  auto state = std::make_unique<Stream::State>();
  state->fd = fd;
  state->pin = pin;
  state->on_pin_mismatch = std::move(on_pin_mismatch);
  ERR_clear_error();

  state->ctx = SSL_CTX_new(TLS_client_method());
  if (!state->ctx || SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(state->ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(HandshakeError{HandshakeFailure::Setup, openssl_text()});
  }
  // No trust store is loaded: the pin is the whole decision.
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(state->ctx, verify_pin, state.get());
  SSL_CTX_set_session_cache_mode(state->ctx, SSL_SESS_CACHE_OFF);
  // Writes behave like a socket's: part of the data may go, and a retry after a would-block may come from a
  // buffer that has grown (and moved) in between, as long as it starts with the same bytes.
  SSL_CTX_set_mode(state->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  state->ssl = SSL_new(state->ctx);
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!state->ssl || !bio) {
    if (bio) BIO_free(bio);
    return std::unexpected(HandshakeError{HandshakeFailure::Setup, openssl_text()});
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(state->ssl, bio, bio);
  if (!name.is_ip && SSL_set_tlsext_host_name(state->ssl, name.name.c_str()) != 1) {
    return std::unexpected(HandshakeError{HandshakeFailure::Setup, openssl_text()});
  }

  errno = 0;
  const int ret = SSL_connect(state->ssl);
  if (ret != 1) {
    IoResult r = classify(state->ssl, ret, errno);
    if (state->mismatch) return std::unexpected(HandshakeError{HandshakeFailure::PinMismatch, r.text});
    return std::unexpected(HandshakeError{HandshakeFailure::Handshake, r.text});
  }
  return Stream(std::move(state));
}

}  // namespace tal::tls
