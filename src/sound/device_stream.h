// One direction of a sound card line on its device, as the line's threads
// see it: blocking writes of playback, blocking reads of capture, and what
// the device holds in between. PortAudio's devices and a sound server's are
// each one kind of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace vorlan::app {

enum class Direction { playback, capture };

inline const char* noun(Direction d) {
  return d == Direction::playback ? "playback" : "capture";
}

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;

  virtual int rate() const = 0;
  // The samples a write or read moves at once.
  virtual size_t chunk() const { return static_cast<size_t>(std::max(rate() / 100, 16)); }
  // Playback: waits while the device is full, then takes all n mono
  // samples. Returns why not, or "" (`troubled`: it ran dry before).
  virtual std::string write(const float* mono, size_t n, bool& troubled) = 0;
  // Capture: waits for up to n mono samples and sets n to how many came
  // (none: nothing for a while; `troubled`: some were lost before).
  virtual std::string read(float* mono, size_t& n, bool& troubled) = 0;
  // Playback the device holds that counts towards what the line keeps
  // queued ahead (a sound server's is left out: a null sink takes audio up
  // to a couple of seconds ahead of its clock and then waits, which is no
  // delay at all). 0: it does not tell.
  virtual size_t held() const { return 0; }
  // The same, measured now, on the playback's own thread between writes.
  virtual size_t holding() { return held(); }
  // The most of it the device holds: its own buffer, as measured so far
  // (the line keeps its queue's share on top of it). 0: it does not tell.
  virtual size_t buffer() const { return 0; }
  // Playback the device takes at once as it starts, before any of it has
  // played: the line's queue is primed with as much more.
  virtual size_t taken_at_start() const { return buffer(); }
  // Seconds a sample spends in the device and any server between it: from
  // its write to its playing, or from its capture to its read. Asked on the
  // stream's own thread, between writes or reads.
  virtual double latency() = 0;
  // Starts the device once both sides are open, and again after stop().
  // Returns why not, or "".
  virtual std::string start() { return ""; }
  // Stops the device while the line rests, dropping what it holds. Not
  // called while a write or read is under way.
  virtual void stop() {}
  // Stops the device; `abort`: at once, dropping what it holds. Not called
  // while a write or read is under way.
  virtual void close(bool abort) = 0;
};

}  // namespace vorlan::app
