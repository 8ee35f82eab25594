#include "protocol/rtc/media/rtp_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/rtc/media/bytes.h"
#include "protocol/rtc/media/h264_rtp.h"
#include "protocol/rtc/media/rtcp_packet.h"

namespace talpontiq::rtc {

namespace {

constexpr size_t kMaxNackList = 512;  // sequence numbers waiting for a retransmission, per media
constexpr int kMaxNackRetries = 10;
constexpr size_t kMaxNackPerPacket = 128;
// Until the first frame is handed out or given up, this many sequence numbers before the lowest
// seen are asked for: the packets a stream opened with (a keyframe's parameter sets) may have been lost.
constexpr uint64_t kLeadNack = 16;
constexpr size_t kMaxReportBlocks = 31;
constexpr int64_t kDefaultNackRetry = 50 * kNanosPerMilli;

// 64-bit NTP format from an instant; the epoch is the caller's clock's, which is all that round
// trips and the pairing of RTP and NTP times need.
uint64_t ntpTime(Instant now) {
  const uint64_t t = now < 0 ? 0 : static_cast<uint64_t>(now);
  const uint64_t secs = t / kNanosPerSecond;
  const uint64_t frac = ((t % kNanosPerSecond) << 32) / kNanosPerSecond;
  return (secs << 32) | frac;
}
uint32_t ntpMiddle(uint64_t ntp) {
  return static_cast<uint32_t>(ntp >> 16);
}

// Converts a duration to ticks of a clock without overflow.
int64_t toTicks(int64_t nanos, uint32_t rate) {
  const int64_t secs = nanos / kNanosPerSecond;
  const int64_t rest = nanos % kNanosPerSecond;
  return secs * rate + rest * rate / kNanosPerSecond;
}

// value * to / from, exact modulo 2^64 (RTP keeps only the low 32 bits).
uint64_t rescale(uint64_t value, uint32_t from, uint32_t to) {
  return (value / from) * to + (value % from) * to / from;
}

}  // namespace

struct RtpSession::Track {
  TrackConfig config;

  struct HistoryEntry {
    bool used = false;
    uint16_t seq = 0;
    Instant sentAt = 0;
    std::vector<uint8_t> packet;
  };
  struct Send {
    SendParameters params;
    uint16_t seq = 0;
    uint16_t rtxSeq = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    bool sentAny = false;
    uint32_t lastRtpTimestamp = 0;
    Instant lastInstant = 0;
    uint32_t lastRate = 90000;
    std::vector<HistoryEntry> history;
    std::optional<uint8_t> lastFirSeen;
  };
  struct Nack {
    Instant due = 0;
    int retries = 0;
  };
  struct Receive {
    ReceiveParameters params;
    std::optional<uint32_t> ssrc;
    std::optional<uint32_t> rtxSsrc;
    SequenceUnwrapper unwrap;
    std::optional<ReceiveBuffer> buffer;
    bool nackEnabled = false;
    std::map<uint64_t, Nack> nacks;
    std::optional<uint64_t> lowestSeen;
    std::optional<Instant> gapKeyframeAsked;  // the last keyframe request for a gap too wide to repair
    uint8_t firSeq = 0;
    // Reception statistics for report blocks.
    bool statsStarted = false;
    uint64_t baseSeq = 0;
    uint64_t received = 0;
    uint64_t expectedPrior = 0;
    uint64_t receivedPrior = 0;
    double jitter = 0;
    std::optional<int64_t> lastTransit;
    uint32_t lastSr = 0;
    std::optional<Instant> lastSrArrival;
  };

  std::optional<Send> send;
  std::optional<Receive> recv;
  TrackStats stats;

  const CodecConfig* codec(uint8_t pt) const {
    for (const auto& c : config.codecs)
      if (c.payloadType == pt) return &c;
    return nullptr;
  }
  const CodecConfig* codecForRtx(uint8_t rtxPt) const {
    for (const auto& c : config.codecs)
      if (c.rtxPayloadType && *c.rtxPayloadType == rtxPt) return &c;
    return nullptr;
  }
};

const std::string& MediaWriter::mid() const {
  return session_->tracks_[track_]->config.mid;
}

std::vector<uint8_t> MediaWriter::payloadTypes() const {
  std::vector<uint8_t> out;
  for (const auto& c : session_->tracks_[track_]->config.codecs) out.push_back(c.payloadType);
  return out;
}

std::expected<void, MediaError> MediaWriter::write(uint8_t payloadType, Instant networkInstant, MediaTime time,
                                                   std::span<const uint8_t> bytes) {
  return session_->write(track_, payloadType, networkInstant, time, bytes);
}

std::expected<void, MediaError> MediaWriter::requestKeyframe(KeyframeRequestKind kind) {
  return session_->requestKeyframe(track_, kind);
}

RtpSession::RtpSession(RtpSessionConfig config, Instant now)
    : config_(std::move(config)), nextReport_(now + config_.reportIntervalNanos / 2) {}

RtpSession::~RtpSession() = default;

std::expected<void, MediaError> RtpSession::addTrack(TrackConfig config) {
  for (const auto& t : tracks_)
    if (t->config.mid == config.mid) return std::unexpected(MediaError::DuplicateMid);
  if (config.codecs.empty() || config_.maxPacketSize < kRtpHeaderSize + 2 + 3)
    return std::unexpected(MediaError::BadConfig);
  for (const auto& c : config.codecs) {
    if (c.clockRate == 0) return std::unexpected(MediaError::BadClockRate);
    const bool video = c.codec == Codec::H264;
    if (video != (config.kind == MediaKind::Video)) return std::unexpected(MediaError::BadConfig);
  }
  auto t = std::make_unique<Track>();
  const size_t index = tracks_.size();
  if (config.send) {
    Track::Send s;
    s.params = *config.send;
    s.seq = s.params.firstSequence;
    s.rtxSeq = s.params.firstRtxSequence;
    if (s.params.rtxSsrc) s.history.resize(std::max<size_t>(config_.sendHistoryPackets, 1));
    t->send = std::move(s);
  }
  if (config.receive) {
    Track::Receive r;
    r.params = *config.receive;
    const bool video = config.kind == MediaKind::Video;
    // A video window holds at least the packets of the largest frame we accept, so a keyframe
    // that loses one of its first packets still waits for the retransmission; the wait and the
    // frame limit keep what it holds bounded.
    const size_t framePackets = config_.maxReceiveFrameBytes / (config_.maxPacketSize - kRtpHeaderSize - 2) + 1;
    r.buffer.emplace(ReceiveBufferConfig{
        video ? Codec::H264 : Codec::Opus,
        video ? std::max(config_.videoReorderWindow, framePackets) : config_.audioReorderWindow,
        video ? config_.videoMaxWaitNanos : config_.audioMaxWaitNanos, config_.maxReceiveFrameBytes});
    for (const auto& c : config.codecs)
      if (c.rtxPayloadType) r.nackEnabled = true;
    if (r.params.ssrc) {
      r.ssrc = r.params.ssrc;
      remote_[*r.ssrc] = Route{index, false};
    }
    if (r.params.rtxSsrc) {
      r.rtxSsrc = r.params.rtxSsrc;
      remote_[*r.rtxSsrc] = Route{index, true};
    }
    t->recv = std::move(r);
  }
  t->config = std::move(config);
  tracks_.push_back(std::move(t));
  return {};
}

std::optional<MediaWriter> RtpSession::writer(std::string_view mid) {
  for (size_t i = 0; i < tracks_.size(); ++i)
    if (tracks_[i]->config.mid == mid) return MediaWriter(this, i);
  return std::nullopt;
}

std::expected<void, MediaError> RtpSession::write(size_t index, uint8_t pt, Instant networkInstant, MediaTime time,
                                                  std::span<const uint8_t> bytes) {
  Track& t = *tracks_[index];
  if (!t.send) return std::unexpected(MediaError::NotSending);
  const CodecConfig* codec = t.codec(pt);
  if (!codec) return std::unexpected(MediaError::UnknownPayloadType);
  if (time.rate == 0) return std::unexpected(MediaError::BadClockRate);
  if (bytes.empty()) return std::unexpected(MediaError::EmptyFrame);
  if (bytes.size() > kMaxFrameBytes) return std::unexpected(MediaError::FrameTooLarge);
  auto& s = *t.send;
  const uint64_t ticks = rescale(time.value, time.rate, codec->clockRate);
  const uint32_t rtpTs = static_cast<uint32_t>(ticks + s.params.timestampOffset);
  const bool rtx = codec->rtxPayloadType && s.params.rtxSsrc;
  const size_t maxPayload = config_.maxPacketSize - kRtpHeaderSize - (rtx ? 2 : 0);

  std::vector<std::vector<uint8_t>> packets;
  if (codec->codec == Codec::H264) {
    packets = packetizeH264(bytes, maxPayload, kRtpHeaderSize);
    if (packets.empty()) return std::unexpected(MediaError::NoNalUnits);
  } else {
    if (bytes.size() > maxPayload) return std::unexpected(MediaError::PacketTooLarge);
    std::vector<uint8_t> p(kRtpHeaderSize + bytes.size());
    std::copy(bytes.begin(), bytes.end(), p.begin() + kRtpHeaderSize);
    packets.push_back(std::move(p));
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    auto& p = packets[i];
    const RtpHeader h{i + 1 == packets.size(), pt, s.seq, rtpTs, s.params.ssrc};
    writeRtpHeader(h, p.data());
    if (rtx) {
      auto& e = s.history[s.seq % s.history.size()];
      e.used = true;
      e.seq = s.seq;
      e.sentAt = networkInstant;
      e.packet = p;
    }
    ++s.seq;
    ++s.packets;
    s.octets += static_cast<uint32_t>(p.size() - kRtpHeaderSize);
    ++t.stats.packetsSent;
    t.stats.bytesSent += p.size();
    out_.emplace_back(TransmitPacket{std::move(p), false});
  }
  s.sentAny = true;
  s.lastRtpTimestamp = rtpTs;
  s.lastInstant = networkInstant;
  s.lastRate = codec->clockRate;
  return {};
}

uint32_t RtpSession::rtcpSender(const Track& t) const {
  return t.send ? t.send->params.ssrc : config_.reportSsrc;
}

void RtpSession::feedbackCompound(Track& t, std::vector<uint8_t>& out) const {
  // Feedback travels in a compound packet that starts with a report.
  const uint32_t sender = rtcpSender(t);
  appendRtcp(ReceiverReport{sender, {}}, out);
  appendRtcp(SourceDescription{{{sender, config_.cname}}}, out);
}

std::expected<void, MediaError> RtpSession::requestKeyframe(size_t index, KeyframeRequestKind kind) {
  Track& t = *tracks_[index];
  if (!t.recv || t.config.kind != MediaKind::Video) return std::unexpected(MediaError::NotReceiving);
  auto& r = *t.recv;
  if (!r.ssrc) return std::unexpected(MediaError::NoRemoteSource);
  std::vector<uint8_t> out;
  feedbackCompound(t, out);
  if (kind == KeyframeRequestKind::Pli) {
    appendRtcp(PictureLossIndication{rtcpSender(t), *r.ssrc}, out);
  } else {
    appendRtcp(FullIntraRequest{rtcpSender(t), {{*r.ssrc, r.firSeq++}}}, out);
  }
  ++t.stats.keyframeRequestsSent;
  out_.emplace_back(TransmitPacket{std::move(out), true});
  return {};
}

PacketResult RtpSession::handlePacket(Instant now, std::span<const uint8_t> bytes) {
  return isRtcp(bytes) ? handleRtcp(now, bytes) : handleRtp(now, bytes);
}

std::optional<RtpSession::Route> RtpSession::route(uint32_t ssrc, uint8_t pt) {
  if (auto it = remote_.find(ssrc); it != remote_.end()) return it->second;
  // An unannounced source: bind it to the one receiving media that takes its payload type and has
  // no source of that role yet.
  std::optional<Route> found;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    Track& t = *tracks_[i];
    if (!t.recv) continue;
    if (t.codec(pt) && !t.recv->ssrc) {
      if (found) return std::nullopt;
      found = Route{i, false};
    } else if (t.codecForRtx(pt) && !t.recv->rtxSsrc) {
      if (found) return std::nullopt;
      found = Route{i, true};
    }
  }
  if (!found) return std::nullopt;
  auto& r = *tracks_[found->track]->recv;
  (found->rtx ? r.rtxSsrc : r.ssrc) = ssrc;
  remote_[ssrc] = *found;
  return found;
}

PacketResult RtpSession::handleRtp(Instant now, std::span<const uint8_t> bytes) {
  auto parsed = parseRtp(bytes);
  if (!parsed) return PacketResult::Unparseable;
  RtpHeader h = parsed->header;
  auto payload = parsed->payload;
  const auto where = route(h.ssrc, h.payloadType);
  if (!where) return PacketResult::UnknownSource;
  Track& t = *tracks_[where->track];
  auto& r = *t.recv;
  const CodecConfig* codec = nullptr;
  if (where->rtx) {
    codec = t.codecForRtx(h.payloadType);
    if (!codec) return PacketResult::UnknownPayloadType;
    // Padding-only retransmissions (bandwidth probes) carry no original packet.
    if (payload.size() <= 2) return PacketResult::Empty;
    h.sequence = detail::get16(payload.data());
    h.payloadType = codec->payloadType;
    if (r.ssrc) h.ssrc = *r.ssrc;
    payload = payload.subspan(2);
  } else {
    codec = t.codec(h.payloadType);
    if (!codec) return PacketResult::UnknownPayloadType;
    if (payload.empty()) return PacketResult::Empty;
  }

  const bool wasStarted = r.unwrap.started();
  const uint64_t highestBefore = r.unwrap.highest();
  const uint64_t ext = r.unwrap.unwrap(h.sequence);
  if (where->rtx) {
    ++t.stats.retransmissionsReceived;
  } else {
    ++t.stats.packetsReceived;
    ++r.received;
    if (!r.statsStarted || ext < r.baseSeq) {
      r.baseSeq = ext;
      r.statsStarted = true;
    }
    // Interarrival jitter over the RTP clock.
    const int64_t arrival = toTicks(now, codec->clockRate);
    const int64_t transit = static_cast<int32_t>(static_cast<uint32_t>(arrival) - h.timestamp);
    if (r.lastTransit) {
      const double d = std::fabs(static_cast<double>(transit - *r.lastTransit));
      r.jitter += (d - r.jitter) / 16.0;
    }
    r.lastTransit = transit;
  }

  bool uncovered = false;  // a gap too wide to ask for in full
  if (r.nackEnabled) {
    r.nacks.erase(ext);
    if (wasStarted && ext > highestBefore + 1) {
      const uint64_t missing = ext - highestBefore - 1;
      const uint64_t room = kMaxNackList - std::min(kMaxNackList, r.nacks.size());
      // The newest part of a burst is the likeliest to come back in time; what does not fit is
      // given up now, and a keyframe is asked for since the pictures after it cannot be decoded.
      const uint64_t asked = std::min(missing, room);
      for (uint64_t s = ext - asked; s < ext; ++s) r.nacks.emplace(s, Track::Nack{now, 0});
      if (asked < missing) {
        uncovered = true;
        if (r.buffer->anchored()) r.buffer->giveUpBefore(now, ext - asked);
      }
    }
    if (!r.buffer->anchored() && (!r.lowestSeen || ext < *r.lowestSeen)) {
      const uint64_t floor = r.lowestSeen ? *r.lowestSeen : ext;
      for (uint64_t s = ext - std::min(ext, kLeadNack); s < ext && s < floor && r.nacks.size() < kMaxNackList; ++s)
        r.nacks.emplace(s, Track::Nack{now, 0});
      r.lowestSeen = ext;
    }
  }

  r.buffer->insert(now, ext, h, payload);
  takeFrames(t);
  sendNacks(now);
  // One request a round trip is enough, however many such gaps a stream shows.
  if (uncovered && t.config.kind == MediaKind::Video &&
      (!r.gapKeyframeAsked || now - *r.gapKeyframeAsked >= nackRetryNanos())) {
    r.gapKeyframeAsked = now;
    (void)requestKeyframe(where->track, KeyframeRequestKind::Pli);
  }
  return PacketResult::Accepted;
}

void RtpSession::takeFrames(Track& t) {
  auto& r = *t.recv;
  while (auto f = r.buffer->pop()) {
    ++t.stats.framesDelivered;
    out_.emplace_back(MediaData{t.config.mid, t.config.kind, std::move(*f)});
  }
  t.stats.framesGivenUp = r.buffer->framesGivenUp();
  // What the buffer no longer waits for is not worth asking for.
  if (auto expected = r.buffer->expected()) r.nacks.erase(r.nacks.begin(), r.nacks.lower_bound(*expected));
}

int64_t RtpSession::nackRetryNanos() const {
  if (!rtt_) return kDefaultNackRetry;
  return std::clamp<int64_t>(*rtt_ + 5 * kNanosPerMilli, 10 * kNanosPerMilli, 500 * kNanosPerMilli);
}

void RtpSession::sendNacks(Instant now) {
  for (auto& tp : tracks_) {
    Track& t = *tp;
    if (!t.recv || t.recv->nacks.empty() || !t.recv->ssrc) continue;
    auto& r = *t.recv;
    std::vector<uint16_t> lost;
    for (auto it = r.nacks.begin(); it != r.nacks.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      lost.push_back(static_cast<uint16_t>(it->first));
      if (++it->second.retries >= kMaxNackRetries) {
        it = r.nacks.erase(it);
      } else {
        it->second.due = now + nackRetryNanos();
        ++it;
      }
    }
    for (size_t at = 0; at < lost.size(); at += kMaxNackPerPacket) {
      const size_t n = std::min(kMaxNackPerPacket, lost.size() - at);
      std::vector<uint8_t> out;
      feedbackCompound(t, out);
      appendRtcp(
          Nack{rtcpSender(t),
               *r.ssrc,
               {lost.begin() + static_cast<std::ptrdiff_t>(at), lost.begin() + static_cast<std::ptrdiff_t>(at + n)}},
          out);
      t.stats.nacksSent += n;
      out_.emplace_back(TransmitPacket{std::move(out), true});
    }
  }
}

void RtpSession::retransmit(Track& t, Instant now, std::span<const uint16_t> lost) {
  if (!t.send || t.send->history.empty() || !t.send->params.rtxSsrc) return;
  auto& s = *t.send;
  for (const uint16_t seq : lost) {
    const auto& e = s.history[seq % s.history.size()];
    if (!e.used || e.seq != seq || now - e.sentAt > config_.sendHistoryNanos) continue;
    const auto orig = parseRtp(e.packet);
    if (!orig) continue;
    const CodecConfig* codec = t.codec(orig->header.payloadType);
    if (!codec || !codec->rtxPayloadType) continue;
    std::vector<uint8_t> p(kRtpHeaderSize + 2 + orig->payload.size());
    writeRtpHeader(
        RtpHeader{orig->header.marker, *codec->rtxPayloadType, s.rtxSeq++, orig->header.timestamp, *s.params.rtxSsrc},
        p.data());
    detail::set16(p.data() + kRtpHeaderSize, seq);
    std::copy(orig->payload.begin(), orig->payload.end(), p.begin() + kRtpHeaderSize + 2);
    ++t.stats.retransmitted;
    out_.emplace_back(TransmitPacket{std::move(p), false});
  }
}

PacketResult RtpSession::handleRtcp(Instant now, std::span<const uint8_t> bytes) {
  auto parsed = parseRtcp(bytes);
  if (!parsed) return PacketResult::Unparseable;
  auto sendingTrack = [&](uint32_t ssrc) -> Track* {
    for (auto& t : tracks_)
      if (t->send && t->send->params.ssrc == ssrc) return t.get();
    return nullptr;
  };
  auto readBlocks = [&](const std::vector<ReportBlock>& blocks) {
    for (const auto& b : blocks) {
      if (!sendingTrack(b.ssrc) || b.lastSenderReport == 0) continue;
      // Round trip in 1/65536 s: arrival minus the echoed report time minus the remote's hold time.
      const uint32_t rtt = ntpMiddle(ntpTime(now)) - b.lastSenderReport - b.delaySinceLastSenderReport;
      if (rtt > (60u << 16)) continue;  // clock oddities, not a real round trip
      rtt_ = static_cast<int64_t>((static_cast<uint64_t>(rtt) * kNanosPerSecond) >> 16);
    }
  };
  for (const auto& packet : *parsed) {
    if (const auto* sr = std::get_if<SenderReport>(&packet)) {
      if (auto it = remote_.find(sr->ssrc); it != remote_.end() && !it->second.rtx) {
        auto& r = *tracks_[it->second.track]->recv;
        r.lastSr = ntpMiddle(sr->ntpTime);
        r.lastSrArrival = now;
      }
      readBlocks(sr->reports);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&packet)) {
      readBlocks(rr->reports);
    } else if (const auto* nack = std::get_if<Nack>(&packet)) {
      if (Track* t = sendingTrack(nack->mediaSsrc)) retransmit(*t, now, nack->lost);
    } else if (const auto* pli = std::get_if<PictureLossIndication>(&packet)) {
      Track* t = sendingTrack(pli->mediaSsrc);
      if (t && t->config.kind == MediaKind::Video)
        out_.emplace_back(KeyframeRequest{t->config.mid, KeyframeRequestKind::Pli});
    } else if (const auto* fir = std::get_if<FullIntraRequest>(&packet)) {
      for (const auto& e : fir->entries) {
        Track* t = sendingTrack(e.ssrc);
        if (!t || t->config.kind != MediaKind::Video) continue;
        // A repeated sequence number is a retransmission of a request already served.
        if (t->send->lastFirSeen && *t->send->lastFirSeen == e.sequence) continue;
        t->send->lastFirSeen = e.sequence;
        out_.emplace_back(KeyframeRequest{t->config.mid, KeyframeRequestKind::Fir});
      }
    }
  }
  return PacketResult::Accepted;
}

void RtpSession::sendReports(Instant now) {
  std::vector<ReportBlock> blocks;
  for (auto& tp : tracks_) {
    if (!tp->recv || !tp->recv->ssrc || !tp->recv->statsStarted) continue;
    auto& r = *tp->recv;
    if (blocks.size() == kMaxReportBlocks) break;
    const uint64_t highest = r.unwrap.highest();
    const uint64_t expected = highest - r.baseSeq + 1;
    const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(r.received);
    const uint64_t expectedInterval = expected - r.expectedPrior;
    const uint64_t receivedInterval = r.received - r.receivedPrior;
    r.expectedPrior = expected;
    r.receivedPrior = r.received;
    const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    ReportBlock b;
    b.ssrc = *r.ssrc;
    b.fractionLost = expectedInterval == 0 || lostInterval <= 0
                         ? 0
                         : static_cast<uint8_t>(
                               std::min<int64_t>(255, (lostInterval << 8) / static_cast<int64_t>(expectedInterval)));
    b.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
    b.highestSequence = static_cast<uint32_t>(highest);
    b.jitter = static_cast<uint32_t>(r.jitter);
    b.lastSenderReport = r.lastSr;
    if (r.lastSrArrival) {
      b.delaySinceLastSenderReport = static_cast<uint32_t>(((now - *r.lastSrArrival) << 16) / kNanosPerSecond);
    }
    blocks.push_back(b);
  }
  std::vector<uint8_t> out;
  SourceDescription sdes;
  bool first = true;
  for (auto& tp : tracks_) {
    if (!tp->send || !tp->send->sentAny) continue;
    auto& s = *tp->send;
    SenderReport sr;
    sr.ssrc = s.params.ssrc;
    sr.ntpTime = ntpTime(now);
    sr.rtpTimestamp = s.lastRtpTimestamp + static_cast<uint32_t>(toTicks(now - s.lastInstant, s.lastRate));
    sr.packetCount = s.packets;
    sr.octetCount = s.octets;
    if (first) sr.reports = blocks;
    first = false;
    appendRtcp(sr, out);
    sdes.chunks.push_back({s.params.ssrc, config_.cname});
  }
  if (first) {
    if (blocks.empty()) return;  // nothing sent or received yet: nothing to report
    appendRtcp(ReceiverReport{config_.reportSsrc, blocks}, out);
    sdes.chunks.push_back({config_.reportSsrc, config_.cname});
  }
  if (sdes.chunks.size() > 31) sdes.chunks.resize(31);
  appendRtcp(sdes, out);
  out_.emplace_back(TransmitPacket{std::move(out), true});
}

void RtpSession::handleTimeout(Instant now) {
  for (auto& tp : tracks_) {
    if (!tp->recv) continue;
    tp->recv->buffer->handleTimeout(now);
    takeFrames(*tp);
  }
  sendNacks(now);
  if (now >= nextReport_) {
    sendReports(now);
    nextReport_ = now + config_.reportIntervalNanos;
  }
}

std::optional<Instant> RtpSession::nextTimeout() const {
  Instant next = nextReport_;
  for (const auto& tp : tracks_) {
    if (!tp->recv) continue;
    if (auto d = tp->recv->buffer->nextTimeout()) next = std::min(next, *d);
    if (tp->recv->ssrc)
      for (const auto& [seq, n] : tp->recv->nacks) next = std::min(next, n.due);
  }
  return next;
}

std::optional<MediaOutput> RtpSession::pollOutput() {
  if (out_.empty()) return std::nullopt;
  MediaOutput o = std::move(out_.front());
  out_.pop_front();
  return o;
}

std::optional<TrackStats> RtpSession::stats(std::string_view mid) const {
  for (const auto& t : tracks_)
    if (t->config.mid == mid) return t->stats;
  return std::nullopt;
}

}  // namespace talpontiq::rtc
