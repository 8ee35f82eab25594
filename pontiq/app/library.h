#pragma once
// The helper's side of the protocol library's C interface: the capability flags read from the
// shim's probes, the events the library reports as the link road sees them, the event trampoline
// the library calls on its own threads, and the lock-protected holders through which several
// queues and threads share one library session.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "pontiq/audio/room_mic_writer.h"
#include "pontiq/audio/speaker_send_result.h"
#include "tlpq.h"
#include "tlpq_shim.h"

namespace pontiq::app {

// The C interface version this helper was written against.
inline constexpr uint32_t kExpectedLibraryABI = 1;
// A room-audio event never carries more; anything beyond is not written.
inline constexpr int64_t kMaxRoomAudioSamples = 48'000;

// Which optional groups the linked library has; each computed once, then fixed for the process.
bool libraryHasCompanions();
bool libraryHasHosting();
bool libraryHasCable();
bool libraryHasLayouts();

namespace library_events {
struct Connected {
  uint32_t scopes = 0;
  uint32_t role = 0;
  bool operator==(const Connected&) const = default;
};
struct Room {
  uint32_t recording = 0;
  uint32_t countdownS = 0;
  uint32_t flags = 0;
  bool operator==(const Room&) const = default;
};
struct Closed {
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  bool operator==(const Closed&) const = default;
};
struct Offered {
  uint64_t offer = 0;
  uint32_t expiresS = 0;
  bool operator==(const Offered&) const = default;
};
struct OfferWithdrawn {
  uint64_t offer = 0;
  bool operator==(const OfferWithdrawn&) const = default;
};
struct Host {
  std::optional<std::string> text;
  bool operator==(const Host&) const = default;
};
struct KeyframeWanted {
  bool operator==(const KeyframeWanted&) const = default;
};
struct PresentEnded {
  bool operator==(const PresentEnded&) const = default;
};
}  // namespace library_events

using LibraryEvent = std::variant<library_events::Connected, library_events::Room, library_events::Closed,
                                  library_events::Offered, library_events::OfferWithdrawn, library_events::Host,
                                  library_events::KeyframeWanted, library_events::PresentEnded>;

// One per link attempt; the library holds a plain pointer to it as the event callback's context,
// and the link keeps it alive until its sessions are closed.
class LinkHub : public std::enable_shared_from_this<LinkHub> {
 public:
  using Deliver = std::function<void(uint64_t generation, LibraryEvent event)>;
  LinkHub(uint64_t linkGeneration, std::shared_ptr<audio::RoomMicWriter> writer, Deliver hand)
      : generation(linkGeneration), roomMic(std::move(writer)), deliver(std::move(hand)) {}

  const uint64_t generation;
  const std::shared_ptr<audio::RoomMicWriter> roomMic;
  // Callable from any thread; hands the event to the link road on the command queue.
  const Deliver deliver;
};

// The library's event callback. Room-microphone audio goes straight to the hub's writer on the
// library's thread; every other event is copied and handed to the hub's deliver.
extern "C" void libraryEventTrampoline(void* context, const tlpq_event* event);

// One link's library session, shared by the queues and threads that call into it. Every read or
// write of the handle and every call made with it happens under the lock, so the session is never
// closed while another thread is inside a call; only calls that return at once are made here.
class SessionHolder {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard g(lock_);
    return f(session_);
  }
  void set(tlpq_session* session) {
    std::lock_guard g(lock_);
    session_ = session;
  }
  // Takes the session out for closing, which then runs without the lock.
  tlpq_session* take() {
    std::lock_guard g(lock_);
    return std::exchange(session_, nullptr);
  }
  // Puts another session in and gives back the one it replaces, in one step under the lock.
  tlpq_session* swap(tlpq_session* session) {
    std::lock_guard g(lock_);
    return std::exchange(session_, session);
  }

 private:
  std::mutex lock_;
  tlpq_session* session_ = nullptr;
};

// The room-audio speaker path's way to the live link's session; one per process.
class SpeakerSession {
 public:
  void setHolder(std::shared_ptr<SessionHolder> holder) {
    std::lock_guard g(lock_);
    holder_ = std::move(holder);
  }
  // The speaker lock is let go before the holder's is taken: the two are never held together.
  audio::SpeakerSendResult send(const int16_t* samples, int64_t count);

 private:
  std::mutex lock_;
  std::shared_ptr<SessionHolder> holder_;
};

// A key handle made by tlpq_key_external; the library keeps it for the life of the process.
struct KeyHandle {
  tlpq_key* pointer = nullptr;
};

}  // namespace pontiq::app
