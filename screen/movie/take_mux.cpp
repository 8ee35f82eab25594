#include "screen/movie/take_mux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "screen/capture/take_manifest.h"

namespace tal::screen::TakeMux {

namespace media = platform::media;

std::string Failure::description() const {
  switch (kind) {
    case Kind::manifest:
      return "take.json: " + text;
    case Kind::missingFile:
      return "missing " + text;
    case Kind::export_:
      return "export failed: " + text;
    case Kind::noVideo:
      return "the take has no video";
    case Kind::media:
      return text;
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << f.description();
}

bool Stop::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  cancel_.store(true, std::memory_order_relaxed);
  return making_.has_value();
}

void Stop::removeNow() {
  std::lock_guard lock(mu_);
  if (making_) ::unlink(making_->c_str());
}

bool Stop::begin(const std::string& path) {
  std::lock_guard lock(mu_);
  if (requested_) return false;
  making_ = path;
  return true;
}

int Stop::finish(const std::string& movie, const std::string& output) {
  std::lock_guard lock(mu_);
  if (requested_) return ECANCELED;
  return ::rename(movie.c_str(), output.c_str()) == 0 ? 0 : errno;
}

void Stop::end() {
  std::lock_guard lock(mu_);
  making_.reset();
}

namespace {

Failure fail(Failure::Kind kind, std::string text = {}) { return Failure{kind, std::move(text)}; }

// Paths in take.json name files of the take directory itself: anything else (a folder, "..", an
// absolute path) would read outside the take.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Why the take's file at `path` cannot be read: nothing when it is a regular file; an empty text
// when there is no such file. Anything but a regular file is never opened (a device may act on an
// open), and the open does not block: a FIFO would hold the reader until a writer came.
std::optional<std::string> unreadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  // What was opened may not be what was looked at.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return "not a regular file";
  return std::nullopt;
}

// "missing <name>", and why when the file is there but cannot be read.
Failure missing(const std::string& name, const std::string& why) {
  return Failure{Failure::Kind::missingFile, why.empty() ? name : name + ": " + why};
}

struct FileIdentity {
  dev_t dev;
  ino_t ino;
  bool regular;
};
std::optional<FileIdentity> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

std::atomic<uint64_t> gTemporaryCounter{0};

// The take's clock counts signed 64-bit nanoseconds from t0: a time beyond that is no moment of
// the take, and would overflow the movie's own arithmetic.
bool isTakeTime(double ms) {
  constexpr double kLongestMs = 9223372036854775807.0 / 1e6;
  return std::isfinite(ms) && std::fabs(ms) <= kLongestMs;
}

}  // namespace

std::expected<Result, Failure> mux(const std::string& takeDir, const std::string& output,
                                   media::MovieComposer& composer, std::ostream& reports, Stop* stop) {
  using Kind = Failure::Kind;
  const auto under = [&](const std::string& name) { return takeDir + "/" + name; };

  auto manifest = TakeManifest::read(takeDir);
  if (!manifest) {
    std::string text = manifest.error().description();
    if (text.starts_with("take.json: ")) text.erase(0, 11);
    return std::unexpected(fail(Kind::manifest, std::move(text)));
  }
  const auto refused = [](std::string text) { return std::unexpected(fail(Kind::manifest, std::move(text))); };
  const auto notATime = [&](const char* key) {
    return refused(fmt::format("key \"{}\" is not a time the take can hold", key));
  };
  // A take that says when it ended holds nothing that starts after its end (the texts keep whole
  // milliseconds, hence the one of slack). Times that cannot be read are errors: a check they
  // switched off would let a wrong start make a movie of years.
  std::optional<double> lastMs;
  if (manifest->endedUTC) {
    const auto t0 = RFC3339::parse(manifest->t0UTC);
    if (!t0) return refused("key \"t0_utc\" is not an RFC 3339 time");
    const auto ended = RFC3339::parse(*manifest->endedUTC);
    if (!ended) return refused("key \"ended_utc\" is not an RFC 3339 time");
    if (*ended < *t0) return refused("key \"ended_utc\" is earlier than \"t0_utc\"");
    lastMs = (ended->secondsSince1970 - t0->secondsSince1970) * 1000 + 1;
  }
  const auto holds = [&](double ms) { return isTakeTime(ms) && (!lastMs || ms <= *lastMs); };
  if (manifest->videoSegments) {
    for (const auto& s : *manifest->videoSegments) {
      if (!holds(s.startPtsMs)) return notATime("video_segments.start_pts_ms");
      // Each segment also says where it ends, which bounds its start when the take does not.
      if (s.startPtsMs > s.endPtsMs) {
        return refused("key \"video_segments.start_pts_ms\" is later than the segment's \"end_pts_ms\"");
      }
    }
  }
  if (manifest->narrationStartMs && !holds(*manifest->narrationStartMs)) return notATime("narration_start_ms");
  if (!manifest->video) return std::unexpected(fail(Kind::noVideo));

  struct Entry {
    std::string path;
    double startPtsMs = 0;
  };
  std::vector<Entry> entries;
  if (manifest->videoSegments) {
    for (const auto& s : *manifest->videoSegments) entries.push_back({s.path, s.startPtsMs});
  } else {
    entries.push_back({*manifest->video, 0});
  }

  if (const auto out = identity(output)) {
    // The finished movie is renamed over the output: only a file (or a link to one) is replaced,
    // never a FIFO, a device or a folder standing there.
    if (!out->regular) return std::unexpected(fail(Kind::export_, output + " is not a regular file"));
    // An output that is one of the take's own files would replace it.
    std::vector<std::string> names{"take.json"};
    for (const auto& e : entries) names.push_back(e.path);
    if (manifest->narration) names.push_back(*manifest->narration);
    for (const auto& name : names) {
      if (!isPlainName(name)) continue;
      const auto in = identity(under(name));
      if (in && in->dev == out->dev && in->ino == out->ino) {
        return std::unexpected(fail(Kind::export_, "the output is the take's " + name));
      }
    }
  }

  media::MutableComposition composition;
  const auto videoTrack = composition.addTrack(media::MediaType::kVideo);
  if (!videoTrack) return std::unexpected(fail(Kind::export_, "cannot add a video track"));
  for (const auto& e : entries) {
    if (!isPlainName(e.path)) return std::unexpected(fail(Kind::missingFile, e.path));
    if (const auto why = unreadable(under(e.path))) return std::unexpected(missing(e.path, *why));
    auto tracks = composer.loadTracks(under(e.path), media::MediaType::kVideo);
    if (!tracks) return std::unexpected(fail(Kind::media, tracks.error().description));
    if (tracks->empty()) return std::unexpected(fail(Kind::missingFile, e.path + " video track"));
    auto range = composer.loadTimeRange(tracks->front());
    if (!range) return std::unexpected(fail(Kind::media, range.error().description));
    if (media::compareTimes(range->duration, {0, 1}) <= 0) continue;
    media::MediaTime at{std::llround(e.startPtsMs * 90), 90000};
    const auto* track = composition.track(*videoTrack);
    if (!track->isEmpty() && media::compareTimes(track->timeRange().duration, at) > 0) {
      at = media::convertTime(track->timeRange().duration, 90000);
    }
    if (auto inserted = composition.insertTimeRange(*videoTrack, *range, tracks->front(), at); !inserted) {
      return std::unexpected(fail(Kind::media, inserted.error().description));
    }
  }
  if (composition.track(*videoTrack)->isEmpty()) return std::unexpected(fail(Kind::noVideo));
  // A take that does not say when it ended ends with its last segment, which bounds the narration's
  // start as the end would.
  const media::MediaTime narrationOffset{std::llround(manifest->narrationStartMs.value_or(0) * 48), 48000};
  if (!lastMs && manifest->narrationStartMs &&
      media::compareTimes(narrationOffset, composition.track(*videoTrack)->timeRange().duration) > 0) {
    return notATime("narration_start_ms");
  }

  bool narration = false;
  if (manifest->narration) {
    const std::string& name = *manifest->narration;
    const auto report = [&](const std::string& text) {
      // The text may quote a name from take.json: a line for a person, with its controls escaped.
      reports << "narration skipped, muxing video only: " << base::printable(text) << "\n";
      reports.flush();
    };
    [&] {
      if (!isPlainName(name)) {
        report(fail(Kind::missingFile, name).description());
        return;
      }
      if (const auto why = unreadable(under(name))) {
        report(missing(name, *why).description());
        return;
      }
      auto tracks = composer.loadTracks(under(name), media::MediaType::kAudio);
      if (!tracks) {
        report(tracks.error().description);
        return;
      }
      if (tracks->empty()) return;
      const auto audioTrack = composition.addTrack(media::MediaType::kAudio);
      if (!audioTrack) return;
      auto range = composer.loadTimeRange(tracks->front());
      if (!range) {
        report(range.error().description);
        composition.removeTrack(*audioTrack);
        return;
      }
      std::expected<void, media::MediaError> inserted;
      if (narrationOffset.value >= 0) {
        inserted = composition.insertTimeRange(*audioTrack, *range, tracks->front(), narrationOffset);
      } else {
        // The narration began before t0: its first |narrationOffset| are cut.
        const media::MediaTime start = media::subtractTimes(range->start, narrationOffset);
        const media::MediaTime end = media::rangeEnd(*range);
        const media::MediaTime length = media::subtractTimes(end, start);
        if (media::compareTimes(length, {0, 1}) > 0) {
          inserted = composition.insertTimeRange(*audioTrack, media::TimeRange{start, length}, tracks->front(),
                                                 media::MediaTime{0, 48000});
        }
      }
      if (!inserted) {
        report(inserted.error().description);
        composition.removeTrack(*audioTrack);
        return;
      }
      narration = !composition.track(*audioTrack)->isEmpty();
    }();
  }

  if (!composer.canExportPassthrough()) return std::unexpected(fail(Kind::export_, "no passthrough export session"));
  // The movie is made beside the output and replaces it only when complete: a failed export leaves
  // an earlier output as it was.
  const std::string temporary =
      fmt::format("{}.tmp-{}-{}", output, ::getpid(), gTemporaryCounter.fetch_add(1, std::memory_order_relaxed));
  // A stop from here on finds the unfinished movie to remove; one that came first leaves none begun.
  if (stop != nullptr && !stop->begin(temporary)) return std::unexpected(fail(Kind::export_, "interrupted"));
  struct Ended {
    Stop* stop;
    ~Ended() {
      if (stop != nullptr) stop->end();
    }
  } ended{stop};
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(fail(Kind::export_, fmt::format("cannot create {}: {}", temporary, std::strerror(errno))));
  }
  ::close(fd);
  media::ExportSettings settings;
  settings.outputPath = temporary;
  settings.fileType = media::FileType::kQuickTimeMovie;
  settings.shouldOptimizeForNetworkUse = false;
  if (stop != nullptr) settings.cancel = stop->cancel();
  const auto exported = composer.exportPassthrough(composition, settings);
  if (exported.status != media::ExportStatus::kCompleted) {
    ::unlink(temporary.c_str());
    if (exported.status == media::ExportStatus::kCancelled && settings.cancel != nullptr &&
        settings.cancel->load(std::memory_order_relaxed)) {
      return std::unexpected(fail(Kind::export_, "interrupted"));
    }
    return std::unexpected(fail(Kind::export_, exported.error ? exported.error->description
                                                              : fmt::format("status {}", static_cast<int>(exported.status))));
  }
  const int renamed = stop != nullptr ? stop->finish(temporary, output)
                                      : (::rename(temporary.c_str(), output.c_str()) == 0 ? 0 : errno);
  if (renamed != 0) {
    ::unlink(temporary.c_str());
    if (renamed == ECANCELED) return std::unexpected(fail(Kind::export_, "interrupted"));
    return std::unexpected(fail(Kind::export_, fmt::format("cannot replace {}: {}", output, std::strerror(renamed))));
  }
  // A take file cut short (a crash or a full disk while it was recorded, or one shrinking as it was
  // read) gave only what it holds whole: the caller learns that the movie is shorter.
  for (const auto& cut : exported.cutSources) {
    std::string name = cut.path;
    if (name.starts_with(takeDir + "/")) name.erase(0, takeDir.size() + 1);
    if (cut.type == media::MediaType::kVideo) {
      reports << fmt::format("the take's movie was cut: {} keeps {} picture{}\n", base::printable(name), cut.samples,
                             cut.samples == 1 ? "" : "s");
    } else {
      reports << fmt::format("the take's narration was cut: {} keeps {:.1f} s\n", base::printable(name),
                             media::secondsOf(cut.span));
    }
  }
  reports.flush();
  // The movie's own duration, as its header says: the composition's, at the movie's timescale.
  const media::MediaTime duration = exported.duration.value_or(composition.duration());
  return Result{output, media::secondsOf(duration) * 1000, static_cast<int64_t>(entries.size()), narration};
}

}  // namespace tal::screen::TakeMux
