#include "platform/x11/testing/x11_cut.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform::x11::testing {
namespace {

std::mutex g_mu;
int g_seen = 0;
int g_at = 0;
std::function<void(int)> g_cut;

// A socket to a local X server (abstract or file name under /tmp/.X11-unix).
bool toXServer(int fd) {
  sockaddr_un a{};
  socklen_t n = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sun_family != AF_UNIX) return false;
  std::string_view path(a.sun_path, n > sizeof(sa_family_t) ? n - sizeof(sa_family_t) : 0);
  while (!path.empty() && path.front() == '\0') path.remove_prefix(1);
  return path.starts_with("/tmp/.X11-unix/X");
}

}  // namespace

void cutAfterSend(int n, std::function<void(int)> cut) {
  std::lock_guard lock(g_mu);
  g_seen = 0;
  g_at = n;
  g_cut = std::move(cut);
}

int sendsSeen() {
  std::lock_guard lock(g_mu);
  return g_seen;
}

void shutDown(int socket) {
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace platform::x11::testing

// xcb sends everything (Xlib's requests too) with writev.
extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using namespace platform::x11::testing;
  static const auto real = reinterpret_cast<ssize_t (*)(int, const struct iovec*, int)>(::dlsym(RTLD_NEXT, "writev"));
  const ssize_t n = real(fd, iov, count);
  const int saved = errno;
  std::function<void(int)> cut;
  {
    std::lock_guard lock(g_mu);
    if (g_at != 0 && toXServer(fd) && ++g_seen == g_at) {
      cut = std::move(g_cut);
      g_at = 0;
    }
  }
  if (cut) cut(fd);
  errno = saved;
  return n;
}
