#pragma once
// Per receiving track: holds packets back for reordering, assembles complete frames in sequence
// order, and gives up on missing packets once the reordering window is full or they waited too long.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "protocol/rtc/media/media_types.h"
#include "protocol/rtc/media/rtp_packet.h"

namespace talpontiq::rtc {

struct ReceiveBufferConfig {
  Codec codec = Codec::H264;
  // Packets held behind a missing one before it is given up (0: never wait).
  size_t window = 30;
  // Longest wait for missing packets, from the arrival of the oldest packet held behind them.
  int64_t maxWaitNanos = 2 * kNanosPerSecond;
  size_t maxFrameBytes = kMaxFrameBytes;
};

struct ReceivedFrame {
  uint8_t payloadType = 0;
  uint32_t rtpTimestamp = 0;
  std::vector<uint8_t> data;
  bool keyframe = false;
  // No packet was lost or given up since the previous delivered frame.
  bool contiguous = true;
  Instant arrival = 0;  // of the frame's first packet
};

class ReceiveBuffer {
 public:
  enum class Insert : uint8_t { Accepted, Duplicate, Late, Empty };

  explicit ReceiveBuffer(ReceiveBufferConfig config) : config_(config) {}

  // `extSeq` is the packet's sequence number extended to 64 bits.
  Insert insert(Instant now, uint64_t extSeq, const RtpHeader& header, std::span<const uint8_t> payload);
  void handleTimeout(Instant now) { advance(now); }
  std::optional<Instant> nextTimeout() const { return deadline_; }
  std::optional<ReceivedFrame> pop();
  // Stops waiting for anything before `extSeq` (known lost for good): what is held there is given
  // up, and what follows goes out once it shows its own start.
  void giveUpBefore(Instant now, uint64_t extSeq);

  // The first sequence number not yet delivered or given up; earlier ones are no longer wanted.
  std::optional<uint64_t> expected() const { return anchored_ ? std::optional<uint64_t>(next_) : std::nullopt; }
  // Whether the first frame has been handed out or given up; before that, earlier packets are still welcome.
  bool anchored() const { return anchored_; }
  size_t held() const { return held_.size(); }
  uint64_t framesDelivered() const { return framesDelivered_; }
  uint64_t framesGivenUp() const { return framesGivenUp_; }
  uint64_t packetsLate() const { return packetsLate_; }
  uint64_t packetsDuplicate() const { return packetsDuplicate_; }

 private:
  struct Held {
    uint8_t payloadType;
    uint32_t timestamp;
    bool marker;
    Instant arrival;
    std::vector<uint8_t> payload;
  };
  using Iter = std::map<uint64_t, Held>::iterator;
  enum class Scan : uint8_t { Complete, Incomplete, TooLarge };
  struct Gap {
    size_t behind = 0;  // packets held behind the first missing one
    Instant oldest = 0;
  };

  void advance(Instant now);
  bool anchorFirstFrame(Instant now);
  bool startsFrame(const Held& p) const;
  Scan scanFrame(Iter head, Iter& last);
  void deliver(Iter head, Iter last);
  void abandonHeadFrame();
  void dropHead();
  Gap gap();
  void erase(Iter first, Iter last);
  // The payloads of the packets from `first` to `last`, both included.
  static std::vector<std::span<const uint8_t>> payloads(Iter first, Iter last);

  ReceiveBufferConfig config_;
  std::map<uint64_t, Held> held_;
  std::deque<ReceivedFrame> ready_;
  bool anchored_ = false;
  uint64_t next_ = 0;
  bool boundary_ = false;              // next_ is known to begin a frame
  std::optional<uint32_t> lastTs_;     // timestamp of the packet before next_, when it was seen
  bool loss_ = false;                  // something was lost since the last delivered frame
  std::optional<uint32_t> abandoned_;  // timestamp of the last frame given up
  std::optional<Instant> deadline_;
  // Where the last incomplete scan of the head frame stopped, so arrivals in order resume there
  // instead of walking the frame again.
  struct ScanState {
    uint64_t head = 0;
    uint64_t at = 0;
    size_t bytes = 0;
    size_t packets = 0;
  };
  std::optional<ScanState> scan_;
  // Sequence numbers in arrival order, for the oldest packet held (pruned lazily).
  std::deque<std::pair<Instant, uint64_t>> arrivals_;
  uint64_t framesDelivered_ = 0;
  uint64_t framesGivenUp_ = 0;
  uint64_t packetsLate_ = 0;
  uint64_t packetsDuplicate_ = 0;
};

}  // namespace talpontiq::rtc
