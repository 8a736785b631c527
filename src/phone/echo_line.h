// The built-in echo line as the near PC's far end: the exchange connects
// the call to a second PC running the system, whose echo end answers; each
// block the far PC runs the same stretch of time as the near one, and the
// virtual line carries each one's output to the other while connected.
#pragma once

#include <cstdint>
#include <span>

#include "host/far_end.h"
#include "phone/echo_far_end.h"
#include "phone/exchange.h"
#include "phone/party.h"
#include "phone/virtual_line.h"

namespace vorlan::app {

class EchoLine final : public FarEnd {
 public:
  // The far PC is `far`; `line` and `exchange` are the run's.
  EchoLine(std::unique_ptr<Party> far, VirtualLine& line, const Exchange& exchange);

  void connected(uint64_t clk) override;
  void cleared(uint64_t clk) override;
  void transfer(uint64_t clk, std::span<const float> out, std::span<float> in) override;
  void block_done(uint64_t clk) override;
  bool expecting() const override;

  Party& far() { return *far_; }
  const EchoFarEnd& echo() const { return echo_; }

 private:
  std::unique_ptr<Party> far_;
  EchoFarEnd echo_;
  VirtualLine& line_;
  const Exchange& exchange_;
  bool ring_ = false;
};

}  // namespace vorlan::app
