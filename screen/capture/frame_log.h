#pragma once
// A frame log: one JSON line per frame written to a movie, tying it to the host clock and the
// wall clock (`frames.jsonl`, `camera-frames.jsonl`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "screen/capture/file_error.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct FrameRow {
  int64_t index = 0;
  uint64_t hostNs = 0;
  int64_t segment = 0;
  std::optional<double> contentScale;

  // The row's line without its line feed. Built by concatenation in a fixed key order:
  // i, pts_ms, t_host_ns, t_utc, then seg and content_scale only when they are not the defaults.
  std::string jsonLine(const ClockAnchor& anchor) const;
  // A nanosecond count as milliseconds with three decimals, truncated ("-0.000" keeps its sign).
  static std::string ms3(int64_t nanos);

  bool operator==(const FrameRow&) const = default;
};

class FrameLog {
 public:
  // Creates the file empty (replacing one of that name) and opens it for writing.
  static std::expected<FrameLog, FileError> open(const std::string& path);

  FrameLog(FrameLog&& other) noexcept;
  FrameLog& operator=(FrameLog&& other) noexcept;
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  ~FrameLog();

  // Writes the row's line and a line feed; unbuffered, never synced to disk. On failure the row is
  // not counted and the file is cut back to its last whole line.
  std::expected<void, FileError> append(const FrameRow& row, const ClockAnchor& anchor);
  // Closes the file; an error from closing is ignored.
  void close();

  const std::string& path() const { return path_; }
  int64_t rows() const { return rows_; }

 private:
  FrameLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  int64_t rows_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tal::screen
