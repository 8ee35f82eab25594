#include "tools/test-box/box_watch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>

namespace tal::testbox {

namespace types = talpontiq::session::types;

void say(const std::string& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void BoxWatch::onEvent(const types::SessionEvent& e) {
  if (const auto* v = e.as<types::SessionEvent::ScreenVideo>()) {
    ++units_;
    if (v->keyframe) ++keyframes_;
    bytes_ += v->data.size();
    decoder_.decode(v->data);
    return;
  }
  if (e.is<types::SessionEvent::SpeakerAudio>() || e.is<types::SessionEvent::Audio>()) {
    ++audioIn_;
    return;
  }
  if (e.is<types::SessionEvent::Live>()) ++live_;
  if (e.is<types::SessionEvent::Closed>() && live_ > 0) --live_;
  ++messages_;
  std::lock_guard lock(mutex_);
  recent_.emplace_back(e.name());
}

void BoxWatch::start(talpontiq::client::testing::TestBox& box, bool tone) {
  log_ = std::thread([this] { logLoop(); });
  if (tone) tone_ = std::thread([this, &box] { toneLoop(box); });
}

void BoxWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (log_.joinable()) log_.join();
  if (tone_.joinable()) tone_.join();
}

std::string BoxWatch::pictureLine() const {
  const auto p = decoder_.picture();
  return fmt::format(
      "picture decoded={} refused={} size={}x{} levels={} units={} keyframes={} audio_in={} "
      "audio_out={} messages={}",
      p.decoded, p.refused, p.width, p.height, p.lumaLevels, units_.load(), keyframes_.load(), audioIn_.load(),
      audioOut_.load(), messages_.load());
}

void BoxWatch::logLoop() {
  using namespace std::chrono;
  const auto begin = steady_clock::now();
  uint64_t units = 0, keyframes = 0, bytes = 0, audioIn = 0, audioOut = 0;
  for (int second = 1;; ++second) {
    std::vector<std::string> recent;
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, begin + seconds(second), [this] { return stopping_; })) return;
      recent.swap(recent_);
    }
    const uint64_t u = units_ - units, k = keyframes_ - keyframes, b = bytes_ - bytes, ai = audioIn_ - audioIn,
                   ao = audioOut_ - audioOut;
    units += u, keyframes += k, bytes += b, audioIn += ai, audioOut += ao;
    // A quiet box stays quiet: a line only for a second in which something happened or a session is live.
    if (u == 0 && ai == 0 && ao == 0 && recent.empty() && live_ == 0) continue;
    const auto p = decoder_.picture();
    say(
        fmt::format("box t={}s live={} frames={} keyframes={} kbytes={} decoded={} picture={}x{} audio_in={} "
                    "audio_out={} messages={}",
                    second, live_.load(), u, k, b / 1000, p.decoded, p.width, p.height, ai, ao,
                    recent.empty() ? std::string("-") : fmt::format("{}", fmt::join(recent, ","))));
  }
}

void BoxWatch::toneLoop(talpontiq::client::testing::TestBox& box) {
  RoomTone tone;
  using namespace std::chrono;
  auto next = steady_clock::now();
  for (;;) {
    next += milliseconds(20);
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    if (live_ == 0) continue;
    auto packet = tone.next();
    if (packet.empty()) continue;
    box.send_audio(std::move(packet));
    ++audioOut_;
  }
}

}  // namespace tal::testbox
