#pragma once
// The file a libavformat muxer writes, through a descriptor of our own: the path is opened once, as it
// stands ("10:30.mov" is a file, not a protocol), and never looked up by name again. For a fragmented
// movie it keeps where the last whole part ends (its header, a fragment, its closing index), as the
// muxer marks them: when a write fails (a full disk, a file-size limit) the file is cut back to there
// at once, so that it stays readable up to its last whole fragment instead of ending in a cut one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct AVIOContext;

namespace platform::media {

class FfmpegOutputFile {
 public:
  // Creates or empties the file at `path`; the error's text when it cannot. Only a fragmented movie
  // is cut back after a failed write: one whose index comes last has no whole part before it.
  static std::expected<std::unique_ptr<FfmpegOutputFile>, std::string> create(const std::string& path,
                                                                              bool fragmented);
  ~FfmpegOutputFile();
  FfmpegOutputFile(const FfmpegOutputFile&) = delete;
  FfmpegOutputFile& operator=(const FfmpegOutputFile&) = delete;

  // What the muxer's context writes through (its `pb`); it stays ours.
  AVIOContext* io() const { return io_; }
  // Writes what the muxer left buffered and closes the file; the error's text, or empty. After a failed
  // write the file is left cut back to the end of its last whole part.
  std::string close();

  // Where the last whole part ends, and whether a write has failed.
  int64_t wholeEnd() const { return wholeEnd_; }
  bool failed() const { return failed_; }

 private:
  FfmpegOutputFile() = default;
  friend struct FfmpegOutputCallbacks;
  // `partStart`: the muxer begins a new part with these bytes, so all before them is whole.
  int write(const uint8_t* data, int size, bool partStart);
  int64_t seek(int64_t offset, int whence);

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  int64_t at_ = 0;        // where the next write goes
  int64_t wholeEnd_ = 0;  // the end of the last part the muxer finished, all of it written
  bool fragmented_ = false;
  bool failed_ = false;
  int error_ = 0;  // errno of the failed write
};

}  // namespace platform::media
