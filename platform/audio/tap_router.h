#pragma once
// Where each playback stream of a sound server belongs while muted taps of this process live. A
// muted tap takes the streams it covers to a null sink of its own; with several taps alive at once,
// each moving streams as it pleased would let the last one to move a stream keep it. The router
// holds every muted tap of the process (whatever backend instance or connection made it) and
// answers one sink per stream, so all of them agree:
// - covered by a tap whose I/O runs (read): that tap's sink; of several, the earliest created, so a
//   tap that starts later never takes a stream from one already being read;
// - covered only by taps nobody reads: the earliest created one's sink, which nobody hears;
// - covered by no muted tap: the sink it played on before any tap took it.
// Taps of other processes are out of reach: their sinks count as nobody's origin.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform::audio {

class TapRouter {
 public:
  // The one every backend instance of this process shares.
  static TapRouter& process();

  // A server is known by a key of the caller's (one that tells two servers apart).
  using Server = std::string;
  struct Stream {
    uint32_t index = 0;
    std::optional<int32_t> pid;  // unknown: covered by every tap
    std::string sink;            // the sink it plays on now
    bool onTapSink = false;      // that sink is some tap's null sink, never an origin
  };

  // Answers the tap's id (never 0); ids grow in creation order.
  uint64_t addTap(const Server& server, std::string sink, std::set<int32_t> excludedPids);
  void removeTap(const Server& server, uint64_t tap);
  void setRead(const Server& server, uint64_t tap, bool read);

  struct Move {
    std::string sink;
    bool toTap = false;  // to a live tap's sink rather than back to an origin
    bool operator==(const Move&) const = default;
  };
  // Where `stream` belongs, or nothing to leave it where it plays. Notes the sink a stream leaves
  // for its first tap, and forgets it once the stream is back there.
  std::optional<Move> route(const Server& server, const Stream& stream);
  // A stream the server would not move to `sink` is never sent there again (until a tap makes
  // that sink anew): it stays where it plays, audible and untapped.
  void refused(const Server& server, uint32_t index, const std::string& sink);
  // Forgets a stream that ended (the server never reuses its index).
  void forget(const Server& server, uint32_t index);
  // Drops what is known of a server no tap uses any more.
  void forgetIfIdle(const Server& server);
  // Taps known for `server`.
  size_t tapCount(const Server& server) const;

 private:
  struct Tap {
    std::string sink;
    std::set<int32_t> excludedPids;
    bool read = false;
  };
  struct State {
    std::map<uint64_t, Tap> taps;
    std::map<uint32_t, std::string> origins;
    std::set<std::pair<uint32_t, std::string>> refused;
  };

  mutable std::mutex mu_;
  uint64_t nextTap_ = 1;
  std::map<Server, State> servers_;
};

}  // namespace platform::audio
