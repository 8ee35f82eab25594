#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/executor.h"
#include "platform/service/memfd_shared_memory.h"
#include "platform/service/scripted_service.h"
#include "platform/service/unix_service.h"

namespace platform::service {
namespace {

const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier \"com.example.svc\"";

// What a connection delivered, in order, as short texts.
class Inbox {
 public:
  void add(std::string event) {
    std::lock_guard guard(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits (at most 10 s) for `count` events.
  std::vector<std::string> wait(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string summary(const ServiceReply& reply, std::shared_ptr<SharedMemory>* keep = nullptr) {
  if (const auto* error = std::get_if<ServiceError>(&reply)) return "reply-error " + std::string(describe(*error));
  const auto& message = std::get<ServiceMessage>(reply);
  if (keep) *keep = message.memory;
  std::string text = message.body.is_discarded() ? "not-json" : message.body.dump();
  return "reply " + text + (message.memory ? " memory" : "");
}

// Open descriptors of the kinds a connection holds or is sent: sockets, its wake event, memory
// files. Other threads of this process (the sanitizers' among them) open pipes of their own now and then.
size_t connectionDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:") || target == "anon_inode:[eventfd]" || target.starts_with("/memfd:")) ++count;
  }
  return count;
}

bool sendMessage(int fd, const std::string& text, const std::vector<int>& fds = {}) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A service in this process, listening in a private temporary directory; each accepted
// connection is handed to `serve` on the service's own thread.
class UnixServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tal-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    self_ = std::string(exe, static_cast<size_t>(n));
    struct stat st {};
    ASSERT_EQ(stat(self_.c_str(), &st), 0);
    // The peer check wants an executable only its owner can write; our own build output may
    // carry a looser mode.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) chmod(self_.c_str(), st.st_mode & ~(S_IWGRP | S_IWOTH));
    policy_ = PeerPolicy{getuid(), self_, st.st_uid};
  }
  void TearDown() override {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) close(listener_);
    std::filesystem::remove_all(dir_);
  }

  void listen(std::function<void(int)> serve) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/com.example.svc";
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    server_ = std::thread([this, serve = std::move(serve)] {
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      serve(conn);
      close(conn);
    });
  }

  // Connects with `policy`, sends the request and records what comes back.
  std::shared_ptr<ServiceConnection> start(PeerPolicy policy, Inbox& inbox) {
    UnixServiceConnector connector({dir_, std::move(policy)});
    auto connection = connector.connect("com.example.svc", queue_);
    EXPECT_TRUE(connection->setPeerRequirement(kRequirement));
    connection->setErrorHandler([&inbox](ServiceError e) { inbox.add("error " + std::string(describe(e))); });
    connection->activate();
    connection->send({{"op", "attach"}, {"version", 1}},
                     [this, &inbox](ServiceReply reply) { inbox.add(summary(reply, &memory_)); });
    return connection;
  }

  std::string dir_;
  std::string self_;
  PeerPolicy policy_;
  int listener_ = -1;
  std::thread server_;
  std::shared_ptr<SharedMemory> memory_;
  tal::base::ThreadQueue queue_{"service.test"};
};

TEST_F(UnixServiceTest, RefusesRequirementsOfAnyOtherForm) {
  UnixServiceConnector connector({dir_, policy_});
  auto connection = connector.connect("com.example.svc", queue_);
  EXPECT_FALSE(connection->setPeerRequirement("anchor apple"));
  EXPECT_FALSE(connection->setPeerRequirement(""));
  EXPECT_TRUE(connection->setPeerRequirement(kRequirement));
}

TEST_F(UnixServiceTest, NoServiceIsInvalid) {
  Inbox inbox;
  auto connection = start(policy_, inbox);
  // The request may go out before or after the connection fails: both hear it, in either order.
  EXPECT_THAT(inbox.wait(2), ::testing::UnorderedElementsAre("reply-error invalid", "error invalid"));
  connection->cancel();

  // A socket left behind by a service that is gone refuses the connection: the same.
  const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/com.example.svc";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);
  Inbox again;
  connection = start(policy_, again);
  EXPECT_THAT(again.wait(2), ::testing::UnorderedElementsAre("reply-error invalid", "error invalid"));
}

TEST_F(UnixServiceTest, PeerCheckOverWhatTheKernelShows) {
  struct stat self {};
  ASSERT_EQ(stat(self_.c_str(), &self), 0);
  const PeerExecutable installed{PeerExecutable::Outcome::shown, self_, self.st_dev, self.st_ino};
  PeerExecutable renamed = installed;
  renamed.path = "/usr/bin/other";
  PeerExecutable replaced = installed;
  replaced.inode += 1;
  const PeerExecutable hidden{PeerExecutable::Outcome::hidden, "", 0, 0};
  const PeerExecutable failed{};
  const PeerPolicy rootPolicy{0, self_, self.st_uid};
  const PeerPolicy userPolicy{4242, self_, self.st_uid};
  struct Case {
    const char* name;
    uid_t peerUid;
    const PeerPolicy& policy;
    const PeerExecutable& read;
    bool ok;
  };
  for (const Case& c : {
           Case{"root peer, executable shown and installed", 0, rootPolicy, installed, true},
           Case{"root peer, executable hidden: the user decides", 0, rootPolicy, hidden, true},
           Case{"root peer, another executable", 0, rootPolicy, renamed, false},
           Case{"root peer, installed file replaced", 0, rootPolicy, replaced, false},
           Case{"root peer, read failed", 0, rootPolicy, failed, false},
           Case{"non-root peer, executable hidden", 4242, userPolicy, hidden, false},
           Case{"non-root peer, executable shown", 4242, userPolicy, installed, true},
           Case{"wrong user, executable hidden", 4242, rootPolicy, hidden, false},
           Case{"wrong user, executable shown", 4242, rootPolicy, installed, false},
       }) {
    pid_t asked = 0;
    const bool ok = peerSatisfies(c.peerUid, 77, c.policy, [&](pid_t pid) {
      asked = pid;
      return c.read;
    });
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.peerUid == c.policy.uid) {
      EXPECT_EQ(asked, 77) << c.name;
    }
  }
  EXPECT_FALSE(peerSatisfies(0, 0, rootPolicy, [&](pid_t) { return installed; }));
  // The real reader on a process of our own shows our executable.
  const PeerExecutable own = readPeerExecutable(getpid());
  EXPECT_EQ(own.outcome, PeerExecutable::Outcome::shown);
  EXPECT_EQ(own.path, self_);
  EXPECT_EQ(own.inode, self.st_ino);
  EXPECT_EQ(readPeerExecutable(999'999'999).outcome, PeerExecutable::Outcome::failed);
}

TEST_F(UnixServiceTest, AnotherPeerHearsNothing) {
  struct Case {
    const char* name;
    PeerPolicy policy;
  };
  const Case cases[] = {
      {"another user", {policy_.uid + 1, policy_.executable, policy_.executableOwner}},
      {"another executable", {policy_.uid, "/bin/sh", policy_.executableOwner}},
      {"an executable of another owner", {policy_.uid, policy_.executable, policy_.executableOwner + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssize_t received = -2;
    listen([&](int conn) {
      char buffer[256];
      received = recv(conn, buffer, sizeof buffer, 0);  // 0: the client hung up without a word
    });
    Inbox inbox;
    auto connection = start(c.policy, inbox);
    // As with a refused connection, the request may be sent before or after the check fails.
    EXPECT_THAT(inbox.wait(2), ::testing::UnorderedElementsAre("reply-error signature", "error signature"));
    connection->cancel();
    server_.join();
    EXPECT_EQ(received, 0);
    close(listener_);
    listener_ = -1;
    std::filesystem::remove(dir_ + "/com.example.svc");
  }
}

TEST_F(UnixServiceTest, ReplyWithSealedMemoryThenHangUp) {
  listen([](int conn) {
    char buffer[256];
    const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
    const std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const int fd = createMemfd("svc-test", 8192, true);
    auto* p = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    std::strcpy(p, "hello");
    munmap(p, 8192);
    EXPECT_TRUE(sendMessage(conn, nlohmann::json{{"ok", true}, {"echo", request}}.dump(), {fd}));
    close(fd);
  });
  Inbox inbox;
  auto connection = start(policy_, inbox);
  const auto events = inbox.wait(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(reply {"echo":"{\"op\":\"attach\",\"version\":1}","ok":true} memory)");
  EXPECT_EQ(events[1], "error interrupted");
  ASSERT_TRUE(memory_);
  const auto mapping = memory_->map();
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->size, 8192u);
  EXPECT_STREQ(static_cast<const char*>(mapping->address), "hello");
  munmap(mapping->address, mapping->size);
}

TEST_F(UnixServiceTest, WhatComesWithTheReply) {
  struct Case {
    const char* name;
    std::string text;
    int fds;  // memory files sent with it
    bool sealed;
    const char* expect;
  };
  const Case cases[] = {
      {"not JSON", "{not json", 0, true, "reply not-json"},
      {"no descriptor", R"({"ok":true})", 0, true, R"(reply {"ok":true})"},
      {"unsealed", R"({"ok":true})", 1, false, R"(reply {"ok":true})"},
      {"extras closed", R"({"ok":true})", 3, true, R"(reply {"ok":true} memory)"},
      {"control cut", R"({"ok":true})", 12, true, R"(reply {"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = connectionDescriptors();
    listen([&](int conn) {
      char buffer[256];
      (void)recv(conn, buffer, sizeof buffer, 0);
      std::vector<int> fds;
      for (int i = 0; i < c.fds; ++i) fds.push_back(createMemfd("svc-test", 4096, c.sealed));
      EXPECT_TRUE(sendMessage(conn, c.text, fds));
      for (const int fd : fds) close(fd);
      // Stay connected until the client is done.
      (void)recv(conn, buffer, sizeof buffer, 0);
    });
    Inbox inbox;
    auto connection = start(policy_, inbox);
    EXPECT_EQ(inbox.wait(1).at(0), c.expect);
    connection->cancel();
    // The task that delivered the reply may still be ending on the queue, holding the connection's
    // wake descriptor and the received memory until it returns: count once the queue has moved on.
    queue_.sync([] {});
    connection.reset();
    memory_.reset();
    server_.join();
    close(listener_);
    listener_ = -1;
    std::filesystem::remove(dir_ + "/com.example.svc");
    EXPECT_EQ(connectionDescriptors(), before);  // nothing received is left open
  }
}

TEST_F(UnixServiceTest, NothingArrivesAfterCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool release = false;
  listen([&](int conn) {
    char buffer[256];
    (void)recv(conn, buffer, sizeof buffer, 0);
    std::unique_lock lock(mu);
    requested = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    (void)sendMessage(conn, R"({"ok":true})");  // the client may be gone already
  });
  Inbox inbox;
  auto connection = start(policy_, inbox);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return requested; });
  }
  connection->cancel();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  server_.join();
  queue_.sync([] {});
  EXPECT_TRUE(inbox.wait(0).empty());
}

TEST(ScriptedService, AnswersAsScriptedOnItsQueue) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("owner");
  ScriptedServiceConnector connector;
  ScriptedConnection::Script refuse;
  refuse.acceptRequirement = false;
  connector.push(refuse);
  ScriptedConnection::Script answer;
  answer.reply = ServiceReply{ServiceMessage{{{"ok", true}}, nullptr}};
  answer.replyDelayNanos = 5;
  connector.push(answer);
  auto refused = connector.connect("svc", *queue);
  EXPECT_FALSE(refused->setPeerRequirement(kRequirement));

  auto connection = connector.connect("svc", *queue);
  std::vector<std::string> events;
  connection->setErrorHandler([&](ServiceError e) { events.push_back("error " + std::string(describe(e))); });
  connection->activate();
  connection->send({{"op", "attach"}}, [&](ServiceReply r) { events.push_back(summary(r)); });
  EXPECT_TRUE(events.empty());  // never inline
  sched.runFor(4);
  EXPECT_TRUE(events.empty());
  sched.runFor(1);
  EXPECT_EQ(events, (std::vector<std::string>{R"(reply {"ok":true})"}));
  connector.last()->fail(ServiceError::interrupted);
  sched.runUntilIdle();
  EXPECT_EQ(events.back(), "error interrupted");
  connection->cancel();
  connector.last()->fail(ServiceError::invalid);
  sched.runUntilIdle();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(connector.last()->requests().at(0), (nlohmann::json{{"op", "attach"}}));
}

TEST(MemfdSharedMemory, AcceptsOnlyAMemoryFileSealedAgainstShrinking) {
  EXPECT_FALSE(MemfdSharedMemory::adopt(-1));
  EXPECT_FALSE(MemfdSharedMemory::adopt(createMemfd("unsealed", 4096, false)));
  EXPECT_FALSE(MemfdSharedMemory::adopt(eventfd(0, EFD_CLOEXEC)));
  const int grow = memfd_create("grow-only", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(grow, 4096), 0);
  ASSERT_EQ(fcntl(grow, F_ADD_SEALS, F_SEAL_GROW), 0);
  EXPECT_FALSE(MemfdSharedMemory::adopt(grow));

  auto empty = MemfdSharedMemory::adopt(createMemfd("empty", 0, true));
  ASSERT_TRUE(empty);
  const auto none = empty->map();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size, 0u);

  // Write-sealed memory cannot be mapped for writing.
  const int readOnly = memfd_create("read-only", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(readOnly, 4096), 0);
  ASSERT_EQ(fcntl(readOnly, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE), 0);
  auto sealedForWrites = MemfdSharedMemory::adopt(readOnly);
  ASSERT_TRUE(sealedForWrites);
  EXPECT_FALSE(sealedForWrites->map());
}

}  // namespace
}  // namespace platform::service
