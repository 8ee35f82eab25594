#pragma once
// Standard input as the capture's controls arrive on it: one thread hands whatever bytes are
// available (not lines: the command reader splits them) to a handler, with one host-clock reading
// per chunk, and says once when the input has ended. Removing the pump wakes its thread and joins it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace tal::lumetra {

class StdinPump {
 public:
  using Chunk = std::function<void(std::string_view bytes, uint64_t hostNs)>;
  using End = std::function<void()>;

  // Reads `fd` (standard input in the tool; a pipe in tests) on a thread of its own. `now` reads
  // the host clock (the sidecar's HostClock when empty).
  static std::unique_ptr<StdinPump> start(int fd, Chunk onChunk, End onEnd, std::function<uint64_t()> now = {});
  // Stops reading; no call comes after it returns (unless it is called from a handler itself).
  ~StdinPump();
  StdinPump(const StdinPump&) = delete;
  StdinPump& operator=(const StdinPump&) = delete;

 private:
  StdinPump(int fd, int wakeFd, Chunk onChunk, End onEnd, std::function<uint64_t()> now);
  void run();

  const int fd_;
  const int wakeFd_;
  Chunk onChunk_;
  End onEnd_;
  std::function<uint64_t()> now_;
  std::thread thread_;
};

}  // namespace tal::lumetra
