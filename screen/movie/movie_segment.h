#pragma once
// One movie file of a take: its writer with the one video input, the frames it took, and how it
// ends (finished in the background, or cancelled with its file deleted).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/movie_file_writer.h"
#include "screen/movie/movie_output_settings.h"

namespace tal::screen {

// Counts the finishes in flight; notifications run once none is left, on the thread of the last
// finish to leave, or at once when none is in flight.
class FinishGroup {
 public:
  void enter();
  void leave();
  void notify(std::function<void()> fn);

 private:
  std::mutex mu_;
  int inFlight_ = 0;
  std::vector<std::function<void()>> waiting_;
};

class MovieSegment : public std::enable_shared_from_this<MovieSegment> {
 public:
  struct Append {
    enum class Kind { appended, notReady, failed };
    Kind kind = Kind::appended;
    std::string message;  // for failed
    bool operator==(const Append&) const = default;
  };

  // Deletes any file at `path`, opens the writer and starts its session at time zero.
  static std::expected<std::shared_ptr<MovieSegment>, MovieWriterError> open(
      platform::media::MovieFileWriterFactory& factory, int index, std::string path, PixelSize size,
      uint64_t startTakeNs, const VideoEncoding& encoding);

  Append append(std::shared_ptr<const platform::video::PixelBuffer> buffer, uint64_t takeNs);
  // Cancels the writer and deletes the file; a failure to delete is ignored.
  void cancel();
  // Closes the file; `done` gets nothing on success or one message on failure, once. A segment
  // finishes once: a later call does nothing.
  void finish(uint64_t endTakeNs, std::shared_ptr<FinishGroup> group,
              std::function<void(std::optional<std::string>)> done);

  int index() const { return index_; }
  const std::string& path() const { return path_; }
  PixelSize size() const { return size_; }
  uint64_t startTakeNs() const { return startTakeNs_; }
  uint64_t lastTakeNs() const { return lastTakeNs_; }
  int64_t frames() const { return frames_; }
  bool finished() const { return finished_; }

 private:
  MovieSegment(int index, std::string path, PixelSize size, uint64_t startTakeNs)
      : index_(index), path_(std::move(path)), size_(size), startTakeNs_(startTakeNs), lastTakeNs_(startTakeNs) {}

  const int index_;
  const std::string path_;
  const PixelSize size_;
  const uint64_t startTakeNs_;
  uint64_t lastTakeNs_;
  int64_t frames_ = 0;
  bool finished_ = false;
  std::unique_ptr<platform::media::MovieFileWriter> writer_;
  platform::media::InputID input_ = 0;
};

}  // namespace tal::screen
