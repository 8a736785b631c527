#include "pc/dos.h"

#include <algorithm>
#include <array>

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace {

constexpr uint8_t VECTOR_TERMINATE = 0x22;
constexpr FarPtr DOS_TERMINATE_ADDRESS{0x0100, DOS_SEGMENT};
constexpr FarPtr DOS_BREAK_HANDLER{0x0110, DOS_SEGMENT};
constexpr FarPtr DOS_CRITICAL_HANDLER{0x0120, DOS_SEGMENT};

// The first program's segment prefix lies just below its code; a program
// started by another gets the 256 bytes below its parent's.
constexpr uint16_t FIRST_PSP_SEGMENT = PROGRAM_SEGMENT - 0x10;
constexpr uint16_t PSP_PARAGRAPHS = 0x10;
constexpr uint16_t LOWEST_PSP_SEGMENT = 0x0100;
constexpr uint16_t PSP_MEMORY_TOP = 0x02;
constexpr uint16_t PSP_COMMAND_TAIL = 0x80;
constexpr uint16_t MEMORY_TOP_SEGMENT = 0xA000;

constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t ESC = 0x1B;
constexpr uint64_t POLL_CYCLES = 30;  // one turn of DOS's keyboard wait loop

constexpr uint8_t CRITICAL_NOT_DISK = 0x80;  // AH bit 7: a character device
constexpr uint8_t CRITICAL_WRITING = 0x01;   // AH bit 0: the error came on a write
constexpr const char* CRITICAL_MESSAGES[] = {
    "Write protect",   "Bad unit",   "Not ready",       "Bad command",      "Data",
    "Bad call format", "Seek",       "Non-DOS disk",    "Sector not found", "No paper",
    "Write fault",     "Read fault", "General failure",
};
constexpr uint16_t CRITICAL_MESSAGE_COUNT = sizeof CRITICAL_MESSAGES / sizeof CRITICAL_MESSAGES[0];

FarPtr psp_vector(const VirtualPc& pc, uint16_t psp, uint16_t at) {
  const uint32_t base = VirtualPc::linear(psp, at);
  return {pc.peek16(base), pc.peek16(base + 2)};
}

// Keeps DOS's idea of the running program right however exec is left.
struct CurrentPsp {
  uint16_t& current;
  uint16_t parent;
  CurrentPsp(uint16_t& c, uint16_t psp) : current(c), parent(c) { current = psp; }
  ~CurrentPsp() { current = parent; }
  CurrentPsp(const CurrentPsp&) = delete;
  CurrentPsp& operator=(const CurrentPsp&) = delete;
};

}  // namespace

Dos::Dos(VirtualPc& pc) : pc_(pc) {}

void Dos::install() {
  pc_.register_handler(DOS_TERMINATE_ADDRESS,
                       [this](Registers&) { terminate(Termination::normal); });
  // DOS's own Ctrl-C handler ends the program.
  pc_.register_handler(DOS_BREAK_HANDLER, [this](Registers&) {
    ++programs_ended_by_break_;
    terminate(Termination::ctrl_c);
  });
  // DOS's own critical-error handler asks the user.
  pc_.register_handler(DOS_CRITICAL_HANDLER,
                       [this](Registers& regs) { critical_error_prompt(regs); });
  pc_.set_vector(VECTOR_TERMINATE, DOS_TERMINATE_ADDRESS);
  pc_.set_vector(VECTOR_BREAK, DOS_BREAK_HANDLER);
  pc_.set_vector(VECTOR_CRITICAL, DOS_CRITICAL_HANDLER);
}

// ---------------------------------------------------------------- programs

Termination Dos::exec(const std::function<void()>& entry) {
  const uint16_t psp =
      psp_segment_ == 0 ? FIRST_PSP_SEGMENT : static_cast<uint16_t>(psp_segment_ - PSP_PARAGRAPHS);
  if (psp < LOWEST_PSP_SEGMENT) pc_.fault("DOS has no memory left for another program");
  const auto at = [psp](uint16_t offset) { return VirtualPc::linear(psp, offset); };
  for (uint16_t i = 0; i < 0x100; ++i) pc_.poke8(at(i), 0);
  pc_.poke8(at(0), 0xCD);  // INT 20h
  pc_.poke8(at(1), 0x20);
  pc_.poke16(at(PSP_MEMORY_TOP), MEMORY_TOP_SEGMENT);
  const auto keep = [&](uint16_t offset, uint8_t slot) {
    const FarPtr p = pc_.vector(slot);
    pc_.poke16(at(offset), p.offset);
    pc_.poke16(at(offset + 2), p.segment);
  };
  keep(PSP_TERMINATE_ADDRESS, VECTOR_TERMINATE);
  keep(PSP_BREAK_ADDRESS, VECTOR_BREAK);
  keep(PSP_CRITICAL_ADDRESS, VECTOR_CRITICAL);
  pc_.poke16(at(PSP_PARENT_SEGMENT), psp_segment_);
  pc_.poke8(at(PSP_COMMAND_TAIL + 1), CR);  // an empty command tail

  Termination how = Termination::normal;
  {
    const CurrentPsp running(psp_segment_, psp);
    try {
      entry();
    } catch (const ProgramTerminated& ended) {
      how = ended.how;
    }
    // The end of every program, whichever way: the slots as the prefix
    // holds them (the program may have changed its prefix too).
    pc_.set_vector(VECTOR_TERMINATE, psp_vector(pc_, psp, PSP_TERMINATE_ADDRESS));
    pc_.set_vector(VECTOR_BREAK, psp_vector(pc_, psp, PSP_BREAK_ADDRESS));
    pc_.set_vector(VECTOR_CRITICAL, psp_vector(pc_, psp, PSP_CRITICAL_ADDRESS));
  }
  last_termination_ = how;
  pc_.enable_interrupts();
  return how;
}

void Dos::terminate(Termination how) {
  throw ProgramTerminated{how};
}

// ---------------------------------------------------------------- calls

// INT 21h: the interrupt clears IF and DOS sets it again; the caller's flag
// comes back with the IRET. Then DOS looks for a Ctrl-C, as every console
// function does.
Dos::Call Dos::enter() {
  ++console_calls_;
  Call call{pc_.interrupt_flag(), false};
  if (critical_countdown_ > 0) call.critical_error = --critical_countdown_ == 0;
  if (!call.caller_interrupt_flag) pc_.enable_interrupts();
  pc_.step(DOS_CALL_CYCLES);
  check_break();
  return call;
}

void Dos::leave(const Call& call) {
  if (!call.caller_interrupt_flag) pc_.disable_interrupts();
}

// The device has answered with an error: DOS asks the handler in slot 24h
// what to do. True when the function is to return without its work.
bool Dos::fails(const Call& call) {
  if (!call.critical_error) return false;
  Registers regs = critical_info_;
  pc_.software_interrupt(VECTOR_CRITICAL, regs);
  last_critical_answer_ = regs.al();
  switch (last_critical_answer_) {
    case ANSWER_IGNORE:  // as if the device had done it
    case ANSWER_RETRY:   // the device is asked again, and now it answers
      return false;
    case ANSWER_FAIL:
      return true;
    default:
      terminate(Termination::critical_error);
  }
}

// A Ctrl-C at the head of the console's input: DOS takes it, shows it and
// calls the handler in slot 23h. A handler that returns lets the function go
// on. True when a Ctrl-C was handled. While the second byte of an extended
// key is still to be read, that byte is the head of the input: a Ctrl-C
// typed behind it waits until it has been read, so that no handler can cut
// an extended key in two.
bool Dos::check_break() {
  Bios& bios = pc_.bios();
  bool handled = false;
  while (pending_scan_ < 0 && bios.key_waiting() && bios.key_peek().ascii == CTRL_C) {
    bios.key_take();
    output("^C\r\n");
    Registers regs;
    pc_.software_interrupt(VECTOR_BREAK, regs);
    handled = true;
  }
  return handled;
}

void Dos::wait_for_key() {
  Bios& bios = pc_.bios();
  while (!bios.key_waiting()) pc_.step(POLL_CYCLES);
}

// The next key for 08h: an extended key comes as 0, then its scan code on
// the next call. A Ctrl-C is never one of them.
uint8_t Dos::next_key() {
  if (pending_scan_ >= 0) {
    const auto scan = static_cast<uint8_t>(pending_scan_);
    pending_scan_ = -1;
    return scan;
  }
  do {
    wait_for_key();
  } while (check_break());
  const KeyPress key = pc_.bios().key_take();
  if (key.ascii == 0) pending_scan_ = key.scan;
  return key.ascii;
}

std::string_view Dos::console_since(uint64_t from) const {
  const uint64_t first = console_written_ - console_held_;
  const size_t skip =
      from <= first ? 0 : static_cast<size_t>(std::min(from - first, uint64_t{console_held_}));
  return {console_.data() + skip, console_held_ - skip};
}

void Dos::output(uint8_t c) {
  if (console_held_ == console_.size()) {
    std::copy(console_.begin() + CONSOLE_KEPT, console_.end(), console_.begin());
    console_held_ = CONSOLE_KEPT;
  }
  console_[console_held_++] = static_cast<char>(c);
  ++console_written_;
  Bios& bios = pc_.bios();
  bios.teletype(c, bios.active_page());
}

void Dos::output(const char* text) {
  for (const char* p = text; *p != 0; ++p) output(static_cast<uint8_t>(*p));
}

void Dos::display(uint8_t c) {
  output(c);
  if (display_observer_) display_observer_(c);
}

// ---------------------------------------------------------------- functions

void Dos::display_char(uint8_t c) {
  const Call call = enter();
  if (!fails(call)) display(c);
  leave(call);
}

uint8_t Dos::read_key() {
  const Call call = enter();
  const uint8_t key = fails(call) ? uint8_t{0} : next_key();
  leave(call);
  return key;
}

void Dos::display_string(const char* text) {
  const Call call = enter();
  if (!fails(call)) {
    for (const char* p = text; *p != '$'; ++p) {
      check_break();
      display(static_cast<uint8_t>(*p));
    }
  }
  leave(call);
}

void Dos::buffered_input(uint8_t* block) {
  const Call call = enter();
  if (!fails(call)) read_line(block);
  leave(call);
}

uint8_t Dos::input_status() {
  const Call call = enter();
  uint8_t status = 0x00;
  if (!fails(call) && (pending_scan_ >= 0 || pc_.bios().key_waiting())) status = 0xFF;
  leave(call);
  return status;
}

// The line is edited in DOS's own buffer and copied into the caller's block
// only when Return ends it: byte 0 the capacity including the CR, byte 1
// the count without it, then the text and the CR.
void Dos::read_line(uint8_t* block) {
  const uint8_t capacity = block[0];
  if (capacity == 0) return;
  std::array<uint8_t, 256> line{};
  uint8_t count = 0;
  // A control character shows as ^ and a letter, two columns to erase.
  const auto width = [](uint8_t c) { return c < 0x20 ? 2 : 1; };
  for (;;) {
    wait_for_key();
    if (check_break()) {
      count = 0;  // the line starts again below the ^C
      continue;
    }
    const uint8_t c = pc_.bios().key_take().ascii;
    if (c == 0) continue;  // extended keys are not part of a line
    if (c == CR) {
      line[count] = CR;
      output(CR);
      break;
    }
    if (c == BS) {
      if (count > 0) {
        for (int i = width(line[--count]); i > 0; --i) output("\b \b");
      }
      continue;
    }
    if (c == ESC) {  // the line cancelled: a backslash, and again below it
      output("\\\r\n");
      count = 0;
      continue;
    }
    if (count + 1 >= capacity) {
      output(BEL);  // no room
      continue;
    }
    line[count++] = c;
    if (width(c) == 2) {
      output('^');
      output(static_cast<uint8_t>(c + 0x40));
    } else {
      output(c);
    }
  }
  for (int i = 0; i <= count; ++i) block[2 + i] = line[i];
  block[1] = count;
}

// ---------------------------------------------------------------- errors

// DOS's own critical-error handler: the error, the question, and the answer
// read from the keyboard (a, r, i or f in either case), echoed.
void Dos::critical_error_prompt(Registers& regs) {
  const uint16_t code = regs.di & 0xFF;
  output("\r\n");
  output(CRITICAL_MESSAGES[code < CRITICAL_MESSAGE_COUNT ? code : CRITICAL_MESSAGE_COUNT - 1]);
  output((regs.ah() & CRITICAL_WRITING) != 0 ? " error writing " : " error reading ");
  if ((regs.ah() & CRITICAL_NOT_DISK) != 0) {
    output("device CON");
  } else {
    output("drive ");
    output(static_cast<uint8_t>('A' + regs.al()));
  }
  output("\r\nAbort, Retry, Ignore, Fail?");
  // The keyboard wait runs with interrupts enabled, as DOS's console input
  // does even here.
  pc_.enable_interrupts();
  for (;;) {
    wait_for_key();
    const uint8_t c = pc_.bios().key_take().ascii;
    uint8_t answer = 0xFF;
    switch (c | 0x20) {
      case 'i':
        answer = ANSWER_IGNORE;
        break;
      case 'r':
        answer = ANSWER_RETRY;
        break;
      case 'a':
        answer = ANSWER_ABORT;
        break;
      case 'f':
        answer = ANSWER_FAIL;
        break;
      default:
        continue;
    }
    output(c);
    output("\r\n");
    regs.set_al(answer);
    return;
  }
}

void Dos::raise_critical_error_at_call(int calls_from_now, Registers info) {
  critical_countdown_ = calls_from_now < 1 ? 1 : calls_from_now;
  critical_info_ = info;
}

}  // namespace vorlan::pc
