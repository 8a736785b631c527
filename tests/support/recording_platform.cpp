/*
 * Passes DOS and BIOS calls on to the virtual PC, noting each before it runs and stamping its time
 * after. A call still in progress therefore already stands in the list, with time 0. The index
 * from record ties the stamp to its entry, so the record must not be cleared while a service is
 * running.
 */
#include "support/recording_platform.h"

namespace vorlan::testing {

void RecordingPlatform::dos_display_char(uint8_t c) {
  // Fields a service does not use keep their defaults, so an expected call can leave them out and
  // still compare equal.
  const size_t i = record({.interrupt = 0x21, .function = 0x02, .ch = c});
  pc_.dos_display_char(c);
  returned(i);
}

uint8_t RecordingPlatform::dos_read_key() {
  const size_t i = record({.interrupt = 0x21, .function = 0x08});
  // The key read is returned but not recorded: the entry holds what went in, not what came out.
  const uint8_t key = pc_.dos_read_key();
  returned(i);
  return key;
}

void RecordingPlatform::dos_display_string(const char* text) {
  std::string s;
  // The '$' is the sole end of the text, so it must be there; "Hi$" is recorded as "Hi".
  for (const char* p = text; *p != '$'; ++p) s.push_back(*p);
  const size_t i = record({.interrupt = 0x21, .function = 0x09, .text = s});
  pc_.dos_display_string(text);
  returned(i);
}

void RecordingPlatform::dos_buffered_input(uint8_t* block) {
  const size_t i = record({.interrupt = 0x21, .function = 0x0A});
  pc_.dos_buffered_input(block);
  returned(i);
}

uint8_t RecordingPlatform::dos_input_status() {
  const size_t i = record({.interrupt = 0x21, .function = 0x0B});
  const uint8_t status = pc_.dos_input_status();
  returned(i);
  return status;
}

VideoState RecordingPlatform::bios_video_state() {
  const size_t i = record({.interrupt = 0x10, .function = 0x0F});
  const VideoState state = pc_.bios_video_state();
  returned(i);
  return state;
}

CursorPosition RecordingPlatform::bios_read_cursor(uint8_t page) {
  const size_t i = record({.interrupt = 0x10, .function = 0x03, .page = page});
  const CursorPosition pos = pc_.bios_read_cursor(page);
  returned(i);
  return pos;
}

void RecordingPlatform::bios_set_cursor(uint8_t page, CursorPosition pos) {
  const size_t i = record(
      {.interrupt = 0x10, .function = 0x02, .page = page, .row = pos.row, .column = pos.column});
  pc_.bios_set_cursor(page, pos);
  returned(i);
}

void RecordingPlatform::bios_teletype(uint8_t c, uint8_t page) {
  const size_t i = record({.interrupt = 0x10, .function = 0x0E, .page = page, .ch = c});
  pc_.bios_teletype(c, page);
  returned(i);
}

}  // namespace vorlan::testing
