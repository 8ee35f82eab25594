#pragma once
// What the link road and the chirp need from the discovery side of the helper: the browser's view
// of the visible boxes, the one-shot service resolve, the box's USB cable interfaces and the info
// read over that cable. The discovery code provides the real ones; tests script them.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "pontiq/core/advert.h"
#include "pontiq/core/auto_link.h"
#include "pontiq/core/box_info.h"

namespace pontiq::app {

// One sighting of a box as the browser reports it.
struct FoundRoom {
  core::RoomAdvert advert;
  std::string name;
  std::string type;
  std::string domain;
  uint32_t interfaceIndex = 0;
  std::optional<std::string> interfaceName;
  bool cable = false;     // the chosen sighting is on the box's USB cable interface
  bool autoLink = false;  // the cached auto-link answer
  uint64_t appearance = 0;
  bool operator==(const FoundRoom&) const = default;
};

// The room browser as the link road and the chirp use it; every call on the command queue.
class RoomDirectory {
 public:
  virtual ~RoomDirectory() = default;
  virtual std::optional<FoundRoom> room(const std::string& boxID) const = 0;
  virtual core::AutoLinkLedger& ledger() = 0;
  // Reports what changed since the last report (after a stored auto-link answer).
  virtual void reconcile() = 0;
};

struct ServiceTarget {
  std::string host;  // as the resolve reports it, usually ending in a dot
  int port = 0;
  bool operator==(const ServiceTarget&) const = default;
};

// Blocks its caller for at most the timeout; nothing when no usable answer came in time.
class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  virtual std::optional<ServiceTarget> resolve(const FoundRoom& room, double timeoutSeconds) = 0;
};

// The names of the local interfaces that lead to a box's USB device right now.
class CableInterfaces {
 public:
  virtual ~CableInterfaces() = default;
  virtual std::set<std::string> current() = 0;
};

// The box's info read over its cable, with the authority fingerprint computed from the same reply.
class CableInfoFetch {
 public:
  struct Outcome {
    std::optional<core::BoxInfo> info;
    std::string fingerprint;                                      // with info
    core::RoomErrorCode code = core::RoomErrorCode::unreachable;  // without info
    std::optional<int64_t> retryAfter;
  };
  virtual ~CableInfoFetch() = default;
  virtual Outcome fetch(const std::string& interfaceName, int port, const std::optional<std::string>& certSHA256,
                        double timeoutSeconds) = 0;
};

}  // namespace pontiq::app
