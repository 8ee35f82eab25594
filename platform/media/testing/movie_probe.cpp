#include "platform/media/testing/movie_probe.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace platform::media::testing {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string runCapturingStdout(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

uint64_t be(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

std::optional<MovieProbe> probeMovie(const std::string& path) {
  char errPath[] = "/tmp/tal-probe-XXXXXX";
  const int fd = ::mkstemp(errPath);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const std::string command =
      "timeout 120 ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,profile,width,height,pix_fmt,time_base,color_primaries,color_transfer,color_space,"
      "color_range,duration,nb_read_frames:packet=pts,dts,duration,flags -of json '" +
      path + "' 2>" + errPath;
  const std::string out = runCapturingStdout(command);
  MovieProbe probe;
  probe.errors = readAll(errPath);
  std::remove(errPath);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return std::nullopt;
  const auto& s = j["streams"][0];
  probe.codecName = text(s, "codec_name");
  probe.profile = text(s, "profile");
  probe.pixFmt = text(s, "pix_fmt");
  probe.timeBase = text(s, "time_base");
  probe.colorPrimaries = text(s, "color_primaries");
  probe.colorTransfer = text(s, "color_transfer");
  probe.colorSpace = text(s, "color_space");
  probe.colorRange = text(s, "color_range");
  probe.width = s.value("width", 0);
  probe.height = s.value("height", 0);
  if (auto n = text(s, "nb_read_frames"); !n.empty()) probe.decodedFrames = std::stoll(n);
  if (auto d = text(s, "duration"); !d.empty()) probe.durationSeconds = std::stod(d);
  if (j.contains("packets")) {
    for (const auto& p : j["packets"]) {
      ProbedPacket packet;
      packet.pts = p.value("pts", int64_t{-1});
      packet.dts = p.value("dts", int64_t{-1});
      packet.duration = p.value("duration", int64_t{-1});
      packet.key = text(p, "flags").find('K') != std::string::npos;
      probe.packets.push_back(packet);
    }
  }
  return probe;
}

std::optional<AudioProbe> probeAudio(const std::string& path) {
  const std::string out = runCapturingStdout(
      "timeout 120 ffprobe -v error -select_streams a:0 -show_entries "
      "stream=codec_name,sample_rate,channels,bit_rate,duration:format=format_name -of json '" +
      path + "' 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return std::nullopt;
  const auto& s = j["streams"][0];
  AudioProbe probe;
  probe.codecName = text(s, "codec_name");
  if (j.contains("format")) probe.formatName = text(j["format"], "format_name");
  probe.sampleRate = std::atoi(text(s, "sample_rate").c_str());
  probe.channels = s.value("channels", 0);
  probe.bitRate = std::atoll(text(s, "bit_rate").c_str());
  probe.durationSeconds = std::atof(text(s, "duration").c_str());
  const std::string volume = runCapturingStdout("timeout 120 ffmpeg -nostdin -hide_banner -i '" + path +
                                                "' -af volumedetect -f null - 2>&1");
  if (auto at = volume.find("max_volume:"); at != std::string::npos)
    probe.maxVolumeDb = std::atof(volume.c_str() + at + 11);
  return probe;
}

std::vector<Fragment> movieFragments(const std::string& path) {
  const std::string file = readAll(path);
  std::vector<Fragment> fragments;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t size = be(file, at, 4);
    const std::string type = file.substr(at + 4, 4);
    size_t header = 8;
    if (size == 1 && at + 16 <= file.size()) {
      size = be(file, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = file.size() - at;
    }
    if (size < header || at + size > file.size()) break;  // cut short: the rest is not a whole box
    if (type == "moof") {
      Fragment f{at, 0};
      // moof > traf > tfdt: walk the children of each container.
      const size_t end = at + size;
      for (size_t c = at + header; c + 8 <= end;) {
        const uint64_t cs = be(file, c, 4);
        if (cs < 8 || c + cs > end) break;
        if (file.compare(c + 4, 4, "traf") == 0) {
          for (size_t t = c + 8; t + 8 <= c + cs;) {
            const uint64_t ts = be(file, t, 4);
            if (ts < 8 || t + ts > c + cs) break;
            if (file.compare(t + 4, 4, "tfdt") == 0 && ts >= 16) {
              const bool v1 = file[t + 8] == 1;
              f.baseMediaDecodeTime = v1 && ts >= 20 ? be(file, t + 12, 8) : be(file, t + 12, 4);
            }
            t += ts;
          }
          break;
        }
        c += cs;
      }
      fragments.push_back(f);
    }
    at += size;
  }
  return fragments;
}

std::optional<ColorAtom> colorAtom(const std::string& path) {
  const std::string file = readAll(path);
  const size_t at = file.find("colr");
  if (at == std::string::npos || at + 14 > file.size()) return std::nullopt;
  ColorAtom a;
  a.type = file.substr(at + 4, 4);
  a.primaries = static_cast<int>(be(file, at + 8, 2));
  a.transfer = static_cast<int>(be(file, at + 10, 2));
  a.matrix = static_cast<int>(be(file, at + 12, 2));
  return a;
}

std::string decodeFirstPicture(const std::string& path, const std::string& pixFmt) {
  return runCapturingStdout("timeout 120 ffmpeg -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt " +
                            pixFmt + " - 2>/dev/null");
}

}  // namespace platform::media::testing
