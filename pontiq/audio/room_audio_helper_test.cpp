// The client against a real helper process over a Unix socket: the fake room-audio helper.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/executor.h"
#include "platform/service/unix_service.h"
#include "pontiq/audio/room_audio_client.h"

extern char** environ;

namespace pontiq::audio {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
    "\"com.talvane.desktop.room-audio\"";

std::string helperPath() {
  char resolved[PATH_MAX];
  return realpath(TAL_FAKE_ROOM_AUDIO_HELPER, resolved) != nullptr ? resolved : TAL_FAKE_ROOM_AUDIO_HELPER;
}

// One fake helper process, talked to over its stdin and stdout; killed and reaped when done.
class FakeHelper {
 public:
  FakeHelper(const std::string& socket, const std::string& mode, const std::string& micOut) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = helperPath();
    std::vector<std::string> args{exe, "--socket", socket, "--reply", mode, "--mic-out", micOut, "--max-seconds", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = out[0];
    const std::string ready = line();
    if (ready.rfind("ready ", 0) == 0) name_ = ready.substr(6);
  }
  ~FakeHelper() {
    kill();
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  bool started() const { return pid_ > 0 && !name_.empty(); }
  // The prefix of the memory files it makes.
  const std::string& name() const { return name_; }

  std::string command(const std::string& text) {
    const std::string withNewline = text + "\n";
    if (write(toHelper_, withNewline.data(), withNewline.size()) != static_cast<ssize_t>(withNewline.size())) {
      return "";
    }
    return line();
  }

  // Ends it as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // One line of its output, waiting at most kWait.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{fromHelper_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fromHelper_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::string buffer_;
  std::string name_;
};

// The client on a real queue and real timers, attaching to helpers in a private directory.
class RoomAudioHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tal-room-audio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string exe = helperPath();
    struct stat st {};
    ASSERT_EQ(stat(exe.c_str(), &st), 0);
    // The peer check wants an executable only its owner can write.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) chmod(exe.c_str(), st.st_mode & ~(S_IWGRP | S_IWOTH));
    policy_ = platform::service::PeerPolicy{getuid(), exe, st.st_uid};
  }
  void TearDown() override {
    if (client_) queue_.sync([&] { client_.reset(); });
    for (const auto& r : regions_) r->invalidate();
    std::filesystem::remove_all(dir_);
  }

  std::string socket() const { return dir_ + "/" + std::string(RoomAudioClient::kServiceName); }
  std::string micFile() const { return dir_ + "/mic.f32"; }

  std::unique_ptr<FakeHelper> helper(const std::string& mode = "ok") {
    auto h = std::make_unique<FakeHelper>(socket(), mode, micFile());
    EXPECT_TRUE(h->started()) << "the fake helper did not start";
    return h;
  }

  void startClient(platform::service::PeerPolicy policy) {
    RoomAudioClient::Environment env;
    env.requirement = [] { return std::optional<std::string>(kRequirement); };
    auto connector = std::make_shared<platform::service::UnixServiceConnector>(
        platform::service::UnixServiceConnector::Options{dir_, std::move(policy)});
    env.connect = [connector](tal::base::SerialQueue& q) {
      return connector->connect(RoomAudioClient::kServiceName, q);
    };
    env.scheduler = std::make_shared<DispatchScheduler>();
    env.random = [] { return 0.0; };  // every retry after 250 ms
    env.now = [] { return room_audio_now_ns(); };
    client_ = std::make_unique<RoomAudioClient>(std::move(env), [this](const std::string& l) {
      std::lock_guard guard(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    });
    queue_.sync([&] {
      client_->start(
          queue_,
          [this](std::shared_ptr<MappedRegion> r) {
            std::lock_guard guard(mu_);
            regions_.push_back(std::move(r));
            cv_.notify_all();
          },
          [this] {
            std::lock_guard guard(mu_);
            ++detached_;
            cv_.notify_all();
          });
    });
  }
  void stopClient() {
    queue_.sync([&] { client_->stop(); });
  }

  // Waits (at most kWait) for the n-th line (counting from 1) that starts with `prefix`.
  std::string waitLine(const std::string& prefix, int nth = 1) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, kWait, [&] {
      int seen = 0;
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0 && ++seen == nth) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Every line so far, for failure messages.
  std::string logged() {
    std::lock_guard guard(mu_);
    std::string all;
    for (const auto& l : lines_) all += "\n  " + l;
    return all;
  }
  std::shared_ptr<MappedRegion> region(size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return regions_.size() >= n; });
    return regions_.size() >= n ? regions_[n - 1] : nullptr;
  }

  std::string dir_;
  platform::service::PeerPolicy policy_;
  tal::base::ThreadQueue queue_{"room_audio.engine"};
  std::unique_ptr<RoomAudioClient> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<MappedRegion>> regions_;
  int detached_ = 0;
};

TEST_F(RoomAudioHelperTest, AttachesBeatsAndCarriesAudioBothWays) {
  auto h = helper();
  ASSERT_TRUE(h->started());
  startClient(policy_);
  EXPECT_EQ(waitLine("room_audio.attached"), "room_audio.attached bytes=66240") << logged();
  auto r = region();
  ASSERT_TRUE(r);
  EXPECT_EQ(h->command("alive"), "alive 1");

  // A single beat would go stale after 500 ms: only the 50 ms heartbeat keeps it alive for 600.
  const std::string watched = h->command("watch 600");
  int alive = 0;
  int beats = 0;
  ASSERT_EQ(std::sscanf(watched.c_str(), "watched alive=%d beats=%d", &alive, &beats), 2) << watched;
  EXPECT_EQ(alive, 1);
  EXPECT_GE(beats, 3);  // about 12; a loaded machine ticks less often and sees fewer

  // The in-use words as the helper sets them.
  EXPECT_EQ(h->command("io 1 0"), "ok");
  EXPECT_EQ(r->ioFlags(), (RoomAudioIO{true, false}));

  // Ring 1: the helper's ramp, read back in order.
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 1440, 1440, 4800);
  std::vector<float> speaker(480);
  ASSERT_EQ(room_audio_ring_read(r->speakerRing(), &pacer, speaker.data(), speaker.size()), speaker.size());
  for (size_t i = 1; i < speaker.size(); ++i) {
    const double step = std::fmod(static_cast<double>(speaker[i]) - static_cast<double>(speaker[i - 1]) + 1.0, 1.0);
    ASSERT_NEAR(step, 1.0 / 48000, 1e-6) << "at " << i;
  }

  // Ring 0: what we write reaches the helper's file sample for sample.
  std::vector<float> mic(4800);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  ASSERT_EQ(room_audio_ring_write(r->micRing(), mic.data(), mic.size()), mic.size());
  EXPECT_EQ(h->command("flush"), "flushed 4800");
  std::ifstream file(micFile(), std::ios::binary);
  std::vector<float> heard(mic.size());
  file.read(reinterpret_cast<char*>(heard.data()), static_cast<std::streamsize>(heard.size() * sizeof(float)));
  EXPECT_EQ(heard, mic);

  stopClient();
  EXPECT_EQ(detached_, 0);
}

TEST_F(RoomAudioHelperTest, AHelperThatDiesIsReattachedOnceBack) {
  auto h = helper();
  ASSERT_TRUE(h->started());
  startClient(policy_);
  auto first = region(1);
  ASSERT_TRUE(first);
  h->kill();
  EXPECT_EQ(waitLine("room_audio.detached"), "room_audio.detached reason=interrupted");
  EXPECT_EQ(waitLine("room_audio.attach_retry"), "room_audio.attach_retry reason=interrupted attempt=1 delay_ms=250");
  {
    std::lock_guard guard(mu_);
    EXPECT_EQ(detached_, 1);
  }
  first->invalidate();  // as the owner does on the loss

  auto again = helper();
  ASSERT_TRUE(again->started());
  EXPECT_EQ(waitLine("room_audio.attached", 2), "room_audio.attached bytes=66240");
  auto second = region(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(again->command("alive"), "alive 1");
}

TEST_F(RoomAudioHelperTest, FailuresAndTheirReasons) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: no helper at all
    int policyChange;  // 0 as installed, 1 another user, 2 another executable
    const char* reason;
  };
  const Case cases[] = {
      {"no helper", nullptr, 0, "invalid"},
      {"another user", "ok", 1, "signature"},
      {"another executable", "ok", 2, "signature"},
      {"unsealed", "unsealed", 0, "no-region"},
      {"no descriptor", "no-fd", 0, "no-region"},
      {"4096 bytes", "small", 0, "layout"},
      {"refused version", "refused:version", 0, "refused-version"},
      {"refused otherwise", "refused:busy", 0, "refused-other"},
      {"another version", "version2", 0, "reply-version"},
      {"not JSON", "not-json", 0, "reply-type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeHelper> h;
    if (c.mode) {
      h = helper(c.mode);
      ASSERT_TRUE(h->started());
    }
    auto policy = policy_;
    if (c.policyChange == 1) policy.uid += 1;
    if (c.policyChange == 2) {
      char self[PATH_MAX];
      const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      ASSERT_GT(n, 0);
      policy.executable.assign(self, static_cast<size_t>(n));
    }
    {
      std::lock_guard guard(mu_);
      lines_.clear();
    }
    startClient(policy);
    EXPECT_EQ(waitLine("room_audio.attach_retry"),
              fmt::format("room_audio.attach_retry reason={} attempt=1 delay_ms=250", c.reason))
        << logged();
    stopClient();
    queue_.sync([&] { client_.reset(); });
    {
      std::lock_guard guard(mu_);
      EXPECT_TRUE(regions_.empty());
    }
    if (h) {
      // Nothing the helper sent stays mapped here.
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) EXPECT_EQ(line.find(h->name()), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace pontiq::audio
