#include "pc/dos.h"

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace {

constexpr uint8_t VECTOR_TERMINATE = 0x22;
constexpr FarPtr DOS_TERMINATE_ADDRESS{0x0100, DOS_SEGMENT};
constexpr FarPtr DOS_BREAK_HANDLER{0x0110, DOS_SEGMENT};
constexpr FarPtr DOS_CRITICAL_HANDLER{0x0120, DOS_SEGMENT};
constexpr uint8_t CTRL_C = 0x03;
constexpr uint64_t POLL_CYCLES = 30;  // one turn of DOS's keyboard wait loop

}  // namespace

Dos::Dos(VirtualPc& pc) : pc_(pc) {}

void Dos::install() {
  pc_.register_handler(DOS_TERMINATE_ADDRESS, [](Registers&) { throw ProgramTerminated{}; });
  // DOS's own Ctrl-C handler ends the program.
  pc_.register_handler(DOS_BREAK_HANDLER, [this](Registers&) {
    ++programs_ended_by_break_;
    throw ProgramTerminated{};
  });
  // DOS's own critical-error handler asks the user.
  pc_.register_handler(DOS_CRITICAL_HANDLER, [this](Registers& regs) {
    for (const char* p = "\r\nAbort, Retry, Ignore, Fail?"; *p != 0; ++p)
      output(static_cast<uint8_t>(*p));
    for (;;) {
      while (!pc_.bios().key_waiting()) pc_.step(POLL_CYCLES);
      const uint8_t c = pc_.bios().key_take().ascii | 0x20;
      const char* answers = "iraf";
      for (uint8_t a = 0; a < 4; ++a) {
        if (c == static_cast<uint8_t>(answers[a])) {
          output(static_cast<uint8_t>(c & ~0x20));
          output('\r');
          output('\n');
          regs.set_al(a);
          return;
        }
      }
    }
  });
  pc_.set_vector(VECTOR_TERMINATE, DOS_TERMINATE_ADDRESS);
  pc_.set_vector(VECTOR_BREAK, DOS_BREAK_HANDLER);
  pc_.set_vector(VECTOR_CRITICAL, DOS_CRITICAL_HANDLER);
}

void Dos::exec(const std::function<void()>& entry) {
  // The program segment prefix keeps what the slots held at the start.
  const FarPtr terminate = pc_.vector(VECTOR_TERMINATE);
  const FarPtr brk = pc_.vector(VECTOR_BREAK);
  const FarPtr critical = pc_.vector(VECTOR_CRITICAL);
  try {
    entry();
  } catch (const ProgramTerminated&) {
  }
  pc_.set_vector(VECTOR_TERMINATE, terminate);
  pc_.set_vector(VECTOR_BREAK, brk);
  pc_.set_vector(VECTOR_CRITICAL, critical);
  pc_.enable_interrupts();
}

void Dos::enter(uint8_t) {
  ++console_calls_;
  pc_.step(DOS_CALL_CYCLES);
  if (critical_at_call_ >= 0 && critical_at_call_-- == 0) {
    Registers regs = critical_info_;
    pc_.software_interrupt(VECTOR_CRITICAL, regs);
    last_critical_answer_ = regs.al();
    if (last_critical_answer_ == 2) throw ProgramTerminated{};  // abort
  }
  check_break();
}

void Dos::check_break() {
  Bios& bios = pc_.bios();
  if (!bios.key_waiting() || bios.key_peek().ascii != CTRL_C) return;
  bios.key_take();
  output('^');
  output('C');
  output('\r');
  output('\n');
  Registers regs;
  pc_.software_interrupt(VECTOR_BREAK, regs);
  // A handler that returns lets the function go on.
}

void Dos::output(uint8_t c) {
  console_output_.push_back(static_cast<char>(c));
  Bios& bios = pc_.bios();
  bios.teletype(c, bios.active_page());
}

void Dos::display_char(uint8_t c) {
  enter(0x02);
  output(c);
}

uint8_t Dos::read_key() {
  enter(0x08);
  if (pending_scan_ >= 0) {
    const auto scan = static_cast<uint8_t>(pending_scan_);
    pending_scan_ = -1;
    return scan;
  }
  Bios& bios = pc_.bios();
  for (;;) {
    while (!bios.key_waiting()) pc_.step(POLL_CYCLES);
    check_break();
    if (bios.key_waiting()) break;
  }
  const KeyPress key = bios.key_take();
  if (key.ascii == 0) pending_scan_ = key.scan;
  return key.ascii;
}

void Dos::display_string(const char* text) {
  enter(0x09);
  for (const char* p = text; *p != '$'; ++p) output(static_cast<uint8_t>(*p));
}

void Dos::buffered_input(uint8_t* block) {
  enter(0x0A);
  const uint8_t capacity = block[0];
  uint8_t count = 0;
  Bios& bios = pc_.bios();
  for (;;) {
    while (!bios.key_waiting()) pc_.step(POLL_CYCLES);
    check_break();
    if (!bios.key_waiting()) continue;
    const KeyPress key = bios.key_take();
    const uint8_t c = key.ascii;
    if (c == '\r') {
      block[2 + count] = '\r';
      output('\r');
      break;
    }
    if (c == 0x08) {
      if (count > 0) {
        --count;
        output(0x08);
        output(' ');
        output(0x08);
      }
      continue;
    }
    if (c == 0) continue;  // extended keys are not part of a line
    if (count + 1 >= capacity) {
      output(0x07);  // no room: beep
      continue;
    }
    block[2 + count] = c;
    ++count;
    output(c);
  }
  block[1] = count;
}

uint8_t Dos::input_status() {
  enter(0x0B);
  return pc_.bios().key_waiting() ? 0xFF : 0x00;
}

void Dos::raise_critical_error_at_call(int calls_from_now, Registers info) {
  critical_at_call_ = calls_from_now;
  critical_info_ = info;
}

}  // namespace vorlan::pc
