#include "pontiq/media/audio/mute_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_string.h"
#include "base/utc_time.h"
#include "pontiq/media/screen/log_token.h"

namespace pontiq::media {

namespace {
constexpr int64_t kNanos = 1'000'000'000;

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Strings as the file has always had them: the shared JSON form with "/" escaped as well.
void appendString(std::string& out, std::string_view text) {
  std::string plain;
  tal::base::appendJsonString(plain, text);
  for (const char c : plain) {
    if (c == '/') out += '\\';
    out += c;
  }
}

std::optional<std::string> numberText(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  return fmt::format("{}", v);
}

using Json = nlohmann::json;

// Missing or null reads as empty; any other type is not a marker.
bool optionalBool(const Json& object, const char* key, std::optional<bool>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool optionalFloat(const Json& object, const char* key, std::optional<float>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  const auto v = static_cast<float>(it->get<double>());
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

std::optional<MarkerDevice> decodeDevice(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  const auto uid = d.find("uid");
  if (uid == d.end() || !uid->is_string()) return std::nullopt;
  MarkerDevice device{uid->get<std::string>(), {}};
  const auto elements = d.find("elements");
  if (elements == d.end() || elements->is_null()) {
    // The older form: one pair of values for the whole device.
    MarkerElement e{MarkerElement::everyElement, std::nullopt, std::nullopt};
    if (!optionalBool(d, "mute", e.mute) || !optionalFloat(d, "volume", e.volume)) return std::nullopt;
    device.elements.push_back(e);
    return device;
  }
  if (!elements->is_array()) return std::nullopt;
  for (const Json& item : *elements) {
    if (!item.is_object()) return std::nullopt;
    const auto number = item.find("element");
    if (number == item.end()) return std::nullopt;
    uint64_t n = 0;
    if (number->is_number_unsigned()) {
      n = number->get<uint64_t>();
    } else if (number->is_number_integer()) {
      const auto v = number->get<int64_t>();
      if (v < 0) return std::nullopt;
      n = static_cast<uint64_t>(v);
    } else {
      return std::nullopt;
    }
    if (n > UINT32_MAX) return std::nullopt;
    MarkerElement e{static_cast<uint32_t>(n), std::nullopt, std::nullopt};
    if (!optionalBool(item, "mute", e.mute) || !optionalFloat(item, "volume", e.volume)) return std::nullopt;
    device.elements.push_back(e);
  }
  return device;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A device, FIFO, socket or directory at the marker's path is not ours to replace or delete (as root,
// `--audio-marker /dev/null` would otherwise take the system's node away). A link is replaced or
// removed itself, never what it points to. Returns the errno the refusal carries.
std::optional<int> foreignNode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  return S_ISDIR(st.st_mode) ? EISDIR : EPERM;
}

std::expected<void, MarkerError> syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MarkerError{"open-dir", errno});
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(MarkerError{"fsync-dir", err});
  return {};
}
}  // namespace

std::string formatMarkerTime(int64_t wallNanos) {
  const std::time_t seconds = static_cast<std::time_t>(floorDiv(wallNanos, kNanos));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseMarkerTime(std::string_view text) {
  if (text.size() != 20 || text[19] != 'Z') return std::nullopt;
  const auto seconds = tal::base::parseUtcDateTime(text.substr(0, 19));
  if (!seconds) return std::nullopt;
  // Years before 1678 or after 2261 do not fit the clock's nanoseconds: they keep their side of now.
  if (*seconds > INT64_MAX / kNanos) return INT64_MAX;
  if (*seconds < INT64_MIN / kNanos) return INT64_MIN;
  return *seconds * kNanos;
}

MuteMarker MuteMarker::make(std::vector<MarkerDevice> devices, bool speakerTap, int64_t wallNanos) {
  return MuteMarker{currentVersion, std::move(devices), speakerTap, formatMarkerTime(wallNanos)};
}

std::optional<int64_t> MuteMarker::writtenDate() const {
  return parseMarkerTime(writtenAt);
}

std::optional<std::string> encodeMarker(const MuteMarker& marker) {
  std::string out = "{\"devices\":[";
  for (size_t i = 0; i < marker.devices.size(); ++i) {
    const MarkerDevice& d = marker.devices[i];
    if (i > 0) out += ',';
    out += "{\"elements\":[";
    for (size_t j = 0; j < d.elements.size(); ++j) {
      const MarkerElement& e = d.elements[j];
      if (j > 0) out += ',';
      out += fmt::format("{{\"element\":{},\"mute\":", e.element);
      out += e.mute ? (*e.mute ? "true" : "false") : "null";
      out += ",\"volume\":";
      if (e.volume) {
        const auto text = numberText(*e.volume);
        if (!text) return std::nullopt;
        out += *text;
      } else {
        out += "null";
      }
      out += '}';
    }
    out += "],\"uid\":";
    appendString(out, d.uid);
    out += '}';
  }
  out += fmt::format("],\"speaker_tap\":{},\"version\":{},\"written_at\":", marker.speakerTap ? "true" : "false",
                     marker.version);
  appendString(out, marker.writtenAt);
  out += '}';
  return out;
}

std::optional<MuteMarker> decodeMarker(std::string_view text) {
  const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto devices = j.find("devices");
  const auto tap = j.find("speaker_tap");
  const auto version = j.find("version");
  const auto written = j.find("written_at");
  if (devices == j.end() || !devices->is_array() || tap == j.end() || !tap->is_boolean() || version == j.end() ||
      !version->is_number_integer() || written == j.end() || !written->is_string()) {
    return std::nullopt;
  }
  if (version->is_number_unsigned() && version->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  MuteMarker marker;
  marker.version = version->get<int64_t>();
  marker.speakerTap = tap->get<bool>();
  marker.writtenAt = written->get<std::string>();
  for (const Json& d : *devices) {
    auto device = decodeDevice(d);
    if (!device) return std::nullopt;
    marker.devices.push_back(std::move(*device));
  }
  return marker;
}

std::string MarkerError::description() const {
  return fmt::format("marker {} failed: errno {}", operation, errnoValue);
}

std::string logToken(const MarkerError& error) {
  return tokenFromText(error.description());
}

std::string MarkerStore::directory() const {
  return directoryOf(path_);
}

std::string MarkerStore::temporaryPath() const {
  return fmt::format("{}/.{}.{}.tmp", directory(), fileNameOf(path_), ::getpid());
}

bool MarkerStore::exists() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0;
}

MarkerStore::Loaded MarkerStore::load() const {
  // Never waits on a FIFO or a device, and never reads through a link.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Absent{};
    return exists() ? Loaded{Unreadable{"read"}} : Loaded{Absent{}};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unreadable{"read"};
  }
  std::string bytes;
  bool failed = false;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxBytes) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return Unreadable{"read"};
  auto marker = decodeMarker(bytes);
  if (!marker) return Unreadable{"json"};
  if (marker->version != 1 && marker->version != 2) return Unreadable{fmt::format("version-{}", marker->version)};
  return std::move(*marker);
}

std::expected<void, MarkerError> MarkerStore::write(const MuteMarker& marker) const {
  const auto bytes = encodeMarker(marker);
  if (!bytes) return std::unexpected(MarkerError{"encode", 0});
  const std::string dir = directory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    const int value =
        ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
    return std::unexpected(MarkerError{"mkdir", value});
  }
  if (const auto refused = foreignNode(path_)) return std::unexpected(MarkerError{"rename", *refused});
  // Created exclusively and never through a link planted at the predictable name.
  const auto written = tal::base::writeFileAtomically(path_, *bytes, {.mode = 0600, .temporaryPath = temporaryPath()});
  if (!written) {
    const int err = written.error().errnoValue;
    switch (written.error().error) {
      case tal::base::AtomicFileError::createTemporary:
        return std::unexpected(MarkerError{"open", err});
      case tal::base::AtomicFileError::write:
        return std::unexpected(MarkerError{"write", err});
      case tal::base::AtomicFileError::flush:
        return std::unexpected(MarkerError{"fsync", err});
      case tal::base::AtomicFileError::rename:
        return std::unexpected(MarkerError{"rename", err});
      case tal::base::AtomicFileError::openDirectory:
        return std::unexpected(MarkerError{"open-dir", err});
      case tal::base::AtomicFileError::syncDirectory:
        return std::unexpected(MarkerError{"fsync-dir", err});
    }
  }
  return {};
}

std::expected<void, MarkerError> MarkerStore::remove() const {
  if (const auto refused = foreignNode(path_)) return std::unexpected(MarkerError{"unlink", *refused});
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(MarkerError{"unlink", errno});
  return syncDirectory(directory());
}

void MarkerStore::setAside() const {
  // Only a damaged file (or a link in its place) is moved: a device, FIFO, socket or directory at the path
  // is not ours to move or delete.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return;
  const std::string aside = setAsidePath();
  (void)::unlink(aside.c_str());
  if (::rename(path_.c_str(), aside.c_str()) != 0) (void)::unlink(path_.c_str());
}

}  // namespace pontiq::media
