#pragma once
// What libavformat is handed for a file path. It reads whatever comes before the first colon as a
// protocol ("pipe:", "http:", or "10" in "10:30.mov"), so every path goes through its file protocol
// by name; that protocol strips the prefix and opens the rest as it stands. Files that are read are
// never handed over by name: libavformat reads the descriptor that was checked.

#include <string>

namespace platform::media {

inline std::string ffmpegFileUrl(const std::string& path) {
  return "file:" + path;
}

}  // namespace platform::media
