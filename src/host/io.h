// Where the keys come from and where the screen goes: standard input and
// output in batch mode, the terminal in terminal mode; and a sound card.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "pc/bios.h"

namespace vorlan::pc {
class VirtualPc;
}

namespace vorlan::app {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // Keys that have arrived since the last call.
  virtual void poll(std::deque<pc::KeyPress>& keys) = 0;
  // No key will come any more.
  virtual bool ended() const = 0;
  // Waits (a little, at most) until the first keys have had a chance to
  // arrive, so that a run flat out does not race ahead of its own input.
  virtual void wait_ready() {}
  // Waits until `until`, or less if keys arrive first: true then.
  virtual bool wait_until(std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // Whether a Ctrl-C goes ahead of the keys still waiting, which are then
  // dropped (a person's keyboard), or takes its turn (a script).
  virtual bool ctrl_c_goes_first() const { return false; }
};

class ScreenSink {
 public:
  virtual ~ScreenSink() = default;
  // After each block: show what the PC has put on its console.
  virtual void update(pc::VirtualPc& pc) = 0;
  // The program has ended.
  virtual void finish(pc::VirtualPc& pc) = 0;
  // A message from the line, outside the PC's screen (`bell`: ring).
  virtual void host_status(const std::string& text, bool bell) {
    (void)text;
    (void)bell;
  }
  // Whether a status line that changes all the time (the sound card's
  // levels) belongs there: a terminal's, not a stream of messages.
  virtual bool shows_levels() const { return false; }
};

// What went wrong on a sound card's line so far: times the playback ran dry
// (a hole in what is sent) and times capture was lost (a hole in what is
// heard).
struct AudioCounts {
  uint64_t underruns = 0;
  uint64_t overruns = 0;
};

// A full-duplex audio line: each call plays n samples and captures n.
class AudioPort {
 public:
  virtual ~AudioPort() = default;
  virtual void transfer(const float* playback, float* capture, size_t n) = 0;
  virtual AudioCounts counts() const { return {}; }
  // Samples at the line's rate from the end of the block just played to
  // where its echo is read at the latest, as the devices measure it: the
  // playback queued and held by the device, and the capture's own latency.
  virtual size_t echo_delay() const { return 0; }
  // While the line rests (on hook, where nothing is sent or heard), the
  // devices may stop, and transfer() then gives silence at once, keeping
  // no time; they start again once it no longer rests.
  virtual void rest(bool resting) { (void)resting; }
};

}  // namespace vorlan::app
