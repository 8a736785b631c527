#include "codec/baudot_codec.h"

#include "terminal/system.h"

namespace vorlan {

namespace {
constexpr uint8_t SHIFT_ENTRY = 0x80;
constexpr uint8_t EITHER_SHIFT = 0x40;
constexpr uint8_t NO_CODE = 0x80;
constexpr uint8_t FIGS_ENTRY = 0xA0;
constexpr uint8_t LTRS_ENTRY = 0x80;
}  // namespace

// clang-format off
const std::array<uint8_t, 64> baudot_to_ascii = {
    // letters
    0x08, 'E', 0x0A, 'A', ' ', 'S', 'I', 'U', 0x0D, 'D', 'R', 'J', 'N', 'F', 'C', 'K',
    'T', 'Z', 'L', 'W', 'H', 'Y', 'P', 'Q', 'O', 'B', 'G', FIGS_ENTRY, 'M', 'X', 'V', LTRS_ENTRY,
    // figures
    0x08, '3', 0x0A, '-', ' ', 0x07, '8', '7', 0x0D, '$', '4', '\'', ',', '!', ':', '(',
    '5', '"', ')', '2', '#', '6', '0', '1', '9', '?', '&', FIGS_ENTRY, '.', '/', ';', LTRS_ENTRY,
};
// clang-format on

namespace {

// The inverse of baudot_to_ascii, with lower case read as upper case and
// low line and DEL sent as code 0 like BS.
constexpr std::array<uint8_t, 128> make_ascii_to_baudot() {
  std::array<uint8_t, 128> t{};
  for (auto& e : t) e = NO_CODE;
  for (uint8_t code = 0; code < 32; ++code) {
    const uint8_t letter = baudot_to_ascii[code];
    const uint8_t figure = baudot_to_ascii[code + 0x20];
    if ((letter & SHIFT_ENTRY) != 0) continue;
    if (letter == figure) {
      t[letter] = static_cast<uint8_t>(EITHER_SHIFT | code);
    } else {
      t[letter] = code;
      t[figure] = static_cast<uint8_t>(SHIFT_FIGURES | code);
    }
  }
  for (uint8_t c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'];
  t[0x5F] = EITHER_SHIFT;
  t[0x7F] = EITHER_SHIFT;
  return t;
}

}  // namespace

const std::array<uint8_t, 128> ascii_to_baudot = make_ascii_to_baudot();

std::optional<uint8_t> BaudotCodec::next_received_char() {
  uint8_t code = 0;
  if (!sys.ring.take(code)) return std::nullopt;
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
  Shared<uint8_t>& reg = sys.transmitter.tx_register;
  while (reg.load(sys.pc) != TX_EMPTY) {
  }
  reg.store(sys.pc, code);
  if (code == CODE_LF) tx_shift_state = TX_SHIFT_AFTER_LF;
}

}  // namespace vorlan
