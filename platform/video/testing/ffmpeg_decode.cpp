#include "platform/video/testing/ffmpeg_decode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace platform::video::testing {

std::vector<uint8_t> decodeFirstPictureRGB(const std::vector<uint8_t>& annexB, int width, int height) {
  char dir[] = "/tmp/tal-decode-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/units.h264", out = std::string(dir) + "/picture.rgb";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(annexB.data()), static_cast<std::streamsize>(annexB.size()));
  const std::string command =
      "timeout 30 ffmpeg -nostdin -v error -f h264 -i " + in + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -y " + out;
  std::vector<uint8_t> rgb;
  if (std::system(command.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    rgb.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  if (rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) return {};
  return rgb;
}

}  // namespace platform::video::testing
