#include "pc/bios.h"

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace {

constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t MODE_40_COLUMNS = 1;
constexpr uint8_t MODE_80_COLUMNS = 3;
// The teletype's bell: the BIOS sounds the speaker for about half a second
// and returns only then. The sound itself is only counted; the speaker's
// timer and port bits are left alone.
constexpr uint64_t BEEP_CYCLES = TIMER_HZ / 2;

// Where the BIOS keeps its own interrupt handlers.
constexpr FarPtr BIOS_TIMER_HANDLER{0xFEA5, BIOS_SEGMENT};
constexpr FarPtr BIOS_NMI_HANDLER{0xE2C3, BIOS_SEGMENT};
constexpr uint32_t TIME_OF_DAY = 0x46C;    // 0040:006C, a double word
constexpr uint32_t MIDNIGHT_FLAG = 0x470;  // 0040:0070

}  // namespace

Bios::Bios(VirtualPc& pc) : pc_(pc) {
  set_text_mode(80);
}

void Bios::install() {
  pc_.register_handler(BIOS_TIMER_HANDLER, [this](Registers&) { timer_handler(); });
  pc_.register_handler(BIOS_NMI_HANDLER, [this](Registers&) { nmi_handler(); });
  pc_.set_vector(VECTOR_TIMER, BIOS_TIMER_HANDLER);
  pc_.set_vector(VECTOR_NMI, BIOS_NMI_HANDLER);
}

// ---------------------------------------------------------------- timer and NMI

uint32_t Bios::time_of_day() const {
  return static_cast<uint32_t>(pc_.peek16(TIME_OF_DAY)) |
         (static_cast<uint32_t>(pc_.peek16(TIME_OF_DAY + 2)) << 16);
}

void Bios::timer_handler() {
  // STI, count the day's ticks, end the interrupt, IRET.
  pc_.enable_interrupts();
  uint32_t ticks = time_of_day() + 1;
  if (ticks >= BIOS_COUNTS_PER_DAY) {
    ticks = 0;
    pc_.poke8(MIDNIGHT_FLAG, 1);
  }
  pc_.poke16(TIME_OF_DAY, static_cast<uint16_t>(ticks));
  pc_.poke16(TIME_OF_DAY + 2, static_cast<uint16_t>(ticks >> 16));
  pc_.spend(BIOS_TIMER_CYCLES);
  pc_.out(PORT_PIC_COMMAND, END_OF_INTERRUPT);
}

void Bios::nmi_handler() {
  // On the PCjr the keyboard's NMI: the BIOS reads the key's bits off the
  // keyboard line with maskable interrupts disabled, then buffers the key.
  if (!pc_.is_pcjr() || !pc_.keyboard_line_busy()) return;
  pc_.spend(PCJR_NMI_CYCLES);
  key_put(pc_.keyboard_line_take());
}

// ---------------------------------------------------------------- keyboard

bool Bios::key_put(KeyPress key) {
  const int next = (key_tail_ + 1) % KEY_BUFFER_SLOTS;
  if (next == key_head_) {
    ++beeps_;  // buffer full: the BIOS beeps and drops the key
    return false;
  }
  keys_[key_tail_] = key;
  key_tail_ = next;
  return true;
}

bool Bios::key_waiting() const {
  return key_head_ != key_tail_;
}

KeyPress Bios::key_peek() const {
  return keys_[key_head_];
}

KeyPress Bios::key_take() {
  const KeyPress k = keys_[key_head_];
  key_head_ = (key_head_ + 1) % KEY_BUFFER_SLOTS;
  return k;
}

int Bios::keys_buffered() const {
  return (key_tail_ - key_head_ + KEY_BUFFER_SLOTS) % KEY_BUFFER_SLOTS;
}

// ---------------------------------------------------------------- video

// INT 10h: the interrupt clears IF, the BIOS sets it again at once; the
// caller's flag comes back with the IRET. A call left by unwinding keeps the
// flag as it was inside, as on the machine.
bool Bios::enter_call() {
  const bool caller_interrupt_flag = pc_.interrupt_flag();
  if (!caller_interrupt_flag) pc_.enable_interrupts();
  pc_.step(VIDEO_CALL_CYCLES);
  return caller_interrupt_flag;
}

void Bios::leave_call(bool caller_interrupt_flag) {
  if (!caller_interrupt_flag) pc_.disable_interrupts();
}

VideoState Bios::video_state() {
  const bool flag = enter_call();
  const VideoState state{columns_, mode_, active_page_};
  leave_call(flag);
  return state;
}

CursorPosition Bios::read_cursor(uint8_t page) {
  const bool flag = enter_call();
  const CursorPosition pos = cursor_[page % PAGES];
  leave_call(flag);
  return pos;
}

void Bios::set_cursor(uint8_t page, CursorPosition pos) {
  const bool flag = enter_call();
  // The machine would take a position off the screen as an address in some
  // other part of video memory; here it is kept to the screen's last row and
  // column.
  if (pos.row >= ROWS) pos.row = ROWS - 1;
  if (pos.column >= columns_) pos.column = static_cast<uint8_t>(columns_ - 1);
  cursor_[page % PAGES] = pos;
  leave_call(flag);
}

void Bios::teletype(uint8_t c, uint8_t page) {
  const bool flag = enter_call();
  page %= PAGES;
  CursorPosition& cur = cursor_[page];
  switch (c) {
    case BEL:
      ++beeps_;
      pc_.spend(BEEP_CYCLES);
      break;
    case BS:
      if (cur.column > 0) --cur.column;
      break;
    case LF:
      line_feed(page);
      break;
    case CR:
      cur.column = 0;
      break;
    default:
      screen_[page][cur.row * columns_ + cur.column] = static_cast<char>(c);
      ++screen_changes_;
      pc_.spend(TELETYPE_CYCLES);
      if (++cur.column >= columns_) {
        cur.column = 0;
        line_feed(page);
      }
      break;
  }
  leave_call(flag);
}

void Bios::line_feed(uint8_t page) {
  CursorPosition& cur = cursor_[page];
  if (cur.row + 1 < ROWS) {
    ++cur.row;
  } else {
    scroll_up(page);
  }
}

void Bios::scroll_up(uint8_t page) {
  auto& s = screen_[page];
  for (int r = 0; r + 1 < ROWS; ++r) {
    for (int col = 0; col < columns_; ++col) s[r * columns_ + col] = s[(r + 1) * columns_ + col];
  }
  for (int col = 0; col < columns_; ++col) s[(ROWS - 1) * columns_ + col] = ' ';
  ++screen_changes_;
  pc_.spend(SCROLL_CYCLES);
}

void Bios::set_text_mode(uint8_t columns) {
  columns_ = columns == 40 ? 40 : 80;
  mode_ = columns_ == 40 ? MODE_40_COLUMNS : MODE_80_COLUMNS;
  for (auto& page : screen_) page.fill(' ');
  cursor_.fill({});
  active_page_ = 0;
  ++screen_changes_;
}

void Bios::set_active_page(uint8_t page) {
  active_page_ = page % PAGES;
}

char Bios::screen_char(uint8_t page, int row, int column) const {
  if (row < 0 || row >= ROWS || column < 0 || column >= columns_) return ' ';
  return screen_[page % PAGES][row * columns_ + column];
}

std::string Bios::screen_row(uint8_t page, int row) const {
  std::string s;
  for (int col = 0; col < columns_; ++col) s.push_back(screen_char(page, row, col));
  return s;
}

}  // namespace vorlan::pc
