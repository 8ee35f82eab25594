#include "screen/movie/segmented_movie_writer.h"

#include <algorithm>
#include <filesystem>

namespace tal::screen {

SegmentedMovieWriter::SegmentedMovieWriter(platform::media::MovieFileWriterFactory& factory, std::string directory,
                                           VideoEncoding encoding)
    : factory_(factory), directory_(std::move(directory)), encoding_(encoding) {}

std::string SegmentedMovieWriter::fileName(int segment) {
  return segment == 0 ? "video.mov" : "video." + std::to_string(segment) + ".mov";
}

std::string SegmentedMovieWriter::pathOf(int segment) const {
  return (std::filesystem::path(directory_) / fileName(segment)).string();
}

std::expected<void, MovieWriterError> SegmentedMovieWriter::prepare(PixelSize size) {
  auto segment = MovieSegment::open(factory_, 0, pathOf(0), size, 0, encoding_);
  if (!segment) return std::unexpected(segment.error());
  segments_.push_back(std::move(*segment));
  return {};
}

void SegmentedMovieWriter::discardPrepared() {
  if (segments_.size() != 1 || segments_.front()->frames() != 0) return;
  segments_.front()->cancel();
  segments_.clear();
}

void SegmentedMovieWriter::finishSegment(const std::shared_ptr<MovieSegment>& segment, uint64_t endTakeNs) {
  std::weak_ptr<ErrorLog> log = errors_;
  const int index = segment->index();
  segment->finish(endTakeNs, finishGroup_, [log, index](std::optional<std::string> message) {
    if (!message) return;
    if (auto errors = log.lock()) errors->add("segment " + std::to_string(index) + ": " + *message);
  });
}

SegmentedMovieWriter::Outcome SegmentedMovieWriter::append(std::shared_ptr<const platform::video::PixelBuffer> buffer,
                                                           uint64_t takeNs) {
  if (!buffer) return {Outcome::Kind::failed, 0, "no pixel buffer"};
  const PixelSize size{buffer->width(), buffer->height()};

  // The current segment is the last one, unless it was finished at a size change: a finished
  // segment takes no more frames, so a size seen before opens a new segment rather than reusing it.
  auto current = [&]() -> std::shared_ptr<MovieSegment> {
    if (segments_.empty() || segments_.back()->finished()) return nullptr;
    return segments_.back();
  };
  if (auto c = current(); c && c->size() != size) {
    if (c->frames() > 0) {
      finishSegment(c, takeNs);  // stays in the list, closing in the background
    } else {
      c->cancel();  // its index is used again
      segments_.pop_back();
    }
  }
  std::shared_ptr<MovieSegment> segment = current();
  if (!segment || segment->size() != size) {
    const int index = static_cast<int>(segments_.size());
    auto opened = MovieSegment::open(factory_, index, pathOf(index), size, takeNs, encoding_);
    if (!opened) {
      const std::string text = opened.error().description();
      errors_->add("segment " + std::to_string(index) + " " + size.description() + ": " + text);
      return {Outcome::Kind::failed, 0, text};
    }
    segments_.push_back(*opened);
    segment = std::move(*opened);
  }

  const MovieSegment::Append result = segment->append(std::move(buffer), takeNs);
  switch (result.kind) {
    case MovieSegment::Append::Kind::appended:
      return {Outcome::Kind::appended, segment->index(), {}};
    case MovieSegment::Append::Kind::notReady:
      return {Outcome::Kind::droppedNotReady, 0, {}};
    case MovieSegment::Append::Kind::failed:
      break;
  }
  errors_->add("segment " + std::to_string(segment->index()) + ": " + result.message);
  return {Outcome::Kind::failed, 0, result.message};
}

void SegmentedMovieWriter::finish(uint64_t endTakeNs,
                                  std::function<void(std::vector<TakeManifest::VideoSegment>)> done) {
  if (!segments_.empty()) finishSegment(segments_.back(), endTakeNs);
  // The summaries come from the segments themselves, so they hold even if the writer goes first.
  finishGroup_->notify([segments = segments_, endTakeNs, done = std::move(done)] { done(summariesOf(segments, endTakeNs)); });
}

std::vector<TakeManifest::VideoSegment> SegmentedMovieWriter::summaries(uint64_t endTakeNs) const {
  return summariesOf(segments_, endTakeNs);
}

std::vector<TakeManifest::VideoSegment> SegmentedMovieWriter::summariesOf(
    const std::vector<std::shared_ptr<MovieSegment>>& segments, uint64_t endTakeNs) {
  std::vector<TakeManifest::VideoSegment> out;
  for (size_t i = 0; i < segments.size(); ++i) {
    const MovieSegment& s = *segments[i];
    const uint64_t end = i + 1 < segments.size() ? segments[i + 1]->startTakeNs() : std::max(endTakeNs, s.lastTakeNs());
    out.push_back({std::filesystem::path(s.path()).filename().string(), static_cast<double>(s.startTakeNs()) / 1e6,
                   static_cast<double>(end) / 1e6, s.size().width, s.size().height});
  }
  return out;
}

std::vector<std::string> SegmentedMovieWriter::errors() const {
  std::lock_guard lock(errors_->mu);
  return errors_->lines;
}

uint64_t SegmentedMovieWriter::totalBytes() const {
  uint64_t total = 0;
  for (const auto& s : segments_) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(s->path(), ec);
    if (!ec) total += size;
  }
  return total;
}

std::vector<int64_t> SegmentedMovieWriter::frameCounts() const {
  std::vector<int64_t> out;
  for (const auto& s : segments_) out.push_back(s->frames());
  return out;
}

std::optional<PixelSize> SegmentedMovieWriter::currentSize() const {
  if (segments_.empty()) return std::nullopt;
  return segments_.back()->size();
}

}  // namespace tal::screen
