#include "platform/media/ffmpeg_aac_file_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/ffmpeg_file_url.h"
#include "platform/media/ffmpeg_output_file.h"

namespace platform::media {

namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

class FfmpegAacFileWriter final : public MovieFileWriter {
 public:
  FfmpegAacFileWriter(std::string path, AacFileWriterOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}
  ~FfmpegAacFileWriter() override {
    stopEncoder(true);
    release();
  }

  void setShouldOptimizeForNetworkUse(bool) override {}
  void setMovieFragmentInterval(std::optional<MediaTime> interval) override { fragmentInterval_ = interval; }

  bool canApply(const InputSettings& settings) const override {
    const auto* a = std::get_if<AacAudioSettings>(&settings);
    return a != nullptr && a->sampleRate > 0 && a->sampleRate <= 96000 && a->channels >= 1 && a->channels <= 2 &&
           a->bitRate > 0;
  }
  bool canAdd(const InputDescription& description) const override {
    std::lock_guard lock(mu_);
    return status_ == WriterStatus::kUnknown && !settings_ && canApply(description.settings);
  }
  InputID add(const InputDescription& description) override {
    settings_ = std::get<AacAudioSettings>(description.settings);
    return 0;
  }

  bool startWriting() override {
    std::lock_guard lock(mu_);
    std::string error = open();
    if (!error.empty()) {
      release();
      status_ = WriterStatus::kFailed;
      error_ = error;
      return false;
    }
    status_ = WriterStatus::kWriting;
    encoder_ = std::thread([this] { encodeLoop(); });
    pthread_setname_np(encoder_.native_handle(), "tal-aac-enc");  // told apart in a profile (15 characters at most)
    return true;
  }
  void startSession(MediaTime) override {}
  WriterStatus status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(mu_);
    return error_;
  }
  bool isReadyForMoreMediaData(InputID input) const override {
    std::lock_guard lock(mu_);
    return input == 0 && status_ == WriterStatus::kWriting && !finished_ && queue_.size() < options_.queueCapacity;
  }
  bool append(InputID, std::shared_ptr<const video::PixelBuffer>, MediaTime) override { return false; }

  // Never waits for the encoder: a full queue refuses the buffer.
  bool appendAudio(InputID input, std::span<const int16_t> pcm, MediaTime) override {
    {
      std::lock_guard lock(mu_);
      if (input != 0 || status_ != WriterStatus::kWriting || finished_) return false;
      if (queue_.size() >= options_.queueCapacity) return false;
      queue_.emplace_back(pcm.begin(), pcm.end());
    }
    queued_.notify_one();
    return true;
  }

  void endSession(MediaTime) override {}
  void markAsFinished(InputID) override {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  void finishWriting(std::function<void()> completion) override {
    // What was appended is encoded before the file is closed.
    stopEncoder(false);
    {
      std::lock_guard lock(mu_);
      if (status_ == WriterStatus::kWriting) {
        std::string error;
        const int channels = settings_->channels;
        if (!pending_.empty()) error = encode(pending_.data(), static_cast<int>(pending_.size()) / channels);
        pending_.clear();
        if (error.empty()) error = drain(nullptr);
        if (error.empty()) {
          if (int rc = av_write_trailer(fmt_); rc < 0) error = "cannot finish the file: " + averror(rc);
        }
        fmt_->pb = nullptr;
        if (std::string closed = output_->close(); !closed.empty() && error.empty()) {
          error = "cannot close the file: " + closed;
        }
        release();
        if (!error.empty()) {
          fail(std::move(error));
        } else {
          status_ = WriterStatus::kCompleted;
        }
      }
    }
    completion();
  }
  void cancelWriting() override {
    stopEncoder(true);
    std::lock_guard lock(mu_);
    release();
    if (status_ == WriterStatus::kWriting || status_ == WriterStatus::kUnknown) status_ = WriterStatus::kCancelled;
  }

 private:
  std::string open() {
    if (!settings_) return "no input";
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return "no AAC encoder";
    const std::string url = ffmpegFileUrl(path_);
    if (int rc = avformat_alloc_output_context2(&fmt_, nullptr, "ipod", url.c_str()); rc < 0 || fmt_ == nullptr)
      return "no M4A muxer";
    codec_ = avcodec_alloc_context3(codec);
    codec_->sample_rate = settings_->sampleRate;
    codec_->bit_rate = settings_->bitRate;
    av_channel_layout_default(&codec_->ch_layout, settings_->channels);
    codec_->time_base = AVRational{1, settings_->sampleRate};
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;  // FFmpeg's encoder takes planar floats
    if (int rc = avcodec_open2(codec_, codec, nullptr); rc < 0) return "cannot open the AAC encoder: " + averror(rc);
    stream_ = avformat_new_stream(fmt_, nullptr);
    if (stream_ == nullptr) return "cannot add the audio track";
    avcodec_parameters_from_context(stream_->codecpar, codec_);
    stream_->time_base = codec_->time_base;
    const bool fragmented = fragmentInterval_ && fragmentInterval_->timescale > 0 && fragmentInterval_->value > 0;
    auto output = FfmpegOutputFile::create(path_, fragmented);
    if (!output) return output.error();
    output_ = std::move(*output);
    fmt_->pb = output_->io();
    // Each fragment reaches the file as soon as it is complete, so that a take ended by a crash keeps
    // its narration up to its last whole fragment.
    fmt_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* muxing = nullptr;
    if (fragmented) {
      av_dict_set(&muxing, "movflags", "+empty_moov+default_base_moof", 0);
      av_dict_set(&muxing, "frag_duration",
                  std::to_string(av_rescale(fragmentInterval_->value, 1000000, fragmentInterval_->timescale)).c_str(),
                  0);
    }
    int rc = avformat_write_header(fmt_, &muxing);
    av_dict_free(&muxing);
    if (rc < 0) return "cannot write the file header: " + averror(rc);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return {};
  }

  // The encoding thread: takes buffers off the queue until told to stop and the queue is empty.
  // The encoder and the file are its own while it runs. After a failure it only empties the queue.
  void encodeLoop() {
    for (;;) {
      std::vector<int16_t> pcm;
      {
        std::unique_lock lock(mu_);
        queued_.wait(lock, [&] { return stopEncoder_ || !queue_.empty(); });
        if (queue_.empty()) return;
        pcm = std::move(queue_.front());
        queue_.pop_front();
        if (status_ != WriterStatus::kWriting) continue;
      }
      if (options_.beforeEncode) options_.beforeEncode();
      if (std::string error = encodeAppended(pcm); !error.empty()) {
        std::lock_guard lock(mu_);
        fail(std::move(error));
      }
    }
  }

  // Ends the encoding thread; with `discard`, without encoding what still waits.
  void stopEncoder(bool discard) {
    {
      std::lock_guard lock(mu_);
      if (discard) queue_.clear();
      stopEncoder_ = true;
    }
    queued_.notify_all();
    if (encoder_.joinable()) encoder_.join();
  }

  std::string encodeAppended(const std::vector<int16_t>& pcm) {
    for (int16_t s : pcm) pending_.push_back(static_cast<float>(s) / 32768.0f);
    const size_t block = static_cast<size_t>(codec_->frame_size) * static_cast<size_t>(settings_->channels);
    size_t used = 0;
    std::string error;
    while (error.empty() && pending_.size() - used >= block) {
      error = encode(pending_.data() + used, codec_->frame_size);
      used += block;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return error;
  }

  // Encodes `frames` frames of interleaved floats (one channel, or two as planes below). An empty
  // answer is success.
  std::string encode(const float* samples, int frames) {
    av_frame_unref(frame_);
    frame_->format = codec_->sample_fmt;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = frames;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (int rc = av_frame_get_buffer(frame_, 0); rc < 0) return "cannot encode: " + averror(rc);
    const int channels = codec_->ch_layout.nb_channels;
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
      for (int i = 0; i < frames; ++i) plane[i] = samples[i * channels + c];
    }
    frame_->pts = nextPts_;
    nextPts_ += frames;
    return drain(frame_);
  }

  std::string drain(AVFrame* frame) {
    if (int rc = avcodec_send_frame(codec_, frame); rc < 0) return "cannot encode: " + averror(rc);
    while (true) {
      int rc = avcodec_receive_packet(codec_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return "cannot encode: " + averror(rc);
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      rc = av_interleaved_write_frame(fmt_, packet_);
      if (rc < 0) return "cannot write: " + averror(rc);
    }
  }

  // Under mu_.
  void fail(std::string error) {
    status_ = WriterStatus::kFailed;
    error_ = std::move(error);
  }

  void release() {
    if (fmt_ != nullptr) fmt_->pb = nullptr;
    output_.reset();
    if (fmt_ != nullptr) {
      avformat_free_context(fmt_);
      fmt_ = nullptr;
    }
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  const std::string path_;
  const AacFileWriterOptions options_;
  mutable std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::vector<int16_t>> queue_;
  bool stopEncoder_ = false;
  std::thread encoder_;
  WriterStatus status_ = WriterStatus::kUnknown;
  std::optional<std::string> error_;
  std::optional<MediaTime> fragmentInterval_;
  std::optional<AacAudioSettings> settings_;
  bool finished_ = false;
  AVFormatContext* fmt_ = nullptr;
  std::unique_ptr<FfmpegOutputFile> output_;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<float> pending_;
  int64_t nextPts_ = 0;
};

}  // namespace

std::unique_ptr<MovieFileWriter> makeFfmpegAacFileWriter(std::string path, AacFileWriterOptions options) {
  return std::make_unique<FfmpegAacFileWriter>(std::move(path), std::move(options));
}

}  // namespace platform::media
