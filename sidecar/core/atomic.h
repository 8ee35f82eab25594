#pragma once
// A 64-bit atomic cell for values that cross between the audio I/O callback, the writer thread
// and the command queue: stop flags, counters, packed time and rate words. Every operation is
// sequentially consistent whatever ordering the caller names; the ordering documents intent.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sidecar::core {

enum class AtomicAPIOrdering { relaxed, acquiring, releasing, acquiringAndReleasing, sequentiallyConsistent };

template <typename T>
class Atomic {
  static_assert(sizeof(T) <= 8, "an atomic cell holds at most 8 bytes");
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  struct CompareExchangeResult {
    bool exchanged;
    T original;
  };

  explicit Atomic(T initial) : word_(pack(initial)) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T load(AtomicAPIOrdering = AtomicAPIOrdering::sequentiallyConsistent) const {
    return unpack(word_.load(std::memory_order_seq_cst));
  }
  void store(T value, AtomicAPIOrdering = AtomicAPIOrdering::sequentiallyConsistent) {
    word_.store(pack(value), std::memory_order_seq_cst);
  }
  T exchange(T value, AtomicAPIOrdering = AtomicAPIOrdering::sequentiallyConsistent) {
    return unpack(word_.exchange(pack(value), std::memory_order_seq_cst));
  }
  // One compare-and-swap; on failure `original` is the value the cell holds.
  CompareExchangeResult compareExchange(
      T expected, T desired,
      AtomicAPIOrdering = AtomicAPIOrdering::sequentiallyConsistent) requires std::equality_comparable<T> {
    uint64_t e = pack(expected);
    if (word_.compare_exchange_strong(e, pack(desired), std::memory_order_seq_cst)) return {true, expected};
    return {false, unpack(e)};
  }
  // Adds with wraparound and returns the value before the addition.
  T wrappingAdd(T operand, AtomicAPIOrdering = AtomicAPIOrdering::sequentiallyConsistent) requires std::integral<T> &&
      (!std::same_as<T, bool>) {
    using U = std::make_unsigned_t<T>;
    uint64_t old = word_.load(std::memory_order_seq_cst);
    for (;;) {
      const T before = unpack(old);
      const T after = static_cast<T>(static_cast<U>(static_cast<U>(before) + static_cast<U>(operand)));
      if (word_.compare_exchange_weak(old, pack(after), std::memory_order_seq_cst)) return before;
    }
  }

 private:
  static uint64_t pack(T value) {
    uint64_t word = 0;
    std::memcpy(&word, &value, sizeof(T));
    return word;
  }
  static T unpack(uint64_t word) {
    T value;
    std::memcpy(&value, &word, sizeof(T));
    return value;
  }

  std::atomic<uint64_t> word_;
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace sidecar::core
