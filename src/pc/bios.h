// The virtual PC's BIOS, as far as the system uses it: the keyboard buffer,
// the video services of INT 10h (text modes, display pages, cursor,
// teletype), and the timer and NMI handlers in slots 08h and 02h.
//
// A video service is entered as INT 10h is: the BIOS enables interrupts for
// the length of the call and the caller's interrupt flag comes back with the
// return, so the timer interrupt may land inside any of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "machine/pc_platform.h"
#include "pc/keyboard.h"

namespace vorlan::pc {

class VirtualPc;

class Bios {
 public:
  static constexpr int ROWS = 25;
  static constexpr int MAX_COLUMNS = 80;
  static constexpr int PAGES = 8;
  static constexpr int KEY_BUFFER_SLOTS = 16;  // one always free: 15 keys

  explicit Bios(VirtualPc& pc);

  // At power-on: the timer and NMI handlers, registered and in their slots.
  void install();
  // The BIOS's count of timer ticks since midnight, at 0040:006C.
  uint32_t time_of_day() const;

  // Keyboard buffer. A key that finds the buffer full is refused with a
  // beep, as the BIOS does.
  bool key_put(KeyPress key);
  bool key_waiting() const;
  KeyPress key_peek() const;  // only when key_waiting()
  KeyPress key_take();        // only when key_waiting()
  int keys_buffered() const;
  // Empties the buffer, as the BIOS does on Ctrl-Break.
  void key_flush() { key_head_ = key_tail_; }
  int key_room() const { return KEY_BUFFER_SLOTS - 1 - keys_buffered(); }

  // Video services (each costs the time of the BIOS call).
  VideoState video_state();                           // 0Fh
  CursorPosition read_cursor(uint8_t page);           // 03h
  void set_cursor(uint8_t page, CursorPosition pos);  // 02h, kept on the screen
  void teletype(uint8_t c, uint8_t page);             // 0Eh

  // Text mode: 40 or 80 columns, 25 rows; clears all pages.
  void set_text_mode(uint8_t columns);
  void set_active_page(uint8_t page);

  // For tests and the launcher.
  uint8_t columns() const { return columns_; }
  uint8_t active_page() const { return active_page_; }
  char screen_char(uint8_t page, int row, int column) const;
  std::string screen_row(uint8_t page, int row) const;  // trailing blanks kept
  CursorPosition cursor(uint8_t page) const { return cursor_[page % PAGES]; }
  uint64_t beeps() const { return beeps_; }
  uint64_t screen_changes() const { return screen_changes_; }  // bumps on every change

 private:
  void timer_handler();
  void nmi_handler();
  bool enter_call();
  void leave_call(bool caller_interrupt_flag);
  void line_feed(uint8_t page);
  void scroll_up(uint8_t page);

  VirtualPc& pc_;
  std::array<KeyPress, KEY_BUFFER_SLOTS> keys_{};
  int key_head_ = 0;
  int key_tail_ = 0;
  uint8_t columns_ = 80;
  uint8_t mode_ = 3;
  uint8_t active_page_ = 0;
  std::array<std::array<char, MAX_COLUMNS * ROWS>, PAGES> screen_{};
  std::array<CursorPosition, PAGES> cursor_{};
  uint64_t beeps_ = 0;
  uint64_t screen_changes_ = 0;
};

}  // namespace vorlan::pc
