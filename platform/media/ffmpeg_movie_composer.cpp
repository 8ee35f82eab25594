#include "platform/media/ffmpeg_movie_composer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/media/ffmpeg_file_url.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace platform::media {

namespace {

std::string averror(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

MediaError failure(std::string text) { return MediaError{std::move(text)}; }

AVMediaType avType(MediaType t) { return t == MediaType::kVideo ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO; }

// A source file as libavformat reads it: through the descriptor that was checked to be a regular
// file, never by its name again. A name opened twice may meet a FIFO the second time, and a blocking
// open of one waits for a writer for ever.
struct InputFile {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  int fd = -1;
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fmt != nullptr) avformat_close_input(&fmt);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

int readInput(void* opaque, uint8_t* buffer, int size) {
  const int fd = static_cast<InputFile*>(opaque)->fd;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<InputFile*>(opaque)->fd;
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

std::expected<std::unique_ptr<InputFile>, MediaError> openInput(const std::string& path) {
  const auto cannot = [&](const std::string& why) {
    return std::unexpected(failure(fmt::format("cannot open {}: {}", path, why)));
  };
  auto in = std::make_unique<InputFile>();
  // Without waiting: whatever stands at the name now is looked at before anything reads it.
  in->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in->fd < 0) return cannot(std::strerror(errno));
  struct stat st {};
  if (::fstat(in->fd, &st) != 0) return cannot(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return cannot("not a regular file");
  const int flags = ::fcntl(in->fd, F_GETFL);
  if (flags < 0 || ::fcntl(in->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return cannot(std::strerror(errno));
  constexpr int kBufferBytes = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return cannot("out of memory");
  in->io = avio_alloc_context(buffer, kBufferBytes, 0, in.get(), readInput, nullptr, seekInput);
  if (in->io == nullptr) {
    av_free(buffer);
    return cannot("out of memory");
  }
  in->fmt = avformat_alloc_context();
  if (in->fmt == nullptr) return cannot("out of memory");
  in->fmt->pb = in->io;
  // What a demuxer may open beside its file, as libavformat's own file protocol allows it.
  in->fmt->protocol_whitelist = av_strdup("file,crypto,data");
  // The name is only a hint for probing here: nothing is opened by it.
  if (int rc = avformat_open_input(&in->fmt, path.c_str(), nullptr, nullptr); rc < 0) {
    in->fmt = nullptr;  // freed by the failed open
    return cannot(averror(rc));
  }
  return in;
}

std::expected<AVStream*, MediaError> streamOf(const InputFile& in, const AssetTrack& t) {
  if (t.index < 0 || static_cast<unsigned>(t.index) >= in.fmt->nb_streams ||
      in.fmt->streams[t.index]->codecpar->codec_type != avType(t.type)) {
    return std::unexpected(failure(fmt::format("{} has no such track", t.path)));
  }
  return in.fmt->streams[t.index];
}

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// A track's packets in file order, without their data.
struct PacketInfo {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  int64_t skipStart = 0;  // samples a decoder drops at the start of this packet, in the time base
  bool key = false;
  bool discard = false;
};

struct TrackScan {
  AVRational timeBase{1, 1};
  std::vector<PacketInfo> packets;  // those the file holds whole
  // The file ends inside a sample, or before the last one its boxes list (a crash or a full disk while
  // it was written, or a file shrinking as it is read).
  bool cut = false;
};

// Whether a QuickTime or MPEG-4 file ends inside one of its top-level boxes: it was cut short, even
// where the demuxer, finding a fragment's header cut, shows no sign of it.
bool endsInsideABox(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 0;
  while (at < size) {
    uint8_t head[16];
    const size_t want = size - at >= 16 ? 16 : 8;
    if (size - at < 8 || ::pread(fd, head, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) return true;
    uint64_t box = AV_RB32(head);
    if (box == 1) {
      if (want < 16) return true;
      box = AV_RB64(head + 8);
    } else if (box == 0) {
      return false;  // reaches to the end of the file
    }
    if (box < 8 || box > size - at) return true;
    at += box;
  }
  return false;
}

bool stopped(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::expected<TrackScan, MediaError> scan(const AssetTrack& t, const std::atomic<bool>* cancel = nullptr) {
  auto in = openInput(t.path);
  if (!in) return std::unexpected(in.error());
  auto st = streamOf(**in, t);
  if (!st) return std::unexpected(st.error());
  TrackScan out;
  out.timeBase = (*st)->time_base;
  Packet p(av_packet_alloc());
  for (;;) {
    if (stopped(cancel)) return std::unexpected(failure("cancelled"));
    const int rc = av_read_frame((*in)->fmt, p.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(failure(fmt::format("cannot read {}: {}", t.path, averror(rc))));
    if (p->stream_index == t.index && (p->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      // Read short: the file ends inside it.
      out.cut = true;
      break;
    }
    if (p->stream_index == t.index) {
      PacketInfo info;
      info.dts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
      info.pts = p->pts != AV_NOPTS_VALUE ? p->pts : info.dts;
      info.duration = p->duration;
      info.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
      info.discard = (p->flags & AV_PKT_FLAG_DISCARD) != 0;
      size_t size = 0;
      const uint8_t* skip = av_packet_get_side_data(p.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
      const int rate = (*st)->codecpar->sample_rate;
      if (skip != nullptr && size >= 4 && rate > 0) {
        info.skipStart = av_rescale_q(AV_RL32(skip), AVRational{1, rate}, out.timeBase);
      }
      if (info.pts == AV_NOPTS_VALUE) return std::unexpected(failure(fmt::format("{}: a packet without time", t.path)));
      out.packets.push_back(info);
    }
    av_packet_unref(p.get());
  }
  av_packet_unref(p.get());
  if (static_cast<size_t>(std::max(0, avformat_index_get_entries_count(*st))) > out.packets.size()) out.cut = true;
  if (std::string_view((*in)->fmt->iformat->name).find("mov") != std::string_view::npos && endsInsideABox((*in)->fd)) {
    out.cut = true;
  }
  // Durations the demuxer leaves out reach the next packet; the last one reaches the next sample the
  // file lists when it is cut short, else the end of the track's media, else lasts one audio frame.
  for (size_t i = 0; i < out.packets.size(); ++i) {
    auto& info = out.packets[i];
    if (info.duration > 0) continue;
    const int listedNext = out.cut ? av_index_search_timestamp(*st, info.dts + 1, AVSEEK_FLAG_ANY) : -1;
    if (i + 1 < out.packets.size()) {
      info.duration = std::max<int64_t>(0, out.packets[i + 1].dts - info.dts);
    } else if (listedNext >= 0) {
      info.duration = std::max<int64_t>(0, avformat_index_get_entry(*st, listedNext)->timestamp - info.dts);
    } else if ((*st)->duration != AV_NOPTS_VALUE && (*st)->duration + out.packets.front().dts > info.dts) {
      info.duration = (*st)->duration + out.packets.front().dts - info.dts;
    } else if ((*st)->codecpar->frame_size > 0 && (*st)->codecpar->sample_rate > 0) {
      info.duration = av_rescale_q((*st)->codecpar->frame_size, AVRational{1, (*st)->codecpar->sample_rate},
                                   out.timeBase);
    }
  }
  return out;
}

MediaTime timeIn(int64_t value, AVRational tb) {
  return MediaTime{value * tb.num, tb.den};
}

// The presented span of a scanned track: packets a decoder drops are not part of it.
std::optional<std::pair<int64_t, int64_t>> presentedSpan(const TrackScan& s) {
  std::optional<std::pair<int64_t, int64_t>> span;
  for (const auto& p : s.packets) {
    if (p.discard) continue;
    const int64_t start = p.pts + std::min(p.skipStart, p.duration), end = p.pts + p.duration;
    if (!span) {
      span = {start, end};
    } else {
      span->first = std::min(span->first, start);
      span->second = std::max(span->second, end);
    }
  }
  return span;
}

// ---- the movie's boxes, for the edit lists ----

struct Edit {
  int64_t duration = 0;    // movie timescale
  int64_t mediaTime = -1;  // track timescale; -1 for an empty edit
};

void putU32(std::string& b, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
void putU64(std::string& b, uint64_t v) {
  putU32(b, v >> 32);
  putU32(b, v & 0xffffffff);
}
uint64_t getU32(const std::string& b, size_t at) {
  return (uint64_t{static_cast<uint8_t>(b[at])} << 24) | (uint64_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint64_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint64_t{static_cast<uint8_t>(b[at + 3])};
}
uint64_t getU64(const std::string& b, size_t at) { return (getU32(b, at) << 32) | getU32(b, at + 4); }

std::string box(const char* type, const std::string& payload) {
  std::string b;
  putU32(b, payload.size() + 8);
  b.append(type, 4);
  b += payload;
  return b;
}

struct Box {
  std::string type;
  std::string payload;
};

// The boxes inside `bytes`; none when they do not fill it exactly.
std::optional<std::vector<Box>> children(const std::string& bytes) {
  std::vector<Box> out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    uint64_t size = getU32(bytes, at);
    size_t header = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) return std::nullopt;
      size = getU64(bytes, at + 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header || size > bytes.size() - at) return std::nullopt;
    out.push_back(Box{bytes.substr(at + 4, 4), bytes.substr(at + header, size - header)});
    at += size;
  }
  return out;
}

// A full box's payload with its duration set: version 0 keeps 32 bits while the value fits, else it
// becomes version 1. `v0` and `v1` are where creation time starts and the duration's offset after it.
bool setDuration(std::string& payload, uint64_t duration, bool trackHeader) {
  if (payload.size() < 4) return false;
  const int version = static_cast<uint8_t>(payload[0]);
  // Fields before the duration after the two times: the track ID and a reserved word in a track header,
  // the timescale in a movie header.
  const size_t between = trackHeader ? 8 : 4;
  if (version == 1) {
    const size_t at = 4 + 16 + between;
    if (payload.size() < at + 8) return false;
    std::string d;
    putU64(d, duration);
    payload.replace(at, 8, d);
    return true;
  }
  const size_t at = 4 + 8 + between;
  if (payload.size() < at + 4) return false;
  if (duration <= 0xffffffffu) {
    std::string d;
    putU32(d, duration);
    payload.replace(at, 4, d);
    return true;
  }
  std::string v1 = payload.substr(0, 4);
  v1[0] = 1;
  putU64(v1, getU32(payload, 4));
  putU64(v1, getU32(payload, 8));
  v1 += payload.substr(12, between);
  putU64(v1, duration);
  v1 += payload.substr(at + 4);
  payload = std::move(v1);
  return true;
}

std::string editBox(const std::vector<Edit>& edits) {
  bool wide = false;
  for (const auto& e : edits) {
    if (e.duration > 0xffffffffll || e.mediaTime > 0x7fffffffll) wide = true;
  }
  std::string elst;
  putU32(elst, wide ? 0x01000000u : 0);
  putU32(elst, edits.size());
  for (const auto& e : edits) {
    if (wide) {
      putU64(elst, static_cast<uint64_t>(e.duration));
      putU64(elst, static_cast<uint64_t>(e.mediaTime));
    } else {
      putU32(elst, static_cast<uint64_t>(e.duration));
      putU32(elst, static_cast<uint32_t>(static_cast<int32_t>(e.mediaTime)));
    }
    putU32(elst, 0x00010000);  // rate 1.0
  }
  return box("edts", box("elst", elst));
}

// Replaces the edit list of every track (in file order) of a movie whose 'moov' is its last box, and
// sets the track and movie durations to match; the movie's duration, in the movie's timescale.
std::expected<uint64_t, MediaError> writeEditLists(const std::string& path,
                                                   const std::vector<std::vector<Edit>>& tracks) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(fmt::format("cannot reopen {}: {}", path, std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failure(fmt::format("cannot read {}", path)));
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  const auto readAt = [&](uint64_t at, size_t n) -> std::optional<std::string> {
    std::string b(n, '\0');
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, b.data() + done, n - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      done += static_cast<size_t>(r);
    }
    return b;
  };
  uint64_t at = 0, moovAt = 0, moovSize = 0;
  while (at + 8 <= fileSize) {
    auto head = readAt(at, 16 <= fileSize - at ? 16 : 8);
    if (!head) return std::unexpected(failure("cannot read the movie's boxes"));
    uint64_t size = getU32(*head, 0);
    if (size == 1 && head->size() == 16) size = getU64(*head, 8);
    if (size == 0) size = fileSize - at;
    if (size < 8 || size > fileSize - at) return std::unexpected(failure("the movie's boxes are damaged"));
    if (head->compare(4, 4, "moov") == 0) {
      moovAt = at;
      moovSize = size;
    }
    at += size;
  }
  if (moovSize == 0 || moovAt + moovSize != fileSize) return std::unexpected(failure("the movie header is not last"));
  auto moov = readAt(moovAt, moovSize);
  if (!moov) return std::unexpected(failure("cannot read the movie header"));
  const size_t header = getU32(*moov, 0) == 1 ? 16 : 8;
  auto boxes = children(moov->substr(header));
  if (!boxes) return std::unexpected(failure("the movie header is damaged"));

  uint64_t longest = 0;
  std::vector<uint64_t> durations;
  for (const auto& edits : tracks) {
    uint64_t total = 0;
    for (const auto& e : edits) total += static_cast<uint64_t>(e.duration);
    durations.push_back(total);
    longest = std::max(longest, total);
  }
  std::string payload;
  size_t trackIndex = 0;
  for (auto& b : *boxes) {
    if (b.type == "mvhd") {
      if (!setDuration(b.payload, longest, false)) return std::unexpected(failure("the movie header is damaged"));
    } else if (b.type == "trak") {
      if (trackIndex >= tracks.size()) return std::unexpected(failure("the movie has more tracks than it was given"));
      auto inner = children(b.payload);
      if (!inner) return std::unexpected(failure("a track header is damaged"));
      std::string trak;
      for (auto& c : *inner) {
        if (c.type == "edts") continue;
        if (c.type == "tkhd") {
          if (!setDuration(c.payload, durations[trackIndex], true)) {
            return std::unexpected(failure("a track header is damaged"));
          }
          trak += box("tkhd", c.payload);
          trak += editBox(tracks[trackIndex]);
          continue;
        }
        trak += box(c.type.c_str(), c.payload);
      }
      b.payload = std::move(trak);
      ++trackIndex;
    }
    payload += box(b.type.c_str(), b.payload);
  }
  if (trackIndex != tracks.size()) return std::unexpected(failure("the movie lacks a track it was given"));
  const std::string rewritten = box("moov", payload);
  size_t done = 0;
  while (done < rewritten.size()) {
    const ssize_t w = ::pwrite(fd, rewritten.data() + done, rewritten.size() - done,
                               static_cast<off_t>(moovAt + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(failure(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
    done += static_cast<size_t>(w);
  }
  if (::ftruncate(fd, static_cast<off_t>(moovAt + rewritten.size())) != 0) {
    return std::unexpected(failure(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
  }
  return longest;
}

// ---- HEVC parameter sets ----

// The NAL units of an 'hvcC' record, each behind a big-endian length of the record's length size;
// none when the record is not one.
struct ParameterSets {
  int lengthSize = 4;
  std::vector<uint8_t> bytes;
};
std::optional<ParameterSets> parameterSets(const AVCodecParameters& p) {
  const uint8_t* d = p.extradata;
  const size_t n = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;
  if (n < 23 || d[0] != 1) return std::nullopt;
  ParameterSets out;
  out.lengthSize = (d[21] & 3) + 1;
  size_t at = 23;
  for (int array = 0; array < d[22]; ++array) {
    if (n - at < 3) return std::nullopt;
    const int count = (d[at + 1] << 8) | d[at + 2];
    at += 3;
    for (int i = 0; i < count; ++i) {
      if (n - at < 2) return std::nullopt;
      const size_t len = (static_cast<size_t>(d[at]) << 8) | d[at + 1];
      at += 2;
      if (n - at < len) return std::nullopt;
      for (int s = out.lengthSize - 1; s >= 0; --s) out.bytes.push_back(static_cast<uint8_t>((len >> (8 * s)) & 0xff));
      out.bytes.insert(out.bytes.end(), d + at, d + at + len);
      at += len;
    }
  }
  return out;
}

// ---- the export ----

// One composition segment as packets: which of the source's packets are copied and where they go.
struct SegmentPlan {
  AssetTrack source;
  AVRational sourceTimeBase{1, 1};
  size_t first = 0, last = 0;  // indices among the source track's packets
  bool empty = true;
  int64_t firstDts = 0;
  int64_t mediaStart = 0;  // where the first packet goes on the output track, output time base
  std::vector<uint8_t> prefix;  // parameter sets put before the first packet
  std::vector<PacketInfo> packets;  // as scanned: the demuxer does not always give durations
  // The source holds less than it lists, or less than it held when planned: what it holds whole is copied.
  bool cut = false;
  int64_t copied = 0;                      // packets written
  int64_t copiedStart = 0, copiedEnd = 0;  // the span they cover, output time base
};

struct TrackPlan {
  const CompositionTrack* track = nullptr;
  AVStream* out = nullptr;
  std::vector<SegmentPlan> segments;
  std::vector<Edit> edits;
};

// Reads one output track's packets in order, segment after segment.
class TrackFeed {
 public:
  explicit TrackFeed(TrackPlan& plan) : plan_(plan), packet_(av_packet_alloc()) {}

  // Where the media written so far ends, in the output's time base.
  int64_t end() const { return end_; }

  // The next packet in the output's time base; nothing at the end.
  std::expected<std::optional<Packet>, MediaError> next() {
    while (segment_ < plan_.segments.size()) {
      SegmentPlan& s = plan_.segments[segment_];
      if (s.empty) {
        advance();
        continue;
      }
      if (!input_) {
        auto in = openInput(s.source.path);
        if (!in) return std::unexpected(in.error());
        input_ = std::move(*in);
        index_ = 0;
      }
      for (;;) {
        if (index_ > s.last) break;
        const int rc = av_read_frame(input_->fmt, packet_.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return std::unexpected(failure(fmt::format("cannot read {}: {}", s.source.path, averror(rc))));
        if (packet_->stream_index != s.source.index) {
          av_packet_unref(packet_.get());
          continue;
        }
        if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) {
          av_packet_unref(packet_.get());  // read short: the file shrank into it
          break;
        }
        const size_t i = index_++;
        if (i < s.first) {
          av_packet_unref(packet_.get());
          continue;
        }
        return std::optional<Packet>(make(s, i == s.first, s.packets[i].duration));
      }
      // A file that shrank since it was planned ends before the packets it held then.
      if (index_ <= s.last) s.cut = true;
      advance();
    }
    return std::optional<Packet>();
  }

 private:
  void advance() {
    input_.reset();
    ++segment_;
  }

  Packet make(SegmentPlan& s, bool first, int64_t duration) {
    Packet out(av_packet_alloc());
    const AVRational otb = plan_.out->time_base;
    const int64_t dts = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    const int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : dts;
    if (first && !s.prefix.empty()) {
      av_new_packet(out.get(), static_cast<int>(s.prefix.size()) + packet_->size);
      std::memcpy(out->data, s.prefix.data(), s.prefix.size());
      std::memcpy(out->data + s.prefix.size(), packet_->data, static_cast<size_t>(packet_->size));
    } else {
      av_packet_ref(out.get(), packet_.get());
      av_packet_free_side_data(out.get());
    }
    out->stream_index = plan_.out->index;
    out->dts = s.mediaStart + av_rescale_q(dts - s.firstDts, s.sourceTimeBase, otb);
    out->pts = out->dts + av_rescale_q(pts - dts, s.sourceTimeBase, otb);
    out->duration = av_rescale_q(duration, s.sourceTimeBase, otb);
    out->flags = packet_->flags & AV_PKT_FLAG_KEY;
    av_packet_unref(packet_.get());
    if (s.copied++ == 0) s.copiedStart = out->pts;
    s.copiedStart = std::min(s.copiedStart, out->pts);
    s.copiedEnd = std::max(s.copiedEnd, out->pts + out->duration);
    end_ = std::max(end_, out->dts + out->duration);
    return out;
  }

  TrackPlan& plan_;
  size_t segment_ = 0;
  std::unique_ptr<InputFile> input_;
  size_t index_ = 0;
  Packet packet_;
  int64_t end_ = 0;
};

struct OutputFile {
  AVFormatContext* fmt = nullptr;
  ~OutputFile() {
    if (fmt == nullptr) return;
    if (fmt->pb != nullptr) avio_closep(&fmt->pb);
    avformat_free_context(fmt);
  }
};

// The edits cut back to the media the track received: a source cut short gives less than was
// planned, and an edit past the end of a track's media would show nothing.
std::vector<Edit> clipped(const std::vector<Edit>& edits, int64_t mediaEnd, AVRational trackTimeBase) {
  const AVRational movieTb{1, FfmpegMovieComposer::kMovieTimescale};
  std::vector<Edit> out;
  for (Edit e : edits) {
    if (e.mediaTime < 0) {
      out.push_back(e);
      continue;
    }
    if (e.mediaTime >= mediaEnd) break;  // the media runs forward along the edits
    const int64_t room = av_rescale_q(mediaEnd - e.mediaTime, trackTimeBase, movieTb);
    const bool last = e.duration >= room;
    e.duration = std::min(e.duration, room);
    if (e.duration > 0) out.push_back(e);
    if (last) break;
  }
  while (!out.empty() && out.back().mediaTime < 0) out.pop_back();
  return out;
}

ExportResult failed(MediaError error) {
  return ExportResult{ExportStatus::kFailed, std::move(error), std::nullopt, {}};
}
ExportResult failed(std::string text) {
  return failed(failure(std::move(text)));
}

// Lays the segments of one track out: the packets to copy, their place in the track's media, and
// the edit list that puts the wanted ranges on the timeline.
std::expected<void, MediaError> plan(TrackPlan& t, const std::atomic<bool>* cancel) {
  const AVRational otb = t.out->time_base;
  int64_t media = 0;     // output time base
  int64_t timeline = 0;  // movie timescale
  bool firstSegment = true;
  int lengthSize = 0;
  for (const auto& seg : t.track->segments) {
    auto scanned = scan(seg.source, cancel);
    if (!scanned) return std::unexpected(scanned.error());
    const auto& packets = scanned->packets;
    SegmentPlan s;
    s.source = seg.source;
    s.sourceTimeBase = scanned->timeBase;
    s.cut = scanned->cut;
    const AVRational stb = scanned->timeBase;
    const int64_t rs = av_rescale_q(seg.sourceRange.start.value, AVRational{1, seg.sourceRange.start.timescale}, stb);
    const MediaTime endTime = rangeEnd(seg.sourceRange);
    const int64_t re = av_rescale_q(endTime.value, AVRational{1, endTime.timescale}, stb);
    std::optional<size_t> first, last;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].pts < re && packets[i].pts + packets[i].duration > rs) {
        if (!first) first = i;
        last = i;
      }
    }
    const int64_t startMovie = convertTime(seg.at, FfmpegMovieComposer::kMovieTimescale).value;
    const int64_t endMovie =
        convertTime(addTimes(seg.at, seg.sourceRange.duration), FfmpegMovieComposer::kMovieTimescale).value;
    if (first) {
      size_t from = *first;
      if (seg.source.type == MediaType::kVideo) {
        while (from > 0 && !packets[from].key) --from;  // a decoder starts at a key frame
      } else if (from > 0) {
        --from;  // one frame of pre-roll, cut by the edit list
      }
      s.first = from;
      s.last = *last;
      s.empty = false;
      s.firstDts = packets[from].dts;
      if (seg.source.type == MediaType::kVideo) {
        auto in = openInput(seg.source.path);
        if (!in) return std::unexpected(in.error());
        auto st = streamOf(**in, seg.source);
        if (!st) return std::unexpected(st.error());
        const auto sets = parameterSets(*(*st)->codecpar);
        if (sets) {
          if (lengthSize != 0 && sets->lengthSize != lengthSize) {
            return std::unexpected(failure("the segments' NAL unit lengths differ in size"));
          }
          lengthSize = sets->lengthSize;
          if (!firstSegment) s.prefix = sets->bytes;
        }
      }
      // The packets a decoder needs before the range (a key frame, an audio frame of pre-roll).
      const int64_t lead = std::max<int64_t>(0, av_rescale_q(rs - packets[from].pts, stb, otb));
      const int64_t gap = std::max<int64_t>(0, startMovie - timeline);
      const AVRational movieTb{1, FfmpegMovieComposer::kMovieTimescale};
      // A gap between ranges is kept in the media, where the last picture before it stays up: one
      // edit then covers both ranges. FFmpeg's demuxer places whatever follows an empty edit inside a
      // track too early, so an empty edit is written only before the first range, or where the
      // ranges cannot share an edit (the next one's lead would overlap media already written).
      bool merged = false;
      if (!t.edits.empty() && t.edits.back().mediaTime >= 0) {
        Edit& previous = t.edits.back();
        const int64_t wanted = previous.mediaTime + av_rescale_q(previous.duration + gap, movieTb, otb);
        if (wanted - lead >= media) {
          s.mediaStart = wanted - lead;
          previous.duration += gap + std::max<int64_t>(0, endMovie - startMovie);
          merged = true;
        }
      }
      if (!merged) {
        s.mediaStart = media;
        if (gap > 0) t.edits.push_back(Edit{gap, -1});
        if (endMovie > startMovie) t.edits.push_back(Edit{endMovie - startMovie, media + lead});
      }
      timeline = std::max(timeline, endMovie);
      media = s.mediaStart +
              av_rescale_q(packets[*last].dts + packets[*last].duration - packets[from].dts, stb, otb);
      firstSegment = false;
      s.packets = std::move(scanned->packets);
    }
    t.segments.push_back(std::move(s));
  }
  return {};
}

}  // namespace

FfmpegMovieComposer::FfmpegMovieComposer() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::expected<std::vector<AssetTrack>, MediaError> FfmpegMovieComposer::loadTracks(const std::string& path,
                                                                                   MediaType type) {
  auto in = openInput(path);
  if (!in) return std::unexpected(in.error());
  std::vector<AssetTrack> tracks;
  for (unsigned i = 0; i < (*in)->fmt->nb_streams; ++i) {
    const AVStream* st = (*in)->fmt->streams[i];
    if (st->codecpar->codec_type != avType(type)) continue;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    tracks.push_back(AssetTrack{path, static_cast<int>(i), type});
  }
  return tracks;
}

std::expected<TimeRange, MediaError> FfmpegMovieComposer::loadTimeRange(const AssetTrack& track) {
  auto scanned = scan(track);
  if (!scanned) return std::unexpected(scanned.error());
  const auto span = presentedSpan(*scanned);
  if (!span) return TimeRange{timeIn(0, scanned->timeBase), timeIn(0, scanned->timeBase)};
  return TimeRange{timeIn(span->first, scanned->timeBase), timeIn(span->second - span->first, scanned->timeBase)};
}

bool FfmpegMovieComposer::canExportPassthrough() const {
  return av_guess_format("mov", nullptr, nullptr) != nullptr;
}

ExportResult FfmpegMovieComposer::exportPassthrough(const MutableComposition& composition,
                                                    const ExportSettings& settings) {
  ExportResult result = exportOnce(composition, settings);
  if (result.status == ExportStatus::kFailed && stopped(settings.cancel)) {
    return ExportResult{ExportStatus::kCancelled, std::nullopt, std::nullopt, {}};
  }
  return result;
}

ExportResult FfmpegMovieComposer::exportOnce(const MutableComposition& composition, const ExportSettings& settings) {
  if (settings.fileType != FileType::kQuickTimeMovie) return failed("only QuickTime movies are exported");
  // The edit lists are written into the movie header at the end of the file.
  if (settings.shouldOptimizeForNetworkUse) return failed("network optimisation is not supported");
  OutputFile out;
  const std::string url = ffmpegFileUrl(settings.outputPath);
  if (int rc = avformat_alloc_output_context2(&out.fmt, nullptr, "mov", url.c_str()); rc < 0) {
    return failed("cannot set up the movie muxer: " + averror(rc));
  }
  std::vector<TrackPlan> plans;
  for (const auto& track : composition.tracks()) {
    if (track.isEmpty()) continue;
    auto in = openInput(track.segments.front().source.path);
    if (!in) return failed(in.error());
    auto st = streamOf(**in, track.segments.front().source);
    if (!st) return failed(st.error());
    AVStream* o = avformat_new_stream(out.fmt, nullptr);
    if (o == nullptr) return failed("out of memory");
    if (int rc = avcodec_parameters_copy(o->codecpar, (*st)->codecpar); rc < 0) return failed(averror(rc));
    // In-band parameter sets let one track carry segments of several sizes.
    o->codecpar->codec_tag = o->codecpar->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'e', 'v', '1') : 0;
    o->time_base = track.type == MediaType::kVideo ? AVRational{1, 90000}
                                                   : AVRational{1, std::max(1, (*st)->codecpar->sample_rate)};
    TrackPlan p;
    p.track = &track;
    p.out = o;
    plans.push_back(std::move(p));
    for (const auto& seg : track.segments) {
      if (stopped(settings.cancel)) return failed("cancelled");
      auto other = openInput(seg.source.path);
      if (!other) return failed(other.error());
      auto ost = streamOf(**other, seg.source);
      if (!ost) return failed(ost.error());
      if ((*ost)->codecpar->codec_id != (*st)->codecpar->codec_id) {
        return failed("segments of different codecs cannot share a track");
      }
    }
  }
  if (plans.empty()) return failed("nothing to export");
  if (int rc = avio_open(&out.fmt->pb, url.c_str(), AVIO_FLAG_WRITE); rc < 0) {
    return failed(fmt::format("cannot open {}: {}", settings.outputPath, averror(rc)));
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movie_timescale", std::to_string(kMovieTimescale).c_str(), 0);
  av_dict_set(&options, "video_track_timescale", "90000", 0);
  av_dict_set(&options, "use_editlist", "0", 0);
  const int header = avformat_write_header(out.fmt, &options);
  av_dict_free(&options);
  if (header < 0) return failed("cannot write the movie header: " + averror(header));

  std::vector<std::unique_ptr<TrackFeed>> feeds;
  std::vector<std::optional<Packet>> pending;
  for (auto& p : plans) {
    if (auto planned = plan(p, settings.cancel); !planned) return failed(planned.error());
    feeds.push_back(std::make_unique<TrackFeed>(p));
    auto next = feeds.back()->next();
    if (!next) return failed(next.error());
    pending.push_back(std::move(*next));
  }
  // Interleaved by time, as a player reads them.
  for (;;) {
    if (stopped(settings.cancel)) return failed("cancelled");
    std::optional<size_t> earliest;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i]) continue;
      if (!earliest || av_compare_ts((*pending[i])->dts, plans[i].out->time_base, (*pending[*earliest])->dts,
                                     plans[*earliest].out->time_base) < 0) {
        earliest = i;
      }
    }
    if (!earliest) break;
    const size_t i = *earliest;
    if (int rc = av_write_frame(out.fmt, pending[i]->get()); rc < 0) return failed("cannot write: " + averror(rc));
    auto next = feeds[i]->next();
    if (!next) return failed(next.error());
    pending[i] = std::move(*next);
  }
  if (int rc = av_write_trailer(out.fmt); rc < 0) return failed("cannot finish the movie: " + averror(rc));
  avio_closep(&out.fmt->pb);
  std::vector<std::vector<Edit>> edits;
  std::vector<CutSource> cuts;
  for (size_t i = 0; i < plans.size(); ++i) {
    const TrackPlan& p = plans[i];
    const bool cut = std::any_of(p.segments.begin(), p.segments.end(), [](const SegmentPlan& seg) { return seg.cut; });
    edits.push_back(cut ? clipped(p.edits, feeds[i]->end(), p.out->time_base) : p.edits);
    if (cut && edits.back().empty()) return failed("the sources hold no whole sample");
    const AVRational otb = p.out->time_base;
    for (const auto& seg : p.segments) {
      if (!seg.cut) continue;
      const int64_t span = seg.copied > 0 ? seg.copiedEnd - seg.copiedStart : 0;
      cuts.push_back(CutSource{seg.source.path, seg.source.type, seg.copied, MediaTime{span * otb.num, otb.den}});
    }
  }
  const auto written = writeEditLists(settings.outputPath, edits);
  if (!written) return failed(written.error());
  return ExportResult{ExportStatus::kCompleted, std::nullopt,
                      MediaTime{static_cast<int64_t>(*written), kMovieTimescale}, std::move(cuts)};
}

}  // namespace platform::media
