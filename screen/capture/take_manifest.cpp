#include "screen/capture/take_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "screen/camera/camera_summary_json.h"
#include "screen/capture/json_fields.h"

namespace tal::screen {

using Json = nlohmann::json;
using json_fields::ObjectReader;

std::string ManifestError::description() const {
  switch (kind) {
    case Kind::notFinite:
      return "take.json: " + detail + " is not a finite number";
    case Kind::syntax:
      return "take.json: not valid JSON: " + detail;
    case Kind::decode:
      return "take.json: " + detail;
    case Kind::read:
      return "take.json: cannot read: " + detail;
    case Kind::write:
      return "take.json: cannot write: " + detail;
  }
  return detail;
}

std::ostream& operator<<(std::ostream& os, const ManifestError& e) {
  return os << e.description();
}

TakeManifest::TargetSummary TakeManifest::TargetSummary::of(const CaptureTarget& t) {
  TargetSummary s;
  s.kind = std::string(rawValue(t.kind));
  s.windowID = t.windowID;
  s.displayID = t.displayIDString();
  if (t.kind != CaptureTarget::Kind::area) {
    s.app = t.app;
    s.title = t.title;
    s.bundleID = t.bundleID;
  }
  s.width = t.frame.w();
  s.height = t.frame.h();
  if (t.kind == CaptureTarget::Kind::area) s.rect = Rect::of(t.frame);
  return s;
}

double msSinceT0(uint64_t hostNs, const ClockAnchor& anchor) {
  return static_cast<double>(anchor.deltaNs(hostNs)) / 1'000'000.0;
}

namespace {

struct Encoder {
  std::optional<std::string> badField;

  Json number(double v, const char* field) {
    if (!std::isfinite(v) && !badField) badField = field;
    return v;
  }
};

// Two spaces a level, one member or element a line, a space on each side of the colon; keys in
// the library's sorted order, texts and numbers as it writes them. Texts that are not valid UTF-8
// (a window title read from another process) are written with the replacement character rather
// than failing the whole manifest.
void writePretty(std::string& out, const Json& v, int level) {
  const auto newline = [&out](int l) {
    out += '\n';
    out.append(static_cast<size_t>(2 * l), ' ');
  };
  const bool object = v.is_object();
  if ((!object && !v.is_array()) || v.empty()) {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += object ? '{' : '[';
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) out += ',';
    newline(level + 1);
    if (object) {
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += " : ";
    }
    writePretty(out, *it, level + 1);
  }
  newline(level);
  out += object ? '}' : ']';
}

}  // namespace

std::expected<std::string, ManifestError> TakeManifest::encodedJSON() const {
  Encoder enc;
  Json j = Json::object();
  j["take_id"] = takeID;
  j["t0_utc"] = t0UTC;
  j["t0_host_ns"] = t0HostNs;
  if (endedUTC) j["ended_utc"] = *endedUTC;
  if (video) j["video"] = *video;
  if (videoWidth) j["video_width"] = *videoWidth;
  if (videoHeight) j["video_height"] = *videoHeight;
  j["backing_scale"] = enc.number(backingScale, "backing_scale");

  Json t = Json::object();
  t["kind"] = target.kind;
  if (target.windowID) t["window_id"] = *target.windowID;
  t["display_id"] = target.displayID;
  if (target.app) t["app"] = *target.app;
  if (target.bundleID) t["bundle_id"] = *target.bundleID;
  if (target.title) t["title"] = *target.title;
  t["width"] = enc.number(target.width, "target.width");
  t["height"] = enc.number(target.height, "target.height");
  if (target.rect) {
    t["rect"] = Json{{"x", enc.number(target.rect->x, "target.rect.x")},
                     {"y", enc.number(target.rect->y, "target.rect.y")},
                     {"w", enc.number(target.rect->w, "target.rect.w")},
                     {"h", enc.number(target.rect->h, "target.rect.h")}};
  }
  j["target"] = std::move(t);
  j["layers"] = layers;

  if (videoSegments) {
    Json segs = Json::array();
    for (const auto& s : *videoSegments) {
      segs.push_back(Json{{"path", s.path},
                          {"start_pts_ms", enc.number(s.startPtsMs, "video_segments.start_pts_ms")},
                          {"end_pts_ms", enc.number(s.endPtsMs, "video_segments.end_pts_ms")},
                          {"width", s.width},
                          {"height", s.height}});
    }
    j["video_segments"] = std::move(segs);
  }
  if (narration) j["narration"] = *narration;
  if (narrationStartMs) j["narration_start_ms"] = enc.number(*narrationStartMs, "narration_start_ms");
  if (narrationDevice) j["narration_device"] = *narrationDevice;
  if (camera) j["camera"] = cameraSummaryJson(*camera);

  if (enc.badField) return std::unexpected(ManifestError{ManifestError::Kind::notFinite, *enc.badField});
  std::string out;
  writePretty(out, j, 0);
  out += '\n';
  return out;
}

namespace {

template <typename T>
std::expected<T, ManifestError> decodeError(std::string detail) {
  return std::unexpected(ManifestError{ManifestError::Kind::decode, std::move(detail)});
}

#define TAL_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return decodeError<Out>(std::move(var.error()))

std::expected<TakeManifest::TargetSummary, ManifestError> decodeTarget(const Json& j) {
  using Out = TakeManifest::TargetSummary;
  ObjectReader r(j, "target.");
  Out s;
  TAL_TRY(kind, r.string("kind"));
  TAL_TRY(windowID, r.optInteger("window_id", 0, std::numeric_limits<uint32_t>::max()));
  TAL_TRY(displayID, r.string("display_id"));
  TAL_TRY(app, r.optString("app"));
  TAL_TRY(bundleID, r.optString("bundle_id"));
  TAL_TRY(title, r.optString("title"));
  TAL_TRY(width, r.number("width"));
  TAL_TRY(height, r.number("height"));
  s.kind = *kind;
  if (*windowID) s.windowID = static_cast<uint32_t>(**windowID);
  s.displayID = *displayID;
  s.app = *app;
  s.bundleID = *bundleID;
  s.title = *title;
  s.width = *width;
  s.height = *height;
  if (const Json* rect = r.find("rect"); rect && !rect->is_null()) {
    if (!rect->is_object()) return decodeError<Out>("key \"target.rect\" is not an object");
    ObjectReader rr(*rect, "target.rect.");
    TAL_TRY(x, rr.number("x"));
    TAL_TRY(y, rr.number("y"));
    TAL_TRY(w, rr.number("w"));
    TAL_TRY(h, rr.number("h"));
    s.rect = Out::Rect{*x, *y, *w, *h};
  }
  return s;
}

}  // namespace

std::expected<TakeManifest, ManifestError> TakeManifest::decode(std::string_view text) {
  using Out = TakeManifest;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(ManifestError{ManifestError::Kind::syntax, "parse error"});
  if (!j.is_object()) return decodeError<Out>("the top level is not an object");
  ObjectReader r(j);
  Out m;
  TAL_TRY(takeID, r.string("take_id"));
  TAL_TRY(t0UTC, r.string("t0_utc"));
  TAL_TRY(t0HostNs, r.uint64("t0_host_ns"));
  TAL_TRY(endedUTC, r.optString("ended_utc"));
  TAL_TRY(video, r.optString("video"));
  TAL_TRY(videoWidth, r.optInteger("video_width"));
  TAL_TRY(videoHeight, r.optInteger("video_height"));
  TAL_TRY(backingScale, r.number("backing_scale"));
  TAL_TRY(targetObj, r.object("target"));
  auto target = decodeTarget(**targetObj);
  if (!target) return std::unexpected(target.error());
  TAL_TRY(layersArr, r.array("layers"));
  for (const auto& l : **layersArr) {
    if (!l.is_string()) return decodeError<Out>("key \"layers\" holds a value that is not a string");
    m.layers.push_back(l.get<std::string>());
  }
  if (const Json* segs = r.find("video_segments"); segs && !segs->is_null()) {
    if (!segs->is_array()) return decodeError<Out>("key \"video_segments\" is not an array");
    std::vector<VideoSegment> list;
    for (const auto& s : *segs) {
      if (!s.is_object()) return decodeError<Out>("key \"video_segments\" holds a value that is not an object");
      ObjectReader sr(s, "video_segments.");
      TAL_TRY(path, sr.string("path"));
      TAL_TRY(start, sr.number("start_pts_ms"));
      TAL_TRY(end, sr.number("end_pts_ms"));
      TAL_TRY(width, sr.integer("width"));
      TAL_TRY(height, sr.integer("height"));
      list.push_back(VideoSegment{*path, *start, *end, *width, *height});
    }
    m.videoSegments = std::move(list);
  }
  TAL_TRY(narration, r.optString("narration"));
  TAL_TRY(narrationStartMs, r.optNumber("narration_start_ms"));
  TAL_TRY(narrationDevice, r.optString("narration_device"));
  if (const Json* cam = r.find("camera"); cam && !cam->is_null()) {
    auto summary = cameraSummaryFromJson(*cam);
    if (!summary) return decodeError<Out>(summary.error());
    m.camera = *summary;
  }
  m.takeID = *takeID;
  m.t0UTC = *t0UTC;
  m.t0HostNs = *t0HostNs;
  m.endedUTC = *endedUTC;
  m.video = *video;
  m.videoWidth = *videoWidth;
  m.videoHeight = *videoHeight;
  m.backingScale = *backingScale;
  m.target = *target;
  m.narration = *narration;
  m.narrationStartMs = *narrationStartMs;
  m.narrationDevice = *narrationDevice;
  return m;
}

#undef TAL_TRY

std::expected<void, ManifestError> TakeManifest::write(const std::string& takeDir) const {
  auto bytes = encodedJSON();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string path = takeDir + "/take.json";
  auto written = base::writeFileAtomically(path, std::string_view(*bytes));
  if (!written) {
    return std::unexpected(ManifestError{ManifestError::Kind::write,
                                         fmt::format("{}: {} ({})", path, base::describe(written.error().error),
                                                     std::strerror(written.error().errnoValue))});
  }
  return {};
}

std::expected<TakeManifest, ManifestError> TakeManifest::read(const std::string& takeDir) {
  const std::string path = takeDir + "/take.json";
  const auto failure = [&](const std::string& why) {
    return std::unexpected(ManifestError{ManifestError::Kind::read, path + ": " + why});
  };
  // Non-blocking: a FIFO in its place must not hold the reader until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaximumBytes) {
    return failure(fmt::format("larger than {} bytes", kMaximumBytes));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file grew after it was measured.
    if (text.size() > kMaximumBytes) return failure(fmt::format("larger than {} bytes", kMaximumBytes));
  }
  return decode(text);
}

std::vector<std::string> TakeLayers::list(const std::string& takeDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(takeDir) / "layers", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code dirEc;
    if (!fs::is_directory(it->path(), dirEc)) continue;
    names.push_back(name);
  }
  // UTF-8 byte order is code point order.
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = "layers/" + n;
  return names;
}

}  // namespace tal::screen
