#include "screen/movie/movie_segment.h"

#include <filesystem>
#include <limits>

#include <cmath>

namespace tal::screen {

namespace {
constexpr int32_t kNanosecond = 1'000'000'000;

platform::media::MediaTime nanoseconds(uint64_t ns) {
  return {static_cast<int64_t>(std::min<uint64_t>(ns, std::numeric_limits<int64_t>::max())), kNanosecond};
}
}  // namespace

void FinishGroup::enter() {
  std::lock_guard lock(mu_);
  ++inFlight_;
}

void FinishGroup::leave() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) ready.swap(waiting_);
  }
  for (auto& fn : ready) fn();
}

void FinishGroup::notify(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (inFlight_ > 0) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::expected<std::shared_ptr<MovieSegment>, MovieWriterError> MovieSegment::open(
    platform::media::MovieFileWriterFactory& factory, int index, std::string path, PixelSize size,
    uint64_t startTakeNs, const VideoEncoding& encoding) {
  using platform::media::MediaTime;
  std::shared_ptr<MovieSegment> segment(new MovieSegment(index, std::move(path), size, startTakeNs));
  std::error_code ignored;
  std::filesystem::remove(segment->path_, ignored);

  auto writer = factory.create(segment->path_, platform::media::FileType::kQuickTimeMovie);
  if (!writer) return std::unexpected(MovieWriterError{MovieWriterError::Kind::writerError, writer.error()});
  auto& w = **writer;
  w.setShouldOptimizeForNetworkUse(false);
  const double fragmentMs = encoding.fragmentIntervalSeconds * 1000.0;
  if (std::isfinite(fragmentMs) && fragmentMs >= 0.5) {
    w.setMovieFragmentInterval(MediaTime{std::llround(std::min(fragmentMs, 1.0e15)), 1000});
  } else {
    w.setMovieFragmentInterval(std::nullopt);  // a zero interval writes no fragments
  }

  platform::media::InputDescription description{outputSettings(encoding, size), true, 90000};
  if (!w.canApply(description.settings)) {
    return std::unexpected(MovieWriterError{MovieWriterError::Kind::settingsRejected,
                                            size.description() + " " + std::string(rawValue(encoding.pixelFormat))});
  }
  if (!w.canAdd(description)) return std::unexpected(MovieWriterError{MovieWriterError::Kind::cannotAddInput, {}});
  segment->input_ = w.add(description);
  if (!w.startWriting()) {
    return std::unexpected(MovieWriterError{MovieWriterError::Kind::startFailed, w.error().value_or("unknown")});
  }
  w.startSession(MediaTime{0, kNanosecond});
  segment->writer_ = std::move(*writer);
  return segment;
}

MovieSegment::Append MovieSegment::append(std::shared_ptr<const platform::video::PixelBuffer> buffer,
                                          uint64_t takeNs) {
  if (writer_->status() == platform::media::WriterStatus::kFailed) {
    return {Append::Kind::failed, writer_->error().value_or("writer failed")};
  }
  if (!writer_->isReadyForMoreMediaData(input_)) return {Append::Kind::notReady, {}};
  // Times before the segment's start never come from the ingest; they are refused, not wrapped.
  if (takeNs < startTakeNs_) {
    return {Append::Kind::failed, "take time " + std::to_string(takeNs) + " ns is before the segment's start " +
                                      std::to_string(startTakeNs_) + " ns"};
  }
  if (writer_->append(input_, std::move(buffer), nanoseconds(takeNs - startTakeNs_))) {
    ++frames_;
    lastTakeNs_ = takeNs;
    return {Append::Kind::appended, {}};
  }
  return {Append::Kind::failed, writer_->error().value_or("append returned false")};
}

void MovieSegment::cancel() {
  writer_->cancelWriting();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void MovieSegment::finish(uint64_t endTakeNs, std::shared_ptr<FinishGroup> group,
                          std::function<void(std::optional<std::string>)> done) {
  if (finished_) return;
  finished_ = true;
  using platform::media::WriterStatus;
  if (const WriterStatus status = writer_->status(); status != WriterStatus::kWriting) {
    done(writer_->error().value_or("segment " + std::to_string(index_) + " not writing (status " +
                                   std::to_string(static_cast<int>(status)) + ")"));
    return;
  }
  // The last frame lasts until the end, and at least one nanosecond.
  if (frames_ > 0) writer_->endSession(nanoseconds(std::max(endTakeNs, lastTakeNs_ + 1) - startTakeNs_));
  writer_->markAsFinished(input_);
  group->enter();
  // The completion keeps this segment, and so its writer, alive until it has run.
  writer_->finishWriting([self = shared_from_this(), group, done = std::move(done)] {
    const WriterStatus status = self->writer_->status();
    if (status != WriterStatus::kCompleted) {
      done(self->writer_->error().value_or("finish status " + std::to_string(static_cast<int>(status))));
    } else {
      done(std::nullopt);
    }
    group->leave();
  });
}

}  // namespace tal::screen
