#pragma once
// One direction of a simulated network link on virtual time: packets sent at an instant come out
// later, possibly lost, duplicated or reordered, as the conditions say. Seeded, so a test run is
// repeatable. Tests of the transport, media and data-channel layers share it.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace tal::base::testing {

struct LinkConditions {
  double loss = 0.0;         // probability a packet is dropped
  double duplicate = 0.0;    // probability a packet is delivered twice
  double reorder = 0.0;      // probability a packet gets extra delay (overtaken by later ones)
  int64_t delayNanos = 0;    // one-way delay of every packet
  int64_t jitterNanos = 0;   // uniform extra delay in [0, jitter]
  int64_t reorderNanos = 0;  // extra delay of a reordered packet
  uint64_t seed = 1;
};

class LossyPipe {
 public:
  explicit LossyPipe(LinkConditions c = {}) : c_(c), rng_(c.seed) {}

  void setConditions(const LinkConditions& c) { c_ = c; }
  // A cut link drops everything sent while it is cut (packets in flight still arrive).
  void setCut(bool cut) { cut_ = cut; }
  bool cut() const { return cut_; }

  void send(int64_t now, std::vector<uint8_t> bytes);
  // Earliest delivery instant of a packet in flight, or -1 when nothing is in flight.
  int64_t nextDelivery() const;
  // Removes and returns, in delivery order, every packet due at or before `now`.
  std::vector<std::vector<uint8_t>> receive(int64_t now);

  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  size_t inFlight() const { return flight_.size(); }

 private:
  struct InFlight {
    int64_t due;
    uint64_t seq;
    std::vector<uint8_t> bytes;
  };
  bool chance(double p);
  int64_t delay();
  void enqueue(int64_t due, std::vector<uint8_t> bytes);

  LinkConditions c_;
  std::mt19937_64 rng_;
  std::deque<InFlight> flight_;  // kept sorted by (due, seq)
  uint64_t seq_ = 0;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
  bool cut_ = false;
};

}  // namespace tal::base::testing
