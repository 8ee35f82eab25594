#pragma once
// Deterministic audio hardware for tests: an object graph of devices and processes, scripted
// statuses per call, I/O cycles with reproducible input buffers (run on the caller's thread or on
// an I/O thread of the sim's own), property notifications, and counts of live objects so a test
// can prove that a failed start leaves nothing behind.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/audio/audio_hal.h"

namespace platform::audio {

class SimAudioHal final : public AudioHal {
 public:
  enum class Call {
    getPropertyDataSize,
    getPropertyData,
    getPropertyString,
    setPropertyData,
    addPropertyListener,
    removePropertyListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    destroyIOProcID,
    deviceStart,
    deviceStop,
    hasProperty,
    isPropertySettable,
  };

  struct Device {
    std::optional<std::string> uid;
    std::optional<std::string> name;
    uint32_t transport = transport::kBuiltIn;
    double nominalRate = 48000;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 2;
    bool runningSomewhere = false;
    std::optional<uint32_t> inputDataSource;
    std::optional<uint32_t> outputDataSource;
  };

  struct Process {
    int32_t pid = 0;
    std::optional<std::string> bundleID;
    bool runningInput = false;
    bool runningOutput = false;
    std::vector<ObjectID> inputDevices;
  };

  struct LiveCounts {
    size_t taps = 0;
    size_t aggregates = 0;
    size_t ioProcs = 0;
    size_t runningIOProcs = 0;
    size_t listeners = 0;
    friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
  };

  // Input sample of frame `frame` (counted from the device's first cycle) on `channel`.
  using InputGenerator = std::function<float(uint64_t frame, uint32_t channel)>;

  // Host time, in ticks (nanoseconds), of every device's first I/O frame.
  static constexpr uint64_t kFirstHostTime = 1'000'000'000'000;

  SimAudioHal();
  ~SimAudioHal() override;
  SimAudioHal(const SimAudioHal&) = delete;
  SimAudioHal& operator=(const SimAudioHal&) = delete;

  // Object graph. Changes notify the listeners of the properties they touch.
  ObjectID addDevice(const Device& device);
  void removeDevice(ObjectID device);
  ObjectID addProcess(const Process& process);
  void removeProcess(ObjectID process);
  void setProcessRunning(ObjectID process, bool input, bool output);
  // `deviceScope` is scope::kInput or scope::kOutput; 0 means no default device.
  void setDefaultDevice(uint32_t deviceScope, ObjectID device);
  void setNominalRate(ObjectID device, double rate);
  // Whether something outside the sim's procedures runs the device; notifies when the state changes.
  void setRunningSomewhere(ObjectID device, bool running);
  void setProperty(ObjectID object, const PropertyAddress& address, std::vector<std::byte> bytes);
  void setStringProperty(ObjectID object, const PropertyAddress& address, std::optional<std::string> value);
  void removeProperty(ObjectID object, const PropertyAddress& address);
  // Every property is settable unless a test says otherwise.
  void setSettable(ObjectID object, const PropertyAddress& address, bool settable);
  // The stored bytes of a property, if any.
  std::optional<std::vector<std::byte>> property(ObjectID object, const PropertyAddress& address) const;
  // Runs the listeners of (object, address) on their queues.
  void notify(ObjectID object, const PropertyAddress& address);
  // The format of taps created from now on; by default 48 kHz float with the tap's mixdown.
  void setTapFormat(std::optional<StreamDescription> format);

  // The next `times` calls of `call` (on `selector` only, when given) answer `status` and do
  // nothing else.
  void scriptStatus(Call call, OSStatus status, std::optional<uint32_t> selector = std::nullopt, int times = 1);
  size_t callCount(Call call) const;
  LiveCounts liveCounts() const;
  std::optional<TapDescription> tapDescription(ObjectID tap) const;
  std::optional<AggregateDescription> aggregateDescription(ObjectID device) const;
  std::vector<ObjectID> aggregates() const;

  // I/O. A cycle hands every started procedure of the device `frames` frames of input (from the
  // generator) and zeroed output: one interleaved buffer per scope, or one buffer per channel where
  // the scope's first stream format says non-interleaved.
  void setInputGenerator(InputGenerator generator);
  size_t runIOCycle(ObjectID device, uint32_t frames);
  void startIOThread(uint32_t framesPerCycle, int64_t periodNanos);
  void stopIOThread();
  // The output of the device's last cycle, as its procedures left it.
  std::vector<float> lastOutput(ObjectID device) const;

  // AudioHal
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                               uint32_t& outSize) override;
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                           uint32_t& ioSize, void* outData) override;
  OSStatus getPropertyString(ObjectID object, const PropertyAddress& address, std::optional<std::string>& out) override;
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size, const void* data) override;
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address, bool& outSettable) override;
  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address, tal::base::SerialQueue& queue,
                               ListenerBlock block, ListenerID& outID) override;
  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) override;
  OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) override;
  OSStatus destroyProcessTap(ObjectID tap) override;
  OSStatus createAggregateDevice(const AggregateDescription& description, ObjectID& outDevice) override;
  OSStatus destroyAggregateDevice(ObjectID device) override;
  OSStatus createIOProcID(ObjectID device, IOBlock block, IOProcID& outID) override;
  OSStatus destroyIOProcID(ObjectID device, IOProcID id) override;
  OSStatus deviceStart(ObjectID device, IOProcID id) override;
  OSStatus deviceStop(ObjectID device, IOProcID id) override;

 private:
  enum class Kind { system, device, stream, process, tap, aggregate };
  struct Object {
    Kind kind = Kind::device;
    std::map<PropertyAddress, std::vector<std::byte>> props;
    std::map<PropertyAddress, std::optional<std::string>> strings;
    std::set<PropertyAddress> unsettable;
    uint32_t ioInputChannels = 0;
    uint32_t ioOutputChannels = 0;
    uint64_t framesRendered = 0;
    bool scriptedRunning = false;  // as setRunningSomewhere left it
    std::vector<ObjectID> streams;
    std::optional<TapDescription> tap;
    std::optional<AggregateDescription> aggregate;
  };
  struct Listener {
    ObjectID object;
    PropertyAddress address;
    tal::base::SerialQueue* queue;
    std::shared_ptr<ListenerBlock> block;
  };
  struct Proc {
    ObjectID device;
    std::shared_ptr<IOBlock> block;
    bool running = false;
  };
  struct Scripted {
    std::optional<uint32_t> selector;
    OSStatus status;
  };

  // With mu_ held: consumes a scripted status for the call, counting the call.
  std::optional<OSStatus> scripted(Call call, std::optional<uint32_t> selector = std::nullopt);
  void notifyLocked(ObjectID object, const PropertyAddress& address);
  // A device runs somewhere while a test says so or any of its procedures runs; notifies changes.
  void updateRunningLocked(ObjectID device);
  void refreshSystemListsLocked();
  bool nonInterleavedLocked(const Object& device, uint32_t deviceScope) const;
  const std::vector<std::byte>* findLocked(ObjectID object, const PropertyAddress& address,
                                           std::span<const std::byte> qualifier, std::vector<std::byte>& scratch) const;
  void ioThreadMain(uint32_t framesPerCycle, int64_t periodNanos);

  mutable std::mutex mu_;
  std::map<ObjectID, Object> objects_;
  ObjectID nextObject_ = 100;
  std::map<ListenerID, Listener> listeners_;
  ListenerID nextListener_ = 1;
  std::map<IOProcID, Proc> procs_;
  IOProcID nextProc_ = 1;
  std::map<Call, std::deque<Scripted>> scriptedStatuses_;
  std::map<Call, size_t> calls_;
  std::optional<StreamDescription> tapFormat_;
  InputGenerator generator_;
  std::map<ObjectID, std::vector<float>> lastOutput_;

  // Held for a whole I/O cycle; stopping a procedure takes it, so no call runs after a stop.
  std::mutex ioMu_;
  std::mutex threadMu_;
  std::condition_variable threadCv_;
  bool threadStop_ = false;
  std::thread ioThread_;
};

}  // namespace platform::audio
