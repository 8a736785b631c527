#include "app/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "app/line_modules.h"
#include "codec/baudot_codec.h"
#include "host/screen_text.h"
#include "line/channel_scan.h"
#include "pc/costs.h"
#include "sound/sound_card_line.h"

namespace vorlan::app {

namespace {

constexpr uint64_t QUIET = 2 * pc::TIMER_HZ;                    // a call this quiet is over
constexpr uint64_t PROMPT_SETTLED = pc::TIMER_HZ / 5;           // the prompt is waiting for a line
constexpr double LONE_BLOCK_SECONDS = 0.25;                     // see Session::Session
constexpr auto REALTIME_SLACK = std::chrono::milliseconds(20);  // see Session::run
constexpr auto IDLE_SLACK = std::chrono::milliseconds(100);     // see Session::run
constexpr auto IN_STEP_SLACK = std::chrono::milliseconds(15);   // see Session::run
constexpr uint64_t IDLE_AFTER = pc::TIMER_HZ;                   // a second of nothing
constexpr auto TRACE_FLUSH_INTERVAL = std::chrono::milliseconds(50);

// The line's tone as rendered: a square wave whose fundamental, the only
// harmonic in the band, peaks at tx_level_dbfs.
double tone_amplitude(const std::optional<double>& tx_level_dbfs) {
  if (!tx_level_dbfs) return line::RendererOptions{}.amplitude;
  return std::pow(10.0, *tx_level_dbfs / 20.0) / line::SQUARE_FUNDAMENTAL;
}

// Whether a file could be written at `path` (standard output for "-"),
// without creating or changing it; errno tells why not.
bool writable(const std::string& path) {
  if (path == "-") return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    return ::access(path.c_str(), W_OK) == 0;
  }
  if (errno != ENOENT) return false;
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void request_stop(int signal_number) {
  stop_signal.store(signal_number);
}

Session::Session(const Options& options, KeySource& keys, ScreenSink& screen, bool realtime)
    : options_(options), keys_(keys), screen_(screen), realtime_(realtime) {
  open_line_and_files();
  wire_line();
  if (options_.dial) {
    near_->station().start_host_call(*options_.dial);
  } else {
    near_->station().start_program();
  }
}

void Session::open_line_and_files() {
  // Everything that can be refused is tried before any output file is
  // touched: the input file, the sound card, then whether the outputs can be
  // written at all; only then are they created.
  try {
    if (!options_.line_in.empty()) {
      line::AudioFileOptions in;
      in.raw_rate = options_.line_in_rate;
      line_in_ = std::make_unique<line::AudioFileReader>(options_.line_in, in);
      if (line_in_->channels() > 1) {
        choose_line_in_channel(in);
        line_in_ = std::make_unique<line::AudioFileReader>(options_.line_in, in);
      }
      rate_ = line_in_->rate();
    } else if (options_.far_end == LineKind::audio) {
      rate_ = 16000;
    }
  } catch (const line::AudioError& e) {
    throw Error(e.what(), EXIT_REFUSED);
  }
  block_ = std::max<size_t>(8, static_cast<size_t>(rate_ * options_.line_delay_ms / 1000.0));
  // The far end, but for the echo line's, which is a second PC wired up
  // with the near one.
  if (options_.far_end == LineKind::audio) {
    auto card = std::make_unique<SoundCardLine>(
        sound_module().open_audio_port(
            {options_.playback_device, options_.capture_device,
             options_.card_rate != 0 ? std::optional<int>(options_.card_rate) : std::nullopt},
            rate_, block_),
        rate_, block_);
    sound_card_ = card.get();
    far_end_ = std::move(card);
  } else if (options_.far_end == LineKind::sip) {
    std::unique_ptr<SipFarEnd> sip = sip_module().open_sip_line(options_.sip, rate_);
    sip->call_ended = [this](const std::string& why) {
      if (!transcript_ || why.empty()) return;
      std::string text = why;
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      transcript_->line_ended(text, call_time());
    };
    sip_ = sip.get();
    far_end_ = std::move(sip);
  } else if (options_.far_end == LineKind::none) {
    far_end_ = std::make_unique<NoFarEnd>();
  }
  step_ = block_;
  if (options_.far_end == LineKind::none && !realtime_) {
    // Nothing on the line answers back and nobody watches the clock: long
    // blocks, so that the machine changes hands with the launcher a few
    // times a second instead of hundreds. The line's delay grows with them,
    // which only moves the played file later.
    block_ = std::max(block_, static_cast<size_t>(rate_ * LONE_BLOCK_SECONDS));
  }
  for (const std::string* path :
       {&options_.line_out, &options_.trace, &options_.transcript, &options_.screen_dump}) {
    if (!path->empty() && !writable(*path)) {
      throw Error("cannot write " + *path + ": " + std::strerror(errno), EXIT_REFUSED);
    }
  }
  try {
    trace_ = std::make_unique<Trace>(options_.trace);
    if (!options_.transcript.empty()) {
      transcript_ = std::make_unique<Transcript>(options_.transcript);
    }
    if (!options_.line_out.empty()) {
      line_out_ =
          std::make_unique<line::AudioFileWriter>(options_.line_out, options_.line_out_rate);
    }
  } catch (const line::AudioError& e) {
    throw Error(e.what(), EXIT_REFUSED);
  }
}

// Of a recording with several channels, the channel asked for, or the one
// that carries the tones (or their mix, if it reads as well), said in one
// line on standard error. A pipe cannot be looked ahead in: its channels
// are mixed.
void Session::choose_line_in_channel(line::AudioFileOptions& in) {
  const int channels = line_in_->channels();
  std::string said;
  if (options_.line_in_channel) {
    const int asked = *options_.line_in_channel;
    if (asked > channels) {
      throw Error("--line-in-channel " + std::to_string(asked) + ": " + options_.line_in + " has " +
                      std::to_string(channels) + " channels",
                  EXIT_REFUSED);
    }
    if (asked > 0) in.channel = asked - 1;
    return;
  }
  if (line_in_->frames() < 0) {
    said = "reading the " + std::to_string(channels) +
           " channels mixed (a pipe is not looked ahead in; --line-in-channel chooses one)";
  } else {
    const line::ChannelScan scan = line::scan_channels(options_.line_in);
    in.channel = scan.best;
    const auto percent = [](double share) { return std::to_string(std::lround(share * 100)); };
    std::string shares;
    for (int c = 0; c < channels; ++c) {
      shares += percent(scan.tone_share[static_cast<size_t>(c)]) + " % in channel " +
                std::to_string(c + 1) + ", ";
    }
    said = scan.best ? "reading channel " + std::to_string(*scan.best + 1) + " of " +
                           std::to_string(channels) + ", which carries the tones"
                     : "reading the " + std::to_string(channels) + " channels mixed";
    said += " (the tones stand out " + shares + percent(scan.mix_share) +
            " % in the mix; --line-in-channel chooses)";
  }
  std::fprintf(stderr, "vorlan: --line-in %s: %s\n", options_.line_in.c_str(), said.c_str());
}

void Session::wire_line() {
  const size_t delay = block_ + 4;
  line::FrontEndOptions input;
  if (options_.squelch == Squelch::automatic) input.follow = true;
  if (options_.squelch == Squelch::fixed)
    input.hysteresis = std::pow(10.0, options_.squelch_dbfs / 20.0);
  // The near end's output is heard by the far end or the sound card, if any.
  const bool near_heard = options_.far_end != LineKind::none;
  const double near_amplitude = tone_amplitude(options_.tx_level_dbfs);
  // The lead-in: by default before what a real line carries and what
  // --line-out writes, not on the echo line's own path.
  const bool real_line = options_.far_end == LineKind::audio || options_.far_end == LineKind::sip;
  const auto lead_clk = [](double ms) {
    return static_cast<uint64_t>(std::llround(ms * static_cast<double>(pc::TIMER_HZ) / 1000.0));
  };
  const double near_lead = options_.lead_in_ms.value_or(real_line ? DEFAULT_LEAD_IN_MS : 0.0);
  near_ = std::make_unique<Party>(options_.machine_id, rate_, block_, delay, input, near_heard,
                                  near_amplitude, lead_clk(near_lead));
  near_->observe(trace_.get());
  // Told as the program shows each character, so that each is put to the
  // side that was sending at that moment.
  near_->pc().dos().set_display_observer([this](uint8_t c) {
    const bool sending = near_->station().line_mode() == station::Station::LineMode::transmit;
    if (sending && in_call()) tell_if_unsent(c);
    if (transcript_) transcript_->displayed(c, in_call(), sending, call_time());
  });
  if (line_out_) {
    line_out_renderer_ = std::make_unique<line::ToneRenderer>(
        options_.line_out_rate, line::RendererOptions{.amplitude = near_amplitude});
    line_out_lead_in_ = std::make_unique<line::LeadIn>(
        *line_out_renderer_, lead_clk(options_.lead_in_ms.value_or(DEFAULT_LEAD_IN_MS)));
    near_->observe(line_out_lead_in_.get());
  }
  line_ = std::make_unique<VirtualLine>(rate_, block_, options_.snr_db, near_amplitude,
                                        line::RendererOptions{}.amplitude);
  Exchange::Events events;
  events.connected = [this](uint64_t clk) {
    trace_->event(clk, "connect");
    far_end_->connected(clk);
  };
  events.cleared = [this](uint64_t clk) {
    trace_->event(clk, "clear");
    far_end_->cleared(clk);
  };
  events.digit = [this](uint64_t clk, char digit) {
    trace_->event(clk, "digit", {{"digit", std::string(1, digit)}});
    far_end_->digit(clk, digit);
  };
  exchange_ = std::make_unique<Exchange>(events);
  near_->observe(exchange_.get());
  if (options_.far_end == LineKind::echo) {
    far_end_ = std::make_unique<EchoLine>(
        std::make_unique<Party>(pc::MACHINE_PC, rate_, block_, delay, input), *line_, *exchange_);
  }
  if (sip_) {
    sip_->report_to(*trace_, screen_);
    near_->observe(&sip_->observer());
  }
  if (sound_card_) {
    sound_card_->attach([this] { return near_->pc().off_hook(); }, near_->front_end(),
                        options_.squelch == Squelch::automatic, screen_);
  }
  scratch_.resize(block_);
}

Session::~Session() = default;

bool Session::write_transcript(bool end_of_run, std::string_view why) {
  if (!transcript_) return true;
  const std::time_t now = call_time();
  transcript_->check(in_call(), now);
  if (end_of_run) transcript_->end_of_run(now, why);
  return transcript_->flush();
}

std::time_t Session::call_time() {
  return started_ + static_cast<std::time_t>(near_->pc().clk() / pc::TIMER_HZ);
}

// A typed key is echoed as it is, but what has no Baudot code is not sent:
// told once a send turn, as the echo is shown. (Lower case goes out in
// capitals, the only letters a TTY has: nothing is lost.) A BEL is echoed as
// "<BEL>", and was sent.
void Session::tell_if_unsent(uint8_t c) {
  const bool after_lt = after_lt_;
  after_lt_ = c == '<';
  if (after_lt_) return;
  if (after_lt && c != 'B') tell_if_unsent_char('<');
  tell_if_unsent_char(c);
}

void Session::tell_if_unsent_char(uint8_t c) {
  const bool no_code = c >= 0x80 || (c > 0x20 && c < 0x7F && (ascii_to_baudot[c] & 0x80) != 0);
  if (!no_code || told_no_code_) return;
  told_no_code_ = true;
  char text[96];
  if (c < 0x80) {
    std::snprintf(text, sizeof text, "'%c' has no Baudot code: it is not sent", c);
  } else {
    std::snprintf(text, sizeof text, "Character %u has no Baudot code: it is not sent", c);
  }
  screen_.host_status(text, false);
}

bool Session::in_call() {
  return near_->station().in_call();
}

int Session::run() {
  if (!realtime_) keys_.wait_ready();
  wall_start_ = std::chrono::steady_clock::now();
  pc::VirtualPc& pc = near_->pc();
  // A sound device lost in the middle of the call ends the run as the end
  // of the program would, every output completed, and is then reported.
  std::optional<Error> lost;
  try {
    while (!pc.program_ended() && stop_signal.load() == 0) {
      try {
        run_block();
      } catch (const Error& e) {
        lost = e;
        break;
      }
      if (realtime_ && !far_end_->keeps_time()) keep_to_wall_clock();
    }
    far_end_->finish(pc.clk());
    screen_.finish(pc);
    finish_line_out();
  } catch (const line::AudioError& e) {
    // What the trace and the transcript hold so far is kept.
    trace_->flush();
    write_transcript(true, e.what());
    throw Error(e.what(), EXIT_FAILED);
  }
  return end_of_run(lost);
}

// With nothing but the terminal watching, the machine runs a few blocks at
// a time and sleeps between, up to REALTIME_SLACK ahead of the wall clock,
// so that the host wakes some 50 times a second rather than at every block;
// after a second with nothing shown, sent or typed, up to IDLE_SLACK ahead
// (10 times a second). A key wakes it at once: the machine then goes on from
// there, its clock put back in step with the wall clock, so that the key is
// taken and shown without waiting. A line on the network keeps in step a
// packet at a time: the machine runs until the line has sent one (or until
// it is IN_STEP_SLACK ahead) and sleeps until that block's time, waking
// some 50 times a second, as the packets go.
void Session::keep_to_wall_clock() {
  pc::VirtualPc& pc = near_->pc();
  const auto due = wall_start_ + std::chrono::microseconds(static_cast<int64_t>(
                                     static_cast<double>(pc.clk()) * 1e6 / pc::TIMER_HZ));
  if (far_end_->in_step()) {
    if (far_end_->packet_ended() || due - std::chrono::steady_clock::now() >= IN_STEP_SLACK) {
      std::this_thread::sleep_until(due);
    }
    return;
  }
  const bool idle = pc.clk() - last_activity_clk_ >= IDLE_AFTER && pending_keys_.empty();
  if (due - std::chrono::steady_clock::now() >= (idle ? IDLE_SLACK : REALTIME_SLACK) &&
      keys_.wait_until(due)) {
    wall_start_ += std::chrono::steady_clock::now() - due;
  }
}

// What the PC sent that is still to be written to --line-out.
void Session::finish_line_out() {
  if (!line_out_) return;
  line_out_renderer_->known_until(near_->pc().clk());
  std::vector<float> rest(line_out_renderer_->renderable());
  const size_t n = line_out_renderer_->render(rest.data(), rest.size());
  line_out_->write(std::span<const float>(rest.data(), n));
  line_out_->close();
}

// The run is over: the screen dump and the transcript written, then what
// ended it told, and the exit status.
int Session::end_of_run(const std::optional<Error>& lost) {
  pc::VirtualPc& pc = near_->pc();
  write_screen_dump();
  std::string why = "the program was stopped";
  if (lost) {
    why = lost->what();
  } else if (const int sig = stop_signal.load(); sig != 0) {
    why = std::string("stopped by ") + strsignal(sig);
  }
  const bool transcript_written = write_transcript(true, why);
  if (lost) {
    trace_->flush();
    throw *lost;
  }
  if (const int sig = stop_signal.load(); sig != 0) {
    trace_->flush();
    throw Error(std::string("stopped by ") + strsignal(sig), 128 + sig);
  }
  if (sound_card_) {
    // Nobody watches a status line in batch mode: holes in the line are
    // told here.
    const AudioCounts c = sound_card_->counts();
    if (c.underruns + c.overruns > 0) {
      std::fprintf(stderr,
                   "vorlan: the sound line had holes: playback ran dry %llu times, capture was "
                   "lost %llu times\n",
                   static_cast<unsigned long long>(c.underruns),
                   static_cast<unsigned long long>(c.overruns));
    }
  }
  if (!trace_->flush()) throw Error("writing the trace failed", EXIT_FAILED);
  if (!transcript_written) throw Error("writing the transcript failed", EXIT_FAILED);
  if (pc.faulted()) throw Error("the virtual PC stopped: " + pc.fault_text(), EXIT_FAILED);
  return 0;
}

void Session::run_block() {
  pc::VirtualPc& pc = near_->pc();
  // A PCjr takes one key a block (see feed_keys): short blocks while it has
  // keys to take.
  const size_t n = pc.is_pcjr() && !pending_keys_.empty() ? step_ : block_;
  // The two ends run the same block of time, one after the other: nothing
  // passes between them until both have run it.
  near_->start_block(n);
  const std::span<const float> out = near_->finish_block();

  // What reaches the near end's input.
  const std::span<float> in = line_->start_near_input(n);
  far_end_->transfer(pc.clk(), out, in);
  if (line_in_ && !line_in_done_) {
    if (!line_in_playing_ && pc.off_hook()) line_in_playing_ = true;
    if (line_in_playing_) {
      const size_t got = line_in_->read(scratch_.data(), n);
      for (size_t i = 0; i < got; ++i) in[i] += scratch_[i];
      if (got < n) line_in_done_ = true;
    }
  }
  near_->hear(line_->finish_near_input());
  if (line_out_) {
    line_out_renderer_->known_until(pc.clk());
    const size_t ready = line_out_renderer_->renderable();
    if (scratch_.size() < ready) scratch_.resize(ready);
    const size_t got = line_out_renderer_->render(scratch_.data(), ready);
    line_out_->write(std::span<const float>(scratch_.data(), got));
  }

  exchange_->poll(pc.clk());
  far_end_->block_done(pc.clk());

  // Activity: something shown, a tone on the line, a send turn, or the echo
  // end about to answer.
  const uint64_t shown = pc.dos().console_written();
  if (shown != console_seen_ || pc.line_tone_divisor() != 0 ||
      near_->station().line_mode() == station::Station::LineMode::transmit ||
      far_end_->expecting()) {
    console_seen_ = shown;
    last_activity_clk_ = pc.clk();
  }
  // In step with a network, the keys are read as the run sleeps: once a packet.
  if (!realtime_ || !far_end_->in_step() || far_end_->packet_ended()) keys_.poll(pending_keys_);
  feed_keys();
  const bool sending = near_->station().line_mode() == station::Station::LineMode::transmit;
  if (!sending && !pc.bios().key_waiting()) told_no_code_ = false;  // a new turn
  if (!pending_keys_.empty() || !keys_.ended() || sending) {
    own_busy_clk_ = pc.clk();
  } else {
    end_of_input();
  }
  screen_.update(pc);
  // A run killed at any moment leaves the transcript up to this block, and
  // the trace up to a moment before.
  write_transcript(false);
  if (trace_->enabled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - trace_flushed_ >= TRACE_FLUSH_INTERVAL) {
      trace_->flush();
      trace_flushed_ = now;
    }
  }
}

void Session::feed_keys() {
  pc::VirtualPc& pc = near_->pc();
  if (keys_.ctrl_c_goes_first()) {
    // Ctrl-C pressed behind a paste reaches the program next: what is still
    // waiting of the paste, here and in the BIOS's buffer, is dropped.
    const auto ctrl_c =
        std::find_if(pending_keys_.begin(), pending_keys_.end(),
                     [](pc::KeyPress k) { return k.ascii == pc::CTRL_C_KEY.ascii; });
    if (ctrl_c != pending_keys_.end()) {
      pending_keys_.erase(pending_keys_.begin(), ctrl_c);
      pc.bios().key_flush();
    }
  }
  while (!pending_keys_.empty() && pc.bios().key_room() > 0) {
    const pc::KeyPress k = pending_keys_.front();
    pending_keys_.pop_front();
    press(k);
    // A PCjr key waits on the keyboard line until its NMI buffers it: one a block.
    if (pc.is_pcjr()) break;
  }
}

void Session::end_of_input() {
  // Ends what is left: a quiet call with Ctrl-C, then the program at the
  // prompt the same way.
  // A line that never goes quiet (noise read as text, a far end that keeps
  // talking) is hung up on once --hang-up-after has passed since the last
  // of what was typed went out.
  pc::VirtualPc& pc = near_->pc();
  if (pc.bios().key_waiting() || (in_call() && line_in_ && !line_in_done_)) {
    own_busy_clk_ = pc.clk();
    return;
  }
  const bool quiet = pc.clk() - last_activity_clk_ >= (in_call() ? QUIET : PROMPT_SETTLED);
  const auto bound = static_cast<uint64_t>(options_.hang_up_after_s * pc::TIMER_HZ);
  if (!quiet && pc.clk() - own_busy_clk_ < bound) return;
  press(pc::CTRL_C_KEY);
  own_busy_clk_ = pc.clk();
}

void Session::press(pc::KeyPress key) {
  pc::VirtualPc& pc = near_->pc();
  pc.press_key(key.ascii, key.scan);
  trace_->event(pc.clk(), "key", {{"ascii", key.ascii}, {"scan", key.scan}});
  last_activity_clk_ = pc.clk();
}

void Session::write_screen_dump() {
  if (options_.screen_dump.empty()) return;
  std::ofstream f(options_.screen_dump);
  pc::Bios& bios = near_->pc().bios();
  for (int row = 0; row < pc::Bios::ROWS; ++row) {
    // As the terminal shows it: code page 437 in UTF-8, no control bytes.
    f << screen_text(bios.screen_row(bios.active_page(), row)) << '\n';
  }
  if (!f) throw Error("cannot write " + options_.screen_dump, EXIT_FAILED);
}

}  // namespace vorlan::app
