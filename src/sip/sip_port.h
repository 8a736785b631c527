// The SIP line wired into a run of the launcher: its options turned into the
// stack's and the line's settings (the password read from its file or the
// environment), and what the line reports sent to the trace and the screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/io.h"
#include "host/trace.h"
#include "sip/sip_line.h"
#include "sip/sip_module.h"
#include "sip/sip_options.h"

namespace vorlan::app {

// The environment variable a SIP password may come in.
inline constexpr const char* SIP_PASSWORD_ENV = "VORLAN_SIP_PASSWORD";

class SipPort final : public SipFarEnd {
 public:
  // Starts the SIP stack and opens the media socket; throws Error
  // (status 2) when it cannot.
  SipPort(const sip::SipOptions& options, int rate);

  sip::SipLine& line() { return *line_; }
  void report_to(Trace& trace, ScreenSink& screen) override;
  pc::LineObserver& observer() override { return *line_; }

  // The hook as the exchange reads it takes the line, dials and hangs up.
  void connected(uint64_t clk) override { line_->off_hook(clk); }
  void cleared(uint64_t clk) override { line_->on_hook(clk); }
  void digit(uint64_t clk, char d) override { line_->digit(clk, d); }
  // One block of line audio, then what the line has to report.
  void transfer(uint64_t clk, std::span<const float> out, std::span<float> in) override;
  // The run is over: a call still up is hung up, as the relay has been.
  void finish(uint64_t clk) override;
  // In step only while media flows: at rest it runs ahead and sleeps as the
  // terminal alone does.
  bool in_step() const override { return line_->media_flowing(); }
  bool packet_ended() const override { return line_->packet_ended(); }

 private:
  void report(uint64_t clk);
  std::unique_ptr<sip::SipLine> line_;
  Trace* trace_ = nullptr;
  ScreenSink* screen_ = nullptr;
};

}  // namespace vorlan::app
