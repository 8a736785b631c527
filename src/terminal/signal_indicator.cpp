/*
 * Keeps the corner text in step with the tick's sample history, redrawing from update_indicator
 * only when the decision changes, while show_quiet draws each time.
 */
#include "terminal/signal_indicator.h"

#include "machine/pc_platform.h"
#include "modem/tick_engine.h"

namespace vorlan {

void SignalIndicator::update_indicator() {
  // The high byte changes every 256 ticks, which limits how often the history is looked at.
  const uint8_t high = tick.tick_count.load_high_byte(pc);
  if (high == indicator_last_tick_high) return;
  indicator_last_tick_high = high;
  // The newest sample, bit 7, takes no part.
  const IndicatorText decision =
      (tick.sample_history.load(pc) & 0x7F) != 0 ? SIGNAL_TEXT : NO_SIGNAL_TEXT;
  if (decision == indicator_text) return;
  draw(decision);
}

void SignalIndicator::show_quiet() {
  draw(NO_SIGNAL_TEXT);
}

void SignalIndicator::draw(IndicatorText decision) {
  indicator_text = decision;
  const VideoState state = pc.bios_video_state();
  video_page = state.active_page;
  const CursorPosition saved = pc.bios_read_cursor(video_page);
  // On 80 columns the text fills 72 to 79; the cursor is put back afterwards.
  pc.bios_set_cursor(video_page, {0, static_cast<uint8_t>(state.columns - 8)});
  const char* text = decision == SIGNAL_TEXT ? signal_text : no_signal_text;
  for (int i = 0; i < 8; ++i) pc.bios_teletype(static_cast<uint8_t>(text[i]), video_page);
  pc.bios_set_cursor(video_page, saved);
}

}  // namespace vorlan
