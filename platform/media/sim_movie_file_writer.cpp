#include "platform/media/sim_movie_file_writer.h"

#include <filesystem>
#include <fstream>

namespace platform::media {

class SimMovieFileWriter : public MovieFileWriter {
 public:
  SimMovieFileWriter(SimMovieFileWriterFactory& factory, SimWriterScript script, std::shared_ptr<SimWriterRecord> r)
      : factory_(factory), script_(std::move(script)), record_(std::move(r)) {}

  void setShouldOptimizeForNetworkUse(bool on) override { withRecord([&](auto& r) { r.optimizeForNetworkUse = on; }); }
  void setMovieFragmentInterval(std::optional<MediaTime> interval) override {
    withRecord([&](auto& r) { r.fragmentInterval = interval; });
  }
  bool canApply(const InputSettings&) const override { return !script_.refuseSettings; }
  bool canAdd(const InputDescription&) const override { return !script_.refuseInput; }
  InputID add(const InputDescription& description) override {
    InputID id = 0;
    withRecord([&](auto& r) {
      id = static_cast<InputID>(r.inputs.size());
      r.inputs.push_back(description);
    });
    return id;
  }

  bool startWriting() override {
    if (script_.startFails) {
      fail(script_.startError);
      return false;
    }
    std::ofstream(record_->path, std::ios::binary | std::ios::trunc);
    withRecord([&](auto& r) {
      r.started = true;
      r.status = WriterStatus::kWriting;
    });
    return true;
  }
  void startSession(MediaTime t) override { withRecord([&](auto& r) { r.sessionStart = t; }); }
  WriterStatus status() const override {
    std::lock_guard lock(factory_.mu_);
    return record_->status;
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(factory_.mu_);
    return record_->error;
  }

  bool isReadyForMoreMediaData(InputID) const override {
    return !script_.notReady && status() == WriterStatus::kWriting;
  }
  bool append(InputID, std::shared_ptr<const video::PixelBuffer> buffer, MediaTime t) override {
    if (status() != WriterStatus::kWriting || !buffer) return false;
    if (script_.failAppendAt && appends_++ == *script_.failAppendAt) {
      fail(script_.appendError);
      return false;
    }
    withRecord([&](auto& r) { r.samples.push_back({buffer->width(), buffer->height(), buffer->format(), t}); });
    std::ofstream(record_->path, std::ios::binary | std::ios::app) << std::string(script_.bytesPerSample, 'x');
    return true;
  }

  bool appendAudio(InputID, std::span<const int16_t> pcm, MediaTime t) override {
    if (status() != WriterStatus::kWriting) return false;
    if (script_.failAppendAt && appends_++ == *script_.failAppendAt) {
      fail(script_.appendError);
      return false;
    }
    withRecord([&](auto& r) { r.audio.push_back({std::vector<int16_t>(pcm.begin(), pcm.end()), t}); });
    std::ofstream(record_->path, std::ios::binary | std::ios::app) << std::string(script_.bytesPerSample, 'x');
    return true;
  }

  void endSession(MediaTime t) override { withRecord([&](auto& r) { r.sessionEnd = t; }); }
  void markAsFinished(InputID) override { withRecord([&](auto& r) { r.markedFinished = true; }); }
  void finishWriting(std::function<void()> completion) override {
    withRecord([&](auto& r) { ++r.finishCalls; });
    // The completion owns what it touches: the writer may be gone when a held one runs.
    auto settle = [&mu = factory_.mu_, record = record_, status = script_.finishStatus, error = script_.finishError,
                   completion = std::move(completion)] {
      {
        std::lock_guard lock(mu);
        record->status = status;
        if (status == WriterStatus::kFailed) record->error = error;
      }
      completion();
    };
    if (script_.holdFinish) {
      std::lock_guard lock(factory_.mu_);
      factory_.held_.push_back(std::move(settle));
    } else {
      settle();
    }
  }
  void cancelWriting() override {
    withRecord([&](auto& r) {
      r.cancelled = true;
      r.status = WriterStatus::kCancelled;
    });
  }

 private:
  template <typename F>
  void withRecord(F f) {
    std::lock_guard lock(factory_.mu_);
    f(*record_);
  }
  void fail(std::optional<std::string> error) {
    std::lock_guard lock(factory_.mu_);
    record_->status = WriterStatus::kFailed;
    record_->error = std::move(error);
  }

  SimMovieFileWriterFactory& factory_;
  const SimWriterScript script_;
  std::shared_ptr<SimWriterRecord> record_;
  int appends_ = 0;
};

void SimMovieFileWriterFactory::script(const std::string& fileName, SimWriterScript s) {
  std::lock_guard lock(mu_);
  scripts_[fileName] = std::move(s);
}

void SimMovieFileWriterFactory::setDefaultScript(SimWriterScript s) {
  std::lock_guard lock(mu_);
  defaultScript_ = std::move(s);
}

std::expected<std::unique_ptr<MovieFileWriter>, std::string> SimMovieFileWriterFactory::create(
    const std::string& path, FileType) {
  SimWriterScript s;
  auto record = std::make_shared<SimWriterRecord>();
  record->path = path;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(std::filesystem::path(path).filename().string());
    s = it != scripts_.end() ? it->second : defaultScript_;
    if (s.createError) return std::unexpected(*s.createError);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return std::unexpected("file exists: " + path);
    records_.push_back(record);
  }
  return std::make_unique<SimMovieFileWriter>(*this, std::move(s), std::move(record));
}

std::vector<SimWriterRecord> SimMovieFileWriterFactory::records() const {
  std::lock_guard lock(mu_);
  std::vector<SimWriterRecord> out;
  for (const auto& r : records_) out.push_back(*r);
  return out;
}

int SimMovieFileWriterFactory::releaseFinishes() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& f : held) f();
  return static_cast<int>(held.size());
}

}  // namespace platform::media
