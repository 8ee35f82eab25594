#include "platform/media/ffmpeg_movie_file_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/ffmpeg_aac_file_writer.h"
#include "platform/media/ffmpeg_file_url.h"
#include "platform/media/ffmpeg_h264_input.h"
#include "platform/media/ffmpeg_output_file.h"
#include "platform/media/half_float.h"
#include "platform/video/nv12_conversion.h"
#include "platform/video/planar_conversion.h"

namespace platform::media {

namespace {

// Pictures waiting for their conversion; more make the input not ready. The capture's buffers are few
// (a stream hands out its queue depth, 4 by default): the writer holds at most this many and the one
// it is converting, so that a busy encoder refuses a picture before the capture runs out of buffers.
constexpr size_t kQueueDepth = 1;
// Converted pictures, the writer's own: the one the encoder is taking and those waiting for it. They
// carry the encoder over its slow moments (the first picture, a key frame).
constexpr size_t kConvertedFrames = 4;
// Pictures x265 is given before the session's first, so that it has made its frames by then.
constexpr int kWarmUpPictures = 12;
// Above this rate the pictures the writer holds (kQueueDepth + kConvertedFrames, half a second at ten a
// second) no longer carry the encoder over the time it takes to make its frames, and it is warmed first.
constexpr int64_t kWarmUpAboveFramesPerSecond = 10;

// The smallest picture x265 is given, as measured on its 8-bit and 10-bit encoders set up as here: it
// refuses a side under 16; pictures up to 48 wide overrun its lookahead's buffers, corrupting the heap,
// whatever their height; and under 32 tall it codes with smaller blocks, which it refuses for pictures
// wider than 4208.
constexpr int kMinHevcCodedWidth = 64;
constexpr int kMinHevcCodedHeight = 32;

// The threads go by these names in a profile (Linux keeps 15 characters); the encoder's own workers take
// the name of the thread that opens it.
constexpr const char* kConverterName = "tal-movie-conv";
constexpr const char* kEncoderName = "tal-movie-enc";
constexpr const char* kTrailerName = "tal-movie-trail";

// The calling thread goes by another name while an object of this lives: the encoder's workers take the
// name of the thread that opens it, and the work done for the encoder on the caller's thread shows as its.
class NamedWhile {
 public:
  explicit NamedWhile(const char* name) {
    known_ = pthread_getname_np(pthread_self(), was_, sizeof was_) == 0;
    pthread_setname_np(pthread_self(), name);
  }
  ~NamedWhile() {
    if (known_) pthread_setname_np(pthread_self(), was_);
  }
  NamedWhile(const NamedWhile&) = delete;
  NamedWhile& operator=(const NamedWhile&) = delete;

 private:
  char was_[16] = {};
  bool known_ = false;
};
constexpr const char* kX265Name = "tal-x265";

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

AVPixelFormat sourceFormat(video::PixelFormat f) {
  switch (f) {
    case video::PixelFormat::k420v:
      return AV_PIX_FMT_NV12;
    case video::PixelFormat::kBGRA:
      return AV_PIX_FMT_BGRA;
    case video::PixelFormat::kRGhA:
      return AV_PIX_FMT_RGBA64LE;  // after our own conversion
    case video::PixelFormat::kx420:
      return AV_PIX_FMT_P010LE;
  }
  return AV_PIX_FMT_NONE;
}

bool isRGB(video::PixelFormat f) {
  return f == video::PixelFormat::kBGRA || f == video::PixelFormat::kRGhA;
}

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Video-range black over the whole of `f`.
int fillBlack(AVFrame* f) {
  const ptrdiff_t linesizes[4] = {f->linesize[0], f->linesize[1], f->linesize[2], f->linesize[3]};
  return av_image_fill_black(f->data, linesizes, static_cast<AVPixelFormat>(f->format), AVCOL_RANGE_MPEG, f->width,
                             f->height);
}

// Opens libx265 on `c` (size, time base, key-frame interval and colour already set); an error text, or empty.
std::string openHevcEncoder(const AVCodec* codec, AVCodecContext* c, const HevcVideoSettings& s, bool tenBit) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "profile", tenBit ? "main10" : "main", 0);
  av_dict_set(&options, "crf", fmt::format("{:.2f}", crfForQuality(s.quality)).c_str(), 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  // Closed GOPs make every key frame an IDR picture, a sync sample of the movie.
  av_dict_set(&options, "x265-params",
              fmt::format("log-level=none:bframes=0:keyint={}:open-gop=0", c->gop_size).c_str(), 0);
  int r = 0;
  {
    NamedWhile named(kX265Name);
    r = avcodec_open2(c, codec, &options);
  }
  av_dict_free(&options);
  if (r < 0) return "cannot open the HEVC encoder: " + averror(r);
  return {};
}

class FfmpegMovieFileWriter : public MovieFileWriter {
 public:
  explicit FfmpegMovieFileWriter(std::string path) : path_(std::move(path)) {}

  ~FfmpegMovieFileWriter() override {
    {
      std::lock_guard lock(mu_);
      if (!finishing_) {
        abort_ = true;
        if (status_ == WriterStatus::kWriting) status_ = WriterStatus::kCancelled;
      }
    }
    cv_.notify_all();
    stopThreads();
    release();
  }

  void setShouldOptimizeForNetworkUse(bool on) override { optimizeForNetworkUse_ = on; }
  void setMovieFragmentInterval(std::optional<MediaTime> interval) override { fragmentInterval_ = interval; }

  bool canApply(const InputSettings& settings) const override {
    if (const auto* h = std::get_if<H264VideoSettings>(&settings)) return canApplyH264(*h);
    const auto* v = std::get_if<HevcVideoSettings>(&settings);
    if (v == nullptr) return false;
    // x265 codes 4:2:0 only at even sizes.
    return v->width >= 2 && v->height >= 2 && v->width <= kMaxHevcSide && v->height <= kMaxHevcSide &&
           v->width % 2 == 0 && v->height % 2 == 0 && std::isfinite(v->quality) &&
           std::isfinite(v->maxKeyFrameIntervalDuration) && v->maxKeyFrameInterval >= 1 && !v->allowFrameReordering;
  }

  bool canAdd(const InputDescription& description) const override {
    return status() == WriterStatus::kUnknown && !video_ && description.mediaTimeScale > 0 && canApply(description.settings);
  }

  InputID add(const InputDescription& description) override {
    video_ = Video{};
    video_->description = description;
    if (const auto* h = std::get_if<H264VideoSettings>(&description.settings)) {
      // The key-frame and rate rules below read the HEVC form; H.264 fills in what they share.
      video_->h264 = *h;
      video_->settings.width = h->width;
      video_->settings.height = h->height;
      video_->settings.expectedSourceFrameRate = h->expectedSourceFrameRate;
      video_->settings.maxKeyFrameInterval = h->maxKeyFrameInterval;
      video_->settings.maxKeyFrameIntervalDuration = h->maxKeyFrameIntervalDuration;
    } else {
      video_->settings = std::get<HevcVideoSettings>(description.settings);
    }
    return 0;
  }

  bool startWriting() override {
    if (auto error = open(); !error.empty()) {
      release();
      std::lock_guard lock(mu_);
      status_ = WriterStatus::kFailed;
      error_ = error;
      return false;
    }
    {
      std::lock_guard lock(mu_);
      status_ = WriterStatus::kWriting;
    }
    converter_ = std::thread([this] { convertLoop(); });
    pthread_setname_np(converter_.native_handle(), kConverterName);
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), kEncoderName);
    return true;
  }

  bool appendAudio(InputID, std::span<const int16_t>, MediaTime) override { return false; }

  void startSession(MediaTime t) override {
    std::lock_guard lock(mu_);
    sessionStart_ = t;
  }

  WriterStatus status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(mu_);
    return error_;
  }

  bool isReadyForMoreMediaData(InputID input) const override {
    std::lock_guard lock(mu_);
    return input == 0 && video_ && status_ == WriterStatus::kWriting && !finishing_ && !inputFinished_ &&
           queue_.size() < kQueueDepth;
  }

  bool append(InputID input, std::shared_ptr<const video::PixelBuffer> buffer, MediaTime t) override {
    if (input != 0 || !video_ || !buffer || t.timescale <= 0) return false;
    std::unique_lock lock(mu_);
    if (status_ != WriterStatus::kWriting || finishing_ || inputFinished_ || queue_.size() >= kQueueDepth) {
      return false;
    }
    if (!video_->h264 && (buffer->width() != video_->settings.width || buffer->height() != video_->settings.height)) {
      failLocked(fmt::format("a {}x{} picture for a {}x{} input", buffer->width(), buffer->height(),
                             video_->settings.width, video_->settings.height));
      return false;
    }
    // Presentation times in the track's timescale, counted from the session's start.
    const int64_t pts = av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, timeBase(), AV_ROUND_NEAR_INF) -
                        av_rescale_q_rnd(sessionStart_.value, AVRational{1, sessionStart_.timescale}, timeBase(),
                                         AV_ROUND_NEAR_INF);
    if (pts < 0 || (lastQueuedPts_ && pts <= *lastQueuedPts_)) {
      failLocked(fmt::format("presentation time {} is not after the previous one", pts));
      return false;
    }
    lastQueuedPts_ = pts;
    queue_.push_back(Item{std::move(buffer), pts});
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  void endSession(MediaTime t) override {
    std::lock_guard lock(mu_);
    sessionEnd_ = t;
  }

  void markAsFinished(InputID) override {
    std::lock_guard lock(mu_);
    inputFinished_ = true;
  }

  void finishWriting(std::function<void()> completion) override {
    bool running;
    {
      std::lock_guard lock(mu_);
      // A writer that failed while encoding still closes its file; one that never started, was
      // cancelled or is finishing already has nothing left to do.
      running = thread_.joinable() && !abort_ && !finishing_;
      if (running) {
        finishing_ = true;
        completion_ = std::move(completion);
      }
    }
    if (!running) {
      if (completion) completion();
      return;
    }
    cv_.notify_all();
  }

  void cancelWriting() override {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      abort_ = true;  // also stops the threads of a writer that failed
      if (status_ == WriterStatus::kWriting || status_ == WriterStatus::kUnknown) status_ = WriterStatus::kCancelled;
    }
    cv_.notify_all();
    stopThreads();
    release();
  }

 private:
  struct Video {
    InputDescription description;
    HevcVideoSettings settings;
    std::optional<H264VideoSettings> h264;  // an H.264 input: any picture size, aspect fill
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
  };
  struct Item {
    std::shared_ptr<const video::PixelBuffer> buffer;
    int64_t pts;
  };
  struct Converted {
    AVFrame* frame;
    int64_t pts;
  };
  // What only the converting thread touches: the scaler of an H.264 input or of an unusual pairing of
  // format and profile, and the half floats widened for it.
  struct Scaler {
    SwsContext* sws = nullptr;
    video::PixelFormat source = video::PixelFormat::k420v;
    AspectCrop crop;  // of the picture size the scaler was made for
    std::vector<uint8_t> rgba64;
  };

  AVRational timeBase() const { return AVRational{1, video_->description.mediaTimeScale}; }

  void failLocked(std::string text) {
    status_ = WriterStatus::kFailed;
    error_ = std::move(text);
  }

  // Sets up the encoder and the muxer and writes the file's header; an error text, or empty.
  std::string open() {
    if (!video_) return "no input";
    const HevcVideoSettings& s = video_->settings;
    const bool tenBit = s.profile == HevcProfile::kMain10AutoLevel;
    const AVCodec* codec = avcodec_find_encoder_by_name(video_->h264 ? "libx264" : "libx265");
    if (codec == nullptr) return video_->h264 ? "no libx264 encoder" : "no libx265 encoder";
    if (int r = avformat_alloc_output_context2(&format_, nullptr, "mov", ffmpegFileUrl(path_).c_str()); r < 0) {
      return "cannot set up the movie muxer: " + averror(r);
    }
    AVCodecContext* c = video_->encoder = avcodec_alloc_context3(codec);
    if (c == nullptr) return "out of memory";
    c->width = video_->h264 ? s.width : std::max(s.width, kMinHevcCodedWidth);
    c->height = video_->h264 ? s.height : std::max(s.height, kMinHevcCodedHeight);
    c->pix_fmt = tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    c->time_base = timeBase();
    const int fps = static_cast<int>(std::clamp<int64_t>(s.expectedSourceFrameRate, 1, 1000));
    c->framerate = AVRational{fps, 1};
    c->gop_size = static_cast<int>(std::min<int64_t>(s.maxKeyFrameInterval, 1 << 20));
    c->max_b_frames = 0;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    int r = 0;
    if (video_->h264) {
      if (auto error = openH264Encoder(c, *video_->h264); !error.empty()) return error;
    } else if (auto error = openHevcEncoder(codec, c, s, tenBit); !error.empty()) {
      return error;
    }

    video_->stream = avformat_new_stream(format_, nullptr);
    if (video_->stream == nullptr) return "out of memory";
    video_->stream->time_base = timeBase();
    if (r = avcodec_parameters_from_context(video_->stream->codecpar, c); r < 0) return averror(r);

    for (size_t i = 0; i < kConvertedFrames; ++i) {
      AVFrame* f = av_frame_alloc();
      if (f == nullptr) return "out of memory";
      spare_.push_back(f);
      f->format = c->pix_fmt;
      f->width = c->width;
      f->height = c->height;
      f->color_primaries = AVCOL_PRI_BT709;
      f->color_trc = AVCOL_TRC_BT709;
      f->colorspace = AVCOL_SPC_BT709;
      f->color_range = AVCOL_RANGE_MPEG;
      if (r = av_frame_get_buffer(f, 0); r < 0) return averror(r);
      // A picture smaller than the coded size fills only its top left: the rest stays black. Frames
      // without padding are left untouched until used, so a frame the pool never needs takes no memory.
      const bool padded = c->width != s.width || c->height != s.height;
      if (padded) {
        if (r = fillBlack(f); r < 0) return averror(r);
      }
    }

    const bool fragmented = fragmentInterval_ && fragmentInterval_->timescale > 0 && fragmentInterval_->value > 0;
    auto output = FfmpegOutputFile::create(path_, fragmented);
    if (!output) return fmt::format("cannot open {}: {}", path_, output.error());
    output_ = std::move(*output);
    format_->pb = output_->io();
    // A fragment is written, and flushed to the file, as soon as it is complete.
    format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* muxing = nullptr;
    av_dict_set(&muxing, "video_track_timescale", std::to_string(video_->description.mediaTimeScale).c_str(), 0);
    if (fragmented) {
      av_dict_set(&muxing, "movflags", "+empty_moov+default_base_moof+write_colr", 0);
      av_dict_set(&muxing, "frag_duration",
                  std::to_string(av_rescale(fragmentInterval_->value, 1000000, fragmentInterval_->timescale)).c_str(),
                  0);
    } else {
      av_dict_set(&muxing, "movflags", optimizeForNetworkUse_ ? "+write_colr+faststart" : "+write_colr", 0);
    }
    r = avformat_write_header(format_, &muxing);
    av_dict_free(&muxing);
    if (r < 0) return "cannot write the movie header: " + averror(r);
    headerWritten_ = true;
    if (video_->h264 || s.expectedSourceFrameRate <= kWarmUpAboveFramesPerSecond) return {};
    NamedWhile named(kX265Name);
    return warmUp();
  }

  // x265 makes its frames as its first pictures come, and fresh memory is slow at its first touch: on
  // this machine the first dozen pictures would each hold the encoder up for an interval or more at 30
  // pictures a second, and the capture would drop what comes meanwhile. Black pictures before the
  // session's first have it make them now (the writer's start takes that much longer); their packets are
  // left out, and the session's first picture is coded as a key frame that needs none of them.
  std::string warmUp() {
    if (spare_.empty()) return {};
    AVFrame* black = spare_.back();
    if (const int r = fillBlack(black); r < 0) return "cannot make the warm-up picture: " + averror(r);
    for (int i = 0; i < kWarmUpPictures; ++i) {
      black->pts = i - kWarmUpPictures;  // before the session: never written
      black->pict_type = AV_PICTURE_TYPE_NONE;
      if (int r = avcodec_send_frame(video_->encoder, black); r < 0) return "cannot encode: " + averror(r);
      if (auto e = receivePackets(); !e.empty()) return e;
    }
    return {};
  }

  // Only once both threads have ended (or never ran).
  void release() {
    for (AVFrame*& f : spare_) av_frame_free(&f);
    spare_.clear();
    for (Converted& c : converted_) av_frame_free(&c.frame);
    converted_.clear();
    if (video_) avcodec_free_context(&video_->encoder);
    sws_freeContext(scaler_.sws);
    scaler_.sws = nullptr;
    if (format_ != nullptr) format_->pb = nullptr;
    output_.reset();
    if (format_ != nullptr) {
      avformat_free_context(format_);
      format_ = nullptr;
    }
  }

  void stopThreads() {
    // The completion may drop the last holder of this writer on the encoding thread; the converting
    // thread has ended by then.
    if (converter_.joinable()) converter_.join();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // The converting thread: each picture into a frame of the encoder's own as soon as one is free, so the
  // capture's buffer goes back at once. It ends once everything appended is converted, or at an abort.
  void convertLoop() {
    for (;;) {
      Item item;
      AVFrame* frame = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return abort_ || (!queue_.empty() && !spare_.empty()) || (finishing_ && queue_.empty()); });
        if (abort_) return;
        if (queue_.empty()) {
          converterDone_ = true;
          lock.unlock();
          cv_.notify_all();
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
        frame = spare_.back();
        spare_.pop_back();
      }
      cv_.notify_all();  // room for the next picture
      std::string failure = convert(*item.buffer, frame);
      item.buffer.reset();
      {
        std::lock_guard lock(mu_);
        if (failure.empty()) {
          converted_.push_back(Converted{frame, item.pts});
        } else {
          spare_.push_back(frame);
          if (status_ == WriterStatus::kWriting) failLocked(failure);
        }
      }
      cv_.notify_all();
    }
  }

  // The encoding thread: converted pictures as they come, then the finish.
  void run() {
    std::string failure;
    for (;;) {
      Converted item{};
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return abort_ || converterDone_ || !converted_.empty(); });
        if (abort_) return;
        if (converted_.empty()) break;  // finishing, all converted and written
        item = converted_.front();
        converted_.pop_front();
      }
      if (failure.empty()) failure = encode(item);
      {
        std::lock_guard lock(mu_);
        spare_.push_back(item.frame);
        if (!failure.empty() && status_ == WriterStatus::kWriting) failLocked(failure);
      }
      cv_.notify_all();
    }
    // Finishing: drain the encoder, give the last picture its duration and close the movie.
    pthread_setname_np(pthread_self(), kTrailerName);
    std::optional<MediaTime> end;
    {
      std::lock_guard lock(mu_);
      end = sessionEnd_;
    }
    if (failure.empty()) failure = drain(end);
    if (headerWritten_) {
      int r = av_write_trailer(format_);
      if (r < 0 && failure.empty()) failure = "cannot finish the movie: " + averror(r);
    }
    if (output_) {
      format_->pb = nullptr;
      const std::string closed = output_->close();
      if (!closed.empty() && failure.empty()) failure = "cannot close the movie: " + closed;
    }
    std::function<void()> completion;
    {
      std::lock_guard lock(mu_);
      if (!failure.empty()) {
        if (status_ == WriterStatus::kWriting) failLocked(failure);
      } else if (status_ == WriterStatus::kWriting) {
        status_ = WriterStatus::kCompleted;
      }
      completion = std::move(completion_);
    }
    if (completion) completion();
  }

  // One picture into `f`, on the converting thread; an error text, or empty. HEVC pictures of the
  // capture formats take one pass of our own; an H.264 input (scaled to fill its size) and any other
  // pairing go through libswscale.
  std::string convert(const video::PixelBuffer& b, AVFrame* f) {
    if (int r = av_frame_make_writable(f); r < 0) return averror(r);
    const bool tenBit = f->format == AV_PIX_FMT_YUV420P10LE;
    const video::PlanarYCbCr out{f->data[0], static_cast<size_t>(f->linesize[0]), f->data[1],
                                 static_cast<size_t>(f->linesize[1]), f->data[2], static_cast<size_t>(f->linesize[2])};
    if (!video_->h264 && b.width() == video_->settings.width && b.height() == video_->settings.height) {
      const auto& p0 = b.plane(0);
      switch (b.format()) {
        case video::PixelFormat::kRGhA:
          if (!tenBit) break;
          video::convertRGhAToYUV420P10(b.planeData(0), p0.bytesPerRow, b.width(), b.height(), out);
          return {};
        case video::PixelFormat::kx420:
          if (!tenBit) break;
          video::convertP010ToYUV420P10(b.planeData(0), p0.bytesPerRow, b.planeData(1), b.plane(1).bytesPerRow,
                                        b.width(), b.height(), out);
          return {};
        case video::PixelFormat::kBGRA:
          if (tenBit) break;
          video::convertBGRXToYUV420P(b.planeData(0), p0.bytesPerRow, b.width(), b.height(), out);
          return {};
        case video::PixelFormat::k420v:
          if (tenBit) break;
          video::convertNV12ToYUV420P(b.planeData(0), p0.bytesPerRow, b.planeData(1), b.plane(1).bytesPerRow,
                                      b.width(), b.height(), out);
          return {};
      }
    }
    return scale(b, f);
  }

  std::string scale(const video::PixelBuffer& b, AVFrame* f) {
    const AVPixelFormat src = sourceFormat(b.format());
    if (src == AV_PIX_FMT_NONE) return "unsupported pixel format";
    // An H.264 input fills its size from the centre of a picture of another aspect; HEVC pictures
    // already have the input's size.
    const AspectCrop crop = video_->h264 ? aspectFillCrop(b.width(), b.height(), f->width, f->height)
                                         : AspectCrop{0, 0, b.width(), b.height()};
    if (crop.w <= 0 || crop.h <= 0) return "empty picture";
    // An HEVC picture goes to the top left of a frame that may be padded beyond it.
    const int outWidth = video_->h264 ? f->width : b.width();
    const int outHeight = video_->h264 ? f->height : b.height();
    Scaler& s = scaler_;
    if (s.sws == nullptr || s.source != b.format() || s.crop.w != crop.w || s.crop.h != crop.h) {
      sws_freeContext(s.sws);
      s.sws = sws_getContext(crop.w, crop.h, src, outWidth, outHeight, static_cast<AVPixelFormat>(f->format),
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (s.sws == nullptr) return "cannot convert the picture";
      s.source = b.format();
      s.crop = crop;
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(s.sws, bt709, isRGB(b.format()) ? 1 : 0, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    if (b.format() == video::PixelFormat::kRGhA) {
      const size_t stride = static_cast<size_t>(b.width()) * 8;
      s.rgba64.resize(stride * static_cast<size_t>(b.height()));
      convertRGhAToRGBA64(b, s.rgba64.data(), stride);
      planes[0] = s.rgba64.data() + static_cast<size_t>(crop.y) * stride + static_cast<size_t>(crop.x) * 8;
      strides[0] = static_cast<int>(stride);
    } else {
      for (size_t i = 0; i < b.planeCount() && i < 4; ++i) {
        const video::PlaneLayout& pl = b.plane(i);
        // Subsampled planes move by the crop's origin over their subsampling.
        const int xs = std::max(1, b.width() / std::max(1, pl.width));
        const int ys = std::max(1, b.height() / std::max(1, pl.height));
        planes[i] = b.planeData(i) + static_cast<size_t>(crop.y / ys) * pl.bytesPerRow +
                    static_cast<size_t>(crop.x / xs) * static_cast<size_t>(pl.bytesPerSample);
        strides[i] = static_cast<int>(pl.bytesPerRow);
      }
    }
    sws_scale(s.sws, planes, strides, 0, crop.h, f->data, f->linesize);
    return {};
  }

  std::string encode(const Converted& item) {
    AVFrame* f = item.frame;
    f->pts = item.pts;
    // Key frames also at most the interval's duration apart, when pictures come slower than expected;
    // the first is one, whatever the encoder saw before it.
    const int64_t maxGap =
        static_cast<int64_t>(video_->settings.maxKeyFrameIntervalDuration * video_->description.mediaTimeScale);
    const bool forceKey = !lastKeyPts_ || (maxGap > 0 && item.pts - *lastKeyPts_ >= maxGap);
    f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (forceKey || !lastKeyPts_) lastKeyPts_ = item.pts;
    if (int r = avcodec_send_frame(video_->encoder, f); r < 0) return "cannot encode: " + averror(r);
    return receivePackets();
  }

  std::string receivePackets() {
    for (;;) {
      PacketPtr p(av_packet_alloc());
      if (!p) return "out of memory";
      int r = avcodec_receive_packet(video_->encoder, p.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return "cannot encode: " + averror(r);
      if (p->pts < 0) continue;  // a warm-up picture's
      if (p->flags & AV_PKT_FLAG_KEY) lastKeyPts_ = std::max(lastKeyPts_.value_or(p->pts), p->pts);
      // A packet is written when the next one gives it its duration.
      if (pending_) {
        pending_->duration = std::max<int64_t>(1, p->pts - pending_->pts);
        if (auto e = write(std::move(pending_)); !e.empty()) return e;
      }
      pending_ = std::move(p);
    }
  }

  std::string drain(std::optional<MediaTime> end) {
    if (int r = avcodec_send_frame(video_->encoder, nullptr); r < 0) return "cannot encode: " + averror(r);
    if (auto e = receivePackets(); !e.empty()) return e;
    if (!pending_) return {};
    int64_t duration = av_rescale_q(1, AVRational{1, static_cast<int>(video_->encoder->framerate.num)}, timeBase());
    if (end && end->timescale > 0) {
      const int64_t endPts =
          av_rescale_q_rnd(end->value, AVRational{1, end->timescale}, timeBase(), AV_ROUND_UP) -
          av_rescale_q_rnd(sessionStart_.value, AVRational{1, sessionStart_.timescale}, timeBase(), AV_ROUND_NEAR_INF);
      duration = endPts - pending_->pts;
    }
    pending_->duration = std::max<int64_t>(1, duration);
    return write(std::move(pending_));
  }

  std::string write(PacketPtr p) {
    p->stream_index = video_->stream->index;
    av_packet_rescale_ts(p.get(), video_->encoder->time_base, video_->stream->time_base);
    if (int r = av_interleaved_write_frame(format_, p.get()); r < 0) return "cannot write: " + averror(r);
    return {};
  }

  const std::string path_;
  bool optimizeForNetworkUse_ = true;
  std::optional<MediaTime> fragmentInterval_;
  std::optional<Video> video_;
  AVFormatContext* format_ = nullptr;
  std::unique_ptr<FfmpegOutputFile> output_;
  bool headerWritten_ = false;

  // Only the converting thread touches this once writing has started.
  Scaler scaler_;
  // Only the encoding thread touches these once writing has started.
  PacketPtr pending_;
  std::optional<int64_t> lastKeyPts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WriterStatus status_ = WriterStatus::kUnknown;
  std::optional<std::string> error_;
  MediaTime sessionStart_{0, 1};
  std::optional<MediaTime> sessionEnd_;
  std::optional<int64_t> lastQueuedPts_;
  std::deque<Item> queue_;             // appended, waiting for their conversion
  std::vector<AVFrame*> spare_;        // frames free for a conversion
  std::deque<Converted> converted_;    // waiting for the encoder
  bool converterDone_ = false;         // finishing: everything appended is converted
  bool inputFinished_ = false;
  bool finishing_ = false;
  bool abort_ = false;
  std::function<void()> completion_;
  std::thread converter_;
  std::thread thread_;
};

}  // namespace

double crfForQuality(double quality) {
  return 18.0 + 33.0 * (1.0 - std::clamp(quality, 0.0, 1.0));
}

FfmpegMovieFileWriterFactory::FfmpegMovieFileWriterFactory() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::expected<std::unique_ptr<MovieFileWriter>, std::string> FfmpegMovieFileWriterFactory::create(
    const std::string& path, FileType type) {
  if (type == FileType::kM4A) {
    if (av_guess_format("ipod", nullptr, nullptr) == nullptr) return std::unexpected("no M4A muxer");
    return makeFfmpegAacFileWriter(path);
  }
  if (av_guess_format("mov", nullptr, nullptr) == nullptr) return std::unexpected("no QuickTime muxer");
  return std::make_unique<FfmpegMovieFileWriter>(path);
}

}  // namespace platform::media
