#include "protocol/rtc/media/receive_buffer.h"

#include <algorithm>
#include <limits>

#include "protocol/rtc/media/h264_rtp.h"

namespace talpontiq::rtc {

namespace {
// A frame in progress may not hold more packets than this, whatever their size.
constexpr size_t kMaxFramePackets = 16384;
}  // namespace

ReceiveBuffer::Insert ReceiveBuffer::insert(Instant now, uint64_t extSeq, const RtpHeader& header,
                                            std::span<const uint8_t> payload) {
  if (payload.empty()) return Insert::Empty;
  if (anchored_ && extSeq < next_) {
    ++packetsLate_;
    return Insert::Late;
  }
  auto [it, inserted] = held_.try_emplace(extSeq);
  if (!inserted) {
    ++packetsDuplicate_;
    return Insert::Duplicate;
  }
  it->second = Held{header.payloadType, header.timestamp, header.marker, now,
                    std::vector<uint8_t>(payload.begin(), payload.end())};
  arrivals_.emplace_back(now, extSeq);
  // Keep the arrival list from outgrowing what is held when its front stays held for long.
  if (arrivals_.size() > 2 * held_.size() + 64) {
    std::erase_if(arrivals_, [&](const auto& a) { return !held_.contains(a.second); });
  }
  advance(now);
  return Insert::Accepted;
}

std::optional<ReceivedFrame> ReceiveBuffer::pop() {
  if (ready_.empty()) return std::nullopt;
  ReceivedFrame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

bool ReceiveBuffer::startsFrame(const Held& p) const {
  if (abandoned_ && p.timestamp == *abandoned_) return false;
  return config_.codec == Codec::Opus || h264StartsFrame(p.payload);
}

ReceiveBuffer::Scan ReceiveBuffer::scanFrame(Iter head, Iter& last) {
  if (config_.codec == Codec::Opus) {
    last = head;
    return Scan::Complete;
  }
  Iter q = head;
  size_t bytes = head->second.payload.size();
  size_t packets = 1;
  if (scan_ && scan_->head == head->first) {
    if (auto it = held_.find(scan_->at); it != held_.end()) {
      q = it;
      bytes = scan_->bytes;
      packets = scan_->packets;
    }
  }
  for (;;) {
    if (packets > kMaxFramePackets || bytes > config_.maxFrameBytes + 4 * packets) return Scan::TooLarge;
    if (q->second.marker) {
      last = q;
      return Scan::Complete;
    }
    Iter n = std::next(q);
    if (n == held_.end() || n->first != q->first + 1) {
      scan_ = ScanState{head->first, q->first, bytes, packets};
      return Scan::Incomplete;
    }
    if (n->second.timestamp != q->second.timestamp) {
      // The sender left the marker off; a new timestamp still ends the frame.
      last = q;
      return Scan::Complete;
    }
    q = n;
    bytes += q->second.payload.size();
    ++packets;
  }
}

void ReceiveBuffer::erase(Iter first, Iter last) {
  held_.erase(first, last);
  scan_.reset();
}

void ReceiveBuffer::deliver(Iter head, Iter last) {
  const Held& first = head->second;
  ReceivedFrame frame;
  frame.payloadType = first.payloadType;
  frame.rtpTimestamp = first.timestamp;
  frame.arrival = first.arrival;
  bool ok = true;
  if (config_.codec == Codec::Opus) {
    frame.data = first.payload;
    ok = frame.data.size() <= config_.maxFrameBytes;
  } else {
    std::vector<std::span<const uint8_t>> payloads;
    for (Iter q = head;; ++q) {
      payloads.emplace_back(q->second.payload);
      if (q == last) break;
    }
    auto au = depacketizeH264(payloads, config_.maxFrameBytes);
    if (au) {
      frame.data = std::move(au->accessUnit);
      frame.keyframe = au->keyframe;
    } else {
      ok = false;
    }
  }
  next_ = last->first + 1;
  boundary_ = true;
  erase(head, std::next(last));
  if (!ok) {
    abandoned_ = frame.rtpTimestamp;
    loss_ = true;
    ++framesGivenUp_;
    return;
  }
  frame.contiguous = !loss_;
  loss_ = false;
  ++framesDelivered_;
  ready_.push_back(std::move(frame));
}

void ReceiveBuffer::abandonHeadFrame() {
  const uint32_t ts = held_.begin()->second.timestamp;
  uint64_t last = held_.begin()->first;
  for (Iter q = held_.begin(); q != held_.end();) {
    if (q->second.timestamp == ts) {
      last = q->first;
      q = held_.erase(q);
      scan_.reset();
    } else {
      ++q;
    }
  }
  abandoned_ = ts;
  next_ = last + 1;
  boundary_ = false;
  loss_ = true;
  ++framesGivenUp_;
  // Anything left before the new expectation belonged to the abandoned stretch.
  erase(held_.begin(), held_.lower_bound(next_));
}

void ReceiveBuffer::dropHead() {
  Iter head = held_.begin();
  if (!abandoned_ || *abandoned_ != head->second.timestamp) {
    abandoned_ = head->second.timestamp;
    ++framesGivenUp_;
  }
  next_ = head->first + 1;
  boundary_ = false;
  loss_ = true;
  erase(head, std::next(head));
}

ReceiveBuffer::Gap ReceiveBuffer::gap() {
  Gap g;
  const Iter head = held_.begin();
  if (anchored_ && head->first == next_) {
    // The head frame is arriving in order; only what lies past its run waits for a gap.
    Iter it = std::next(head);
    if (scan_ && scan_->head == head->first) it = held_.upper_bound(scan_->at);
    while (it != held_.end() && it->first == std::prev(it)->first + 1) ++it;
    g.oldest = std::numeric_limits<Instant>::max();
    for (; it != held_.end(); ++it) {
      ++g.behind;
      g.oldest = std::min(g.oldest, it->second.arrival);
    }
    return g;
  }
  // Everything held waits behind the gap: the oldest is the earliest arrival still held.
  while (!arrivals_.empty() && !held_.contains(arrivals_.front().second)) arrivals_.pop_front();
  g.behind = held_.size();
  g.oldest = arrivals_.empty() ? std::numeric_limits<Instant>::max() : arrivals_.front().first;
  return g;
}

void ReceiveBuffer::advance(Instant now) {
  deadline_.reset();
  while (!held_.empty()) {
    Iter head = held_.begin();
    if (!anchored_) {
      if (startsFrame(head->second)) {
        anchored_ = true;
        next_ = head->first;
        boundary_ = false;
      } else {
        const Gap g = gap();
        if (g.behind <= config_.window && now - g.oldest < config_.maxWaitNanos) {
          deadline_ = g.oldest + config_.maxWaitNanos;
          break;
        }
        // The stream began before this packet and its start is not coming.
        next_ = head->first;
        dropHead();
        continue;
      }
    }
    if (head->first < next_) {
      erase(head, std::next(head));
      continue;
    }
    if (head->first == next_) {
      if (boundary_ || startsFrame(head->second)) {
        Iter last;
        const Scan s = scanFrame(head, last);
        if (s == Scan::Complete) {
          deliver(head, last);
          continue;
        }
        if (s == Scan::TooLarge) {
          abandonHeadFrame();
          continue;
        }
      } else {
        // Its frame's beginning is already given up: nothing to wait for.
        dropHead();
        continue;
      }
    }
    const Gap g = gap();
    if (g.behind == 0) break;  // a frame still arriving in order; no packet is known missing
    const bool giveUp = g.behind > config_.window || now - g.oldest >= config_.maxWaitNanos;
    if (!giveUp) {
      deadline_ = g.oldest + config_.maxWaitNanos;
      break;
    }
    if (head->first != next_) {
      // Skip the missing packets; the head is then taken as a frame start only if it is one.
      next_ = head->first;
      boundary_ = false;
      loss_ = true;
    } else {
      abandonHeadFrame();
    }
  }
}

}  // namespace talpontiq::rtc
