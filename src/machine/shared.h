// A byte or word shared between the foreground, the tick and the NMI handler.
//
// Every access is one indivisible memory access: a load, a store, or a
// read-modify-write that the CPU makes as one instruction (INC, ADD, SUB on a
// memory operand). Nothing can come between the read and the write of an
// add or subtract; an interrupt can land only after the whole access, which
// the platform is told of. A loop that polls shared values ends only on
// what its loads find, never on a count of its own rounds: the virtual PC
// lets the rounds of a loop that finds nothing new pass at once.
#pragma once

#include <cstdint>
#include <type_traits>

#include "machine/pc_platform.h"

namespace vorlan {

template <typename T>
class Shared {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>,
                "a shared value is a byte or a 16-bit word");

 public:
  constexpr Shared() = default;
  constexpr explicit Shared(T initial) : value_(initial) {}

  T load(PcPlatform& pc) const {
    const T v = value_;
    pc.shared_load_made(this, v);
    return v;
  }

  void store(PcPlatform& pc, T v) {
    value_ = v;
    pc.shared_store_made(this);
  }

  // value := value + n (modulo the width); returns the new value.
  T add(PcPlatform& pc, T n) {
    const T v = static_cast<T>(value_ + n);
    value_ = v;
    pc.shared_store_made(this);
    return v;
  }

  // value := value - n (modulo the width); returns the new value.
  T subtract(PcPlatform& pc, T n) {
    const T v = static_cast<T>(value_ - n);
    value_ = v;
    pc.shared_store_made(this);
    return v;
  }

  // The high byte of a word, read as one byte.
  uint8_t load_high_byte(PcPlatform& pc) const requires std::is_same_v<T, uint16_t> {
    const auto v = static_cast<uint8_t>(value_ >> 8);
    pc.shared_load_made(this, v);
    return v;
  }

  // The value as it stands, without an access on the machine: for tests and
  // for inspection from outside the machine.
  T peek() const { return value_; }
  void poke(T v) { value_ = v; }

 private:
  T value_{};
};

}  // namespace vorlan
