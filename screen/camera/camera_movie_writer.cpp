#include "screen/camera/camera_movie_writer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tal::screen {

using platform::media::MediaTime;
using platform::media::WriterStatus;

namespace {

constexpr int32_t kNanos = 1'000'000'000;

MediaTime hostTime(uint64_t ns) { return MediaTime{static_cast<int64_t>(ns), kNanos}; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const CameraWriterError& e) {
  return os << e.domain << " " << e.code << ": " << e.description;
}

platform::media::InputDescription cameraMovieInput() {
  platform::media::H264VideoSettings s;  // 1280×720 High, 1.5 Mb/s, 30 fps, key frames ≤ 2 s, no reordering
  return platform::media::InputDescription{s, true, 90000};
}

std::expected<std::unique_ptr<CameraMovieWriter>, CameraWriterError> CameraMovieWriter::make(
    std::string path, platform::media::MovieFileWriterFactory& factory) {
  ::unlink(path.c_str());
  auto created = factory.create(path, platform::media::FileType::kQuickTimeMovie);
  if (!created) return std::unexpected(CameraWriterError{"MovieFileWriter", 0, created.error()});
  auto& writer = *created;
  writer->setShouldOptimizeForNetworkUse(false);
  writer->setMovieFragmentInterval(MediaTime{1000, 1000});
  const auto description = cameraMovieInput();
  if (!writer->canAdd(description)) {
    return std::unexpected(CameraWriterError{"CameraMovieWriter", 1, "the movie does not take the camera track"});
  }
  const auto input = writer->add(description);
  if (!writer->startWriting()) {
    if (auto e = writer->error()) return std::unexpected(CameraWriterError{"MovieFileWriter", 0, *e});
    return std::unexpected(CameraWriterError{"CameraMovieWriter", 2, "the movie did not start writing"});
  }
  return std::unique_ptr<CameraMovieWriter>(new CameraMovieWriter(std::move(path), std::move(writer), input));
}

CameraMovieWriter::~CameraMovieWriter() = default;  // the movie writer joins its thread as it goes

bool CameraMovieWriter::append(const platform::camera::CameraFrame& frame) {
  if (writer_->status() != WriterStatus::kWriting || !frame.sample) return false;
  if (!started_) {
    // The first frame offered places movie time 0, even if it is then not taken.
    writer_->startSession(hostTime(frame.hostNs));
    started_ = true;
    lastAppendedNs_.reset();
    firstNs_ = frame.hostNs;
  }
  // A frame from before the movie's start or not after the last one taken has no place on the
  // timeline: it is refused, and the movie goes on.
  if (frame.hostNs < firstNs_ || (lastAppendedNs_ && frame.hostNs <= *lastAppendedNs_)) return false;
  if (!writer_->isReadyForMoreMediaData(input_)) return false;
  if (!writer_->append(input_, frame.sample, hostTime(frame.hostNs))) return false;
  lastAppendedNs_ = frame.hostNs;
  return true;
}

bool CameraMovieWriter::failed() const { return writer_->status() == WriterStatus::kFailed; }

bool CameraMovieWriter::finish() {
  if (!started_) return false;
  if (writer_->status() != WriterStatus::kWriting) return false;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  writer_->markAsFinished(input_);
  writer_->finishWriting([done] {
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, std::chrono::nanoseconds(kFinishTimeoutNs), [&] { return done->done; })) return false;
  return writer_->status() == WriterStatus::kCompleted;
}

void CameraMovieWriter::discard() {
  writer_->cancelWriting();
  ::unlink(path_.c_str());
}

}  // namespace tal::screen
