#include "station/station.h"

#include <iterator>
#include <string>
#include <utility>

#include "pc/costs.h"

namespace vorlan::station {

// What the system takes for granted of the machine it runs on, checked where
// the two meet: the PCjr's identification byte, and the ticks that its
// keyboard NMI handler holds the receive tick off for (its cost in timer
// cycles over the tick's divisor, rounded down).
static_assert(PCJR_ID == pc::MACHINE_PCJR);
static_assert(NMI_LOST_TICKS == pc::PCJR_NMI_CYCLES / TICK_DIVISOR);

namespace {

// Each entry as a plain function, its offset fixed in it.
template <uint16_t Offset>
void enter_system(void* system, Registers& regs) {
  static_cast<System*>(system)->enter(Offset, regs);
}

template <size_t... I>
void register_entries(Station& st, std::index_sequence<I...>) {
  (st.pc().register_handler(st.entry(ENTRY_POINTS[I]), &enter_system<ENTRY_POINTS[I]>,
                            &st.system()),
   ...);
}

}  // namespace

Station::Station(const pc::VirtualPc::Config& config) : pc_(config), system_(pc_) {
  register_entries(*this, std::make_index_sequence<std::size(ENTRY_POINTS)>{});
}

Station::LineMode Station::line_mode() {
  if (!in_call()) return LineMode::none;
  switch (pc_.vector(VECTOR_TIMER).offset) {
    case RECEIVE_TICK:
      return LineMode::receive;
    case TRANSMIT_TICK:
      return LineMode::transmit;
    default:
      return LineMode::none;
  }
}

void Station::start_program() {
  pc_.start([this] {
    pc_.dos().exec([this] {
      Registers regs;
      system_.enter(PROGRAM_ENTRY, regs);
    });
  });
}

void Station::start_host_call(std::string_view number) {
  start_host_call(static_cast<uint16_t>(number.size()), number);
}

void Station::start_host_call(uint16_t length, std::string_view chars) {
  std::string text(chars);
  pc_.start([this, length, text] { pc_.dos().exec([&] { host_call(length, text); }); });
}

void Station::host_call(uint16_t length, std::string_view chars) {
  const uint16_t ds = pc::HOST_DATA_SEGMENT;
  pc_.set_data_segment(ds);
  pc_.poke16(pc::VirtualPc::linear(ds, HOST_DESCRIPTOR), length);
  pc_.poke16(pc::VirtualPc::linear(ds, HOST_DESCRIPTOR + 2), HOST_CHARS);
  for (size_t i = 0; i < chars.size(); ++i) {
    pc_.poke8(pc::VirtualPc::linear(ds, static_cast<uint16_t>(HOST_CHARS + i)),
              static_cast<uint8_t>(chars[i]));
  }
  Registers regs;
  regs.ds = ds;
  regs.bx = HOST_DESCRIPTOR;
  system_.enter(HOST_CALL_ENTRY, regs);
}

}  // namespace vorlan::station
