#include "pc/bios.h"

#include "pc/virtual_pc.h"

namespace vorlan::pc {

Bios::Bios(VirtualPc& pc) : pc_(pc) {
  set_text_mode(80);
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

VideoState Bios::video_state() {
  pc_.step(VIDEO_CALL_CYCLES);
  return {columns_, mode_, active_page_};
}

CursorPosition Bios::read_cursor(uint8_t page) {
  pc_.step(VIDEO_CALL_CYCLES);
  return cursor_[page % PAGES];
}

void Bios::set_cursor(uint8_t page, CursorPosition pos) {
  pc_.step(VIDEO_CALL_CYCLES);
  cursor_[page % PAGES] = pos;
}

void Bios::teletype(uint8_t c, uint8_t page) {
  pc_.step(VIDEO_CALL_CYCLES);
  page %= PAGES;
  CursorPosition& cur = cursor_[page];
  switch (c) {
    case 0x07:
      ++beeps_;
      break;
    case 0x08:
      if (cur.column > 0) --cur.column;
      break;
    case 0x0A:
      if (cur.row + 1 < ROWS) {
        ++cur.row;
      } else {
        scroll_up(page);
      }
      break;
    case 0x0D:
      cur.column = 0;
      break;
    default:
      screen_[page][cur.row * columns_ + cur.column] = static_cast<char>(c);
      ++screen_changes_;
      pc_.spend(TELETYPE_CYCLES);
      if (++cur.column >= columns_) {
        cur.column = 0;
        if (cur.row + 1 < ROWS) {
          ++cur.row;
        } else {
          scroll_up(page);
        }
      }
      break;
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
  mode_ = columns_ == 40 ? 1 : 3;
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
