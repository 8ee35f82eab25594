#pragma once
// The I/O thread of a running session: one poll loop that alone owns the client session, the
// signalling WebSocket, the UDP socket, the speaker pump, the audio decoder and the renewal. It
// carries out the handle's commands, feeds the client session what arrives, sends what it emits and
// reports its events, until the session has closed. Between turns it sleeps until a datagram or a
// signal arrives, the handle hands it work (through a Wake), or the session's next deadline. The
// sockets and the clock come in through small interfaces so the turn rules run on a manual clock with
// scripted ends.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "protocol/client/error.h"
#include "protocol/client/session/renewal.h"
#include "protocol/client/session/shared.h"
#include "protocol/client/session/speaker.h"
#include "protocol/client/ws.h"
#include "protocol/media/opus.h"
#include "protocol/session/client_session.h"

namespace talpontiq::client::session {

using ::talpontiq::session::types::SocketAddress;

// The signalling WebSocket as the loop uses it.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual ws::ReadResult read() = 0;
  virtual ws::WriteResult write_text(std::string_view text) = 0;
  virtual ws::WriteResult write_close() = 0;
  virtual ws::WriteResult flush() = 0;
  // A close has been sent or received, or the connection failed.
  virtual bool closed() const = 0;
  // A new turn: its share of reading starts afresh.
  virtual void new_turn() {}
};

class WebSocketSignals final : public SignalSocket {
 public:
  explicit WebSocketSignals(ws::WebSocket socket) : socket_(std::move(socket)) {}
  ws::ReadResult read() override { return socket_.read(); }
  ws::WriteResult write_text(std::string_view text) override { return socket_.write_text(text); }
  ws::WriteResult write_close() override { return socket_.write_close(); }
  ws::WriteResult flush() override { return socket_.flush(); }
  bool closed() const override { return socket_.closed(); }
  void new_turn() override { socket_.new_turn(); }

 private:
  ws::WebSocket socket_;
};

// An eventfd that the session handle's channels and the speaker queue signal when work arrives, so the
// loop's wait ends at once.
class Wake {
 public:
  // None when the system has no eventfd to give.
  static std::shared_ptr<Wake> create();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake();
  void signal() const;
  // True when it had been signalled; it is clear afterwards.
  bool drain() const;
  int fd() const { return fd_; }

 private:
  explicit Wake(int fd) : fd_(fd) {}
  int fd_;
};

// The session's UDP socket: unconnected, receiving with a wait the loop sets each turn.
class DatagramSocket {
 public:
  struct Received {
    enum class Status : uint8_t { Datagram, Nothing, Failed };
    Status status = Status::Nothing;
    size_t size = 0;
    SocketAddress from;
    std::string error;
  };
  virtual ~DatagramSocket() = default;
  virtual void set_wait(int64_t nanos) = 0;
  // Whether the wait also ends when signalling arrives (false once the WebSocket has closed).
  virtual void watch_signals(bool /*on*/) {}
  // Waits up to the set wait for a datagram (or, on a real socket, for a signal or a wake) and takes one
  // datagram if there is one.
  virtual Received receive(std::span<uint8_t> buffer) = 0;
  virtual std::expected<void, std::string> send(const SocketAddress& to, std::span<const uint8_t> bytes) = 0;
};

class UdpSocket final : public DatagramSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}  // takes ownership
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() override;
  void set_wait(int64_t nanos) override { wait_ = nanos; }
  void watch_signals(bool on) override { watch_signals_ = on; }
  Received receive(std::span<uint8_t> buffer) override;
  std::expected<void, std::string> send(const SocketAddress& to, std::span<const uint8_t> bytes) override;
  // The address the socket is bound to.
  std::expected<SocketAddress, int> local() const;
  // The waits also end when `signal_fd` (the WebSocket's descriptor) turns readable or `wake` is signalled.
  void watch(int signal_fd, std::shared_ptr<Wake> wake);

 private:
  int fd_;
  int64_t wait_ = 0;
  int signal_fd_ = -1;
  bool watch_signals_ = true;
  std::shared_ptr<Wake> wake_;
};

// Takes each event on the I/O thread, in order.
using EventSink = std::function<void(ClientEvent)>;

struct IoParts {
  std::unique_ptr<SignalSocket> signals;
  std::unique_ptr<DatagramSocket> socket;
  SocketAddress local;
  tal::base::Receiver<Command> commands;
  tal::base::Receiver<ScreenUnit> screen;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<speaker::Queue> speaker;
  bool speaker_granted = false;
  bool decode_audio = true;
  core::messages::Role role = core::messages::Role::Owner;
  EventSink events;
  const tal::base::Clock* clock = &tal::base::SystemClock::instance();
  std::function<void(int64_t nanos)> sleep;  // the write retry's pause; a real sleep when empty
  Diag diag;
  // Signalled by the command and screen channels, the speaker queue and the renewal thread when work
  // arrives; the loop wires them in. None: the waits end only at the deadline or on a datagram.
  std::shared_ptr<Wake> wake = {};
};

class Io {
 public:
  static constexpr int64_t kLeaveGrace = 750'000'000;
  static constexpr int64_t kMinWait = 1'000'000;
  // The longest sleep of an idle session: work and arrivals end it early, so only a clock change (the
  // renewal counts in wall time) waits this long to be noticed.
  static constexpr int64_t kMaxWait = 500'000'000;
  static constexpr int kWriteRetries = 200;
  // Signalling messages one turn reads at most (the bytes are bounded by the WebSocket); the rest wait
  // for the next turn, so commands, media and time-outs keep their turns under a flood.
  static constexpr int kSignalsPerTurn = 16;
  static constexpr size_t kReceiveBuffer = 2048;

  Io(::talpontiq::session::client_session::ClientSession session, IoParts parts, std::optional<Renewal> renewal);

  // Runs the session to its end; the Closed event has gone out when it returns.
  void run();

  // One step at a time, for tests: start once, then turns until one returns false.
  void start();
  bool turn();

 private:
  struct Leaving {
    int64_t since;
  };
  struct Closing {
    int64_t at;
  };

  // Sends and reports everything the session has queued; the next deadline, or none once it closed.
  std::optional<int64_t> flush();
  void on_event(::talpontiq::session::types::SessionEvent event);
  void send_signal(const std::string& text);
  void read_commands(int64_t now);
  void read_signaling(int64_t now, uint64_t unix);
  bool send_media(int64_t now);
  void receive(int64_t now, int64_t deadline);
  void end();
  uint64_t unix_now() const;
  void log(std::string_view name, DiagLevel level, std::string error) const;

  ::talpontiq::session::client_session::ClientSession session_;
  IoParts p_;
  std::optional<Renewal> renewal_;
  std::optional<media::opus::Decoder> decoder_;
  speaker::Pump pump_;
  std::variant<std::monostate, Leaving, Closing> leave_;
  std::vector<core::messages::Scope> granted_;
  bool signaling_open_ = true;
  bool signaling_stopped_ = false;  // a refused signal ended this turn's reading
  int signals_read_ = 0;            // messages read this turn
  bool signals_waiting_ = false;    // this turn's reading was spent with input still waiting
  // A command or signal was carried out this turn (its output waits for the next flush), or screen units
  // are left for the next turns: the next turn starts without a wait.
  bool more_work_ = false;
  bool live_ = false;
  bool closed_ = false;
  bool signal_broken_ = false;
  int64_t deadline_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace talpontiq::client::session
