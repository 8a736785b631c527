// What is at the other end of the near PC's line: the echo line's far PC,
// a sound card, a SIP line, or nothing. The session runs one loop over it:
// the hook as the exchange reads it is told as it happens, then each block
// of line audio goes both ways, then the end of the block.
#pragma once

#include <cstdint>
#include <span>

namespace vorlan::app {

class FarEnd {
 public:
  virtual ~FarEnd() = default;

  // The exchange has connected the near PC's call, cleared it, or read a
  // digit it dialled.
  virtual void connected(uint64_t) {}
  virtual void cleared(uint64_t) {}
  virtual void digit(uint64_t, char) {}

  // One block of line audio, ending at virtual time clk: `out` is what the
  // near PC sent during it; what reaches the near PC is written to `in`,
  // which holds silence.
  virtual void transfer(uint64_t clk, std::span<const float> out, std::span<float> in) = 0;
  // The block is over on both sides and the exchange has read the hook.
  virtual void block_done(uint64_t) {}
  // The run ends at clk: a call still up is hung up.
  virtual void finish(uint64_t) {}

  // Something is still to come from it without a word from the near end (an
  // answer being typed, say): the call is not quiet.
  virtual bool expecting() const { return false; }
  // Its devices keep the run's time (the run does not pace itself).
  virtual bool keeps_time() const { return false; }
  // It is on a network that expects what it sends at its time: a run paced
  // to the wall clock keeps step with it, rather than running ahead and
  // sleeping as long as a key lets it.
  virtual bool in_step() const { return false; }
  // In step, whether the block just run ended a packet: the run sleeps until
  // its time then (and otherwise only once it is a packet's time ahead).
  virtual bool packet_ended() const { return true; }
};

// Nothing at the far end: the line carries what the near PC sends nowhere
// and brings nothing back.
class NoFarEnd final : public FarEnd {
 public:
  void transfer(uint64_t, std::span<const float>, std::span<float>) override {}
};

}  // namespace vorlan::app
