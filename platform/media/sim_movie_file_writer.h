#pragma once
// A deterministic movie writer for tests: scripted refusals and failures per file name, a record of
// every call, and a file on disk that grows with each appended sample (so sizes can be read back).
// Like the real writers, it refuses to create over an existing file.

#include <map>
#include <mutex>
#include <vector>

#include "platform/media/movie_file_writer.h"

namespace platform::media {

struct SimWriterScript {
  std::optional<std::string> createError{};  // create fails with this text
  bool refuseSettings = false;             // canApply answers false
  bool refuseInput = false;                // canAdd answers false
  bool startFails = false;                 // startWriting fails ...
  std::optional<std::string> startError{};   // ... with this error, or none
  bool notReady = false;                   // the input never takes more data
  std::optional<int> failAppendAt{};         // this append (0-based) fails and the writer fails ...
  std::optional<std::string> appendError{};  // ... with this error, or none
  WriterStatus finishStatus = WriterStatus::kCompleted;  // the status a finish ends in
  std::optional<std::string> finishError{};                // with this error, when failed
  bool holdFinish = false;  // the completion waits for SimMovieFileWriterFactory::releaseFinishes
  size_t bytesPerSample = 1000;
};

// What one created writer saw.
struct SimWriterRecord {
  std::string path;
  bool optimizeForNetworkUse = true;
  std::optional<MediaTime> fragmentInterval;
  std::vector<InputDescription> inputs;
  bool started = false;
  std::optional<MediaTime> sessionStart;
  std::optional<MediaTime> sessionEnd;
  struct Sample {
    int width, height;
    video::PixelFormat format;
    MediaTime time;
  };
  std::vector<Sample> samples;
  struct AudioSamples {
    std::vector<int16_t> pcm;
    MediaTime time;
  };
  std::vector<AudioSamples> audio;
  bool markedFinished = false;
  int finishCalls = 0;
  bool cancelled = false;
  WriterStatus status = WriterStatus::kUnknown;
  std::optional<std::string> error;
};

class SimMovieFileWriterFactory : public MovieFileWriterFactory {
 public:
  // The script for files of this name (the last path component); others get the default script.
  void script(const std::string& fileName, SimWriterScript s);
  void setDefaultScript(SimWriterScript s);

  std::expected<std::unique_ptr<MovieFileWriter>, std::string> create(const std::string& path,
                                                                      FileType type) override;

  // Every writer created so far, in order (records outlive their writers).
  std::vector<SimWriterRecord> records() const;
  // Runs the completions held so far, on the calling thread; returns how many ran.
  int releaseFinishes();

 private:
  friend class SimMovieFileWriter;
  mutable std::mutex mu_;
  std::map<std::string, SimWriterScript> scripts_;
  SimWriterScript defaultScript_;
  std::vector<std::shared_ptr<SimWriterRecord>> records_;
  std::vector<std::function<void()>> held_;
};

}  // namespace platform::media
