#pragma once
// What the test box program adds around the box: it decodes the screen it is shown, plays the room tone
// to every live session, and writes one line a second of what it received.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client/testing/test_box.h"
#include "tools/test-box/room_tone.h"
#include "tools/test-box/screen_decoder.h"

namespace tal::testbox {

// One line to standard output, whole, whichever thread writes it.
void say(const std::string& line);

class BoxWatch {
 public:
  BoxWatch() = default;
  ~BoxWatch() { stop(); }
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;

  // For the box's event hook; runs on the sessions' threads.
  void onEvent(const talpontiq::session::types::SessionEvent& e);
  // Starts the tone and the log; the box must outlive stop().
  void start(talpontiq::client::testing::TestBox& box, bool tone);
  void stop();

  // "picture decoded=N refused=N size=WxH levels=N units=N keyframes=N audio_in=N audio_out=N messages=N"
  std::string pictureLine() const;
  const ScreenDecoder& decoder() const { return decoder_; }

 private:
  void logLoop();
  void toneLoop(talpontiq::client::testing::TestBox& box);

  ScreenDecoder decoder_;
  std::atomic<uint64_t> units_{0}, keyframes_{0}, bytes_{0}, audioIn_{0}, audioOut_{0}, messages_{0};
  std::atomic<int> live_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> recent_;  // message names since the last log line
  std::thread log_, tone_;
};

}  // namespace tal::testbox
