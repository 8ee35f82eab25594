#include "protocol/rtc/media/receive_buffer.h"

#include <algorithm>
#include <limits>

#include "protocol/rtc/media/h264_rtp.h"

namespace talpontiq::rtc {

namespace {
// A frame in progress may not hold more packets than this, whatever their size.
constexpr size_t kMaxFramePackets = 16384;

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// Whether an H.264 frame's own units show that nothing of it came before its first packet: it
// opens with an access unit delimiter, or it carries both parameter sets ahead of its first slice.
// A frame that does not may have lost its lead packets (the parameter sets of a keyframe).
bool opensAccessUnit(const std::vector<std::span<const uint8_t>>& payloads) {
  bool first = true, sps = false, pps = false;
  // Looks at each unit in order and says when the answer, in `opens`, is known.
  bool opens = false;
  auto unit = [&](uint8_t type) {
    if (first && type == 9) {
      opens = true;
      return true;
    }
    first = false;
    if (type == 1 || type == 5) {
      opens = sps && pps;
      return true;
    }
    sps = sps || type == 7;
    pps = pps || type == 8;
    return false;
  };
  for (const auto p : payloads) {
    if (p.empty()) return false;
    const uint8_t type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      if (unit(type)) return opens;
    } else if (type == kStapA) {
      for (size_t at = 1; at + 2 < p.size();) {
        const size_t len = size_t{p[at]} << 8 | p[at + 1];
        if (len == 0 || at + 2 + len > p.size()) break;
        if (unit(p[at + 2] & 0x1f)) return opens;
        at += 2 + len;
      }
    } else if (type == kFuA && p.size() >= 2 && (p[1] & 0x80)) {
      if (unit(p[1] & 0x1f)) return opens;
    }
  }
  return false;
}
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

void ReceiveBuffer::giveUpBefore(Instant now, uint64_t extSeq) {
  if (!anchored_ || extSeq <= next_) return;
  std::optional<uint32_t> ts;
  size_t frames = 0;
  for (Iter q = held_.begin(); q != held_.end() && q->first < extSeq; ++q) {
    if (!ts || *ts != q->second.timestamp) ++frames;
    ts = q->second.timestamp;
  }
  erase(held_.begin(), held_.lower_bound(extSeq));
  framesGivenUp_ += std::max<size_t>(frames, 1);
  if (ts) abandoned_ = ts;
  next_ = extSeq;
  boundary_ = false;
  lastTs_.reset();
  loss_ = true;
  advance(now);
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

std::vector<std::span<const uint8_t>> ReceiveBuffer::payloads(Iter first, Iter last) {
  std::vector<std::span<const uint8_t>> out;
  for (Iter q = first;; ++q) {
    out.emplace_back(q->second.payload);
    if (q == last) break;
  }
  return out;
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
    auto au = depacketizeH264(payloads(head, last), config_.maxFrameBytes);
    if (au) {
      frame.data = std::move(au->accessUnit);
      frame.keyframe = au->keyframe;
    } else {
      ok = false;
    }
  }
  next_ = last->first + 1;
  boundary_ = true;
  lastTs_ = first.timestamp;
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
  bool marker = false;
  for (Iter q = held_.begin(); q != held_.end();) {
    if (q->second.timestamp == ts) {
      last = q->first;
      marker = q->second.marker;
      q = held_.erase(q);
      scan_.reset();
    } else {
      ++q;
    }
  }
  abandoned_ = ts;
  next_ = last + 1;
  // With the frame's marker seen, the next packet begins a frame.
  boundary_ = marker;
  lastTs_ = ts;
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
  boundary_ = head->second.marker;
  lastTs_ = head->second.timestamp;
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

// Before the first frame is handed out: the stream's opening packets may still come, late or
// retransmitted (the session asks for the ones before the lowest seen). The first frame is the one
// of the lowest packet that starts a frame, together with any earlier packets of its timestamp.
// It goes out once whole if its start is certain: the packet before it belongs to another frame,
// or its own units open the access unit. Otherwise it waits within the track's wait and is then
// given up. Returns false while waiting.
bool ReceiveBuffer::anchorFirstFrame(Instant now) {
  Iter start = held_.end();
  if (config_.codec == Codec::Opus) {
    start = held_.begin();
  } else {
    for (Iter q = held_.begin(); q != held_.end(); ++q)
      if (startsFrame(q->second)) {
        start = q;
        break;
      }
    if (start != held_.end()) {
      const uint32_t ts = start->second.timestamp;
      for (Iter q = held_.begin(); q != start; ++q)
        if (q->second.timestamp == ts) {
          start = q;
          break;
        }
    }
  }
  auto anchorAt = [&](Iter at, bool known) {
    anchored_ = true;
    next_ = at->first;
    boundary_ = known;
    lastTs_.reset();
    // Packets before the first frame belong to one whose start never came.
    loss_ = !known || at != held_.begin();
    if (!known) {
      ++framesGivenUp_;
      abandoned_ = at->second.timestamp;
    }
  };
  size_t run = 0;
  if (start != held_.end()) {
    if (config_.codec == Codec::Opus) {
      anchorAt(start, true);
      return true;
    }
    Iter last;
    if (startsFrame(start->second)) {
      const Scan s = scanFrame(start, last);
      if (s == Scan::TooLarge) {
        anchorAt(start, false);
        return true;
      }
      if (s == Scan::Complete) {
        bool known = start != held_.begin() && std::prev(start)->first + 1 == start->first &&
                     std::prev(start)->second.timestamp != start->second.timestamp;
        if (!known) {
          known = opensAccessUnit(payloads(start, last));
        }
        if (known) {
          anchorAt(start, true);
          return true;
        }
      }
    }
    // Packets arriving in order with the first frame do not count against the window.
    for (Iter q = start; q != held_.end() && (q == start || q->first == std::prev(q)->first + 1); ++q) ++run;
  }
  while (!arrivals_.empty() && !held_.contains(arrivals_.front().second)) arrivals_.pop_front();
  const Instant oldest = arrivals_.empty() ? now : arrivals_.front().first;
  if (held_.size() - run <= config_.window && now - oldest < config_.maxWaitNanos) {
    deadline_ = oldest + config_.maxWaitNanos;
    return false;
  }
  anchorAt(start != held_.end() ? start : held_.begin(), false);
  return true;
}

void ReceiveBuffer::advance(Instant now) {
  deadline_.reset();
  while (!held_.empty()) {
    Iter head = held_.begin();
    if (!anchored_) {
      if (!anchorFirstFrame(now)) break;
      continue;
    }
    if (head->first < next_) {
      erase(head, std::next(head));
      continue;
    }
    if (head->first == next_) {
      // The packet before this one is known and of another frame: this one begins a frame.
      if (!boundary_ && lastTs_ && head->second.timestamp != *lastTs_) boundary_ = true;
      if (boundary_ || startsFrame(head->second)) {
        Iter last;
        const Scan s = scanFrame(head, last);
        if (s == Scan::Complete) {
          if (boundary_ || config_.codec == Codec::Opus) {
            deliver(head, last);
          } else {
            // Packets before this frame were lost, and they may have been its own lead: it
            // goes out only when its units show its start.
            if (opensAccessUnit(payloads(head, last))) {
              deliver(head, last);
            } else {
              abandonHeadFrame();
            }
          }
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
      // Skip the missing packets; what follows is a frame only if it shows its own start.
      next_ = head->first;
      boundary_ = false;
      lastTs_.reset();
      loss_ = true;
    } else {
      abandonHeadFrame();
    }
  }
}

}  // namespace talpontiq::rtc
