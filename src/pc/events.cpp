// The keyboard and timed events. A key reaches the BIOS keyboard buffer at
// once on the PC; on the PCjr it waits on the keyboard line and raises the
// NMI, whose BIOS handler (bios.cpp) takes it in.
#include "pc/virtual_pc.h"

namespace vorlan::pc {

void VirtualPc::press_key(uint8_t ascii, uint8_t scan) {
  if (is_pcjr()) {
    pcjr_keys_.push_back({ascii, scan});
    nmi_pending_ = true;
    fast_path_changed(Recheck::at_next_boundary);
  } else {
    bios_.key_put({ascii, scan});
  }
}

KeyPress VirtualPc::keyboard_line_take() {
  const KeyPress key = pcjr_keys_.front();
  pcjr_keys_.erase(pcjr_keys_.begin());
  if (!pcjr_keys_.empty()) nmi_pending_ = true;
  fast_path_changed(Recheck::at_next_boundary);
  return key;
}

void VirtualPc::press_key_at(uint64_t when, uint8_t ascii, uint8_t scan) {
  at(when, [this, ascii, scan] { press_key(ascii, scan); });
}

void VirtualPc::at(uint64_t when, std::function<void()> action) {
  Event e{when, event_order_++, std::move(action)};
  const auto pos =
      std::upper_bound(events_.begin(), events_.end(), e, [](const Event& a, const Event& b) {
        return a.clk != b.clk ? a.clk < b.clk : a.order < b.order;
      });
  events_.insert(pos, std::move(e));
  next_event_clk_ = events_.front().clk;
  fast_path_changed(Recheck::at_next_boundary);
}

}  // namespace vorlan::pc
