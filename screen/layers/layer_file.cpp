#include "screen/layers/layer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tal::screen {

namespace {
LayerError posix(int err, const std::string& what) {
  return LayerError{"POSIX", err, what + ": " + std::strerror(err)};
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const char* p, size_t n, int& err) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const LayerError& e) {
  return os << e.description;
}

std::string_view rawValue(LayerEnvelope::Retention r) {
  switch (r) {
    case LayerEnvelope::Retention::sacred:
      return "sacred";
    case LayerEnvelope::Retention::critical:
      return "critical";
    case LayerEnvelope::Retention::derived:
      return "derived";
  }
  return "sacred";
}

std::optional<LayerEnvelope::Retention> retention(std::string_view raw) {
  if (raw == "sacred") return LayerEnvelope::Retention::sacred;
  if (raw == "critical") return LayerEnvelope::Retention::critical;
  if (raw == "derived") return LayerEnvelope::Retention::derived;
  return std::nullopt;
}

OJSON SourceBinding::json() const {
  OJSON::Object o{{"platform", OJSON::s(platform)}, {"boundary_ref", OJSON::s(boundaryRef)}};
  if (publisherInstance) o.emplace_back("publisher_instance", OJSON::s(*publisherInstance));
  return OJSON::object(std::move(o));
}

OJSON CoverageClaim::json() const {
  OJSON::Array s;
  for (const auto& span : spans) {
    s.push_back(OJSON::object({{"start_utc", OJSON::s(span.startUTC)}, {"end_utc", OJSON::s(span.endUTC)}}));
  }
  OJSON::Array g;
  for (const auto& gap : gaps) {
    OJSON::Object o{
        {"start_utc", OJSON::s(gap.startUTC)}, {"end_utc", OJSON::s(gap.endUTC)}, {"reason", OJSON::s(gap.reason)}};
    if (gap.bundleID) o.emplace_back("bundle_id", OJSON::s(*gap.bundleID));
    g.push_back(OJSON::object(std::move(o)));
  }
  return OJSON::object({{"spans", OJSON::array(std::move(s))}, {"gaps", OJSON::array(std::move(g))}});
}

OJSON LayerEnvelope::json(const std::optional<CoverageClaim>& claim) const {
  OJSON::Object o{
      {"$schema_version", OJSON::i(1)},
      {"layer_id", OJSON::s(layerID)},
      {"conversation_id", OJSON::s(conversationID)},
      {"kind", OJSON::s(kind)},
      {"modality", OJSON::s("json")},
      {"mime", OJSON::s("application/x-ndjson")},
      {"language", OJSON::null()},
      {"label", OJSON::s(label)},
      {"origin", OJSON::s("captured")},
      {"retention_class", OJSON::s(rawValue(retention))},
      {"revision", OJSON::i(1)},
      {"status", OJSON::s("active")},
      {"supersedes", OJSON::null()},
      {"derived_from", OJSON::null()},
      {"source_binding", sourceBinding.json()},
      {"lineage", OJSON::array({})},
      {"clock", OJSON::object({{"t0", OJSON::s(t0UTC)},
                               {"class", OJSON::s("wall-clock")},
                               {"offset_ms", OJSON::i(0)},
                               {"drift", OJSON::object({{"ppm", OJSON::i(0)}, {"measured_at", OJSON::s(t0UTC)}})}})},
      {"thumbnail", OJSON::null()},
  };
  if (claim) {
    o.emplace_back("anchors", OJSON::array({}));
    o.emplace_back("coverage", claim->json());
  } else {
    o.emplace_back(
        "anchors",
        OJSON::array({OJSON::object(
            {{"role", OJSON::s("placement")},
             {"selector", OJSON::object({{"type", OJSON::s("time-range")}, {"start_utc", OJSON::s(t0UTC)}})}})}));
  }
  // Every header says how its rows' clock relates to the video's, unless the content says itself.
  const OJSON::Object* c = content.asObject();
  if (c != nullptr && content["clock_drift_method"] == nullptr) {
    OJSON::Object withMethod = *c;
    withMethod.emplace_back("clock_drift_method", OJSON::s("shared-host-clock"));
    o.emplace_back("content", OJSON::object(std::move(withMethod)));
  } else {
    o.emplace_back("content", content);
  }
  return OJSON::object(std::move(o));
}

std::expected<void, LayerError> LayerEnvelope::write(const std::string& layerDir,
                                                     const std::optional<CoverageClaim>& claim) const {
  std::string text = json(claim).pretty();
  text.push_back('\n');
  return AtomicFile::write(text, layerDir + "/layer.json");
}

std::expected<std::unique_ptr<NDJSONAppender>, LayerError> NDJSONAppender::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(posix(errno, "open " + path));
  return std::unique_ptr<NDJSONAppender>(new NDJSONAppender(fd, path));
}

NDJSONAppender::~NDJSONAppender() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, LayerError> NDJSONAppender::append(const OJSON& row) {
  return append(std::span<const OJSON>(&row, 1));
}

std::expected<void, LayerError> NDJSONAppender::append(std::span<const OJSON> rows) {
  if (fd_ < 0) return std::unexpected(LayerError{"NDJSONAppender", 1, "closed"});
  if (rows.empty()) return {};
  std::string buf;
  for (const auto& r : rows) {
    buf += r.compact();
    buf.push_back('\n');
  }
  // The file's end right before this batch: another appender of the same payload may have added
  // rows since the last batch, and a cut must not take them.
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  int err = 0;
  if (!writeAll(fd_, buf.data(), buf.size(), err)) {
    // Cut a partly written batch back off, so the next row starts on a line of its own; without a
    // known end nothing is cut.
    if (sized) (void)::ftruncate(fd_, st.st_size);
    return std::unexpected(posix(err, "write " + lastComponent(path_)));
  }
  bytesWritten_ += static_cast<int64_t>(buf.size());
  rowsWritten_ += static_cast<int64_t>(rows.size());
  return {};
}

bool NDJSONAppender::sync() {
  if (fd_ < 0) return false;
  return ::fsync(fd_) == 0;
}

void NDJSONAppender::closeFile() {
  if (fd_ < 0) return;
  (void)::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, LayerError> AtomicFile::write(std::string_view text, const std::string& target) {
  const std::string tmp = directoryOf(target) + "/." + lastComponent(target) + ".tmp-" + std::to_string(::getpid());
  // A temporary left by an earlier crash of this process id is replaced; the exclusive, no-follow
  // create then guarantees the bytes go into a fresh file of ours, not through a planted link.
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = 0;
  if (fd < 0 || !writeAll(fd, text.data(), text.size(), err)) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
    return std::unexpected(LayerError{"AtomicFile", 1, "create " + tmp});
  }
  (void)::fsync(fd);  // best effort: a failed flush does not stop the replacement
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int renameErr = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(posix(renameErr, "rename " + target));
  }
  return {};
}

std::expected<std::unique_ptr<LayerFile>, LayerError> LayerFile::create(const std::string& layersDir,
                                                                        LayerEnvelope envelope,
                                                                        const std::string& payloadName) {
  const std::string dir = layersDir + "/" + envelope.folderName();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(LayerError{"POSIX", ec.value(), "mkdir " + dir + ": " + ec.message()});
  auto log = NDJSONAppender::open(dir + "/" + payloadName);
  if (!log) return std::unexpected(log.error());
  if (auto w = envelope.write(dir, std::nullopt); !w) return std::unexpected(w.error());
  return std::unique_ptr<LayerFile>(new LayerFile(std::move(envelope), dir, std::move(*log)));
}

}  // namespace tal::screen
