// The receiver: the sampled line input into five-bit codes, and the ring in
// which they wait for the foreground.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"
#include "machine/shared.h"
#include "modem/tick_engine.h"

namespace vorlan {

inline constexpr uint8_t SPACE_PATTERN = 0x55;
inline constexpr uint8_t START_TICKS = 96;
inline constexpr uint8_t DECIDE_TICKS = 28;

// Received codes, one producer (the receiver, in the tick) and one consumer
// (the foreground).
struct ReceiveRing {
  explicit ReceiveRing(PcPlatform& platform) : pc(platform) {}

  // The receiver's side. A full ring (255 unread codes) keeps what it holds
  // and the new code is dropped: the write index never moves onto the slot
  // the reader is about to take.
  void store(uint8_t code);
  // The reader's side: the oldest unread code, if there is one.
  bool take(uint8_t& code);

  PcPlatform& pc;
  Shared<uint8_t> rx_ring[256];
  Shared<uint8_t> rx_write_index;
  Shared<uint8_t> rx_read_index;
  uint32_t rx_dropped = 0;  // codes that found the ring full
};

struct Receiver {
  Receiver(PcPlatform& platform, TickEngine& tick_engine, ReceiveRing& receive_ring)
      : pc(platform), tick(tick_engine), ring(receive_ring) {}

  // Resumes the state machine at rx_step with the tick's new history.
  void resume(uint8_t history);

  PcPlatform& pc;
  TickEngine& tick;
  ReceiveRing& ring;
  uint8_t rx_shift = 0;
};

}  // namespace vorlan
