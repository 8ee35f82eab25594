#pragma once
// A take's side data as layers: one folder per layer under the take's `layers` directory, named
// "<kind>.<layer id>", holding `layer.json` (the header) and one newline-delimited JSON payload.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screen/layers/ojson.h"

namespace tal::screen {

// An error that reaches a caller: a domain, a code and a description.
struct LayerError {
  std::string domain;  // "POSIX", "NDJSONAppender", "AtomicFile"
  int64_t code = 0;
  std::string description;
  bool operator==(const LayerError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LayerError& e);

struct SourceBinding {
  std::string platform;
  std::string boundaryRef;
  std::optional<std::string> publisherInstance;

  OJSON json() const;
  bool operator==(const SourceBinding&) const = default;
};

// Which stretches of the take a layer covers, and why it could not see the rest.
struct CoverageClaim {
  struct Span {
    std::string startUTC;
    std::string endUTC;
    bool operator==(const Span&) const = default;
  };
  struct Gap {
    std::string startUTC;
    std::string endUTC;
    std::string reason;
    std::optional<std::string> bundleID;
    bool operator==(const Gap&) const = default;
  };
  std::vector<Span> spans;
  std::vector<Gap> gaps;

  OJSON json() const;
  bool operator==(const CoverageClaim&) const = default;
};

struct LayerEnvelope {
  enum class Retention { sacred, critical, derived };
  static constexpr std::string_view unboundConversation = "cnv_unbound";

  std::string layerID;
  std::string conversationID;
  std::string kind;
  std::string label;
  Retention retention = Retention::sacred;
  std::string t0UTC;
  SourceBinding sourceBinding;
  OJSON content;

  std::string folderName() const { return kind + "." + layerID; }
  // The header object; with a claim the placement anchor gives way to the coverage.
  OJSON json(const std::optional<CoverageClaim>& claim) const;
  // Writes <layerDir>/layer.json whole (pretty form and one line feed).
  std::expected<void, LayerError> write(const std::string& layerDir, const std::optional<CoverageClaim>& claim) const;
};

std::string_view rawValue(LayerEnvelope::Retention r);
std::optional<LayerEnvelope::Retention> retention(std::string_view raw);

// The append-only writer of one payload file. One owner, one queue; no locks.
class NDJSONAppender {
 public:
  // Opens (creating, never truncating) the payload for appending.
  static std::expected<std::unique_ptr<NDJSONAppender>, LayerError> open(const std::string& path);
  ~NDJSONAppender();
  NDJSONAppender(const NDJSONAppender&) = delete;
  NDJSONAppender& operator=(const NDJSONAppender&) = delete;

  // Writes the rows, one line each, as one buffer. A failed batch is cut back off the file, so no
  // torn line is left for the next row to glue onto; neither counter moves.
  std::expected<void, LayerError> append(const OJSON& row);
  std::expected<void, LayerError> append(std::span<const OJSON> rows);
  // Forces the file's data to stable storage; false when closed or when the flush failed.
  bool sync();
  // Flushes and closes; later appends fail with "closed".
  void closeFile();

  const std::string& url() const { return path_; }
  int64_t rowsWritten() const { return rowsWritten_; }
  int64_t bytesWritten() const { return bytesWritten_; }
  bool isOpen() const { return fd_ >= 0; }

 private:
  NDJSONAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  int64_t rowsWritten_ = 0;
  int64_t bytesWritten_ = 0;
};

namespace AtomicFile {
// Replaces `target` with `text` through ".<name>.tmp-<pid>" beside it and one rename. The
// directory is not flushed: a header is rewritten at the end of the take, and losing the newest
// rename on a crash only loses that rewrite.
std::expected<void, LayerError> write(std::string_view text, const std::string& target);
}  // namespace AtomicFile

class LayerFile {
 public:
  // Creates the folder (and missing parents), opens the payload and writes the first header.
  static std::expected<std::unique_ptr<LayerFile>, LayerError> create(const std::string& layersDir,
                                                                      LayerEnvelope envelope,
                                                                      const std::string& payloadName);

  const LayerEnvelope& envelope() const { return envelope_; }
  const std::string& dir() const { return dir_; }
  NDJSONAppender& log() { return *log_; }

 private:
  LayerFile(LayerEnvelope envelope, std::string dir, std::unique_ptr<NDJSONAppender> log)
      : envelope_(std::move(envelope)), dir_(std::move(dir)), log_(std::move(log)) {}

  LayerEnvelope envelope_;
  std::string dir_;
  std::unique_ptr<NDJSONAppender> log_;
};

}  // namespace tal::screen
