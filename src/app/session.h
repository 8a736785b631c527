// One run of the launcher: the near PC running the program (or a host call),
// its line to the far end, the files and the trace, the keys and the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "host/error.h"
#include "host/far_end.h"
#include "host/io.h"
#include "host/trace.h"
#include "host/transcript.h"
#include "line/audio_file.h"
#include "line/lead_in.h"
#include "line/tone_renderer.h"
#include "phone/echo_line.h"
#include "phone/exchange.h"
#include "phone/party.h"
#include "phone/virtual_line.h"
#include "sip/sip_module.h"
#include "sound/sound_card_line.h"

namespace vorlan::app {

// Asks a running session to stop at the end of its block, as a signal
// handler may (it only stores the signal's number).
void request_stop(int signal_number);

class Session {
 public:
  // Opens files and devices; throws Error when one cannot be used.
  Session(const Options& options, KeySource& keys, ScreenSink& screen, bool realtime);
  ~Session();

  // Runs until the program ends; returns the exit status.
  int run();

  Party& near_end() { return *near_; }

 private:
  // The sample rate and blocks, the sound card or SIP port, the files.
  void open_line_and_files();
  void choose_line_in_channel(line::AudioFileOptions& in);
  // The two ends and what watches them: the near PC with the trace, the
  // transcript and the line's recording; the echo end; the exchange; the
  // virtual line between them.
  void wire_line();
  void run_block();
  // The steps of a run: pacing to the wall clock, the last of --line-out,
  // and the end (what ended the run, the exit status).
  void keep_to_wall_clock();
  void finish_line_out();
  int end_of_run(const std::optional<Error>& lost);
  void feed_keys();
  void end_of_input();
  // A key pressed on the near PC, and traced.
  void press(pc::KeyPress key);
  bool in_call();
  // The transcript: what has come written out; at the end, a call still
  // going closed. False if writing it failed.
  bool write_transcript(bool end_of_run, std::string_view why = {});
  // The time of what happens on the line: the run's start on the wall
  // clock, and the virtual time since.
  std::time_t call_time();
  void tell_if_unsent(uint8_t c);
  void tell_if_unsent_char(uint8_t c);
  void write_screen_dump();

  Options options_;
  KeySource& keys_;
  ScreenSink& screen_;
  bool realtime_;

  int rate_ = 8000;
  size_t block_ = 40;  // samples of the longest block (the line's delay is 4 more)
  size_t step_ = 40;   // of a short block
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<Transcript> transcript_;
  std::unique_ptr<Party> near_;
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<line::AudioFileReader> line_in_;
  bool line_in_playing_ = false;
  bool line_in_done_ = false;
  std::unique_ptr<line::AudioFileWriter> line_out_;
  std::unique_ptr<line::ToneRenderer> line_out_renderer_;
  std::unique_ptr<line::LeadIn> line_out_lead_in_;

  std::unique_ptr<VirtualLine> line_;
  // What is at the other end (it may hold on to the line, the exchange, the
  // trace and the near end: it goes first); the kinds the session sets up
  // further, while it does.
  std::unique_ptr<FarEnd> far_end_;
  SoundCardLine* sound_card_ = nullptr;
  SipFarEnd* sip_ = nullptr;

  std::deque<pc::KeyPress> pending_keys_;
  uint64_t last_activity_clk_ = 0;
  std::chrono::steady_clock::time_point trace_flushed_{};
  std::chrono::steady_clock::time_point wall_start_{};  // virtual time 0 on the wall clock
  std::time_t started_ = std::time(nullptr);
  bool told_no_code_ = false;  // this send turn
  bool after_lt_ = false;      // the last character echoed was '<
  uint64_t own_busy_clk_ = 0;  // the last block with keys or a send turn still to come
  uint64_t console_seen_ = 0;
  std::vector<float> scratch_;
};

}  // namespace vorlan::app
