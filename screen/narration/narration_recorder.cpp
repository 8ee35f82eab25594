#include "screen/narration/narration_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <future>
#include <regex>

namespace tal::screen {

namespace {

using platform::audio::MicrophoneAuthorization;
using platform::media::MediaTime;
using platform::media::WriterStatus;

std::string trimBlanks(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string looseKey(const std::string& s) { return lower(trimBlanks(s)); }

std::string keyWithoutParenthesis(const std::string& s) {
  static const std::regex kTrailingGroup(R"(\s*\([^()]*\)\s*$)");
  return lower(trimBlanks(std::regex_replace(s, kTrailingGroup, "")));
}

std::vector<int64_t> positionsWhere(const std::vector<std::string>& among, auto&& equal) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < among.size(); ++i)
    if (equal(among[i])) out.push_back(static_cast<int64_t>(i));
  return out;
}

// A buffer's presentation time on the host clock, in nanoseconds.
MediaTime presentationTime(uint64_t hostNs) { return MediaTime{static_cast<int64_t>(hostNs), 1'000'000'000}; }

}  // namespace

std::string NarrationFailure::description() const {
  switch (kind) {
    case Kind::kMicrophoneDenied: return "microphone access is " + detail;
    case Kind::kDeviceNotFound: return "microphone " + detail + " is not connected";
    case Kind::kCannotAddInput: return "cannot use the microphone: " + detail;
    case Kind::kWriter: return "narration writer: " + detail;
    case Kind::kNoMicrophone: return "no microphone is available";
  }
  return {};
}

NarrationRecorder::NarrationRecorder(platform::audio::Microphone& microphone,
                                     platform::media::MovieFileWriterFactory& writers,
                                     const std::filesystem::path& outDir, std::optional<std::string> deviceUID,
                                     std::optional<std::string> deviceName, bool deviceNameMissing,
                                     std::function<void(double)> onLevel)
    : microphone_(microphone),
      writers_(writers),
      url_(outDir / kFileName),
      deviceUID_(std::move(deviceUID)),
      deviceNameHint_(std::move(deviceName)),
      deviceNameMissing_(deviceNameMissing),
      onLevel_(std::move(onLevel)) {}

NarrationRecorder::~NarrationRecorder() {
  if (session_) session_->stopRunning();
  queue_.sync([this] { stopped_ = true; });
}

std::string NarrationRecorder::authorization(const platform::audio::Microphone& microphone) {
  switch (microphone.authorizationStatus()) {
    case MicrophoneAuthorization::kNotDetermined: return "not-determined";
    case MicrophoneAuthorization::kRestricted: return "restricted";
    case MicrophoneAuthorization::kDenied: return "denied";
    case MicrophoneAuthorization::kAuthorized: return "granted";
    case MicrophoneAuthorization::kOther: break;
  }
  return "unknown";
}

bool NarrationRecorder::requestAccess(platform::audio::Microphone& microphone) {
  if (microphone.authorizationStatus() == MicrophoneAuthorization::kAuthorized) return true;
  auto answer = std::make_shared<std::promise<bool>>();
  auto granted = answer->get_future();
  microphone.requestAccess([answer](bool g) { answer->set_value(g); });
  return granted.get();
}

std::vector<int64_t> NarrationRecorder::matchingDevices(const std::string& named,
                                                        const std::vector<std::string>& among) {
  if (auto exact = positionsWhere(among, [&](const std::string& n) { return n == named; }); !exact.empty())
    return exact;
  const std::string loose = looseKey(named);
  if (loose.empty()) return {};
  if (auto found = positionsWhere(among, [&](const std::string& n) { return looseKey(n) == loose; });
      !found.empty())
    return found;
  const std::string bare = keyWithoutParenthesis(named);
  if (bare.empty()) return {};
  return positionsWhere(among, [&](const std::string& n) { return keyWithoutParenthesis(n) == bare; });
}

std::optional<int64_t> NarrationRecorder::matchDevice(const std::string& named,
                                                      const std::vector<std::string>& among) {
  auto found = matchingDevices(named, among);
  if (found.empty()) return std::nullopt;
  return found.front();
}

MicrophonePick NarrationRecorder::pick(const std::optional<std::string>& requested,
                                       const std::vector<std::string>& among, bool knownMissing) {
  if (!requested || trimBlanks(*requested).empty()) return MicrophonePick::systemDefault();
  if (knownMissing) return MicrophonePick::fallback();
  if (auto i = matchDevice(*requested, among)) return MicrophonePick::named(*i);
  return MicrophonePick::fallback();
}

void NarrationRecorder::abandon(bool removeFile) {
  if (session_) {
    session_->stopRunning();
    queue_.sync([this] { stopped_ = true; });
  }
  std::unique_ptr<platform::media::MovieFileWriter> writer;
  queue_.sync([&] { writer = std::move(writer_); });
  if (writer) writer->cancelWriting();
  writer.reset();
  if (removeFile) {
    std::error_code ec;
    std::filesystem::remove(url_, ec);
  }
}

std::expected<void, NarrationFailure> NarrationRecorder::start() {
  using Kind = NarrationFailure::Kind;
  if (!requestAccess(microphone_)) return std::unexpected(NarrationFailure{Kind::kMicrophoneDenied, authorization(microphone_)});

  std::optional<platform::audio::MicrophoneDevice> device;
  MicrophonePick how;
  int64_t matches = 1;
  if (deviceUID_) {
    device = microphone_.deviceWithUniqueID(*deviceUID_);
    if (!device) return std::unexpected(NarrationFailure{Kind::kDeviceNotFound, *deviceUID_});
    how = MicrophonePick::uid();
  } else {
    // A name known to be missing is never looked up: another device with that name must not be opened.
    std::vector<platform::audio::MicrophoneDevice> listed;
    if (deviceNameHint_ && !deviceNameMissing_) listed = microphone_.devices();
    std::vector<std::string> names;
    for (const auto& d : listed) names.push_back(d.displayName);
    how = pick(deviceNameHint_, names, deviceNameMissing_);
    if (how.kind == MicrophonePick::Kind::kNamed) {
      device = listed[static_cast<size_t>(how.position)];
      matches = static_cast<int64_t>(matchingDevices(*deviceNameHint_, names).size());
    } else {
      device = microphone_.defaultDevice();
      if (!device) return std::unexpected(NarrationFailure{Kind::kNoMicrophone, {}});
    }
  }

  auto session = microphone_.makeSession(*device);
  if (!session) return std::unexpected(NarrationFailure{Kind::kCannotAddInput, session.error()});
  session_ = std::move(*session);

  std::error_code ec;
  std::filesystem::remove(url_, ec);

  auto created = writers_.create(url_.string(), platform::media::FileType::kM4A);
  if (!created) return std::unexpected(NarrationFailure{Kind::kWriter, created.error()});
  std::unique_ptr<platform::media::MovieFileWriter> writer = std::move(*created);
  writer->setMovieFragmentInterval(MediaTime{1000, 1000});  // fragments of one second
  // From here on a failure stops what was started and removes the file this start created, so
  // nothing stays open or half-written.
  auto fail = [&](Kind kind, std::string detail) {
    if (writer) writer->cancelWriting();
    writer.reset();
    abandon(true);
    return std::unexpected(NarrationFailure{kind, std::move(detail)});
  };

  platform::media::InputDescription description{platform::media::AacAudioSettings{48000, 1, 96000}, true, 48000};
  if (!writer->canAdd(description)) return fail(Kind::kWriter, "cannot add the AAC input");
  const platform::media::InputID input = writer->add(description);
  if (!writer->startWriting()) return fail(Kind::kWriter, writer->error().value_or("startWriting failed"));

  session_->setSampleBufferDelegate([this](const platform::audio::MicrophoneBuffer& b) { captureOutput(b); }, queue_);
  if (!session_->canAddInput()) return fail(Kind::kCannotAddInput, "session refused " + device->displayName);
  session_->addInput();
  if (!session_->canAddOutput()) return fail(Kind::kCannotAddInput, "session refused the audio output");
  session_->addOutput();

  queue_.sync([&] {
    writer_ = std::move(writer);
    input_ = input;
    deviceName_ = device->displayName;
    opened_ = MicrophoneChoice{device->displayName, deviceNameHint_, how, std::max<int64_t>(1, matches)};
  });

  session_->startRunning();
  if (!session_->isRunning()) {
    queue_.sync([&] { opened_.reset(); });
    abandon(true);
    return std::unexpected(NarrationFailure{Kind::kCannotAddInput, "capture session did not start"});
  }
  return {};
}

void NarrationRecorder::captureOutput(const platform::audio::MicrophoneBuffer& buffer) {
  if (stopped_ || !writer_ || !input_) return;
  if (writer_->status() == WriterStatus::kFailed) {
    lastError_ = writer_->error().value_or("writer failed");
    return;
  }
  const uint64_t h = buffer.hostTimeNs;
  if (!startHostNs_) {
    startHostNs_ = h;
    writer_->startSession(presentationTime(h));
    levelWindowStart_ = h;
  }
  if (onLevel_) {
    for (int16_t s : buffer.samples)
      levelPeak_ = std::max(levelPeak_, static_cast<float>(std::abs(static_cast<int>(s))) / 32768.0f);
    if (h - levelWindowStart_ >= kLevelInterval) {
      double level = -90;
      if (levelPeak_ > 0) level = std::max(-90.0, 20.0 * std::log10(static_cast<double>(levelPeak_)));
      levelPeak_ = 0;
      levelWindowStart_ = h;
      onLevel_(level);
    }
  }
  // The input expects real-time data: when it is not ready the buffer is dropped, never queued.
  if (!writer_->isReadyForMoreMediaData(*input_)) return;
  if (writer_->appendAudio(*input_, buffer.samples, presentationTime(h))) {
    samples_ += static_cast<int64_t>(buffer.samples.size());
  } else {
    lastError_ = writer_->error().value_or("append returned false");
  }
}

NarrationSummary NarrationRecorder::stop() {
  if (session_) session_->stopRunning();
  std::unique_ptr<platform::media::MovieFileWriter> writer;
  std::optional<platform::media::InputID> input;
  bool hadSample = false;
  queue_.sync([&] {
    stopped_ = true;
    writer = std::move(writer_);
    input = input_;
    hadSample = startHostNs_.has_value();
  });
  if (writer && !hadSample) {
    writer->cancelWriting();
    writer.reset();
    std::error_code ec;
    std::filesystem::remove(url_, ec);
  }
  if (writer && hadSample && input && writer->status() == WriterStatus::kWriting) {
    writer->markAsFinished(*input);
    std::promise<void> done;
    writer->finishWriting([&done] { done.set_value(); });
    done.get_future().wait();
    if (writer->status() != WriterStatus::kCompleted) {
      std::string error =
          writer->error().value_or(fmt::format("finish status {}", static_cast<int>(writer->status())));
      queue_.sync([&] { lastError_ = std::move(error); });
    }
  }
  writer.reset();
  NarrationSummary summary;
  queue_.sync([&] {
    summary = NarrationSummary{url_.filename().string(), startHostNs_, samples_, deviceName_, lastError_};
  });
  return summary;
}

std::optional<MicrophoneChoice> NarrationRecorder::choice() {
  std::optional<MicrophoneChoice> c;
  queue_.sync([&] { c = opened_; });
  return c;
}

}  // namespace tal::screen
