#include "sound/audio_device.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "host/error.h"
#include "line/resampler.h"
#include "sound/audio_queue.h"
#include "sound/portaudio_device.h"
#include "sound/pulseaudio_device.h"
#include "sound/sound_server.h"

namespace vorlan::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The rates tried when a device will not run at the line's own rate.
constexpr int FALLBACK_RATES[] = {48000, 44100};
// Asked of each device: enough buffering that a busy moment on the host does
// not starve it; and of a sound server, capture handed over and playback
// taken this often.
constexpr double DEVICE_LATENCY_S = 0.1;
constexpr double FRAGMENT_S = 0.04;
// Playback kept queued ahead of the device, on top of what the device's own
// buffer holds (as it is measured: a sound card's grows with its buffers),
// and how far it may stray before the drift between the clocks is taken up
// (see DriftKeeper).
constexpr double QUEUED_S = 0.15;
constexpr double TOLERANCE_S = 0.04;
constexpr double SMOOTHING_S = 1.0;
// Room in the queues: capture the session has not taken yet, playback
// written ahead.
constexpr double CAPTURE_ROOM_S = 2.0;
constexpr double PLAYBACK_ROOM_S = 1.0;
// A playback device that has taken nothing for this long is gone (a sound
// server's null sink may take nothing for a couple of seconds), as is one
// whose calls fail. A capture device may have nothing to give for a while
// (see transfer()); after this long without anything, it is heard as silence.
constexpr auto LOST_AFTER = std::chrono::milliseconds(5000);
constexpr auto CAPTURE_SILENT_AFTER = std::chrono::milliseconds(200);
// How long the writer waits for a whole chunk from the session, a quarter
// of a chunk at a time, when the device does not tell what it holds: a
// chunk's time, then it writes what there is (silence if nothing).
constexpr int WRITER_WAITS = 4;
// How long closing may take before it is left to finish on its own: a lost
// device's, which may never finish, and an ordinary one's, which a busy
// host can slow for a while (the program must not end under it: its end
// pulls the sound libraries away from a close still inside them).
constexpr auto CLOSE_WAIT_LOST = std::chrono::milliseconds(1000);
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(10000);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Why a device choice failed, for the user.
struct NoDevice {
  std::string reason;
};

// A device for one direction: the sound server's (by its name; empty for
// its default) or a sound card's.
struct Chosen {
  const CardDevice* card = nullptr;
  bool served = false;
  std::string server_device;
  std::string shown;
};

Chosen choose(const std::string& wanted, Direction dir, const std::vector<CardDevice>& cards,
              const std::optional<SoundServer>& server) {
  const std::string none_running =
      can_find_sound_server() && !server ? ", and no sound server is running" : "";
  if (cards.empty()) throw NoDevice{"there is no sound device" + none_running};

  if (wanted.empty() && server) {
    const std::string& name =
        dir == Direction::playback ? server->default_playback : server->default_capture;
    return {nullptr, true, "", name.empty() ? "the sound server's default" : name};
  }
  if (wanted.empty()) {
    for (const CardDevice& d : cards) {
      if (dir == Direction::playback ? d.default_playback : d.default_capture) {
        return {&d, false, "", d.name};
      }
    }
    throw NoDevice{std::string("there is no default ") + noun(dir) + " device" + none_running};
  }

  if (std::all_of(wanted.begin(), wanted.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    size_t index = 0;
    const auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), index);
    if (ec != std::errc{} || end != wanted.data() + wanted.size() || index >= cards.size()) {
      throw NoDevice{"there is no device number " + wanted + " (there are " +
                     std::to_string(cards.size()) + ")"};
    }
    if (cards[index].channels(dir) <= 0) throw NoDevice{std::string("it has no ") + noun(dir)};
    return {&cards[index], false, "", cards[index].name};
  }

  // By name: the server's devices and the cards', a whole name (any case)
  // before a part of one; more than one is no choice.
  std::vector<Chosen> all;
  if (server) {
    for (const ServerDevice& d : dir == Direction::playback ? server->playback : server->capture) {
      all.push_back({nullptr, true, d.name, d.name});
    }
  }
  for (const CardDevice& d : cards) {
    if (d.channels(dir) > 0) all.push_back({&d, false, "", d.name});
  }
  const std::string key = lower(wanted);
  for (const bool whole : {true, false}) {
    std::vector<Chosen> matches;
    for (const Chosen& c : all) {
      const std::string name = lower(c.shown);
      if (whole ? name == key : name.find(key) != std::string::npos) matches.push_back(c);
    }
    if (matches.size() == 1) return matches[0];
    if (matches.size() > 1) {
      std::string names;
      for (size_t i = 0; i < matches.size() && i < 6; ++i) {
        names += (i > 0 ? ", " : "") + matches[i].shown;
      }
      if (matches.size() > 6) names += ", ...";
      throw NoDevice{std::string("more than one ") + noun(dir) + " device has that name (" + names +
                     "); give the whole name"};
    }
  }
  throw NoDevice{std::string("no ") + noun(dir) + " device has that name" + none_running};
}

// The server's name of a device it serves (its default's for none).
std::string served_name(const Chosen& c, Direction dir, const SoundServer& server) {
  if (!c.server_device.empty()) return c.server_device;
  return dir == Direction::playback ? server.default_playback : server.default_capture;
}

// Why the capture device is the playback device heard back (a loop), or "".
std::string loop_between(const Chosen& playback, const Chosen& capture,
                         const std::optional<SoundServer>& server) {
  if (!server || !playback.served || !capture.served) return "";
  const std::string sink = served_name(playback, Direction::playback, *server);
  const std::string source = served_name(capture, Direction::capture, *server);
  for (const ServerDevice& d : server->capture) {
    if (d.name == source && !d.monitor_of.empty() && d.monitor_of == sink) {
      std::string others;
      for (const ServerDevice& o : server->capture) {
        if (o.monitor_of == sink) continue;
        others += (others.empty() ? "" : ", ") + o.name;
      }
      return source + " is the monitor of the playback device " + sink +
             ": vorlan would hear its own sending (a loop); give the far end's device with "
             "--capture" +
             (others.empty() ? "" : " (" + others + ")");
    }
  }
  return "";
}

// What the line tells the device threads: to end, or to rest (on hook)
// until it runs again.
struct Control {
  std::atomic<bool> stopping{false};
  std::atomic<bool> resting{false};
  std::mutex m;
  std::condition_variable woken;

  void set(std::atomic<bool>& flag, bool value) {
    {
      const std::lock_guard lock(m);
      flag.store(value);
    }
    woken.notify_all();
  }
};

// One direction of the line on its own device and its own clock: a thread
// of its own moves the audio between the device (blocking writes or reads)
// and the queue the session reads or writes.
struct Side {
  explicit Side(Direction d) : direction(d) {}

  Direction direction;
  std::string shown;
  std::unique_ptr<DeviceStream> stream;
  std::unique_ptr<SampleQueue> queue;
  std::thread worker;
  std::atomic<uint64_t> beats{0};     // the device has taken or given audio
  std::atomic<uint64_t> troubles{0};  // underruns or overruns
  std::atomic<double> latency{0.0};   // the device's, as last measured
  std::atomic<bool> failed{false};
  std::string failure;  // why, written before failed is set
  // Capture: told when the queue has something (the session waits on it).
  std::mutex m;
  std::condition_variable delivered;

  void fail(const std::string& why) {
    failure = why;
    failed.store(true, std::memory_order_release);
    delivered.notify_all();
  }

  size_t chunk() const { return stream->chunk(); }

  // Between writes or reads: while the line rests, the device is stopped on
  // this thread (the sound libraries' own threads then sleep) and started
  // again once it runs. False once the line ends, or when the device will
  // not start again (a failure the session is told of).
  bool awake(Control& c) {
    if (!c.resting.load(std::memory_order_relaxed)) return !c.stopping.load();
    stream->stop();
    if (direction == Direction::playback) {
      float dropped[256];
      while (queue->pop(dropped, std::size(dropped)) > 0) {
      }
    }
    {
      std::unique_lock lock(c.m);
      c.woken.wait(lock, [&] { return !c.resting.load() || c.stopping.load(); });
    }
    if (c.stopping.load()) return false;
    if (const std::string why = stream->start(); !why.empty()) {
      fail(why);
      return false;
    }
    return true;
  }

  // Keeps the device fed from the queue, a chunk at a time. While the
  // device still holds more than a chunk, it waits for a whole one; a
  // device that does not tell what it holds is given what there is after a
  // while. It plays silence only once the queue is empty.
  void play(Control& c) {
    const size_t n = chunk();
    std::vector<float> mono(n);
    bool dry = false;
    int waits = 0;
    while (awake(c)) {
      const size_t held = queue->size() < n ? stream->holding() : 0;
      if (queue->size() < n && (held > n || (held == 0 && waits < WRITER_WAITS))) {
        ++waits;
        // Until the device is down to a chunk, a quarter of one at least.
        const size_t until = std::max(held - std::min(held, n), n / 4);
        std::this_thread::sleep_for(
            std::chrono::duration<double>(static_cast<double>(until) / stream->rate()));
        continue;
      }
      waits = 0;
      size_t got = queue->pop(mono.data(), n);
      if (got == 0) {
        std::fill(mono.begin(), mono.end(), 0.0f);
        got = n;
        if (!dry && beats.load() > 0) troubles.fetch_add(1, std::memory_order_relaxed);
        dry = true;
      } else {
        dry = false;
      }
      bool troubled = false;
      if (const std::string why = stream->write(mono.data(), got, troubled); !why.empty()) {
        return fail(why);
      }
      if (troubled) troubles.fetch_add(1, std::memory_order_relaxed);
      latency.store(stream->latency(), std::memory_order_relaxed);
      beats.fetch_add(1, std::memory_order_release);
    }
  }

  // Takes what the device captures into the queue.
  void record(Control& c) {
    const size_t n = chunk();
    std::vector<float> mono(n);
    bool full = false;
    while (awake(c)) {
      bool troubled = false;
      size_t got = n;
      if (const std::string why = stream->read(mono.data(), got, troubled); !why.empty()) {
        return fail(why);
      }
      if (troubled) troubles.fetch_add(1, std::memory_order_relaxed);
      if (got == 0) continue;
      latency.store(stream->latency(), std::memory_order_relaxed);
      const bool lost = queue->push(mono.data(), got) < got;
      if (lost && !full) troubles.fetch_add(1, std::memory_order_relaxed);
      full = lost;
      beats.fetch_add(1, std::memory_order_release);
      { const std::lock_guard lock(m); }
      delivered.notify_one();
    }
  }

  // The session waits for capture until `until` at most.
  void wait_for_capture(SteadyClock::time_point until) {
    std::unique_lock lock(m);
    delivered.wait_until(
        lock, until, [&] { return queue->size() > 0 || failed.load(std::memory_order_acquire); });
  }

  double queued_s() const { return static_cast<double>(queue->size()) / stream->rate(); }
};

// Everything the device threads may still touch, kept until the devices
// have let go of it: when closing hangs inside the sound libraries, for good.
struct Card {
  std::shared_ptr<PortAudio> library;
  Side playback{Direction::playback};
  Side capture{Direction::capture};
  Control control;

  std::string start() {
    for (Side* s : {&playback, &capture}) {
      if (const std::string why = s->stream->start(); !why.empty()) return why;
    }
    // Named, for the tools that show a process's threads.
    playback.worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "vorlan-playback");
      playback.play(control);
    });
    capture.worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "vorlan-capture");
      capture.record(control);
    });
    return "";
  }

  // The line rests, or runs again: each thread stops or starts its device
  // between its writes or reads (a capture device with nothing to give may
  // keep its thread a while: nobody waits for it).
  void rest(bool resting) { control.set(control.resting, resting); }

  void close(bool abort) {
    control.set(control.stopping, true);
    for (Side* s : {&playback, &capture}) {
      if (s->worker.joinable()) s->worker.join();
    }
    for (Side* s : {&playback, &capture}) {
      if (s->stream) s->stream->close(abort);
    }
    library.reset();
  }
};

// Closes the card on a thread of its own, waiting a while for it at most:
// a sound server that went away can leave PortAudio's teardown waiting on a
// lock inside ALSA's plugin for ever, and then the program ends without it.
void close_card(std::shared_ptr<Card> card, bool abort) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([card, abort, done] {
    card->close(abort);
    const std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->m);
  done->cv.wait_for(lock, abort ? CLOSE_WAIT_LOST : CLOSE_WAIT, [&] { return done->done; });
}

class SoundCardLine final : public AudioPort {
 public:
  SoundCardLine(std::shared_ptr<Card> card, int rate, size_t block)
      : card_(std::move(card)),
        rate_(rate),
        queued_(static_cast<size_t>(QUEUED_S * card_->playback.stream->rate())),
        keeper_(queued_, static_cast<size_t>(TOLERANCE_S * card_->playback.stream->rate()),
                static_cast<size_t>(SMOOTHING_S * card_->playback.stream->rate())) {
    if (card_->playback.stream->rate() != rate) {
      to_card_ = std::make_unique<line::Resampler>(rate, card_->playback.stream->rate());
    }
    if (card_->capture.stream->rate() != rate) {
      from_card_ = std::make_unique<line::Resampler>(card_->capture.stream->rate(), rate);
    }
    block_.reserve(block * 8);
    heard_.reserve(block * 8);
  }

  ~SoundCardLine() override { close_card(card_, lost_); }

  SoundCardLine(const SoundCardLine&) = delete;
  SoundCardLine& operator=(const SoundCardLine&) = delete;

  std::string start() {
    prime();
    return card_->start();
  }

  // At rest the devices stop (a sound server's client threads then sleep);
  // one that will not start again is lost (see watch()).
  void rest(bool resting) override {
    if (resting == resting_ || lost_) return;
    resting_ = resting;
    if (!resting) {
      // What was captured before the rest is not heard.
      float dropped[256];
      while (card_->capture.queue->pop(dropped, std::size(dropped)) > 0) {
      }
      prime();
    }
    card_->rest(resting);
  }

  void transfer(const float* playback, float* capture, size_t n) override {
    if (lost_) throw *lost_error_;
    if (resting_) {
      std::fill_n(capture, n, 0.0f);
      return;
    }
    Side& out = card_->playback;
    Side& in = card_->capture;

    block_.assign(playback, playback + n);
    if (to_card_) {
      card_block_.clear();
      to_card_->process(block_, card_block_);
      block_.swap(card_block_);
    }
    // Queued and held by the device, against the queue's share on top of
    // the device's buffer. Far below what it should be (the device went on
    // while the session waited, at the start or after a stall), it is made
    // up with silence at once; far above (a device that stopped taking for
    // a while, as a sound server's null sink does after taking a second or
    // two at its start), silence is left out until it is back. The keeper
    // takes up drift.
    const size_t target = queued_ + out.stream->buffer();
    if (target != keeper_.target()) keeper_.retarget(target);
    const size_t level = out.queue->size() + out.stream->held();
    if (level < target / 3) {
      const std::vector<float> fill(target - level, 0.0f);
      out.queue->push(fill.data(), fill.size());
    }
    const bool silent =
        std::all_of(block_.begin(), block_.end(), [](float s) { return s == 0.0f; });
    if (!silent || level <= target + queued_) {
      keeper_.adjust(block_, out.queue->size() + out.stream->held());
      out.queue->push(block_.data(), block_.size());
    }

    // Capture: wait for what the device delivers. A capture device with
    // nothing to give (the monitor of a sink nobody plays into gives
    // nothing at all) is heard as silence, at the pace of the wall clock.
    float got[1024];
    const auto block_time = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / rate_));
    while (heard_.size() < n) {
      const size_t k = in.queue->pop(got, std::size(got));
      if (k > 0) {
        if (from_card_) {
          from_card_->process(std::span<const float>(got, k), heard_);
        } else {
          heard_.insert(heard_.end(), got, got + k);
        }
        last_heard_ = SteadyClock::now();
        silent_until_ = {};
        continue;
      }
      watch();
      const auto now = SteadyClock::now();
      if (now - last_heard_ > CAPTURE_SILENT_AFTER) {
        if (silent_until_ == SteadyClock::time_point{}) silent_until_ = now;
        silent_until_ += block_time;
        std::this_thread::sleep_until(silent_until_);
        heard_.resize(n, 0.0f);
        break;
      }
      in.wait_for_capture(last_heard_ + CAPTURE_SILENT_AFTER);
    }
    watch();
    std::copy_n(heard_.begin(), n, capture);
    heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // From the playback queue through the playback device, and from the
  // capture device through the capture queue and what waits here.
  size_t echo_delay() const override {
    const Side& out = card_->playback;
    const Side& in = card_->capture;
    const double seconds = out.queued_s() + out.latency.load(std::memory_order_relaxed) +
                           in.latency.load(std::memory_order_relaxed) + in.queued_s();
    return static_cast<size_t>(std::ceil(seconds * rate_)) + heard_.size();
  }

  AudioCounts counts() const override {
    return {card_->playback.troubles.load(std::memory_order_relaxed),
            card_->capture.troubles.load(std::memory_order_relaxed)};
  }

 private:
  // The watchdog: each side's device must keep taking or giving audio, and
  // its thread must not have met an error.
  void watch() {
    const auto now = SteadyClock::now();
    Side* sides[] = {&card_->playback, &card_->capture};
    for (size_t i = 0; i < 2; ++i) {
      Side& s = *sides[i];
      if (s.failed.load(std::memory_order_acquire)) lose(s, s.failure);
      if (s.direction == Direction::capture) continue;
      const uint64_t beats = s.beats.load(std::memory_order_acquire);
      if (beats != last_beat_[i]) {
        last_beat_[i] = beats;
        beat_seen_[i] = now;
      } else if (now - beat_seen_[i] > LOST_AFTER) {
        lose(s, "nothing for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - beat_seen_[i])
                            .count()) +
                    " ms");
      }
    }
  }

  // Playback primed with silence, so that it does not start out dry (the
  // device fills its buffer first); the watchdog's clocks start now.
  void prime() {
    Side& out = card_->playback;
    std::vector<float> silence(queued_ + out.stream->taken_at_start(), 0.0f);
    out.queue->push(silence.data(), silence.size());
    last_beat_ = {card_->playback.beats.load(), card_->capture.beats.load()};
    beat_seen_ = {SteadyClock::now(), SteadyClock::now()};
    last_heard_ = SteadyClock::now();
    heard_.clear();
  }

  [[noreturn]] void lose(const Side& s, const std::string& why) {
    lost_ = true;
    lost_error_ = Error("lost the " + std::string(noun(s.direction)) + " device \"" + s.shown +
                            "\" (" + why + "; has the sound server stopped?)",
                        EXIT_FAILED);
    throw *lost_error_;
  }

  std::shared_ptr<Card> card_;
  int rate_;       // the line's
  size_t queued_;  // playback to keep ahead of the device's buffer, at its rate
  DriftKeeper keeper_;
  std::unique_ptr<line::Resampler> to_card_;
  std::unique_ptr<line::Resampler> from_card_;
  std::vector<float> block_;
  std::vector<float> card_block_;
  std::vector<float> heard_;  // captured at the line's rate, not yet given
  std::array<uint64_t, 2> last_beat_{};
  std::array<SteadyClock::time_point, 2> beat_seen_{};
  SteadyClock::time_point last_heard_ = SteadyClock::now();
  SteadyClock::time_point silent_until_{};
  bool lost_ = false;
  std::optional<Error> lost_error_;
  bool resting_ = false;
};

// Opening the devices: what refuses a choice, in words that name the
// device and the other choices there are.
struct Opening {
  const AudioChoice& choice;
  int rate;
  std::optional<SoundServer> server;
  std::string none_running;  // " (no sound server is running)" when that is why
  bool any_devices = false;  // whether there are sound cards to list

  Opening(const AudioChoice& c, int r) : choice(c), rate(r) {
    if (can_find_sound_server()) server = find_sound_server();
    if (can_find_sound_server() && !server) none_running = " (no sound server is running)";
  }

  const std::string& wanted(Direction dir) const {
    return dir == Direction::playback ? choice.playback : choice.capture;
  }

  Error refuse(Direction dir, const std::string& reason) const {
    const std::string& device = wanted(dir);
    const std::string which = device.empty()
                                  ? std::string("the default ") + noun(dir) + " device"
                                  : std::string(noun(dir)) + " device \"" + device + "\"";
    return Error("cannot open " + which + ": " + reason +
                     (any_devices || server ? "; use --list-devices to see the devices, "
                                              "or --line echo or --line none"
                                            : "; use --line echo or --line none"),
                 EXIT_REFUSED);
  }

  // PortAudio started, and the sound cards it sees.
  std::vector<CardDevice> start(Card& card) {
    card.library = std::make_shared<PortAudio>();
    if (!card.library->error().empty()) {
      throw refuse(Direction::playback, "PortAudio did not start: " + card.library->error());
    }
    std::vector<CardDevice> cards;
    try {
      cards = card_devices();
    } catch (const std::runtime_error& e) {
      throw refuse(Direction::playback, e.what());
    }
    any_devices = !cards.empty();
    return cards;
  }

  // The device for each direction, playback first; none that would hear
  // its own playback.
  std::array<Chosen, 2> choose_both(const std::vector<CardDevice>& cards) const {
    std::array<Chosen, 2> chosen;
    for (const Direction dir : {Direction::playback, Direction::capture}) {
      try {
        chosen[static_cast<size_t>(dir)] = choose(wanted(dir), dir, cards, server);
      } catch (const NoDevice& e) {
        throw refuse(dir, e.reason);
      }
    }
    if (const std::string loop = loop_between(chosen[0], chosen[1], server); !loop.empty()) {
      throw refuse(Direction::capture, loop);
    }
    return chosen;
  }

  // The rates to try a sound card's device at: --card-rate's alone, or the
  // line's, then the usual ones above it and the device's own.
  std::vector<int> card_rates(const Chosen& chosen, Direction dir) const {
    if (choice.card_rate) {
      if (*choice.card_rate < rate) {
        throw refuse(dir, "--card-rate " + std::to_string(*choice.card_rate) +
                              " is below the line's rate of " + std::to_string(rate) + " Hz");
      }
      return {*choice.card_rate};
    }
    std::vector<int> rates{rate};
    for (const int r : FALLBACK_RATES) {
      if (r > rate) rates.push_back(r);
    }
    const int own = chosen.card != nullptr ? chosen.card->rate : 0;
    if (own > rate && std::find(rates.begin(), rates.end(), own) == rates.end()) {
      rates.push_back(own);
    }
    return rates;
  }

  // Opens one side's device and its queue; returns why not, or "".
  std::string open_side(const Chosen& chosen, Side& side) const {
    const Direction dir = side.direction;
    const std::vector<int> rates = card_rates(chosen, dir);
    if (chosen.served) {
      if (const std::string why = open_served_stream(chosen.server_device, dir, rates[0],
                                                     DEVICE_LATENCY_S, FRAGMENT_S, side.stream);
          !why.empty()) {
        return why;
      }
    } else if (std::string why =
                   open_card_stream(*chosen.card, dir, rates, DEVICE_LATENCY_S, side.stream);
               !why.empty()) {
      why += none_running;
      if (wanted(dir).empty()) why += " (\"" + chosen.shown + "\")";
      return why;
    }
    side.shown = chosen.shown;
    const double room = dir == Direction::playback ? PLAYBACK_ROOM_S : CAPTURE_ROOM_S;
    side.queue = std::make_unique<SampleQueue>(static_cast<size_t>(room * side.stream->rate()));
    return "";
  }
};

}  // namespace

std::unique_ptr<AudioPort> open_audio_port(const AudioChoice& choice, int rate, size_t block) {
  Opening opening(choice, rate);
  auto card = std::make_shared<Card>();
  const std::vector<CardDevice> cards = opening.start(*card);
  const std::array<Chosen, 2> chosen = opening.choose_both(cards);
  for (Side* side : {&card->playback, &card->capture}) {
    if (const std::string why =
            opening.open_side(chosen[static_cast<size_t>(side->direction)], *side);
        !why.empty()) {
      close_card(card, true);
      throw opening.refuse(side->direction, why);
    }
  }
  auto port = std::make_unique<SoundCardLine>(card, rate, block);
  if (const std::string why = port->start(); !why.empty()) {
    throw opening.refuse(Direction::playback, why + opening.none_running);
  }
  return port;
}

std::vector<std::string> list_audio_devices() {
  std::vector<std::string> lines;
  if (can_find_sound_server()) {
    if (const std::optional<SoundServer> server = find_sound_server()) {
      lines.push_back("sound server: " + server->name);
      auto add = [&](const char* kind, const ServerDevice& d, const std::string& default_name) {
        std::string line = std::string(kind) + " " + d.name;
        if (!d.description.empty()) line += ": " + d.description;
        if (d.name == default_name) line += ", default";
        lines.push_back(std::move(line));
      };
      for (const ServerDevice& d : server->playback) add("playback", d, server->default_playback);
      for (const ServerDevice& d : server->capture) add("capture", d, server->default_capture);
    } else {
      lines.push_back("no sound server is running (PulseAudio, or PipeWire's PulseAudio side)");
    }
  }

  PortAudio library;
  if (!library.error().empty()) {
    throw Error("PortAudio did not start: " + library.error(), EXIT_FAILED);
  }
  std::vector<CardDevice> cards;
  try {
    cards = card_devices();
  } catch (const std::runtime_error& e) {
    throw Error(std::string("listing the sound devices: ") + e.what(), EXIT_FAILED);
  }
  if (cards.empty()) lines.push_back("no sound cards");
  for (const CardDevice& d : cards) {
    std::string line = std::to_string(d.index) + ": " + d.name + " [" + d.api + "], " +
                       std::to_string(d.inputs) + " in, " + std::to_string(d.outputs) + " out, " +
                       std::to_string(d.rate) + " Hz";
    if (d.default_capture && d.default_playback) {
      line += ", default";
    } else if (d.default_capture) {
      line += ", default capture";
    } else if (d.default_playback) {
      line += ", default playback";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vorlan::app
