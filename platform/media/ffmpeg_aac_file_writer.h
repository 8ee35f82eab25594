#pragma once
// M4A files through FFmpeg: the ipod muxer writing fragments (an empty movie box up front, so a
// file cut short stays readable up to its last fragment) and FFmpeg's own AAC-LC encoder. Appended
// PCM is encoded on the caller's thread in 1024-frame blocks; the samples run on without gaps from
// time 0 of the session.

#include <memory>
#include <string>

#include "platform/media/movie_file_writer.h"

namespace platform::media {

std::unique_ptr<MovieFileWriter> makeFfmpegAacFileWriter(std::string path);

}  // namespace platform::media
