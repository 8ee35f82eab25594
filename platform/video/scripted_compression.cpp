#include "platform/video/scripted_compression.h"

namespace platform::video {

Status ScriptedCompressionSession::setProperty(Property key, const PropertyValue& value) {
  Status s = propertyStatus ? propertyStatus(key, value) : status::kNoError;
  std::lock_guard lock(mu_);
  if (invalidated_) s = status::kInvalidSession;
  propertyCalls_.emplace_back(key, value, s);
  return s;
}

Status ScriptedCompressionSession::prepareToEncodeFrames() {
  std::lock_guard lock(mu_);
  ++prepareCalls_;
  return invalidated_ ? status::kInvalidSession : prepareStatus;
}

Status ScriptedCompressionSession::encodeFrame(std::shared_ptr<const PixelBuffer> buffer, int64_t presentationTimeNs,
                                               const FrameOptions& options, OutputHandler handler) {
  std::lock_guard lock(mu_);
  ++encodeCalls_;
  if (invalidated_) return status::kInvalidSession;
  if (encodeStatus != status::kNoError) return encodeStatus;
  waiting_.push_back(Picture{std::move(buffer), presentationTimeNs, options, std::move(handler)});
  return status::kNoError;
}

Status ScriptedCompressionSession::completeFrames() {
  {
    std::lock_guard lock(mu_);
    ++completeCalls_;
  }
  while (emitSample()) {
  }
  return status::kNoError;
}

void ScriptedCompressionSession::invalidate() {
  std::lock_guard lock(mu_);
  invalidated_ = true;
}

bool ScriptedCompressionSession::emit(Status status, uint32_t infoFlags,
                                      std::shared_ptr<const CompressedSample> sample) {
  Picture picture;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    picture = std::move(waiting_.front());
    waiting_.pop_front();
  }
  picture.handler(status, infoFlags, std::move(sample));
  return true;
}

bool ScriptedCompressionSession::emitSample() {
  std::optional<Picture> front;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    front = waiting_.front();
  }
  bool keyframe = front->options.forceKeyFrame;
  std::vector<uint8_t> slice = keyframe ? std::vector<uint8_t>{0x65, 0x88, 0x84} : std::vector<uint8_t>{0x41, 0x9a};
  return emit(status::kNoError, 0, scriptedH264Sample({slice}, keyframe, front->presentationTimeNs, width_, height_));
}

std::vector<std::tuple<Property, PropertyValue, Status>> ScriptedCompressionSession::propertyCalls() const {
  std::lock_guard lock(mu_);
  return propertyCalls_;
}

std::deque<ScriptedCompressionSession::Picture> ScriptedCompressionSession::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t ScriptedCompressionSession::encodeCalls() const {
  std::lock_guard lock(mu_);
  return encodeCalls_;
}

int ScriptedCompressionSession::prepareCalls() const {
  std::lock_guard lock(mu_);
  return prepareCalls_;
}

int ScriptedCompressionSession::completeCalls() const {
  std::lock_guard lock(mu_);
  return completeCalls_;
}

bool ScriptedCompressionSession::invalidated() const {
  std::lock_guard lock(mu_);
  return invalidated_;
}

std::expected<std::shared_ptr<CompressionSession>, Status> ScriptedCompressionBackend::createSession(int width,
                                                                                                     int height,
                                                                                                     Codec codec) {
  if (createStatus != status::kNoError) return std::unexpected(createStatus);
  auto session = std::make_shared<ScriptedCompressionSession>(width, height, codec);
  session->propertyStatus = propertyStatus;
  session->prepareStatus = prepareStatus;
  session->encodeStatus = encodeStatus;
  std::lock_guard lock(mu_);
  sessions_.push_back(session);
  return session;
}

std::vector<std::shared_ptr<ScriptedCompressionSession>> ScriptedCompressionBackend::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::shared_ptr<CompressedSample> scriptedH264Sample(const std::vector<std::vector<uint8_t>>& nalUnits, bool keyframe,
                                                     int64_t presentationTimeNs, int width, int height) {
  std::vector<uint8_t> data;
  for (const auto& nal : nalUnits) {
    auto n = static_cast<uint32_t>(nal.size());
    data.insert(data.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)});
    data.insert(data.end(), nal.begin(), nal.end());
  }
  auto sample = std::make_shared<CompressedSample>();
  sample->data = std::move(data);
  sample->formatDescription = std::make_shared<FormatDescription>(
      Codec::kH264, width, height, 4,
      std::vector<std::vector<uint8_t>>{{0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce, 0x3c, 0x80}});
  sample->attachments = std::vector<SampleAttachments>{SampleAttachments{!keyframe}};
  sample->presentationTimeNs = presentationTimeNs;
  return sample;
}

}  // namespace platform::video
