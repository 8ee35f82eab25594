#include "platform/video/x264_compression.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <thread>

namespace platform::video {

namespace {

std::optional<double> numberOf(const PropertyValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

// A positive whole number; a double counts when it has no fraction.
std::optional<int64_t> positiveInteger(const PropertyValue& value) {
  auto n = numberOf(value);
  if (!n || !std::isfinite(*n) || *n < 1 || *n > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      std::floor(*n) != *n) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*n);
}

int clampToInt(int64_t v) {
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// The encoder's thread, and x264's own workers with it, go by this name, so per-thread CPU readings tell
// encoding apart from the rest of the process (Linux keeps 15 characters).
constexpr const char* kThreadName = "tal-x264";

// x264's workers take the name of the thread that opens the encoder.
x264_t* openUnderOurName(x264_param_t* p) {
  char was[16] = {};
  const bool known = pthread_getname_np(pthread_self(), was, sizeof was) == 0;
  pthread_setname_np(pthread_self(), kThreadName);
  x264_t* encoder = x264_encoder_open(p);
  if (known) pthread_setname_np(pthread_self(), was);
  return encoder;
}

}  // namespace

x264_picture_t x264Picture(const PixelBuffer& buffer, int type, int64_t pts) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  for (int i = 0; i < 2; ++i) {
    // x264 only reads the planes; its interface is not const-qualified.
    in.img.plane[i] = const_cast<uint8_t*>(buffer.planeData(static_cast<size_t>(i)));
    in.img.i_stride[i] = static_cast<int>(buffer.plane(static_cast<size_t>(i)).bytesPerRow);
  }
  in.i_type = type;
  in.i_pts = pts;
  return in;
}

struct X264CompressionSession::Worker {
  struct Job {
    std::shared_ptr<const PixelBuffer> buffer;
    int64_t presentationTimeNs = 0;
    bool forceKeyFrame = false;
    OutputHandler handler;
  };
  struct InFlight {
    int64_t presentationTimeNs;
    OutputHandler handler;
  };

  Worker(x264_t* e, std::shared_ptr<const FormatDescription> f, const x264_param_t& p)
      : encoder(e), format(std::move(f)), params(p), opened(openedParameters(e)) {}
  static x264_param_t openedParameters(x264_t* e) {
    x264_param_t p;
    x264_encoder_parameters(e, &p);
    return p;
  }
  ~Worker() { x264_encoder_close(encoder); }

  void run();
  void encodeOne(Job job, bool forceKeyFrame);
  void drainDelayed();
  void deliver(const x264_picture_t& out, const x264_nal_t* nals, int bytes);

  x264_t* encoder;  // replaced only on the worker's thread, after a drain
  std::shared_ptr<const FormatDescription> format;
  const x264_param_t params;
  const x264_param_t opened;  // as the first encoder resolved them
  // x264 ends its stream once drained of delayed pictures; the next picture starts a new encoder.
  bool drained = false;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Job> job;  // the one picture handed over and not yet taken
  bool busy = false;       // the thread is encoding a picture
  bool carryKeyFrame = false;
  uint64_t flushAsked = 0;
  uint64_t flushDone = 0;
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;  // set before the worker is shared; read where thread may be detached

  // Only the worker's thread touches these.
  int64_t nextPicture = 0;
  std::map<int64_t, InFlight> inFlight;
};

void X264CompressionSession::Worker::run() {
  pthread_setname_np(pthread_self(), kThreadName);  // encoders it opens again give their workers the same name
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stop || job || flushAsked != flushDone; });
    if (stop) break;
    if (job) {
      Job j = std::move(*job);
      job.reset();
      busy = true;
      bool force = j.forceKeyFrame || carryKeyFrame;
      carryKeyFrame = false;
      lock.unlock();
      encodeOne(std::move(j), force);
      lock.lock();
      busy = false;
      cv.notify_all();
      continue;
    }
    uint64_t target = flushAsked;
    lock.unlock();
    drainDelayed();
    lock.lock();
    flushDone = target;
    cv.notify_all();
  }
}

void X264CompressionSession::Worker::encodeOne(Job j, bool forceKeyFrame) {
  if (drained) {
    x264_param_t p = params;
    if (x264_t* fresh = x264_encoder_open(&p)) {
      x264_encoder_close(encoder);
      encoder = fresh;
      drained = false;
    }
  }
  x264_picture_t in = x264Picture(*j.buffer, forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO, nextPicture++);
  inFlight.emplace(in.i_pts, InFlight{j.presentationTimeNs, std::move(j.handler)});

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int bytes = x264_encoder_encode(encoder, &nals, &count, &in, &out);
  j.buffer.reset();  // x264 has copied the picture
  if (bytes < 0) {
    auto it = inFlight.find(in.i_pts);
    OutputHandler handler = std::move(it->second.handler);
    inFlight.erase(it);
    handler(status::kVideoEncoderMalfunction, 0, nullptr);
    return;
  }
  if (bytes > 0 && count > 0) deliver(out, nals, bytes);
}

void X264CompressionSession::Worker::drainDelayed() {
  if (drained || x264_encoder_delayed_frames(encoder) == 0) return;
  drained = true;
  while (x264_encoder_delayed_frames(encoder) > 0) {
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int bytes = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
    if (bytes < 0) break;
    if (bytes > 0 && count > 0) deliver(out, nals, bytes);
  }
}

void X264CompressionSession::Worker::deliver(const x264_picture_t& out, const x264_nal_t* nals, int bytes) {
  auto it = inFlight.find(out.i_pts);
  if (it == inFlight.end()) return;
  InFlight picture = std::move(it->second);
  inFlight.erase(it);
  auto sample = std::make_shared<CompressedSample>();
  // The payloads of one picture's NAL units lie one after another, each behind its 4-byte length.
  sample->data.emplace(nals[0].p_payload, nals[0].p_payload + bytes);
  sample->formatDescription = format;
  sample->attachments = std::vector<SampleAttachments>{SampleAttachments{out.b_keyframe == 0}};
  sample->presentationTimeNs = picture.presentationTimeNs;
  picture.handler(status::kNoError, 0, std::move(sample));
}

std::expected<std::shared_ptr<CompressionSession>, Status> X264CompressionBackend::createSession(int width, int height,
                                                                                                 Codec codec) {
  if (codec != Codec::kH264) return std::unexpected(status::kCouldNotFindVideoEncoder);
  if (!planeLayouts(PixelFormat::k420v, width, height)) return std::unexpected(status::kParameter);
  auto session = std::make_shared<X264CompressionSession>(width, height, options_);
  std::lock_guard lock(mu_);
  last_ = session;
  return session;
}

std::shared_ptr<X264CompressionSession> X264CompressionBackend::lastSession() const {
  std::lock_guard lock(mu_);
  return last_.lock();
}

X264CompressionSession::X264CompressionSession(int width, int height, X264CompressionBackend::Options options)
    : width_(width), height_(height), options_(std::move(options)) {}

X264CompressionSession::~X264CompressionSession() {
  invalidate();
}

Status X264CompressionSession::setProperty(Property key, const PropertyValue& value) {
  std::lock_guard lock(mu_);
  if (invalidated_) return status::kInvalidSession;
  if (worker_) return status::kPropertyReadOnly;  // fixed once the encoder runs
  switch (key) {
    case Property::kProfileLevel:
      if (const auto* level = std::get_if<ProfileLevel>(&value)) {
        config_.profileLevel = *level;
        return status::kNoError;
      }
      return status::kParameter;
    case Property::kRealTime:
    case Property::kAllowFrameReordering:
      if (const auto* flag = std::get_if<bool>(&value)) {
        (key == Property::kRealTime ? config_.realTime : config_.allowFrameReordering) = *flag;
        return status::kNoError;
      }
      return status::kParameter;
    case Property::kMaxKeyFrameIntervalDuration: {
      auto seconds = numberOf(value);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return status::kParameter;
      config_.maxKeyFrameIntervalDuration = *seconds;
      return status::kNoError;
    }
    case Property::kMaxKeyFrameInterval:
    case Property::kExpectedFrameRate:
    case Property::kAverageBitRate: {
      auto n = positiveInteger(value);
      if (!n) return status::kParameter;
      (key == Property::kMaxKeyFrameInterval ? config_.maxKeyFrameInterval
       : key == Property::kExpectedFrameRate ? config_.expectedFrameRate
                                             : config_.averageBitRate) = *n;
      return status::kNoError;
    }
    case Property::kDataRateLimits: {
      const auto* list = std::get_if<std::vector<int64_t>>(&value);
      if (!list || list->empty() || list->size() % 2 != 0) return status::kParameter;
      for (int64_t v : *list) {
        if (v < 1 || v > std::numeric_limits<int32_t>::max()) return status::kParameter;
      }
      config_.dataRateLimits = *list;
      return status::kNoError;
    }
  }
  return status::kPropertyNotSupported;
}

Status X264CompressionSession::buildParameters(x264_param_t& p) const {
  // Real-time mode is x264's zero-latency tuning: no lookahead, no frame delay, slice threads.
  if (x264_param_default_preset(&p, options_.preset.c_str(), config_.realTime ? "zerolatency" : nullptr) < 0) {
    return status::kParameter;
  }
  for (const auto& [name, value] : options_.params) {
    if (x264_param_parse(&p, name.c_str(), value.c_str()) != 0) return status::kParameter;
  }
  p.i_width = width_;
  p.i_height = height_;
  p.i_csp = X264_CSP_NV12;
  p.i_threads = options_.threads;
  p.i_log_level = X264_LOG_ERROR;
  // The pictures are '420v': BT.709 primaries, transfer and matrix, video range.
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  // Length-prefixed NAL units, parameter sets only in the format description.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_vfr_input = 0;

  if (!config_.allowFrameReordering) p.i_bframe = 0;
  if (config_.expectedFrameRate) {
    p.i_fps_num = static_cast<uint32_t>(*config_.expectedFrameRate);
    p.i_fps_den = 1;
  }
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  // x264 counts the keyframe interval in frames: a duration bound becomes frames at the frame rate.
  std::optional<int64_t> keyint = config_.maxKeyFrameInterval;
  if (config_.maxKeyFrameIntervalDuration) {
    double fps = static_cast<double>(p.i_fps_num) / static_cast<double>(p.i_fps_den);
    auto frames = static_cast<int64_t>(std::max(1.0, std::floor(*config_.maxKeyFrameIntervalDuration * fps)));
    keyint = keyint ? std::min(*keyint, frames) : frames;
  }
  if (keyint) p.i_keyint_max = clampToInt(*keyint);
  if (config_.averageBitRate) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = std::max(1, clampToInt(*config_.averageBitRate / 1000));
  }
  if (config_.dataRateLimits) {
    // Each pair is a byte budget over a window of seconds. x264's buffer model lets any stretch of
    // S seconds carry at most the buffer plus S seconds of the peak rate, so the two are chosen to
    // share each budget: the peak rate from the tightest pair (at least the average, so that stays
    // reachable; at most 5/6 of the budget's rate, leaving the buffer room for a keyframe), and
    // the buffer as what every pair leaves beside it. The buffer starts full: that bound holds
    // from the first picture.
    const auto& limits = *config_.dataRateLimits;
    double tightest = 0;  // bits per second
    for (size_t i = 0; i < limits.size(); i += 2) {
      const double rate = static_cast<double>(limits[i]) * 8 / static_cast<double>(limits[i + 1]);
      if (tightest == 0 || rate < tightest) tightest = rate;
    }
    const double average = config_.averageBitRate ? static_cast<double>(*config_.averageBitRate) : 0;
    const double peak = std::min(std::max(average, tightest * 2 / 3), tightest * 5 / 6);
    double buffer = 0;
    for (size_t i = 0; i < limits.size(); i += 2) {
      const double left = static_cast<double>(limits[i]) * 8 - peak * static_cast<double>(limits[i + 1]);
      if (buffer == 0 || left < buffer) buffer = left;
    }
    p.rc.i_vbv_max_bitrate = std::max(1, clampToInt(static_cast<int64_t>(peak / 1000)));
    p.rc.i_vbv_buffer_size = std::max(1, clampToInt(static_cast<int64_t>(buffer / 1000)));
    p.rc.f_vbv_buffer_init = 1.0F;
  }
  if (config_.profileLevel) {
    switch (*config_.profileLevel) {
      case ProfileLevel::kH264ConstrainedBaselineAutoLevel:
        p.i_level_idc = -1;
        break;
      case ProfileLevel::kH264Baseline_4_0:
        p.i_level_idc = 40;
        break;
    }
    if (x264_param_apply_profile(&p, "baseline") < 0) return status::kPropertyNotSupported;
  }
  return status::kNoError;
}

Status X264CompressionSession::prepareLocked() {
  if (invalidated_) return status::kInvalidSession;
  if (worker_) return status::kNoError;
  x264_param_t p;
  if (Status s = buildParameters(p); s != status::kNoError) return s;
  x264_t* encoder = openUnderOurName(&p);
  if (!encoder) return status::kParameter;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) < 0) {
    x264_encoder_close(encoder);
    return status::kVideoEncoderMalfunction;
  }
  std::vector<std::vector<uint8_t>> parameterSets;
  for (int i = 0; i < count; ++i) {
    if ((nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) && nals[i].i_payload > 4) {
      parameterSets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
  }
  auto format = std::make_shared<FormatDescription>(Codec::kH264, width_, height_, 4, std::move(parameterSets));
  auto worker = std::make_shared<Worker>(encoder, std::move(format), p);
  worker->thread = std::thread([worker] { worker->run(); });
  worker->threadId = worker->thread.get_id();
  worker_ = std::move(worker);
  return status::kNoError;
}

Status X264CompressionSession::prepareToEncodeFrames() {
  std::lock_guard lock(mu_);
  return prepareLocked();
}

Status X264CompressionSession::encodeFrame(std::shared_ptr<const PixelBuffer> buffer, int64_t presentationTimeNs,
                                           const FrameOptions& options, OutputHandler handler) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    if (invalidated_) return status::kInvalidSession;
    if (!buffer || !handler || buffer->format() != PixelFormat::k420v || buffer->width() != width_ ||
        buffer->height() != height_) {
      return status::kParameter;
    }
    if (Status s = prepareLocked(); s != status::kNoError) return s;
    worker = worker_;
  }
  bool dropped = false;
  {
    std::lock_guard lock(worker->mu);
    if (worker->stop) return status::kInvalidSession;
    if (worker->job || worker->busy) {
      dropped = true;
      // A keyframe asked for must not be lost with the picture that carried the request.
      if (options.forceKeyFrame) worker->carryKeyFrame = true;
    } else {
      worker->job = Worker::Job{std::move(buffer), presentationTimeNs, options.forceKeyFrame, std::move(handler)};
      worker->cv.notify_all();
    }
  }
  if (dropped) handler(status::kNoError, info::kFrameDropped, nullptr);
  return status::kNoError;
}

Status X264CompressionSession::completeFrames() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    if (invalidated_) return status::kInvalidSession;
    worker = worker_;
  }
  if (!worker) return status::kNoError;
  // From inside an output handler the thread cannot wait for itself.
  if (std::this_thread::get_id() == worker->threadId) return status::kNoError;
  std::unique_lock lock(worker->mu);
  uint64_t target = ++worker->flushAsked;
  worker->cv.notify_all();
  worker->cv.wait(lock, [&] { return worker->stop || worker->flushDone >= target; });
  return status::kNoError;
}

void X264CompressionSession::invalidate() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    invalidated_ = true;
    worker = std::move(worker_);
  }
  if (!worker) return;
  {
    std::lock_guard lock(worker->mu);
    worker->stop = true;
    worker->job.reset();
    worker->cv.notify_all();
  }
  // From inside an output handler the thread finishes on its own and frees the encoder.
  if (std::this_thread::get_id() == worker->threadId) {
    worker->thread.detach();
  } else {
    worker->thread.join();
  }
}

std::optional<x264_param_t> X264CompressionSession::encoderParameters() const {
  std::lock_guard lock(mu_);
  if (!worker_) return std::nullopt;
  return worker_->opened;
}

}  // namespace platform::video
