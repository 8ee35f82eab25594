#include "protocol/client/session/box_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace talpontiq::client::session {

BoxStream BoxStream::plain(int fd) {
  BoxStream s;
  s.fd_ = fd;
  return s;
}

BoxStream BoxStream::tls(tal::tls::Stream stream) {
  BoxStream s;
  s.tls_.emplace(std::move(stream));
  return s;
}

BoxStream::BoxStream(BoxStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)), tls_(std::move(o.tls_)) {
  o.tls_.reset();
}

BoxStream& BoxStream::operator=(BoxStream&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(tls_, o.tls_);
  return *this;
}

BoxStream::~BoxStream() {
  if (fd_ >= 0) ::close(fd_);
}

int BoxStream::fd() const {
  return tls_ ? tls_->fd() : fd_;
}

IoResult BoxStream::read(std::span<uint8_t> out) {
  if (tls_) return tls_->read(out);
  ssize_t n;
  do {
    n = ::recv(fd_, out.data(), out.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {IoStatus::Ok, static_cast<size_t>(n), {}};
  if (n == 0) return {out.empty() ? IoStatus::Ok : IoStatus::Closed, 0, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, std::strerror(errno)};
  return {IoStatus::Failed, 0, std::strerror(errno)};
}

IoResult BoxStream::write(std::span<const uint8_t> data) {
  if (tls_) return tls_->write(data);
  ssize_t n;
  do {
    n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {IoStatus::Ok, static_cast<size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, std::strerror(errno)};
  return {IoStatus::Failed, 0, std::strerror(errno)};
}

size_t BoxStream::pending() const {
  return tls_ ? tls_->pending() : 0;
}

}  // namespace talpontiq::client::session
