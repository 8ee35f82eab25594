#pragma once
// The restore marker: what each input setting was before the helper muted it, kept in one small
// JSON file so that a crash never leaves the person's microphone muted. Written durably before any
// setting changes; read back by a later run or the one-shot restore run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pontiq::media {

struct MarkerElement {
  // The wildcard element: every element with a mute switch (mute set) or an input volume.
  static constexpr uint32_t everyElement = 0xFFFFFFFFu;
  uint32_t element = 0;
  std::optional<bool> mute;
  std::optional<float> volume;
  bool operator==(const MarkerElement&) const = default;
};

struct MarkerDevice {
  std::string uid;
  std::vector<MarkerElement> elements;
  bool operator==(const MarkerDevice&) const = default;
};

struct MuteMarker {
  static constexpr int64_t currentVersion = 2;
  int64_t version = currentVersion;
  std::vector<MarkerDevice> devices;
  bool speakerTap = false;
  std::string writtenAt;

  // Version 2, the time as whole seconds of UTC.
  static MuteMarker make(std::vector<MarkerDevice> devices, bool speakerTap, int64_t wallNanos);
  // `writtenAt` as wall-clock nanoseconds; nothing when it does not parse.
  std::optional<int64_t> writtenDate() const;
  bool operator==(const MuteMarker&) const = default;
};

// "YYYY-MM-DDTHH:MM:SSZ" of a wall-clock time (the fraction dropped), and back.
std::string formatMarkerTime(int64_t wallNanos);
std::optional<int64_t> parseMarkerTime(std::string_view text);

// The file's exact bytes; nothing when a volume is not finite.
std::optional<std::string> encodeMarker(const MuteMarker& marker);
// Any version number; nothing when the text is not a marker.
std::optional<MuteMarker> decodeMarker(std::string_view text);

struct MarkerError {
  std::string operation;
  int32_t errnoValue = 0;
  std::string description() const;
  bool operator==(const MarkerError&) const = default;
};
std::string logToken(const MarkerError& error);

// Reads, writes durably, deletes and sets aside the marker file at one path. Holds no state but
// the path.
class MarkerStore {
 public:
  // A larger file is not a marker of ours; it is not read into memory.
  static constexpr size_t kMaxBytes = 1024 * 1024;

  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Unreadable {
    std::string reason;  // "read", "json" or "version-<n>"
    bool operator==(const Unreadable&) const = default;
  };
  using Loaded = std::variant<Absent, Unreadable, MuteMarker>;

  explicit MarkerStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // The temporary and set-aside files beside the marker.
  std::string temporaryPath() const;
  std::string setAsidePath() const { return path_ + ".unreadable"; }

  Loaded load() const;
  // Both act only on a regular file or a link (the link itself): a device, FIFO, socket or directory at
  // the path is refused ("rename" or "unlink" with EPERM, EISDIR for a directory) and left as it is.
  std::expected<void, MarkerError> write(const MuteMarker& marker) const;
  std::expected<void, MarkerError> remove() const;
  // Moves a damaged marker (a regular file or a link) to setAsidePath(); anything else stays where it is.
  void setAside() const;
  bool exists() const;

 private:
  std::string directory() const;
  std::string path_;
};

}  // namespace pontiq::media
