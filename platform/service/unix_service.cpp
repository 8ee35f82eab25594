#include "platform/service/unix_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "platform/service/code_requirement.h"
#include "platform/service/memfd_shared_memory.h"

#ifndef TAL_SERVICE_RUNTIME_DIR
#define TAL_SERVICE_RUNTIME_DIR "/run"
#endif

namespace platform::service {
namespace {

// Replies are small JSON objects; anything longer is cut and reads as no object at all.
constexpr size_t kMaxMessage = 64 * 1024;
// Room for a few descriptors, so that a peer sending extras still has them closed rather than
// the whole control message cut.
constexpr size_t kMaxDescriptors = 8;

class UnixConnection final : public ServiceConnection {
 public:
  UnixConnection(std::string path, PeerPolicy peer, tal::base::SerialQueue& queue)
      : shared_(std::make_shared<Shared>(queue)), path_(std::move(path)), peer_(std::move(peer)) {}
  ~UnixConnection() override { cancel(); }

  bool setPeerRequirement(std::string_view requirement) override {
    return parseCodeRequirement(requirement).has_value();
  }

  void setErrorHandler(std::function<void(ServiceError)> handler) override {
    std::lock_guard guard(shared_->mu);
    shared_->errorHandler = std::move(handler);
  }

  void activate() override {
    std::lock_guard guard(threadMu_);
    if (activated_ || shared_->isCancelled()) return;
    activated_ = true;
    thread_ = std::thread([shared = shared_, path = path_, peer = peer_] { run(shared, path, peer); });
  }

  void send(nlohmann::json request, std::function<void(ServiceReply)> reply) override {
    std::optional<ServiceError> failed;
    {
      std::lock_guard guard(shared_->mu);
      if (shared_->cancelled) return;
      shared_->pendingReply = std::move(reply);
      if (shared_->failed) {
        failed = shared_->failed;
      } else {
        shared_->outgoing = request.dump();
      }
    }
    if (failed) {
      shared_->deliverReply(*failed);
    } else {
      shared_->wake();
    }
  }

  void cancel() override {
    std::thread thread;
    {
      std::lock_guard guard(threadMu_);
      {
        std::lock_guard inner(shared_->mu);
        shared_->cancelled = true;
        shared_->errorHandler = nullptr;
        shared_->pendingReply = nullptr;
      }
      shared_->wake();
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  // What the caller's side and the connection's I/O thread share.
  struct Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(tal::base::SerialQueue& q) : queue(q), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Shared() {
      if (wakeFd >= 0) close(wakeFd);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    bool isCancelled() {
      std::lock_guard guard(mu);
      return cancelled;
    }
    void wake() const {
      const uint64_t one = 1;
      if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
    }
    // Hands the reply to the waiting request, on the queue, unless cancelled by then.
    void deliverReply(ServiceReply reply) {
      queue.async([self = shared_from_this(), reply = std::move(reply)]() mutable {
        std::function<void(ServiceReply)> handler;
        {
          std::lock_guard guard(self->mu);
          if (self->cancelled) return;
          handler.swap(self->pendingReply);
        }
        if (handler) handler(std::move(reply));
      });
    }
    // The connection is over: the waiting request and the error handler hear why.
    void deliverFailure(ServiceError error) {
      {
        std::lock_guard guard(mu);
        failed = error;
      }
      queue.async([self = shared_from_this(), error] {
        std::function<void(ServiceReply)> pending;
        std::function<void(ServiceError)> handler;
        {
          std::lock_guard guard(self->mu);
          if (self->cancelled) return;
          pending.swap(self->pendingReply);
          handler = self->errorHandler;
        }
        if (pending) pending(error);
        if (handler) handler(error);
      });
    }

    tal::base::SerialQueue& queue;
    const int wakeFd;
    std::mutex mu;
    bool cancelled = false;
    std::optional<ServiceError> failed;
    std::optional<std::string> outgoing;
    std::function<void(ServiceError)> errorHandler;
    std::function<void(ServiceReply)> pendingReply;
  };

  static void run(const std::shared_ptr<Shared>& shared, const std::string& path, const PeerPolicy& peer);

  std::shared_ptr<Shared> shared_;
  const std::string path_;
  const PeerPolicy peer_;
  std::mutex threadMu_;
  bool activated_ = false;
  std::thread thread_;
};

ServiceError connectError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case EPROTOTYPE:
    case ENAMETOOLONG:
      return ServiceError::invalid;
    default:
      return ServiceError::other;
  }
}

// One message off the socket: its text parsed, the first descriptor kept as shared memory when it
// is a sealed memory file; every other descriptor closed.
ServiceMessage readMessage(const char* data, size_t length, bool truncated, msghdr& msg) {
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  ServiceMessage message;
  const bool controlCut = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i == 0 && !controlCut) {
      message.memory = MemfdSharedMemory::adopt(fds[i]);
    } else {
      close(fds[i]);
    }
  }
  message.body = truncated ? nlohmann::json(nlohmann::json::value_t::discarded)
                           : nlohmann::json::parse(data, data + length, nullptr, false);
  return message;
}

void UnixConnection::run(const std::shared_ptr<Shared>& shared, const std::string& path, const PeerPolicy& peer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    shared->deliverFailure(ServiceError::invalid);
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    shared->deliverFailure(ServiceError::other);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    shared->deliverFailure(connectError(errno));
    return;
  }
  // Nothing, not even the request, goes to a peer that is not the installed service.
  if (!peerSatisfies(fd, peer)) {
    shared->deliverFailure(ServiceError::signature);
    return;
  }

  std::vector<char> buffer(kMaxMessage);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  for (;;) {
    std::optional<std::string> outgoing;
    {
      std::lock_guard guard(shared->mu);
      if (shared->cancelled) return;
      outgoing.swap(shared->outgoing);
    }
    if (outgoing) {
      const ssize_t sent = ::send(fd, outgoing->data(), outgoing->size(), MSG_NOSIGNAL);
      if (sent < 0) {
        const int err = errno;
        shared->deliverFailure(err == EPIPE || err == ECONNRESET ? ServiceError::interrupted : ServiceError::other);
        return;
      }
    }

    pollfd fds[2] = {{fd, POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      shared->deliverFailure(ServiceError::other);
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!read(shared->wakeFd, &count, sizeof count);
    }
    if (fds[0].revents == 0) continue;

    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      shared->deliverFailure(err == ECONNRESET ? ServiceError::interrupted : ServiceError::other);
      return;
    }
    if (n == 0 && msg.msg_controllen == 0) {
      // The peer hung up (an empty message without descriptors reads the same and means nothing).
      shared->deliverFailure(ServiceError::interrupted);
      return;
    }
    ServiceMessage message = readMessage(buffer.data(), static_cast<size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0, msg);
    shared->deliverReply(std::move(message));
  }
}

}  // namespace

std::string systemRuntimeDirectory() {
  return TAL_SERVICE_RUNTIME_DIR;
}

bool peerSatisfies(int fd, const PeerPolicy& policy) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
  if (cred.uid != policy.uid || cred.pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(cred.pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = readlink(proc.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  if (std::string_view(target, static_cast<size_t>(n)) != policy.executable) return false;
  // The same file, not merely the same name: a replaced or deleted executable does not count.
  struct stat running {};
  struct stat installed {};
  if (stat(proc.c_str(), &running) != 0 || stat(policy.executable.c_str(), &installed) != 0) return false;
  if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return false;
  return S_ISREG(installed.st_mode) && installed.st_uid == policy.executableOwner &&
         (installed.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::shared_ptr<ServiceConnection> UnixServiceConnector::connect(std::string_view name, tal::base::SerialQueue& queue) {
  return std::make_shared<UnixConnection>(options_.runtimeDirectory + "/" + std::string(name), options_.peer, queue);
}

}  // namespace platform::service
