#include "platform/audio/testing/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform::audio::testing {
namespace {

using Clock = std::chrono::steady_clock;

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd,
                   const std::string& stderrPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Kills `pid` if it has not exited by `deadline`; answers its wait status, or -1 when killed.
int waitUntil(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool PulseDaemon::available() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (!d.empty() && ::access((d + "/pulseaudio").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<PulseDaemon> PulseDaemon::start(std::string* why) {
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  char tmpl[] = "/tmp/tal-pulse-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    if (why) *why = "cannot make a temporary folder";
    return nullptr;
  }
  d->dir_ = tmpl;
  for (const char* sub : {"/home", "/runtime", "/state"}) std::filesystem::create_directory(d->dir_ + sub);
  ::chmod((d->dir_ + "/runtime").c_str(), 0700);
  d->server_ = "unix:" + d->dir_ + "/native";
  // The feed sink never rewinds: a null sink that rewinds a player's buffered audio drops what its
  // monitor would have carried, and the microphone fed from it would hear only part of the time.
  std::ofstream script(d->dir_ + "/daemon.pa");
  script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << d->dir_ << "/native\n"
         << "load-module module-null-sink sink_name=" << kOutputSink
         << " rate=48000 channels=2 format=float32le sink_properties=device.description=Test_Output\n"
         << "load-module module-null-sink sink_name=" << kFeedSink
         << " rate=48000 channels=1 format=float32le norewinds=1 sink_properties=device.description=Test_Feed\n"
         << "load-module module-remap-source source_name=" << kMicrophone << " master=" << kFeedSink
         << ".monitor channels=1 source_properties=device.description=Test_Microphone\n"
         << "set-default-sink " << kOutputSink << "\n"
         << "set-default-source " << kMicrophone << "\n";
  script.close();
  if (!d->launch(why)) return nullptr;
  return d;
}

std::vector<std::string> PulseDaemon::clientEnvironment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("PULSE_") || v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + dir_ + "/home");
  env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
  env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/runtime");
  env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
  env.push_back("PULSE_SERVER=" + server_);
  return env;
}

bool PulseDaemon::launch(std::string* why) {
  const std::string socketPath = dir_ + "/native";
  const pid_t pid = spawnProcess(
      {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", dir_ + "/daemon.pa"},
      clientEnvironment(), -1, dir_ + "/daemon.log");
  if (pid < 0) {
    if (why) *why = "cannot run pulseaudio";
    return false;
  }
  daemon_ = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      daemon_ = -1;
      if (why) {
        std::ifstream log(dir_ + "/daemon.log");
        *why = "pulseaudio exited: " + std::string(std::istreambuf_iterator<char>(log), {});
      }
      return false;
    }
    // The socket answers once every module of the start script is loaded.
    if (socketAnswers(socketPath) && run({"pactl", "info"}, 5)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killDaemon();
  if (why) *why = "pulseaudio did not answer within 15 s";
  return false;
}

PulseDaemon::~PulseDaemon() {
  for (const pid_t c : children_) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::kill(daemon_, SIGCONT);  // a frozen one too
    if (waitUntil(daemon_, Clock::now() + std::chrono::seconds(5)) == -1) {
      // Already killed by waitUntil.
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseDaemon::killDaemon() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

void PulseDaemon::freezeDaemon() {
  if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void PulseDaemon::thawDaemon() {
  if (daemon_ > 0) ::kill(daemon_, SIGCONT);
}

bool PulseDaemon::restartDaemon() {
  killDaemon();
  return launch(nullptr);
}

std::optional<std::string> PulseDaemon::run(const std::vector<std::string>& argv, int timeoutSeconds) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawnProcess(argv, clientEnvironment(), fds[1], dir_ + "/clients.log");
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd p{fds[0], POLLIN, 0};
  while (Clock::now() < deadline) {
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const int status = waitUntil(pid, deadline);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool PulseDaemon::addSinkWithoutRewinds(const std::string& name) {
  return run({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
              "format=float32le", "norewinds=1", "sink_properties=device.description=" + name})
      .has_value();
}

pid_t PulseDaemon::spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = spawnProcess(argv, clientEnvironment(), fd, dir_ + "/clients.log");
  if (fd >= 0) ::close(fd);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void PulseDaemon::stop(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  waitUntil(pid, Clock::now() + std::chrono::seconds(5));
  std::erase(children_, pid);
}

std::vector<float> PulseDaemon::recordOutputMix() {
  const std::string path = dir_ + "/mix" + std::to_string(++recordings_) + ".raw";
  const pid_t recorder = spawn({"parec", "-d", std::string(kOutputSink) + ".monitor", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=1", "--latency-msec=20"},
                               path);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (struct stat st{}; Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= 4 * 48'000) break;
  }
  stop(recorder, SIGINT);
  std::vector<float> all;
  std::ifstream f(path, std::ios::binary);
  for (float v; f.read(reinterpret_cast<char*>(&v), sizeof v);) all.push_back(v);
  if (all.size() > 24'000) all.erase(all.begin(), all.end() - 24'000);
  return all;
}

std::string PulseDaemon::writeToneWav(const std::string& name, double hz, double seconds, double amplitude) const {
  const std::string path = dir_ + "/" + name;
  constexpr uint32_t kRate = 48000;
  const auto frames = static_cast<uint32_t>(seconds * kRate);
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
  }
  auto u32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream f(path, std::ios::binary);
  const uint32_t dataBytes = frames * 2;
  f.write("RIFF", 4);
  u32(f, 36 + dataBytes);
  f.write("WAVEfmt ", 8);
  u32(f, 16);
  u16(f, 1);  // PCM
  u16(f, 1);  // mono
  u32(f, kRate);
  u32(f, kRate * 2);
  u16(f, 2);
  u16(f, 16);
  f.write("data", 4);
  u32(f, dataBytes);
  f.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  return path;
}

std::map<pid_t, std::string> PulseDaemon::playerSinks() const {
  std::map<std::string, std::string> sinkNames;
  std::istringstream sinks(run({"pactl", "list", "short", "sinks"}).value_or(""));
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    sinkNames[index] = name;
  }
  std::map<pid_t, std::string> out;
  std::istringstream inputs(run({"pactl", "list", "sink-inputs"}).value_or(""));
  std::string sink;
  const std::string pidKey = "application.process.id = \"";
  for (std::string line; std::getline(inputs, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(start);
    if (text.starts_with("Sink: ")) sink = sinkNames[std::string(text.substr(6))];
    if (text.starts_with(pidKey)) out[std::atoi(std::string(text.substr(pidKey.size())).c_str())] = sink;
  }
  return out;
}

std::vector<std::string> firstColumn(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (fields >> first) out.push_back(first);
  }
  return out;
}

}  // namespace platform::audio::testing
