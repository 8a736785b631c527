/*
 * Translates Baudot codes from the ring to ASCII and typed characters to codes for the
 * transmitter; both directions share shift_state, so sending a figure also makes the next received
 * code read as a figure.
 */
#include "codec/baudot_codec.h"

#include "modem/receiver.h"
#include "modem/transmitter.h"

namespace vorlan {

namespace {
constexpr uint8_t SHIFT_ENTRY = 0x80;
constexpr uint8_t EITHER_SHIFT = 0x40;
constexpr uint8_t NO_CODE = 0x80;
}  // namespace

std::optional<uint8_t> BaudotCodec::next_received_char() {
  uint8_t code = 0;
  if (!ring.take(code)) return std::nullopt;
  // Code 1 gives 'E' under letters and, at index 0x21, '3' under figures.
  const uint8_t entry = baudot_to_ascii[(code + shift_state) & 0x3F];
  if ((entry & SHIFT_ENTRY) != 0) {
    shift_state = entry & SHIFT_FIGURES;
    return std::nullopt;
  }
  return entry;
}

void BaudotCodec::send_char(uint8_t ch) {
  // Characters 128 to 255 have no code, like the table's own 0x80 entries.
  const uint8_t entry = ch < ascii_to_baudot.size() ? ascii_to_baudot[ch] : NO_CODE;
  if ((entry & NO_CODE) != 0) return;
  const uint8_t code = entry & 0x1F;
  const uint8_t shift = (entry & EITHER_SHIFT) != 0 ? shift_state : (entry & SHIFT_FIGURES);
  const bool announce = shift != tx_shift_state;
  tx_shift_state = shift;
  shift_state = shift;
  if (announce) queue_code(shift == SHIFT_LETTERS ? CODE_LTRS : CODE_FIGS);
  queue_code(code);
}

void BaudotCodec::queue_code(uint8_t code) {
  Shared<uint8_t>& reg = transmitter.tx_register;
  while (reg.load(pc) != TX_EMPTY) {
  }
  reg.store(pc, code);
  // TX_SHIFT_AFTER_LF equals neither shift, so the next character sent announces its shift again.
  if (code == CODE_LF) tx_shift_state = TX_SHIFT_AFTER_LF;
}

}  // namespace vorlan
