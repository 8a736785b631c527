// The timer interrupt of a call: time counting, line sampling, the line
// modes, the tone generator and the critical section.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"
#include "machine/shared.h"

namespace vorlan {

struct Receiver;
struct Transmitter;

inline constexpr uint16_t TICK_DIVISOR = 305;
inline constexpr uint8_t NMI_LOST_TICKS = 17;
inline constexpr uint16_t MARK_DIVISOR = 852;
inline constexpr uint16_t SPACE_DIVISOR = 663;
inline constexpr uint8_t PCJR_ID = 0xFD;
// One bit at 45.45 baud, in ticks.
inline constexpr uint8_t BIT_TICKS = 86;

// Steps of the receive state machine.
enum RxStep : uint8_t {
  RX_HUNT,
  RX_START_WAIT,
  RX_SAMPLE_1,
  RX_WAIT_1,
  RX_SAMPLE_2,
  RX_WAIT_2,
  RX_SAMPLE_3,
  RX_WAIT_3,
  RX_SAMPLE_4,
  RX_WAIT_4,
  RX_SAMPLE_5,
  RX_WAIT_5,
};

// Steps of the transmit state machine.
enum TxStep : uint8_t {
  TX_IDLE,
  TX_DATA_1,
  TX_DATA_2,
  TX_DATA_3,
  TX_DATA_4,
  TX_DATA_5,
  TX_STOP,
  TX_STOP_WAIT,
};

struct TickEngine {
  TickEngine(PcPlatform& platform, Receiver& rx, Transmitter& tx)
      : pc(platform), receiver(rx), transmitter(tx) {}

  // Interrupt handlers, installed in the vector table.
  void receive_tick();
  void transmit_tick();
  void pcjr_nmi_handler();

  // Foreground operations.
  void enter_transmit_mode();
  void enter_receive_mode();
  void set_tone(uint16_t divisor);
  void force_tone(uint16_t divisor);
  void enter_critical();
  void leave_critical();
  // A call starts the line modem clean: no character half sent or half
  // received, and no samples of the last call in the history (with the
  // first new one they could make the hunt's pattern). The receiver's and
  // the transmitter's steps live here, with the tick that resumes them.
  void reset_line_modem() {
    tx_step = TX_IDLE;
    rx_step = RX_HUNT;
    sample_history.store(pc, 0);
  }

  PcPlatform& pc;
  Receiver& receiver;
  Transmitter& transmitter;

  Shared<uint16_t> tick_count;
  Shared<uint8_t> bit_timer;
  uint16_t chain_accumulator = 0;
  Shared<uint8_t> sample_history;
  RxStep rx_step = RX_HUNT;
  TxStep tx_step = TX_IDLE;
  uint16_t tone_divisor = 0;
  uint8_t machine_id = 0;
  FarPtr saved_timer_vector;
  FarPtr saved_nmi_vector;

 private:
  void count_tick();
  void finish_tick();
};

}  // namespace vorlan
