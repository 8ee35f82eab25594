#pragma once
// M4A files through FFmpeg: the ipod muxer writing fragments (an empty movie box up front, so a
// file cut short stays readable up to its last fragment) and FFmpeg's own AAC-LC encoder. Appended
// PCM waits in a bounded queue for the writer's encoding thread, which encodes it in 1024-frame
// blocks; the samples run on without gaps from time 0 of the session. The input takes real-time
// data: while the queue is full it is not ready, and an append is refused rather than waited for.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/media/movie_file_writer.h"

namespace platform::media {

struct AacFileWriterOptions {
  // Appended buffers waiting for the encoder (100 buffers of 10 ms: a second).
  size_t queueCapacity = 100;
  // Runs on the encoding thread before each buffer is encoded; tests hold the encoder there.
  std::function<void()> beforeEncode;
};

std::unique_ptr<MovieFileWriter> makeFfmpegAacFileWriter(std::string path, AacFileWriterOptions options = {});

}  // namespace platform::media
