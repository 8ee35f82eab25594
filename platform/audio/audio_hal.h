#pragma once
// Property-level access to the machine's audio hardware: objects (the system, devices, processes,
// process taps, aggregate devices) with typed properties read by four-character selectors,
// property listeners, process taps, private aggregate devices and I/O procedures.
//
// Every call answers with a status (0 for success); nothing throws. Backends: SimAudioHal
// (deterministic, for tests); a sound-server backend can sit behind the same interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tal::base {
class SerialQueue;
}

namespace platform::audio {

using ObjectID = uint32_t;
using OSStatus = int32_t;
using IOProcID = uint64_t;    // 0 names no procedure
using ListenerID = uint64_t;  // 0 names no listener

constexpr uint32_t fourCharCode(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

inline constexpr ObjectID kSystemObject = 1;
inline constexpr ObjectID kUnknownObject = 0;

namespace status {
inline constexpr OSStatus kNoError = 0;
inline constexpr OSStatus kBadObject = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kBadPropertySize = static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kUnsupportedOperation = static_cast<OSStatus>(fourCharCode("unop"));
inline constexpr OSStatus kBadDevice = static_cast<OSStatus>(fourCharCode("!dev"));
inline constexpr OSStatus kIllegalOperation = static_cast<OSStatus>(fourCharCode("nope"));
inline constexpr OSStatus kParameter = -50;
}  // namespace status

namespace scope {
inline constexpr uint32_t kGlobal = fourCharCode("glob");
inline constexpr uint32_t kInput = fourCharCode("inpt");
inline constexpr uint32_t kOutput = fourCharCode("outp");
}  // namespace scope

namespace selector {
// System object
inline constexpr uint32_t kDevices = fourCharCode("dev#");
inline constexpr uint32_t kDefaultInputDevice = fourCharCode("dIn ");
inline constexpr uint32_t kDefaultOutputDevice = fourCharCode("dOut");
inline constexpr uint32_t kTranslatePIDToProcessObject = fourCharCode("id2p");  // qualifier: int32 pid
inline constexpr uint32_t kProcessObjectList = fourCharCode("prs#");
// Devices
inline constexpr uint32_t kDeviceUID = fourCharCode("uid ");            // string
inline constexpr uint32_t kName = fourCharCode("lnam");                 // string
inline constexpr uint32_t kTransportType = fourCharCode("tran");        // u32
inline constexpr uint32_t kNominalSampleRate = fourCharCode("nsrt");    // double
inline constexpr uint32_t kIsRunningSomewhere = fourCharCode("gone");   // u32
inline constexpr uint32_t kIsAlive = fourCharCode("livn");              // u32
inline constexpr uint32_t kDataSource = fourCharCode("ssrc");           // u32, input or output scope
inline constexpr uint32_t kStreamConfiguration = fourCharCode("slay");  // buffer list, input or output
inline constexpr uint32_t kStreams = fourCharCode("stm#");              // object list, input or output
inline constexpr uint32_t kVirtualFormat = fourCharCode("sfmt");        // StreamDescription, on a stream
inline constexpr uint32_t kMute = fourCharCode("mute");                 // u32, settable
inline constexpr uint32_t kVolumeScalar = fourCharCode("volm");         // float32, settable
// Process taps
inline constexpr uint32_t kTapFormat = fourCharCode("tfmt");  // StreamDescription
inline constexpr uint32_t kTapUID = fourCharCode("tuid");     // string
// Process objects
inline constexpr uint32_t kProcessPID = fourCharCode("ppid");              // int32
inline constexpr uint32_t kProcessIsRunningInput = fourCharCode("irip");   // u32
inline constexpr uint32_t kProcessIsRunningOutput = fourCharCode("orip");  // u32
inline constexpr uint32_t kProcessDevices = fourCharCode("pdv#");          // object list, input scope
inline constexpr uint32_t kProcessBundleID = fourCharCode("pbid");         // string
}  // namespace selector

namespace transport {
inline constexpr uint32_t kBuiltIn = fourCharCode("bltn");
inline constexpr uint32_t kAggregate = fourCharCode("grup");
inline constexpr uint32_t kVirtual = fourCharCode("virt");
inline constexpr uint32_t kUSB = fourCharCode("usb ");
inline constexpr uint32_t kBluetooth = fourCharCode("blue");
}  // namespace transport

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = scope::kGlobal;
  uint32_t element = 0;
  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
  friend auto operator<=>(const PropertyAddress&, const PropertyAddress&) = default;
};

inline constexpr uint32_t kFormatLinearPCM = fourCharCode("lpcm");
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// A stream's sample format: 40 bytes, as the hardware layer reports it.
struct StreamDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
  friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
  // Interleaved 32-bit float linear PCM.
  static StreamDescription float32(double rate, uint32_t channels);
};
static_assert(sizeof(StreamDescription) == 40);

// One buffer of an I/O cycle, or one entry of a stream configuration.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// A stream configuration's bytes: a u32 buffer count, padding to 8, then one AudioBuffer per
// buffer (data always null).
std::vector<std::byte> encodeStreamConfiguration(std::span<const uint32_t> channelsPerBuffer);
std::vector<AudioBuffer> decodeStreamConfiguration(std::span<const std::byte> bytes);

struct AudioTimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;  // host clock ticks; 0 when not valid
};

using IOBlock =
    std::function<void(const AudioTimeStamp& now, std::span<const AudioBuffer> input, const AudioTimeStamp& inputTime,
                       std::span<AudioBuffer> output, const AudioTimeStamp& outputTime)>;
using ListenerBlock = std::function<void(std::span<const PropertyAddress> changed)>;

struct TapDescription {
  enum class Mixdown { mono, stereo };
  enum class MuteBehavior { unmuted, muted, mutedWhenTapped };
  // A global tap of every process's output except `processes`.
  Mixdown mixdown = Mixdown::mono;
  std::vector<ObjectID> processes;
  std::string name;
  bool isPrivate = false;
  MuteBehavior muteBehavior = MuteBehavior::unmuted;
  std::string uuid;  // names the tap in an aggregate description
};

struct AggregateDescription {
  struct Tap {
    std::string uid;
    bool drift = false;
  };
  std::string name;
  std::string uid;
  std::string master;  // UID of the main sub-device, whose clock the device follows
  bool isPrivate = false;
  bool stacked = false;
  bool tapAutoStart = false;
  std::vector<std::string> subdevices;  // UIDs
  std::vector<Tap> taps;
};

class AudioHal {
 public:
  virtual ~AudioHal() = default;

  virtual OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                       std::span<const std::byte> qualifier, uint32_t& outSize) = 0;
  // Copies at most ioSize bytes and sets ioSize to the number copied.
  virtual OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                                   std::span<const std::byte> qualifier, uint32_t& ioSize, void* outData) = 0;
  // String-valued properties (names, UIDs, bundle ids); a null string reference gives nothing.
  virtual OSStatus getPropertyString(ObjectID object, const PropertyAddress& address,
                                     std::optional<std::string>& out) = 0;
  virtual OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size,
                                   const void* data) = 0;
  // Whether the object has a value at the address (false for an unknown object).
  virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address, bool& outSettable) = 0;

  // `block` runs on `queue` with the changed addresses; the queue must outlive the listener.
  virtual OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address, tal::base::SerialQueue& queue,
                                       ListenerBlock block, ListenerID& outID) = 0;
  virtual OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) = 0;

  virtual OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) = 0;
  virtual OSStatus destroyProcessTap(ObjectID tap) = 0;
  virtual OSStatus createAggregateDevice(const AggregateDescription& description, ObjectID& outDevice) = 0;
  virtual OSStatus destroyAggregateDevice(ObjectID device) = 0;

  // The block runs on the device's real-time I/O thread.
  virtual OSStatus createIOProcID(ObjectID device, IOBlock block, IOProcID& outID) = 0;
  virtual OSStatus destroyIOProcID(ObjectID device, IOProcID id) = 0;
  virtual OSStatus deviceStart(ObjectID device, IOProcID id) = 0;
  // Returns once no call of the procedure is running or will run.
  virtual OSStatus deviceStop(ObjectID device, IOProcID id) = 0;
};

}  // namespace platform::audio
