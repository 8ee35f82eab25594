#include "platform/audio/pulse_audio_hal.h"

#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/executor.h"
#include "platform/audio/property_bytes.h"
#include "platform/audio/tap_mixer.h"
#include "platform/audio/tap_router.h"

namespace platform::audio {

// libpulse's description of a stream's samples (encoding, rate, channel count).
using SampleFormat = pa_sample_spec;
static bool formatValid(const SampleFormat& format) {
  return pa_sample_spec_valid(&format) != 0;
}
namespace {

uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

std::optional<int32_t> pidProp(const pa_proplist* p, const char* key = PA_PROP_APPLICATION_PROCESS_ID) {
  const std::string text = prop(p, key);
  int32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool isListSelector(uint32_t sel) {
  return sel == selector::kDevices || sel == selector::kProcessObjectList || sel == selector::kStreams ||
         sel == selector::kProcessDevices;
}

// The process that made a tap's null sink; a sink whose owner died is cleared away.
constexpr const char* kTapOwnerProperty = "talvane.tap.owner";
constexpr uint32_t kTapRate = 48000;

// Aggregate uids name a null sink in a module argument: nothing there may quote or separate.
bool isSafeName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

constexpr uint32_t kTransportHDMI = fourCharCode("hdmi");
constexpr uint32_t kTransportFireWire = fourCharCode("1394");

// Modules whose devices are made by software rather than hardware.
bool isVirtualModule(const std::string& name) {
  return name == "module-null-sink" || name == "module-null-source" || name == "module-remap-sink" ||
         name == "module-remap-source" || name.starts_with("module-virtual-");
}

}  // namespace

uint32_t transportOf(const PulseDeviceTraits& d) {
  if (d.bus == "pci" || d.bus == "platform") {
    const bool hdmi =
        (d.portType && *d.portType == PA_DEVICE_PORT_TYPE_HDMI) || d.portName.find("hdmi") != std::string::npos;
    return hdmi ? kTransportHDMI : transport::kBuiltIn;
  }
  if (d.bus == "usb") return transport::kUSB;
  if (d.bus == "bluetooth") return transport::kBluetooth;
  if (d.bus == "firewire") return kTransportFireWire;
  if (isVirtualModule(d.module)) return transport::kVirtual;
  return 0;
}

std::optional<uint32_t> dataSourceOf(const PulseDeviceTraits& d) {
  if (!d.portType) return std::nullopt;
  switch (*d.portType) {
    case PA_DEVICE_PORT_TYPE_SPEAKER:
      return fourCharCode("ispk");
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
      return fourCharCode("hdpn");
    case PA_DEVICE_PORT_TYPE_MIC:
      return fourCharCode("imic");
    case PA_DEVICE_PORT_TYPE_HEADSET:
      return fourCharCode("emic");
    case PA_DEVICE_PORT_TYPE_LINE:
      // Line in is a microphone input; line out names no data source.
      if (d.source) return fourCharCode("emic");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

struct PulseAudioHal::Impl {
  struct RawDevice {
    bool source = false;
    std::string name;
    std::string description;
    uint32_t rate = 0;
    uint32_t channels = 0;
    bool running = false;
    bool monitor = false;
    std::string bus;
    uint32_t ownerModule = PA_INVALID_INDEX;
    std::optional<int32_t> tapOwner;
    std::string monitorName;
    std::optional<uint32_t> portType;
    std::string portName;
    // A source's input mute and volume.
    bool muted = false;
    pa_cvolume volume{};
  };
  struct RawClient {
    std::optional<int32_t> pid;
    std::optional<std::string> appID;
  };
  struct RawStream {
    uint32_t client = PA_INVALID_INDEX;
    uint32_t device = PA_INVALID_INDEX;
    bool corked = false;
    std::optional<int32_t> pid;
  };
  struct Object {
    std::map<PropertyAddress, std::vector<std::byte>> props;
    std::map<PropertyAddress, std::string> strings;
  };
  struct Model {
    std::map<ObjectID, Object> objects;
    std::map<int32_t, ObjectID> processByPid;
  };
  // What an I/O stream needs to know of its device.
  struct DeviceRef {
    bool source = false;
    std::string name;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };
  struct Listener {
    ObjectID object;
    PropertyAddress address;
    tal::base::SerialQueue* queue;
    std::shared_ptr<ListenerBlock> block;
  };
  struct Proc {
    Impl* impl = nullptr;
    ObjectID device = 0;
    std::shared_ptr<IOBlock> block;
    pa_stream* stream = nullptr;
    DeviceRef ref;
    // The stream's samples: float32 in the device's shape, unless made for 16-bit recording.
    pa_sample_format_t sampleFormat = PA_SAMPLE_FLOAT32LE;
    uint64_t frames = 0;
    std::vector<std::byte> scratch;
  };

  Options options;
  pa_threaded_mainloop* ml = nullptr;
  pa_mainloop_api* api = nullptr;

  // Under the main loop's lock.
  pa_context* ctx = nullptr;
  // Counts the servers lost: an index (of a module, a source) is good only on the connection that
  // gave it, and a wait lets go of the lock long enough for the server to go and another to come.
  uint64_t connection = 0;
  bool stopping = false;
  bool reconnectPending = false;
  int64_t reconnectDelay = 0;  // the next pause; 0 before the first
  bool synced = false;
  int pendingLists = 0;
  std::map<uint32_t, RawDevice> sinks, sources;
  std::map<uint32_t, std::string> modules;
  std::map<uint32_t, RawClient> clients;
  std::map<uint32_t, RawStream> sinkInputs, sourceOutputs;
  std::string defaultSink, defaultSource;
  std::map<std::pair<bool, uint32_t>, ObjectID> deviceIDs;  // (source?, index) of this connection
  std::map<ObjectID, ObjectID> streamOf;                    // device -> its stream object
  std::map<int32_t, ObjectID> processIDs;
  std::map<ObjectID, DeviceRef> deviceRefs;
  std::map<IOProcID, std::unique_ptr<Proc>> procs;

  struct Tap {
    TapDescription description;
    std::set<int32_t> excludedPids;
    uint32_t channels = 1;
  };
  struct Aggregate;
  // A recording stream feeding one ring of an aggregate's mix.
  struct TapStream {
    Impl* impl = nullptr;
    std::shared_ptr<FrameRing> ring;
    pa_stream* stream = nullptr;
    uint32_t channels = 1;
    uint32_t sink = PA_INVALID_INDEX;  // the sink whose monitor it records
  };
  struct Aggregate {
    AggregateDescription description;
    ObjectID tap = 0;
    bool muted = false;
    std::set<int32_t> excludedPids;
    std::unique_ptr<TapMixer> mixer;
    // Unmuted: one monitor stream per tapped sink input.
    std::map<uint32_t, std::unique_ptr<TapStream>> inputs;
    // Muted: our null sink (loaded on `moduleConnection`) and its monitor's stream.
    uint32_t module = PA_INVALID_INDEX;
    uint64_t moduleConnection = 0;
    std::unique_ptr<TapStream> sinkStream;
    // Its place among the process's muted taps, which decide together where streams play.
    uint64_t route = 0;
    TapRouter::Server routeServer;
    // The I/O thread and the procedures it calls.
    std::mutex ioMu;
    std::map<IOProcID, std::shared_ptr<IOBlock>> running;
    std::thread thread;
    std::atomic<bool> stopThread{false};
  };
  std::map<ObjectID, Tap> taps;
  std::map<ObjectID, std::unique_ptr<Aggregate>> aggregates;
  // Moves in flight; their answers come only while the context that asked lives.
  struct MoveCall {
    Impl* self;
    uint32_t sinkInput;
    std::string sink;
  };
  std::map<MoveCall*, std::unique_ptr<MoveCall>> pendingMoves;
  std::set<uint32_t> moving;  // sink inputs with a move of ours in flight
  // Tells this server apart from others for the process's tap router.
  TapRouter::Server serverKey;
  IOProcID nextProc = 1;
  ObjectID nextObject = 100;

  // Guards what readers see.
  mutable std::mutex mu;
  Model model;
  std::set<ObjectID> dead;  // devices that are gone: they answer 'livn' = 0
  std::map<ListenerID, Listener> listeners;
  ListenerID nextListener = 1;
  bool isConnected = false;
  std::condition_variable syncCv;

  explicit Impl(Options o) : options(std::move(o)) {}

  ObjectID allocate() { return nextObject++; }

  // --- connection -----------------------------------------------------------------------------

  void connect() {
    pa_proplist* pl = pa_proplist_new();
    pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
    ctx = pa_context_new_with_proplist(api, options.applicationName.c_str(), pl);
    pa_proplist_free(pl);
    if (ctx == nullptr) {
      scheduleReconnect();
      return;
    }
    pa_context_set_state_callback(ctx, &Impl::onContextState, this);
    const char* server = options.server ? options.server->c_str() : nullptr;
    if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) scheduleReconnect();
  }

  void scheduleReconnect() {
    if (stopping || reconnectPending) return;
    reconnectPending = true;
    // A machine with no sound server should not wake five times a second for ever.
    reconnectDelay =
        reconnectDelay == 0
            ? options.reconnectDelayNanos
            : std::min(reconnectDelay * 2, std::max(options.longestReconnectDelayNanos, options.reconnectDelayNanos));
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(reconnectDelay / 1000));
    api->time_new(api, &tv, &Impl::onReconnectTimer, this);
  }

  static void onReconnectTimer(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    a->time_free(e);
    self->reconnectPending = false;
    if (self->stopping) return;
    self->dropContext();
    self->connect();
  }

  void dropContext() {
    if (ctx == nullptr) return;
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
  }

  static void onContextState(pa_context* c, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (c != self->ctx) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->reconnectDelay = 0;
        self->startSync();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->lost();
        self->scheduleReconnect();
        break;
      default:
        break;
    }
    pa_threaded_mainloop_signal(self->ml, 0);
  }

  void startSync() {
    synced = false;
    pa_context_set_subscribe_callback(ctx, &Impl::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_MODULE);
    unref(pa_context_subscribe(ctx, mask, nullptr, nullptr));
    pendingLists = 7;
    unref(pa_context_get_server_info(ctx, &Impl::onServerInfo<true>, this));
    unref(pa_context_get_module_info_list(ctx, &Impl::onInfo<pa_module_info, &Impl::store, true>, this));
    unref(pa_context_get_sink_info_list(ctx, &Impl::onInfo<pa_sink_info, &Impl::store, true>, this));
    unref(pa_context_get_source_info_list(ctx, &Impl::onInfo<pa_source_info, &Impl::store, true>, this));
    unref(pa_context_get_client_info_list(ctx, &Impl::onInfo<pa_client_info, &Impl::store, true>, this));
    unref(pa_context_get_sink_input_info_list(ctx, &Impl::onInfo<pa_sink_input_info, &Impl::store, true>, this));
    unref(pa_context_get_source_output_info_list(ctx, &Impl::onInfo<pa_source_output_info, &Impl::store, true>, this));
  }

  static void unref(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  void listDone() {
    if (synced || --pendingLists > 0) return;
    synced = true;
    {
      std::lock_guard lock(mu);
      isConnected = true;
    }
    rebuild();
    syncCv.notify_all();
  }

  // The server is gone: everything it showed goes with it, listeners hear so.
  void lost() {
    ++connection;
    // The server took our streams and modules with it.
    for (auto& [id, a] : aggregates) {
      for (auto& [index, t] : a->inputs) releaseTapStream(*t, a->mixer.get());
      a->inputs.clear();
      if (a->sinkStream) releaseTapStream(*a->sinkStream, a->mixer.get());
      a->sinkStream.reset();
      a->module = PA_INVALID_INDEX;
      if (a->route != 0) {
        TapRouter::process().removeTap(a->routeServer, a->route);
        TapRouter::process().forgetIfIdle(a->routeServer);
      }
      a->route = 0;
    }
    pendingMoves.clear();
    moving.clear();
    sinks.clear();
    sources.clear();
    modules.clear();
    clients.clear();
    sinkInputs.clear();
    sourceOutputs.clear();
    defaultSink.clear();
    defaultSource.clear();
    {
      std::lock_guard lock(mu);
      isConnected = false;
    }
    synced = true;
    rebuild();
    synced = false;
  }

  // --- server state ---------------------------------------------------------------------------

  template <bool List>
  static void onServerInfo(pa_context* c, const pa_server_info* i, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (c != self->ctx) return;
    if (i) {
      self->serverKey = std::to_string(i->cookie);
      self->defaultSink = i->default_sink_name ? i->default_sink_name : "";
      self->defaultSource = i->default_source_name ? i->default_source_name : "";
    }
    if (List) {
      self->listDone();
    } else {
      self->rebuild();
    }
  }

  template <typename Info, void (Impl::*Store)(const Info*), bool List>
  static void onInfo(pa_context* c, const Info* i, int eol, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (c != self->ctx) return;
    if (eol) {
      if (List) self->listDone();
      return;
    }
    (self->*Store)(i);
    if (!List) self->rebuild();
  }

  // What a sink and a source report alike.
  template <typename Info>
  static RawDevice common(const Info* i) {
    RawDevice d;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    d.rate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    d.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
    d.ownerModule = i->owner_module;
    d.tapOwner = pidProp(i->proplist, kTapOwnerProperty);
    if (i->active_port) {
      d.portType = i->active_port->type;
      d.portName = i->active_port->name ? i->active_port->name : "";
    }
    return d;
  }

  void store(const pa_sink_info* i) {
    RawDevice d = common(i);
    d.running = i->state == PA_SINK_RUNNING;
    d.monitorName = i->monitor_source_name ? i->monitor_source_name : "";
    sinks[i->index] = std::move(d);
  }

  void store(const pa_source_info* i) {
    RawDevice d = common(i);
    d.source = true;
    d.running = i->state == PA_SOURCE_RUNNING;
    d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    d.muted = i->mute != 0;
    d.volume = i->volume;
    sources[i->index] = std::move(d);
  }

  void store(const pa_module_info* i) { modules[i->index] = i->name ? i->name : ""; }

  void store(const pa_client_info* i) {
    RawClient c;
    c.pid = pidProp(i->proplist);
    if (const char* id = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_ID)) c.appID = id;
    clients[i->index] = std::move(c);
  }

  void store(const pa_sink_input_info* i) {
    sinkInputs[i->index] = {i->client, i->sink, i->corked != 0, pidProp(i->proplist)};
  }

  void store(const pa_source_output_info* i) {
    sourceOutputs[i->index] = {i->client, i->source, i->corked != 0, pidProp(i->proplist)};
  }

  // A removed object leaves its map; a new or changed one is fetched by index (`Get`) and stored.
  template <typename Info, auto Get, auto Objects>
  static void follow(pa_context* c, Impl* self, bool removed, uint32_t index) {
    if (removed) {
      (self->*Objects).erase(index);
    } else {
      unref(Get(c, index, &Impl::onInfo<Info, &Impl::store, false>, self));
    }
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (c != self->ctx) return;
    const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        follow<pa_sink_info, pa_context_get_sink_info_by_index, &Impl::sinks>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        follow<pa_source_info, pa_context_get_source_info_by_index, &Impl::sources>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_MODULE:
        follow<pa_module_info, pa_context_get_module_info, &Impl::modules>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        follow<pa_client_info, pa_context_get_client_info, &Impl::clients>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) TapRouter::process().forget(self->serverKey, index);
        follow<pa_sink_input_info, pa_context_get_sink_input_info, &Impl::sinkInputs>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        follow<pa_source_output_info, pa_context_get_source_output_info, &Impl::sourceOutputs>(c, self, removed, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        if (!removed) unref(pa_context_get_server_info(c, &Impl::onServerInfo<false>, self));
        break;
      default:
        break;
    }
    if (removed) self->rebuild();
  }

  // --- the model ------------------------------------------------------------------------------

  PulseDeviceTraits traitsOf(const RawDevice& d) const {
    const auto m = modules.find(d.ownerModule);
    return {d.source, d.bus, d.portType, d.portName, m == modules.end() ? "" : m->second};
  }

  ObjectID deviceIDFor(bool source, uint32_t index) {
    auto [it, inserted] = deviceIDs.try_emplace({source, index}, 0);
    if (inserted) {
      it->second = allocate();
      streamOf[it->second] = allocate();
    }
    return it->second;
  }

  void addDevice(Model& m, ObjectID id, const RawDevice& d) {
    const ObjectID stream = streamOf.at(id);
    const uint32_t deviceScope = d.source ? scope::kInput : scope::kOutput;
    Object o;
    o.strings[global(selector::kDeviceUID)] = d.name;
    o.strings[global(selector::kName)] = d.description;
    o.props[global(selector::kTransportType)] = bytesOf(transportOf(traitsOf(d)));
    o.props[global(selector::kNominalSampleRate)] = bytesOf(static_cast<double>(d.rate));
    o.props[global(selector::kIsRunningSomewhere)] = bytesOf(uint32_t{d.running});
    o.props[global(selector::kIsAlive)] = bytesOf(uint32_t{1});
    for (const uint32_t sc : {scope::kInput, scope::kOutput}) {
      const bool mine = sc == deviceScope && d.channels > 0;
      const uint32_t channels[] = {d.channels};
      o.props[{selector::kStreamConfiguration, sc, 0}] = encodeStreamConfiguration(std::span(channels, mine ? 1 : 0));
      o.props[{selector::kStreams, sc, 0}] = bytesOfIDs(mine ? std::vector<ObjectID>{stream} : std::vector<ObjectID>{});
    }
    if (const auto source = dataSourceOf(traitsOf(d)))
      o.props[{selector::kDataSource, deviceScope, 0}] = bytesOf(*source);
    if (d.source && pa_cvolume_valid(&d.volume) != 0) {
      // The main element stands for every channel: the average level, written to all of them.
      o.props[{selector::kMute, scope::kInput, 0}] = bytesOf(uint32_t{d.muted});
      o.props[{selector::kVolumeScalar, scope::kInput, 0}] = bytesOf(volumeScalar(d.volume));
    }
    m.objects[id] = std::move(o);
    Object s;
    // The server converts to and from float32 at the device's own shape.
    s.props[global(selector::kVirtualFormat)] = bytesOf(StreamDescription::float32(d.rate, d.channels));
    m.objects[stream] = std::move(s);
    deviceRefs[id] = {d.source, d.name, d.rate, d.channels};
  }

  std::optional<int32_t> pidOf(const RawStream& s) const {
    const auto c = clients.find(s.client);
    if (c != clients.end() && c->second.pid) return c->second.pid;
    return s.pid;
  }

  Model build() {
    Model m;
    deviceRefs.clear();
    Object& sys = m.objects[kSystemObject];
    std::vector<ObjectID> devices;
    std::set<std::pair<bool, uint32_t>> present;
    ObjectID defaultOut = 0, defaultIn = 0;
    for (const auto& [index, d] : sinks) {
      // A tap's null sink is ours alone: never offered as a device.
      if (d.tapOwner) continue;
      const ObjectID id = deviceIDFor(false, index);
      present.insert({false, index});
      devices.push_back(id);
      addDevice(m, id, d);
      if (d.name == defaultSink) defaultOut = id;
    }
    // A monitor records the output mix; it is never offered as a microphone.
    for (const auto& [index, d] : sources) {
      if (d.monitor) continue;
      const ObjectID id = deviceIDFor(true, index);
      present.insert({true, index});
      devices.push_back(id);
      addDevice(m, id, d);
      if (d.name == defaultSource) defaultIn = id;
    }
    for (auto it = deviceIDs.begin(); it != deviceIDs.end();) {
      if (present.contains(it->first)) {
        ++it;
      } else {
        streamOf.erase(it->second);
        it = deviceIDs.erase(it);
      }
    }
    for (const auto& [id, t] : taps) {
      Object o;
      o.props[global(selector::kTapFormat)] = bytesOf(StreamDescription::float32(kTapRate, t.channels));
      o.strings[global(selector::kTapUID)] = t.description.uuid;
      m.objects[id] = std::move(o);
    }
    for (const auto& [id, a] : aggregates) {
      devices.push_back(id);
      Object o;
      o.strings[global(selector::kDeviceUID)] = a->description.uid;
      o.strings[global(selector::kName)] = a->description.name;
      o.props[global(selector::kTransportType)] = bytesOf(transport::kAggregate);
      o.props[global(selector::kNominalSampleRate)] = bytesOf(double{kTapRate});
      bool isRunning = false;
      {
        std::lock_guard lock(a->ioMu);
        isRunning = !a->running.empty();
      }
      o.props[global(selector::kIsRunningSomewhere)] = bytesOf(uint32_t{isRunning});
      o.props[global(selector::kIsAlive)] = bytesOf(uint32_t{1});
      const uint32_t channels[] = {a->mixer->channels()};
      o.props[{selector::kStreamConfiguration, scope::kInput, 0}] = encodeStreamConfiguration(channels);
      o.props[{selector::kStreamConfiguration, scope::kOutput, 0}] = encodeStreamConfiguration({});
      m.objects[id] = std::move(o);
    }
    sys.props[global(selector::kDevices)] = bytesOfIDs(devices);
    sys.props[global(selector::kDefaultOutputDevice)] = bytesOf(defaultOut);
    sys.props[global(selector::kDefaultInputDevice)] = bytesOf(defaultIn);

    struct Seen {
      std::optional<std::string> appID;
      bool output = false;
      bool input = false;
      std::set<ObjectID> inputDevices;
    };
    std::map<int32_t, Seen> byPid;
    for (const auto& [index, c] : clients) {
      if (!c.pid) continue;
      auto& p = byPid[*c.pid];
      if (!p.appID) p.appID = c.appID;
    }
    for (const auto& [index, s] : sinkInputs) {
      const auto pid = pidOf(s);
      if (pid && !s.corked && byPid.contains(*pid)) byPid[*pid].output = true;
    }
    for (const auto& [index, s] : sourceOutputs) {
      const auto pid = pidOf(s);
      const auto src = sources.find(s.device);
      if (!pid || s.corked || !byPid.contains(*pid) || src == sources.end() || src->second.monitor) continue;
      byPid[*pid].input = true;
      byPid[*pid].inputDevices.insert(deviceIDs.at({true, s.device}));
    }
    std::vector<ObjectID> processes;
    for (auto it = processIDs.begin(); it != processIDs.end();) {
      it = byPid.contains(it->first) ? std::next(it) : processIDs.erase(it);
    }
    for (const auto& [pid, p] : byPid) {
      auto [it, inserted] = processIDs.try_emplace(pid, 0);
      if (inserted) it->second = allocate();
      const ObjectID id = it->second;
      processes.push_back(id);
      Object o;
      o.props[global(selector::kProcessPID)] = bytesOf(pid);
      o.props[global(selector::kProcessIsRunningOutput)] = bytesOf(uint32_t{p.output});
      o.props[global(selector::kProcessIsRunningInput)] = bytesOf(uint32_t{p.input});
      o.props[{selector::kProcessDevices, scope::kInput, 0}] =
          bytesOfIDs(std::vector<ObjectID>(p.inputDevices.begin(), p.inputDevices.end()));
      if (p.appID) o.strings[global(selector::kProcessBundleID)] = *p.appID;
      m.objects[id] = std::move(o);
      m.processByPid[pid] = id;
    }
    std::sort(processes.begin(), processes.end());
    sys.props[global(selector::kProcessObjectList)] = bytesOfIDs(processes);
    return m;
  }

  // Swaps in the model the server's state now gives and tells the listeners of every property
  // whose value changed, after the swap so that they read the new value.
  void rebuild() {
    if (!synced) return;
    Model next = build();
    std::set<std::pair<ObjectID, PropertyAddress>> changed;
    std::vector<std::pair<Listener, PropertyAddress>> calls;
    {
      std::lock_guard lock(mu);
      auto diff = [&](const auto& before, const auto& after, ObjectID id) {
        for (const auto& [address, value] : before) {
          const auto it = after.find(address);
          if (it == after.end() || it->second != value) changed.insert({id, address});
        }
        for (const auto& [address, value] : after) {
          if (!before.contains(address)) changed.insert({id, address});
        }
      };
      const Object empty;
      for (const auto& [id, o] : model.objects) {
        const auto it = next.objects.find(id);
        const Object& after = it == next.objects.end() ? empty : it->second;
        diff(o.props, after.props, id);
        diff(o.strings, after.strings, id);
        if (it == next.objects.end() && o.props.contains(global(selector::kIsAlive))) dead.insert(id);
      }
      for (const auto& [id, o] : next.objects) {
        if (model.objects.contains(id)) continue;
        diff(empty.props, o.props, id);
        diff(empty.strings, o.strings, id);
      }
      model = std::move(next);
      for (const auto& [lid, l] : listeners) {
        if (changed.contains({l.object, l.address})) calls.emplace_back(l, l.address);
      }
    }
    for (auto& [l, address] : calls) {
      l.queue->async([block = l.block, address] { (*block)(std::span<const PropertyAddress>(&address, 1)); });
    }
    reconcileTaps();
  }

  // The bytes of a property, or a status. `scratch` holds computed values.
  OSStatus lookup(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                  std::vector<std::byte>& scratch, const std::vector<std::byte>*& out) const {
    const auto it = model.objects.find(object);
    if (it == model.objects.end()) {
      if (dead.contains(object) && address.selector == selector::kIsAlive) {
        scratch = bytesOf(uint32_t{0});
        out = &scratch;
        return status::kNoError;
      }
      return status::kBadObject;
    }
    if (object == kSystemObject && address.selector == selector::kTranslatePIDToProcessObject) {
      if (qualifier.size() != sizeof(int32_t)) return status::kBadPropertySize;
      int32_t pid = 0;
      std::memcpy(&pid, qualifier.data(), sizeof pid);
      const auto p = model.processByPid.find(pid);
      scratch = bytesOf(p == model.processByPid.end() ? kUnknownObject : p->second);
      out = &scratch;
      return status::kNoError;
    }
    const auto prop = it->second.props.find(address);
    if (prop == it->second.props.end()) return status::kUnknownProperty;
    out = &prop->second;
    return status::kNoError;
  }

  // --- waiting on the main loop ----------------------------------------------------------------

  // With the main loop locked: waits until `done` holds or `timeoutNanos` pass.
  template <typename Pred>
  bool waitFor(Pred done, int64_t timeoutNanos) {
    bool expired = false;
    struct Timer {
      Impl* self;
      bool* expired;
    } timer{this, &expired};
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeoutNanos / 1000));
    pa_time_event* e = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          *t->expired = true;
          pa_threaded_mainloop_signal(t->self->ml, 0);
        },
        &timer);
    while (!done() && !expired) pa_threaded_mainloop_wait(ml);
    api->time_free(e);
    return done();
  }

  // --- process taps -----------------------------------------------------------------------------

  bool tapped(const Aggregate& a, const RawStream& s) const {
    const auto pid = pidOf(s);
    return !(pid && a.excludedPids.contains(*pid));
  }

  static void onTapRead(pa_stream* s, size_t, void* ud) {
    auto* t = static_cast<TapStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      const size_t count = n / sizeof(float);
      if (data != nullptr) {
        t->ring->write(std::span(static_cast<const float*>(data), count));
      } else {
        // A hole: silence of the same length keeps the stream's timing.
        static const std::vector<float> zeros(4096, 0.0f);
        for (size_t done = 0; done < count;) {
          const size_t part = std::min(count - done, zeros.size() - zeros.size() % t->channels);
          t->ring->write(std::span(zeros.data(), part));
          done += part;
        }
      }
      pa_stream_drop(s);
    }
  }

  // A recording stream of `source` (of one sink input's audio only, when `sinkInput` is given).
  std::unique_ptr<TapStream> openTapStream(Aggregate& a, const std::string& source, std::optional<uint32_t> sinkInput) {
    auto t = std::make_unique<TapStream>();
    t->impl = this;
    t->channels = a.mixer->channels();
    SampleFormat format{PA_SAMPLE_FLOAT32LE, kTapRate, static_cast<uint8_t>(t->channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    t->stream = pa_stream_new(ctx, "talvane tap", &format, &map);
    if (t->stream == nullptr) return nullptr;
    if (sinkInput && pa_stream_set_monitor_stream(t->stream, *sinkInput) < 0) {
      pa_stream_unref(t->stream);
      return nullptr;
    }
    t->ring = a.mixer->addStream();
    pa_stream_set_state_callback(t->stream, &Impl::onStreamState, this);
    pa_stream_set_read_callback(t->stream, &Impl::onTapRead, t.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &format));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(t->stream, source.c_str(), &attr, flags) < 0) {
      releaseTapStream(*t, a.mixer.get());
      return nullptr;
    }
    return t;
  }

  // With the main loop locked: no read callback of the stream runs after this. It waits for nothing.
  void releaseTapStream(TapStream& t, TapMixer* mixer) {
    closeStream(t.stream, false);
    if (mixer && t.ring) mixer->removeStream(t.ring);
  }
  // The same, leaving the wait for the server's answer to the caller.
  [[nodiscard]] static pa_stream* detachTapStream(TapStream& t, TapMixer* mixer) {
    pa_stream* stream = detachStream(t.stream);
    if (mixer && t.ring) mixer->removeStream(t.ring);
    return stream;
  }

  static void onMoveDone(pa_context*, int success, void* ud) {
    auto* call = static_cast<MoveCall*>(ud);
    Impl* self = call->self;
    pa_threaded_mainloop_signal(self->ml, 0);
    const uint32_t sinkInput = call->sinkInput;
    const std::string sink = call->sink;
    self->pendingMoves.erase(call);
    self->moving.erase(sinkInput);
    if (!success) {
      // A stream that refuses to move stays where it plays, audible and untapped.
      TapRouter::process().refused(self->serverKey, sinkInput, sink);
      return;
    }
    // Until the server's own report arrives, the stream is where it went.
    const auto s = self->sinkInputs.find(sinkInput);
    const auto target = self->sinkNamed(sink);
    if (s != self->sinkInputs.end() && target) s->second.device = *target;
  }

  std::optional<uint32_t> sinkNamed(const std::string& name) const {
    for (const auto& [index, d] : sinks) {
      if (d.name == name) return index;
    }
    return std::nullopt;
  }

  bool holdsRoutedTap() const {
    return std::any_of(aggregates.begin(), aggregates.end(),
                       [](const auto& entry) { return entry.second->route != 0; });
  }

  // Moves every stream to where the process's muted taps say it belongs. Any connection to the
  // server may move any stream, so the backend that changed the taps moves them all at once; the
  // others follow on their next server event and agree. The moves' operations go to `wait` when given.
  void routeStreams(std::vector<pa_operation*>* wait) {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return;
    TapRouter& router = TapRouter::process();
    for (const auto& [index, s] : sinkInputs) {
      if (moving.contains(index)) continue;
      const auto sink = sinks.find(s.device);
      if (sink == sinks.end()) continue;
      const auto move =
          router.route(serverKey, {index, pidOf(s), sink->second.name, sink->second.tapOwner.has_value()});
      // An origin that is gone (unplugged meanwhile) takes nothing: its stream stays put, and goes
      // to the default sink when its tap's sink is unloaded. A live tap's sink is on the server even
      // when this connection has not heard of it yet.
      if (!move || (!move->toTap && !sinkNamed(move->sink))) continue;
      auto call = std::make_unique<MoveCall>(MoveCall{this, index, move->sink});
      MoveCall* key = call.get();
      pa_operation* op = pa_context_move_sink_input_by_name(ctx, index, move->sink.c_str(), &Impl::onMoveDone, key);
      if (op == nullptr) continue;
      pendingMoves[key] = std::move(call);
      moving.insert(index);
      if (wait) {
        wait->push_back(op);
      } else {
        unref(op);
      }
    }
  }

  void reconcileTaps() {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return;
    for (auto& [id, a] : aggregates) {
      if (a->muted) continue;
      // Moving a stream to another sink (a muted tap does, of this process or another) ends the
      // recordings attached to it: one on the sink it plays on now takes over.
      for (auto it = a->inputs.begin(); it != a->inputs.end();) {
        const auto s = sinkInputs.find(it->first);
        if (s != sinkInputs.end() && s->second.device == it->second->sink) {
          ++it;
          continue;
        }
        releaseTapStream(*it->second, a->mixer.get());
        it = a->inputs.erase(it);
      }
      for (const auto& [index, s] : sinkInputs) {
        if (a->inputs.contains(index) || !tapped(*a, s)) continue;
        const auto sink = sinks.find(s.device);
        if (sink == sinks.end() || sink->second.monitorName.empty()) continue;
        if (auto t = openTapStream(*a, sink->second.monitorName, index)) {
          t->sink = s.device;
          a->inputs[index] = std::move(t);
        }
      }
    }
    if (holdsRoutedTap()) routeStreams(nullptr);
  }

  static void onSignal(pa_context*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->ml, 0); }

  static constexpr int64_t kAnswerBoundNanos = 5'000'000'000;

  // With the main loop locked: runs `op` to its end (bounded) and answers whether it finished.
  bool finish(pa_operation* op, int64_t timeoutNanos = kAnswerBoundNanos) {
    if (op == nullptr) return false;
    const bool done = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutNanos);
    pa_operation_unref(op);
    return done;
  }

  // A module of an earlier connection went with its server; its index may name another's now.
  void unloadModule(uint32_t module, uint64_t loadedOn, int64_t timeoutNanos = kAnswerBoundNanos) {
    if (module == PA_INVALID_INDEX || loadedOn != connection || ctx == nullptr ||
        pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      return;
    }
    finish(pa_context_unload_module(ctx, module, &Impl::onSignal, this), timeoutNanos);
  }

  static float volumeScalar(const pa_cvolume& v) {
    return static_cast<float>(std::min(1.0, static_cast<double>(pa_cvolume_avg(&v)) / PA_VOLUME_NORM));
  }

  // The source behind an input device id, if it is one.
  std::optional<uint32_t> sourceIndexOf(ObjectID device) const {
    for (const auto& [key, id] : deviceIDs) {
      if (id == device && key.first) return key.second;
    }
    return std::nullopt;
  }

  struct SuccessCall {
    Impl* self;
    bool done = false;
    bool ok = false;
  };
  static void onSuccess(pa_context*, int success, void* ud) {
    auto* call = static_cast<SuccessCall*>(ud);
    call->ok = success != 0;
    call->done = true;
    pa_threaded_mainloop_signal(call->self->ml, 0);
  }

  // With the main loop locked: sets a source's mute or volume and waits for the server's answer.
  // The model takes the new value at once, so a read right after a write sees it.
  OSStatus setSourceControl(uint32_t index, uint32_t selectorCode, const void* data) {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return status::kBadDevice;
    const auto src = sources.find(index);
    if (src == sources.end()) return status::kBadObject;
    SuccessCall call{this};
    pa_operation* op = nullptr;
    bool muted = src->second.muted;
    pa_cvolume volume = src->second.volume;
    if (selectorCode == selector::kMute) {
      uint32_t value = 0;
      std::memcpy(&value, data, sizeof value);
      muted = value != 0;
      op = pa_context_set_source_mute_by_index(ctx, index, muted ? 1 : 0, &Impl::onSuccess, &call);
    } else {
      float value = 0;
      std::memcpy(&value, data, sizeof value);
      if (!std::isfinite(value)) return status::kParameter;
      const double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
      pa_cvolume_set(&volume, volume.channels, static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM)));
      op = pa_context_set_source_volume_by_index(ctx, index, &volume, &Impl::onSuccess, &call);
    }
    if (op == nullptr) return status::kBadDevice;
    const uint64_t on = connection;
    waitFor([&] { return call.done; }, 5'000'000'000);
    if (!call.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!call.done || !call.ok) return status::kBadDevice;
    // Looked up again: the wait let the server go (and its sources with it) or the source change.
    const auto now = sources.find(index);
    if (on != connection || now == sources.end()) return status::kBadDevice;
    now->second.muted = muted;
    now->second.volume = volume;
    rebuild();
    return status::kNoError;
  }

  struct SourceInfoCall {
    Impl* self;
    bool done = false;
    bool found = false;
  };
  static void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* call = static_cast<SourceInfoCall*>(ud);
    if (eol == 0 && i != nullptr) {
      call->self->store(i);
      call->found = true;
      return;
    }
    call->done = true;
    pa_threaded_mainloop_signal(call->self->ml, 0);
  }

  // With the main loop locked: asks the server for a source's state as it is now, not as its last
  // change event told, and takes it into the model. A value read to be written back later (a mute
  // recorded for a restore) must be the one the person has just set, even when that event is still
  // on its way.
  OSStatus refreshSource(uint32_t index) {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return status::kBadDevice;
    SourceInfoCall call{this};
    pa_operation* op = pa_context_get_source_info_by_index(ctx, index, &Impl::onSourceInfo, &call);
    if (op == nullptr) return status::kBadDevice;
    waitFor([&] { return call.done; }, 5'000'000'000);
    if (!call.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!call.done) return status::kBadDevice;
    // Gone meanwhile: its removal event follows.
    if (!call.found) return status::kBadObject;
    rebuild();
    return status::kNoError;
  }

  // Null sinks left by tap owners that died: unloading one hands its streams to the default sink.
  void clearOrphanTapSinks() {
    std::vector<uint32_t> orphans;
    for (const auto& [index, d] : sinks) {
      if (!d.tapOwner || d.ownerModule == PA_INVALID_INDEX) continue;
      if (::kill(*d.tapOwner, 0) != 0 && errno == ESRCH) orphans.push_back(d.ownerModule);
    }
    const uint64_t on = connection;
    for (const uint32_t module : orphans) unloadModule(module, on);
  }

  struct LoadCall {
    Impl* self;
    uint32_t index = PA_INVALID_INDEX;
    bool done = false;
  };
  static void onLoaded(pa_context*, uint32_t index, void* ud) {
    auto* call = static_cast<LoadCall*>(ud);
    call->index = index;
    call->done = true;
    pa_threaded_mainloop_signal(call->self->ml, 0);
  }

  // The module's connection goes to `loadedOn`.
  uint32_t loadTapSink(const Aggregate& a, uint64_t& loadedOn) {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return PA_INVALID_INDEX;
    const std::string args = "sink_name=" + a.description.uid + " rate=" + std::to_string(kTapRate) +
                             " channels=" + std::to_string(a.mixer->channels()) +
                             " format=float32le sink_properties=\"" + kTapOwnerProperty + "=" +
                             std::to_string(::getpid()) + " device.description=" + a.description.uid + "\"";
    LoadCall call{this};
    loadedOn = connection;
    pa_operation* op = pa_context_load_module(ctx, "module-null-sink", args.c_str(), &Impl::onLoaded, &call);
    if (op == nullptr) return PA_INVALID_INDEX;
    waitFor([&] { return call.done; }, 5'000'000'000);
    if (!call.done) {
      // The answer may still come; it must not write into this frame.
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return call.done ? call.index : PA_INVALID_INDEX;
  }

  // Hands a muted tap's streams to where the remaining taps say (another tap's sink, or back where
  // they played) and drops its sink once they are there. Its own stream is released already.
  // A server that stopped answering holds this up once for all of it, not once per stream.
  void releaseMutedTap(Aggregate& a) {
    const uint64_t deadline = monotonicNanos() + kAnswerBoundNanos;
    const auto left = [deadline] {
      const uint64_t now = monotonicNanos();
      return now < deadline ? static_cast<int64_t>(deadline - now) : int64_t{0};
    };
    if (a.route != 0) {
      TapRouter::process().removeTap(a.routeServer, a.route);
      a.route = 0;
      // A move asked earlier may still land on the sink that is about to go.
      waitFor([&] { return pendingMoves.empty(); }, left());
      std::vector<pa_operation*> ops;
      routeStreams(&ops);
      for (auto* op : ops) finish(op, left());
      TapRouter::process().forgetIfIdle(a.routeServer);
    }
    unloadModule(a.module, a.moduleConnection, left());
    a.module = PA_INVALID_INDEX;
  }

  static void ioLoop(Aggregate* a) {
    const uint32_t channels = a->mixer->channels();
    std::vector<float> mix(size_t{TapMixer::kFramesPerCycle} * channels);
    std::vector<float> copy(mix.size());
    const uint32_t bytes = static_cast<uint32_t>(mix.size() * sizeof(float));
    constexpr int64_t kPeriod = 10'000'000;
    uint64_t sampleTime = 0;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    while (!a->stopThread.load()) {
      next.tv_nsec += kPeriod;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      const uint64_t period = static_cast<uint64_t>(next.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(next.tv_nsec);
      // After a stall, start again from now rather than racing through missed periods.
      if (monotonicNanos() > period + 10 * kPeriod) ::clock_gettime(CLOCK_MONOTONIC, &next);
      a->mixer->mix(mix);
      AudioTimeStamp now;
      now.sampleTime = static_cast<double>(sampleTime);
      now.hostTime = period;
      sampleTime += TapMixer::kFramesPerCycle;
      std::lock_guard lock(a->ioMu);
      for (const auto& [id, block] : a->running) {
        // Each procedure gets its own copy: one may scribble on its input.
        copy = mix;
        const AudioBuffer in{channels, bytes, copy.data()};
        (*block)(now, std::span<const AudioBuffer>(&in, 1), now, {}, AudioTimeStamp{});
      }
    }
  }

  // With the main loop locked.
  void stopIOThread(Aggregate& a) {
    a.stopThread = true;
    if (a.thread.joinable()) a.thread.join();
    a.stopThread = false;
  }

  // Out of the map before anything waits: the loss handler and the taps' upkeep, which run while a
  // wait lets go of the main loop, then never reach what is being released here.
  void destroyAggregate(ObjectID id) {
    auto node = aggregates.extract(id);
    if (node.empty()) return;
    const std::unique_ptr<Aggregate> owned = std::move(node.mapped());
    Aggregate& a = *owned;
    {
      std::lock_guard lock(a.ioMu);
      a.running.clear();
    }
    stopIOThread(a);
    std::erase_if(procs, [&](const auto& entry) { return entry.second->device == id; });
    std::vector<pa_stream*> closing;
    for (auto& [index, t] : a.inputs) {
      if (pa_stream* stream = detachTapStream(*t, a.mixer.get())) closing.push_back(stream);
    }
    a.inputs.clear();
    if (a.sinkStream) {
      if (pa_stream* stream = detachTapStream(*a.sinkStream, a.mixer.get())) closing.push_back(stream);
      a.sinkStream.reset();
    }
    releaseDetached(closing, true);
    if (a.muted) releaseMutedTap(a);
  }

  // An aggregate's procedures run on its I/O thread; a device's on its own stream.
  OSStatus startProc(IOProcID id, Proc& p) {
    const auto a = aggregates.find(p.device);
    if (a == aggregates.end()) return p.stream ? status::kNoError : startStream(id, p);
    Aggregate& agg = *a->second;
    {
      std::lock_guard lock(agg.ioMu);
      agg.running[id] = p.block;
    }
    if (!agg.thread.joinable()) agg.thread = std::thread(&Impl::ioLoop, &agg);
    if (agg.route != 0) TapRouter::process().setRead(agg.routeServer, agg.route, true);
    rebuild();
    return status::kNoError;
  }

  void stopProc(IOProcID id, Proc& p) {
    const auto a = aggregates.find(p.device);
    if (a == aggregates.end()) {
      stopStream(p);
      return;
    }
    Aggregate& agg = *a->second;
    bool idle = false;
    {
      // Taken between two calls of the I/O thread, so none runs once this returns.
      std::lock_guard lock(agg.ioMu);
      agg.running.erase(id);
      idle = agg.running.empty();
    }
    if (idle) stopIOThread(agg);
    if (agg.route != 0) TapRouter::process().setRead(agg.routeServer, agg.route, !idle);
    rebuild();
  }

  // --- I/O --------------------------------------------------------------------------------------

  static void onStreamState(pa_stream*, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->ml, 0); }

  static pa_usec_t latencyOf(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) < 0 || negative) return 0;
    return usec;
  }

  static void onWrite(pa_stream* s, size_t nbytes, void* ud) {
    auto* p = static_cast<Proc*>(ud);
    const size_t frameBytes = pa_sample_size_of_format(p->sampleFormat) * p->ref.channels;
    void* data = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) return;
    n -= n % frameBytes;
    if (n == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    std::memset(data, 0, n);
    AudioTimeStamp now;
    now.sampleTime = static_cast<double>(p->frames);
    now.hostTime = monotonicNanos();
    AudioTimeStamp outputTime = now;
    outputTime.hostTime += latencyOf(s) * 1000;
    AudioBuffer out{p->ref.channels, static_cast<uint32_t>(n), data};
    (*p->block)(now, {}, AudioTimeStamp{}, std::span<AudioBuffer>(&out, 1), outputTime);
    // Always after what we wrote before (in an underrun the prebuffering server waits for it rather
    // than reading on); writing where the server reads would overwrite audio still on its way.
    pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
    p->frames += n / frameBytes;
  }

  static void onRead(pa_stream* s, size_t, void* ud) {
    auto* p = static_cast<Proc*>(ud);
    const size_t frameBytes = pa_sample_size_of_format(p->sampleFormat) * p->ref.channels;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      const size_t frames = n / frameBytes;
      // A hole in the recording reads as silence; the block gets a copy it may scribble on.
      p->scratch.assign(frames * frameBytes, std::byte{0});
      if (data != nullptr) std::memcpy(p->scratch.data(), data, frames * frameBytes);
      pa_stream_drop(s);
      if (frames == 0) continue;
      AudioTimeStamp now;
      now.hostTime = monotonicNanos();
      now.sampleTime = static_cast<double>(p->frames);
      AudioTimeStamp inputTime = now;
      const uint64_t latency = latencyOf(s) * 1000;
      inputTime.hostTime = now.hostTime > latency ? now.hostTime - latency : 0;
      AudioBuffer in{p->ref.channels, static_cast<uint32_t>(frames * frameBytes), p->scratch.data()};
      (*p->block)(now, std::span<const AudioBuffer>(&in, 1), inputTime, {}, AudioTimeStamp{});
      p->frames += frames;
    }
  }

  OSStatus startStream(IOProcID id, Proc& p) {
    if (ctx == nullptr || pa_context_get_state(ctx) != PA_CONTEXT_READY) return status::kBadDevice;
    SampleFormat format{p.sampleFormat, p.ref.rate, static_cast<uint8_t>(p.ref.channels)};
    pa_channel_map map;
    if (!formatValid(format) || pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return status::kBadDevice;
    }
    pa_stream* s = pa_stream_new(ctx, "talvane device I/O", &format, &map);
    if (s == nullptr) return status::kBadDevice;
    pa_stream_set_state_callback(s, &Impl::onStreamState, this);
    const uint32_t tenMs = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &format));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Fifty milliseconds queued, topped up every ten: enough to ride out a busy machine.
    attr.tlength = 5 * tenMs;
    // The server's prebuffer: after an underrun it waits for a buffer's worth, never skipping ahead.
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = tenMs;
    attr.fragsize = tenMs;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    int rc = 0;
    if (p.ref.source) {
      pa_stream_set_read_callback(s, &Impl::onRead, &p);
      rc = pa_stream_connect_record(s, p.ref.name.c_str(), &attr, flags);
    } else {
      pa_stream_set_write_callback(s, &Impl::onWrite, &p);
      rc = pa_stream_connect_playback(s, p.ref.name.c_str(), &attr, flags, nullptr, nullptr);
    }
    // The procedure holds the stream before the wait lets go of the lock, so that a stop coming
    // meanwhile releases it; the wait keeps a reference of its own.
    p.stream = s;
    pa_stream_ref(s);
    const bool ready = rc == 0 &&
                       waitFor(
                           [s] {
                             const auto st = pa_stream_get_state(s);
                             return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
                           },
                           5'000'000'000) &&
                       pa_stream_get_state(s) == PA_STREAM_READY;
    const auto it = procs.find(id);
    const bool stillOurs = it != procs.end() && it->second->stream == s;
    pa_stream_unref(s);
    if (!stillOurs) return status::kBadObject;
    if (!ready) {
      stopStream(*it->second);
      return status::kBadDevice;
    }
    return status::kNoError;
  }

  // With the main loop locked, so no callback of the stream runs now or later.
  void stopStream(Proc& p) { closeStream(p.stream, true); }

  // With the main loop locked: silences the stream's callbacks, asks the server to drop it and
  // takes it from its owner, whose slot reads null from here on. Whatever runs while a wait lets go
  // of the lock (the loss of the server, another caller) then finds nothing of it to release again.
  [[nodiscard]] static pa_stream* detachStream(pa_stream*& s) {
    pa_stream* stream = std::exchange(s, nullptr);
    if (stream == nullptr) return nullptr;
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    const auto st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(stream);
    return stream;
  }

  // With the main loop locked: lets detached streams go. With `wait`, returns once the server has
  // dropped them all (bounded once for all of them), since callers check the server right after.
  void releaseDetached(const std::vector<pa_stream*>& streams, bool wait) {
    if (wait && !streams.empty()) {
      waitFor(
          [&streams] {
            return std::all_of(streams.begin(), streams.end(), [](pa_stream* s) {
              const auto now = pa_stream_get_state(s);
              return now == PA_STREAM_TERMINATED || now == PA_STREAM_FAILED || now == PA_STREAM_UNCONNECTED;
            });
          },
          2'000'000'000);
    }
    for (pa_stream* s : streams) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
    }
  }

  void closeStream(pa_stream*& s, bool wait) {
    pa_stream* stream = detachStream(s);
    if (stream != nullptr) releaseDetached({stream}, wait);
  }
};

PulseAudioHal::PulseAudioHal() : PulseAudioHal(Options{}) {}

PulseAudioHal::PulseAudioHal(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  m.ml = pa_threaded_mainloop_new();
  m.api = pa_threaded_mainloop_get_api(m.ml);
  pa_threaded_mainloop_set_name(m.ml, "talvane-pulse");
  pa_threaded_mainloop_lock(m.ml);
  // Before any server answers, the system object is there with no devices.
  m.synced = true;
  m.rebuild();
  m.synced = false;
  m.connect();
  pa_threaded_mainloop_unlock(m.ml);
  pa_threaded_mainloop_start(m.ml);
  bool joined = false;
  {
    std::unique_lock lock(m.mu);
    joined =
        m.syncCv.wait_for(lock, std::chrono::nanoseconds(m.options.startTimeoutNanos), [&] { return m.isConnected; });
  }
  if (joined) {
    // A tap owner killed before it could undo its tap left its streams on a sink nobody hears:
    // give them back now rather than at the next tap.
    pa_threaded_mainloop_lock(m.ml);
    m.clearOrphanTapSinks();
    pa_threaded_mainloop_unlock(m.ml);
  }
}

PulseAudioHal::~PulseAudioHal() {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  m.stopping = true;
  // Nothing of ours stays on the server: muted streams go back, our sinks are unloaded.
  while (!m.aggregates.empty()) m.destroyAggregate(m.aggregates.begin()->first);
  std::vector<pa_stream*> closing;
  for (auto& [id, p] : m.procs) {
    if (pa_stream* stream = Impl::detachStream(p->stream)) closing.push_back(stream);
  }
  m.releaseDetached(closing, true);
  m.procs.clear();
  m.dropContext();
  pa_threaded_mainloop_unlock(m.ml);
  pa_threaded_mainloop_stop(m.ml);
  pa_threaded_mainloop_free(m.ml);
}

bool PulseAudioHal::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->isConnected;
}

namespace {
bool isInputControl(const PropertyAddress& address) {
  return (address.selector == selector::kMute || address.selector == selector::kVolumeScalar) &&
         address.scope == scope::kInput && address.element == 0;
}
}  // namespace

OSStatus PulseAudioHal::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                            std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::lock_guard lock(impl_->mu);
  std::vector<std::byte> scratch;
  const std::vector<std::byte>* bytes = nullptr;
  if (const OSStatus s = impl_->lookup(object, address, qualifier, scratch, bytes); s != status::kNoError) return s;
  outSize = static_cast<uint32_t>(bytes->size());
  return status::kNoError;
}

OSStatus PulseAudioHal::getPropertyData(ObjectID object, const PropertyAddress& address,
                                        std::span<const std::byte> qualifier, uint32_t& ioSize, void* outData) {
  Impl& m = *impl_;
  // The settable controls are what callers write back later: those come from the server itself.
  // On the backend's own thread (a procedure) the model answers, as waiting there cannot end.
  if (isInputControl(address) && pa_threaded_mainloop_in_thread(m.ml) == 0) {
    pa_threaded_mainloop_lock(m.ml);
    const auto index = m.sourceIndexOf(object);
    const OSStatus s = index ? m.refreshSource(*index) : status::kNoError;
    pa_threaded_mainloop_unlock(m.ml);
    if (s != status::kNoError) return s;
  }
  std::lock_guard lock(impl_->mu);
  std::vector<std::byte> scratch;
  const std::vector<std::byte>* bytes = nullptr;
  if (const OSStatus s = impl_->lookup(object, address, qualifier, scratch, bytes); s != status::kNoError) return s;
  // Lists may be read in part; a fixed-size value needs room for all of it.
  if (ioSize < bytes->size() && !isListSelector(address.selector)) return status::kBadPropertySize;
  if (outData == nullptr && ioSize > 0) return status::kParameter;
  const size_t n = std::min<size_t>(ioSize, bytes->size());
  if (n > 0) std::memcpy(outData, bytes->data(), n);
  ioSize = static_cast<uint32_t>(n);
  return status::kNoError;
}

OSStatus PulseAudioHal::getPropertyString(ObjectID object, const PropertyAddress& address,
                                          std::optional<std::string>& out) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->model.objects.find(object);
  if (it == impl_->model.objects.end()) return status::kBadObject;
  const auto prop = it->second.strings.find(address);
  if (prop == it->second.strings.end()) return status::kUnknownProperty;
  out = prop->second;
  return status::kNoError;
}

OSStatus PulseAudioHal::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size,
                                        const void* data) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    const auto it = m.model.objects.find(object);
    if (it == m.model.objects.end()) return status::kBadObject;
    if (!it->second.props.contains(address)) return status::kUnknownProperty;
    if (!isInputControl(address)) return status::kIllegalOperation;
  }
  if (size != 4 || data == nullptr) return status::kBadPropertySize;
  pa_threaded_mainloop_lock(m.ml);
  const auto index = m.sourceIndexOf(object);
  const OSStatus s = index ? m.setSourceControl(*index, address.selector, data) : status::kBadObject;
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

bool PulseAudioHal::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(impl_->mu);
  std::vector<std::byte> scratch;
  const std::vector<std::byte>* bytes = nullptr;
  if (impl_->lookup(object, address, {}, scratch, bytes) == status::kNoError) return true;
  const auto it = impl_->model.objects.find(object);
  return it != impl_->model.objects.end() && it->second.strings.contains(address);
}

OSStatus PulseAudioHal::isPropertySettable(ObjectID object, const PropertyAddress& address, bool& outSettable) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->model.objects.find(object);
  if (it == impl_->model.objects.end()) return status::kBadObject;
  if (!it->second.props.contains(address) && !it->second.strings.contains(address)) return status::kUnknownProperty;
  outSettable = isInputControl(address);
  return status::kNoError;
}

OSStatus PulseAudioHal::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                            tal::base::SerialQueue& queue, ListenerBlock block, ListenerID& outID) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->model.objects.contains(object)) return status::kBadObject;
  if (!block) return status::kParameter;
  const ListenerID id = impl_->nextListener++;
  impl_->listeners[id] = {object, address, &queue, std::make_shared<ListenerBlock>(std::move(block))};
  outID = id;
  return status::kNoError;
}

OSStatus PulseAudioHal::removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->listeners.find(id);
  if (it == impl_->listeners.end() || it->second.object != object || it->second.address != address) {
    return status::kIllegalOperation;
  }
  impl_->listeners.erase(it);
  return status::kNoError;
}

OSStatus PulseAudioHal::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  Impl::Tap tap;
  tap.description = description;
  tap.channels = description.mixdown == TapDescription::Mixdown::mono ? 1 : 2;
  OSStatus s = status::kNoError;
  for (const ObjectID process : description.processes) {
    const auto it = std::find_if(m.processIDs.begin(), m.processIDs.end(),
                                 [&](const auto& entry) { return entry.second == process; });
    if (it == m.processIDs.end()) {
      s = status::kBadObject;
      break;
    }
    tap.excludedPids.insert(it->first);
  }
  if (s == status::kNoError) {
    m.clearOrphanTapSinks();
    const ObjectID id = m.allocate();
    m.taps[id] = std::move(tap);
    m.rebuild();
    outTap = id;
  }
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

OSStatus PulseAudioHal::destroyProcessTap(ObjectID tap) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  const bool known = m.taps.erase(tap) == 1;
  if (known) m.rebuild();
  pa_threaded_mainloop_unlock(m.ml);
  return known ? status::kNoError : status::kBadObject;
}

OSStatus PulseAudioHal::createAggregateDevice(const AggregateDescription& d, ObjectID& outDevice) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  auto deviceExists = [&](const std::string& uid) {
    std::lock_guard lock(m.mu);
    for (const auto& [id, o] : m.model.objects) {
      const auto it = o.strings.find(global(selector::kDeviceUID));
      if (it != o.strings.end() && it->second == uid) return true;
    }
    return false;
  };
  OSStatus s = status::kNoError;
  const Impl::Tap* tap = nullptr;
  ObjectID tapID = 0;
  if (!isSafeName(d.uid) || deviceExists(d.uid)) {
    s = status::kParameter;
  } else if (!deviceExists(d.master) || !std::all_of(d.subdevices.begin(), d.subdevices.end(),
                                                     [&](const auto& uid) { return deviceExists(uid); })) {
    s = status::kBadDevice;
  } else if (d.taps.size() != 1) {
    // One tap per aggregate is what every caller makes.
    s = status::kUnsupportedOperation;
  } else {
    for (const auto& [id, t] : m.taps) {
      if (t.description.uuid == d.taps[0].uid) {
        tap = &t;
        tapID = id;
      }
    }
    if (tap == nullptr) s = status::kBadDevice;
  }
  if (s == status::kNoError) {
    auto a = std::make_unique<Impl::Aggregate>();
    a->description = d;
    a->tap = tapID;
    a->excludedPids = tap->excludedPids;
    a->muted = tap->description.muteBehavior != TapDescription::MuteBehavior::unmuted;
    a->mixer = std::make_unique<TapMixer>(tap->channels);
    if (a->muted) {
      a->module = m.loadTapSink(*a, a->moduleConnection);
      if (a->module != PA_INVALID_INDEX) a->sinkStream = m.openTapStream(*a, d.uid + ".monitor", std::nullopt);
      if (a->sinkStream == nullptr) {
        m.unloadModule(a->module, a->moduleConnection);
        s = status::kBadDevice;
      } else {
        a->routeServer = m.serverKey;
        a->route = TapRouter::process().addTap(a->routeServer, d.uid, a->excludedPids);
      }
    } else if (m.ctx == nullptr || pa_context_get_state(m.ctx) != PA_CONTEXT_READY) {
      s = status::kBadDevice;
    }
    if (s == status::kNoError) {
      const ObjectID id = m.allocate();
      m.aggregates[id] = std::move(a);
      m.rebuild();
      outDevice = id;
    }
  }
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

OSStatus PulseAudioHal::destroyAggregateDevice(ObjectID device) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  const bool known = m.aggregates.contains(device);
  if (known) {
    m.destroyAggregate(device);
    m.rebuild();
  }
  pa_threaded_mainloop_unlock(m.ml);
  return known ? status::kNoError : status::kBadDevice;
}

OSStatus PulseAudioHal::createIOProcID(ObjectID device, IOBlock block, IOProcID& outID) {
  Impl& m = *impl_;
  if (!block) return status::kParameter;
  pa_threaded_mainloop_lock(m.ml);
  const auto ref = m.deviceRefs.find(device);
  if (ref == m.deviceRefs.end() && !m.aggregates.contains(device)) {
    pa_threaded_mainloop_unlock(m.ml);
    return status::kBadDevice;
  }
  auto p = std::make_unique<Impl::Proc>();
  p->impl = &m;
  p->device = device;
  p->block = std::make_shared<IOBlock>(std::move(block));
  if (ref != m.deviceRefs.end()) p->ref = ref->second;
  const IOProcID id = m.nextProc++;
  m.procs[id] = std::move(p);
  pa_threaded_mainloop_unlock(m.ml);
  outID = id;
  return status::kNoError;
}

OSStatus PulseAudioHal::createInt16RecordingIOProcID(ObjectID device, uint32_t rate, IOBlock block, IOProcID& outID) {
  Impl& m = *impl_;
  if (!block || rate == 0) return status::kParameter;
  pa_threaded_mainloop_lock(m.ml);
  const auto ref = m.deviceRefs.find(device);
  if (ref == m.deviceRefs.end() || !ref->second.source) {
    pa_threaded_mainloop_unlock(m.ml);
    return status::kBadDevice;
  }
  auto p = std::make_unique<Impl::Proc>();
  p->impl = &m;
  p->device = device;
  p->block = std::make_shared<IOBlock>(std::move(block));
  p->ref = ref->second;
  p->ref.rate = rate;
  p->ref.channels = 1;
  p->sampleFormat = PA_SAMPLE_S16LE;
  const IOProcID id = m.nextProc++;
  m.procs[id] = std::move(p);
  pa_threaded_mainloop_unlock(m.ml);
  outID = id;
  return status::kNoError;
}

OSStatus PulseAudioHal::destroyIOProcID(ObjectID device, IOProcID id) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  const auto it = m.procs.find(id);
  OSStatus s = status::kBadObject;
  if (it != m.procs.end() && it->second->device == device) {
    m.stopProc(id, *it->second);
    // By key: the stop may have waited, and another caller may have ended the procedure meanwhile.
    m.procs.erase(id);
    s = status::kNoError;
  }
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

OSStatus PulseAudioHal::deviceStart(ObjectID device, IOProcID id) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  const auto it = m.procs.find(id);
  OSStatus s = status::kBadObject;
  if (it != m.procs.end() && it->second->device == device) {
    s = m.startProc(id, *it->second);
  }
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

OSStatus PulseAudioHal::deviceStop(ObjectID device, IOProcID id) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.ml);
  const auto it = m.procs.find(id);
  OSStatus s = status::kBadObject;
  if (it != m.procs.end() && it->second->device == device) {
    m.stopProc(id, *it->second);
    s = status::kNoError;
  }
  pa_threaded_mainloop_unlock(m.ml);
  return s;
}

}  // namespace platform::audio
