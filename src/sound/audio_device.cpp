#include "sound/audio_device.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "host/error.h"
#include "line/resampler.h"
#include "sound/audio_queue.h"
#include "sound/sound_server.h"

#ifdef VORLAN_HAVE_ALSA
#include <alsa/error.h>
#endif
#ifdef VORLAN_HAVE_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

namespace vorlan::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The rates tried when a device will not run at the line's own rate.
constexpr int FALLBACK_RATES[] = {48000, 44100};
// Asked of each device: enough buffering that a busy moment on the host does
// not starve it.
constexpr double DEVICE_LATENCY_S = 0.1;
// Playback kept queued ahead of the device, and how far it may stray before
// the drift between the clocks is taken up (see DriftKeeper).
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
// (see exchange()); after this long without anything, it is heard as silence.
constexpr auto LOST_AFTER = std::chrono::milliseconds(5000);
constexpr auto CAPTURE_SILENT_AFTER = std::chrono::milliseconds(200);
// How long closing may take before it is left to finish on its own.
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(1000);

#ifdef VORLAN_HAVE_ALSA
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

// ALSA and JACK report on standard error every device they probe and fail
// to open, and PortAudio each failed step inside them: on a machine without
// a sound card that is a screenful. This sends fd 2 to /dev/null while it
// lives.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// PortAudio from Pa_Initialize to Pa_Terminate.
class PortAudio {
 public:
  PortAudio() {
#ifdef VORLAN_HAVE_ALSA
    snd_lib_error_set_handler(ignore_alsa_error);
#endif
    QuietStderr quiet;
    error_ = Pa_Initialize();
  }
  ~PortAudio() {
    if (error_ != paNoError) return;
    QuietStderr quiet;
    Pa_Terminate();
  }
  PortAudio(const PortAudio&) = delete;
  PortAudio& operator=(const PortAudio&) = delete;

  PaError error() const {
    return error_;
  }

 private:
  PaError error_ = paNoError;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
      text += " (";
      text += host->errorText;
      text += ")";
    }
  }
  return text;
}

enum class Direction { playback, capture };

const char* noun(Direction d) {
  return d == Direction::playback ? "playback" : "capture";
}

int channels(PaDeviceIndex d, Direction dir) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
  return dir == Direction::playback ? info->maxOutputChannels : info->maxInputChannels;
}

// Why a device choice failed, for the user.
struct NoDevice {
  std::string reason;
};

// A device for one direction: the sound server's (by its name; empty for
// its default) or a PortAudio device.
struct Chosen {
  PaDeviceIndex index = paNoDevice;
  bool served = false;
  std::string server_device;
  std::string shown;
};

Chosen choose(const std::string& wanted, Direction dir, const std::optional<SoundServer>& server) {
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw NoDevice{error_text(count)};
  const std::string none_running =
      can_find_sound_server() && !server ? ", and no sound server is running" : "";
  if (count == 0) throw NoDevice{"there is no sound device" + none_running};

  if (wanted.empty() && server) {
    const std::string& name =
        dir == Direction::playback ? server->default_playback : server->default_capture;
    return {paNoDevice, true, "", name.empty() ? "the sound server's default" : name};
  }
  if (wanted.empty()) {
    const PaDeviceIndex d =
        dir == Direction::playback ? Pa_GetDefaultOutputDevice() : Pa_GetDefaultInputDevice();
    if (d == paNoDevice) {
      throw NoDevice{std::string("there is no default ") + noun(dir) + " device" + none_running};
    }
    return {d, false, "", Pa_GetDeviceInfo(d)->name};
  }

  if (std::all_of(wanted.begin(), wanted.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    PaDeviceIndex index = -1;
    const auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), index);
    if (ec != std::errc{} || end != wanted.data() + wanted.size() || index >= count) {
      throw NoDevice{"there is no device number " + wanted + " (there are " +
                     std::to_string(count) + ")"};
    }
    if (channels(index, dir) <= 0) throw NoDevice{std::string("it has no ") + noun(dir)};
    return {index, false, "", Pa_GetDeviceInfo(index)->name};
  }

  // By name: the server's devices and the cards', a whole name (any case)
  // before a part of one; more than one is no choice.
  std::vector<Chosen> all;
  if (server) {
    for (const ServerDevice& d : dir == Direction::playback ? server->playback : server->capture) {
      all.push_back({paNoDevice, true, d.name, d.name});
    }
  }
  for (PaDeviceIndex i = 0; i < count; ++i) {
    if (channels(i, dir) > 0) all.push_back({i, false, "", Pa_GetDeviceInfo(i)->name});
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

// One direction of the line on its own device and its own clock: a thread
// of its own moves the audio between the device (blocking PortAudio calls)
// and the queue the session reads or writes.
struct Side {
  explicit Side(Direction d) : direction(d) {}

  Direction direction;
  std::string shown;
  PaStream* stream = nullptr;
  int rate = 0;
  int channels = 0;
  std::unique_ptr<SampleQueue> queue;
  std::thread worker;
  std::atomic<uint64_t> beats{0};      // the device has taken or given audio
  std::atomic<uint64_t> troubles{0};   // underruns or overruns
  std::atomic<size_t> device_held{0};  // playback the device holds, not yet played
  std::atomic<bool> failed{false};
  std::string failure;  // why, written before failed is set
#ifdef VORLAN_HAVE_PULSE
  pa_simple* served = nullptr;  // a sound server's device, not PortAudio's
#endif

  void fail(const std::string& why) {
    failure = why;
    failed.store(true, std::memory_order_release);
  }

  size_t chunk() const {
    return static_cast<size_t>(std::max(rate / 100, 16));
  }

  // Keeps the device fed from the queue. It waits for the queue while the
  // device still holds enough; silence fills a hole only when it must.
  void play(const std::atomic<bool>& stopping) {
#ifdef VORLAN_HAVE_PULSE
    if (served != nullptr) return play_served(stopping);
#endif
    const size_t n = chunk();
    const auto ch = static_cast<size_t>(channels);
    std::vector<float> mono(n);
    std::vector<float> frames(n * ch);
    long total = 0;  // the most room seen: the device's whole buffer
    long after_write = -1;
    auto progress = SteadyClock::now();
    bool dry = false;
    while (!stopping.load(std::memory_order_relaxed)) {
      const long room = Pa_GetStreamWriteAvailable(stream);
      if (room < 0) {
        fail(error_text(static_cast<PaError>(room)));
        return;
      }
      total = std::max(total, room);
      if (after_write >= 0 && room > after_write) {
        beats.fetch_add(1, std::memory_order_release);
        progress = SteadyClock::now();
      }
      after_write = room;
      const size_t held = static_cast<size_t>(total - room);
      device_held.store(held, std::memory_order_relaxed);
      // Whole chunks while there is room. A device that is full and takes
      // nothing may be one that starts only when written to once more
      // (at first, and again after running dry): that write waits for room.
      const bool stuck = SteadyClock::now() - progress > std::chrono::milliseconds(50);
      const size_t want = room >= static_cast<long>(n) || stuck ? n
                          : room > 0 && beats.load() == 0       ? static_cast<size_t>(room)
                                                                : 0;
      if (want == 0 || (queue->size() < want && held > 2 * n && !stuck)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const size_t got = queue->pop(mono.data(), want);
      std::fill(mono.begin() + static_cast<std::ptrdiff_t>(got), mono.end(), 0.0f);
      if (got < want && !dry && beats.load() > 0) troubles.fetch_add(1, std::memory_order_relaxed);
      dry = got < want;
      for (size_t i = 0; i < want; ++i) {
        for (size_t c = 0; c < ch; ++c) frames[i * ch + c] = mono[i];
      }
      const PaError err = Pa_WriteStream(stream, frames.data(), static_cast<unsigned long>(want));
      if (err == paOutputUnderflowed) {
        troubles.fetch_add(1, std::memory_order_relaxed);
      } else if (err != paNoError) {
        fail(error_text(err));
        return;
      }
      if (static_cast<long>(want) > room) {
        // It waited for the device to take some.
        beats.fetch_add(1, std::memory_order_release);
        progress = SteadyClock::now();
        after_write = 0;
      } else {
        after_write = room - static_cast<long>(want);
      }
    }
  }

  // Takes what the device captures into the queue.
  void record(const std::atomic<bool>& stopping) {
#ifdef VORLAN_HAVE_PULSE
    if (served != nullptr) return record_served(stopping);
#endif
    const size_t n = chunk();
    const auto ch = static_cast<size_t>(channels);
    std::vector<float> mono(n);
    std::vector<float> frames(n * ch);
    bool full = false;
    while (!stopping.load(std::memory_order_relaxed)) {
      const PaError err = Pa_ReadStream(stream, frames.data(), static_cast<unsigned long>(n));
      if (err == paInputOverflowed) {
        troubles.fetch_add(1, std::memory_order_relaxed);
      } else if (err != paNoError) {
        fail(error_text(err));
        return;
      }
      for (size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < ch; ++c) sum += frames[i * ch + c];
        mono[i] = sum / static_cast<float>(ch);
      }
      const bool lost = queue->push(mono.data(), n) < n;
      if (lost && !full) troubles.fetch_add(1, std::memory_order_relaxed);
      full = lost;
      beats.fetch_add(1, std::memory_order_release);
    }
  }

#ifdef VORLAN_HAVE_PULSE
  // The same through the sound server's own client: each write waits while
  // the server holds what it was asked to hold. What the server holds is
  // left out of the level: a server's null sink takes audio up to a couple
  // of seconds ahead of its clock and then waits, which is no delay at all.
  // With nothing queued, it waits for the session a little before it
  // writes silence, well within what the server holds.
  void play_served(const std::atomic<bool>& stopping) {
    const size_t n = chunk();
    std::vector<float> mono(n);
    bool dry = false;
    int error = 0;
    int waits = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
      if (queue->size() < n && waits < 10) {
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      waits = 0;
      const size_t got = queue->pop(mono.data(), n);
      std::fill(mono.begin() + static_cast<std::ptrdiff_t>(got), mono.end(), 0.0f);
      if (got < n && !dry && beats.load() > 0) troubles.fetch_add(1, std::memory_order_relaxed);
      dry = got < n;
      if (pa_simple_write(served, mono.data(), n * sizeof(float), &error) < 0) {
        return fail(pa_strerror(error));
      }
      beats.fetch_add(1, std::memory_order_release);
    }
  }

  void record_served(const std::atomic<bool>& stopping) {
    const size_t n = chunk();
    std::vector<float> mono(n);
    bool full = false;
    int error = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
      if (pa_simple_read(served, mono.data(), n * sizeof(float), &error) < 0) {
        return fail(pa_strerror(error));
      }
      const bool lost = queue->push(mono.data(), n) < n;
      if (lost && !full) troubles.fetch_add(1, std::memory_order_relaxed);
      full = lost;
      beats.fetch_add(1, std::memory_order_release);
    }
  }
#endif
};

// Everything the device threads may still touch, kept until PortAudio has
// let go of it: when closing hangs inside the sound libraries, for good.
struct Card {
  std::shared_ptr<PortAudio> library;
  Side playback{Direction::playback};
  Side capture{Direction::capture};
  std::atomic<bool> stopping{false};

  PaError start() {
    for (Side* s : {&playback, &capture}) {
      if (s->stream == nullptr) continue;
      const PaError err = Pa_StartStream(s->stream);
      if (err != paNoError) return err;
    }
    playback.worker = std::thread([this] { playback.play(stopping); });
    capture.worker = std::thread([this] { capture.record(stopping); });
    return paNoError;
  }

  void close(bool abort) {
    stopping = true;
    for (Side* s : {&playback, &capture}) {
      if (s->worker.joinable()) s->worker.join();
    }
    QuietStderr quiet;
    for (Side* s : {&playback, &capture}) {
#ifdef VORLAN_HAVE_PULSE
      if (s->served != nullptr) pa_simple_free(s->served);
      s->served = nullptr;
#endif
      if (s->stream == nullptr) continue;
      if (abort) {
        Pa_AbortStream(s->stream);
      } else {
        Pa_StopStream(s->stream);
      }
      Pa_CloseStream(s->stream);
      s->stream = nullptr;
    }
    library.reset();
  }
};

// Closes the card on a thread of its own, waiting CLOSE_WAIT for it at most:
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
  done->cv.wait_for(lock, CLOSE_WAIT, [&] { return done->done; });
}

class PortAudioLine final : public AudioPort {
 public:
  PortAudioLine(std::shared_ptr<Card> card, int rate, size_t block)
      : card_(std::move(card)),
        rate_(rate),
        queued_(static_cast<size_t>(QUEUED_S * card_->playback.rate)),
        keeper_(queued_, static_cast<size_t>(TOLERANCE_S * card_->playback.rate),
                static_cast<size_t>(SMOOTHING_S * card_->playback.rate)) {
    if (card_->playback.rate != rate) {
      to_card_ = std::make_unique<line::Resampler>(rate, card_->playback.rate);
    }
    if (card_->capture.rate != rate) {
      from_card_ = std::make_unique<line::Resampler>(card_->capture.rate, rate);
    }
    block_.reserve(block * 8);
    heard_.reserve(block * 8);
  }

  ~PortAudioLine() override { close_card(card_, lost_); }

  PortAudioLine(const PortAudioLine&) = delete;
  PortAudioLine& operator=(const PortAudioLine&) = delete;

  // Playback primed with silence, so that it does not start out dry.
  PaError start() {
    Side& out = card_->playback;
    std::vector<float> silence(queued_, 0.0f);
    out.queue->push(silence.data(), silence.size());
    const PaError err = card_->start();
    last_beat_ = {card_->playback.beats.load(), card_->capture.beats.load()};
    beat_seen_ = {SteadyClock::now(), SteadyClock::now()};
    return err;
  }

  void exchange(const float* playback, float* capture, size_t n) override {
    if (lost_) throw *lost_error_;
    Side& out = card_->playback;
    Side& in = card_->capture;

    block_.assign(playback, playback + n);
    if (to_card_) {
      card_block_.clear();
      to_card_->process(block_, card_block_);
      block_.swap(card_block_);
    }
    // Queued and held by the device. Far below what it should be (the
    // device went on while the session waited, at the start or after a
    // stall), it is made up with silence at once; the keeper takes up drift.
    const size_t level = out.queue->size() + out.device_held.load(std::memory_order_relaxed);
    if (level < queued_ / 3) {
      const std::vector<float> fill(queued_ - level, 0.0f);
      out.queue->push(fill.data(), fill.size());
    }
    keeper_.adjust(block_, out.queue->size() + out.device_held.load(std::memory_order_relaxed));
    out.queue->push(block_.data(), block_.size());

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
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watch();
    std::copy_n(heard_.begin(), n, capture);
    heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(n));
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

  [[noreturn]] void lose(const Side& s, const std::string& why) {
    lost_ = true;
    lost_error_ = Error("lost the " + std::string(noun(s.direction)) + " device \"" + s.shown +
                            "\" (" + why + "; has the sound server stopped?)",
                        EXIT_FAILED);
    throw *lost_error_;
  }

  std::shared_ptr<Card> card_;
  int rate_;       // the line's
  size_t queued_;  // playback to keep ahead, at the device's rate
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
};

// Opens one side at the first rate and channel count the device takes.
PaError open_side(Side& side, const Chosen& chosen, const std::vector<int>& rates) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(chosen.index);
  const bool play = side.direction == Direction::playback;
  const double latency = std::max(
      play ? info->defaultHighOutputLatency : info->defaultHighInputLatency, DEVICE_LATENCY_S);
  PaError first_error = paNoError;
  for (const int r : rates) {
    for (const int ch : {1, 2}) {
      if (ch > channels(chosen.index, side.direction)) continue;
      const PaStreamParameters p{chosen.index, ch, paFloat32, latency, nullptr};
      PaError err = Pa_IsFormatSupported(play ? nullptr : &p, play ? &p : nullptr, r);
      if (err == paFormatIsSupported) {
        err = Pa_OpenStream(&side.stream, play ? nullptr : &p, play ? &p : nullptr, r,
                            paFramesPerBufferUnspecified, paNoFlag, nullptr, nullptr);
      }
      if (err == paNoError) {
        side.rate = r;
        side.channels = ch;
        side.shown = chosen.shown;
        const double room = play ? PLAYBACK_ROOM_S : CAPTURE_ROOM_S;
        side.queue = std::make_unique<SampleQueue>(static_cast<size_t>(room * r));
        return paNoError;
      }
      side.stream = nullptr;
      if (first_error == paNoError) first_error = err;
    }
  }
  return first_error != paNoError ? first_error : paInvalidChannelCount;
}

// Opens one side on the sound server at the line's own rate (the server
// converts), asking it to hold a tenth of a second of playback and to hand
// over capture every 10 ms. Returns why not, or nothing.
std::string open_served_side(Side& side, const Chosen& chosen, int rate) {
#ifdef VORLAN_HAVE_PULSE
  const bool play = side.direction == Direction::playback;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 1};
  const auto bytes = [&](double seconds) {
    return static_cast<uint32_t>(seconds * rate) * static_cast<uint32_t>(sizeof(float));
  };
  const uint32_t any = static_cast<uint32_t>(-1);
  // Playback starts once 20 ms are there: left to the server, the start
  // can wait for more than it then lets a client write.
  const pa_buffer_attr attr{any, play ? bytes(DEVICE_LATENCY_S) : any, play ? bytes(0.02) : any,
                            play ? bytes(0.01) : any, play ? any : bytes(0.01)};
  int error = 0;
  side.served = pa_simple_new(nullptr, "vorlan", play ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD,
                              chosen.server_device.empty() ? nullptr : chosen.server_device.c_str(),
                              play ? "line out" : "line in", &format, nullptr, &attr, &error);
  if (side.served == nullptr) return pa_strerror(error);
  side.rate = rate;
  side.channels = 1;
  side.shown = chosen.shown;
  const double room = play ? PLAYBACK_ROOM_S : CAPTURE_ROOM_S;
  side.queue = std::make_unique<SampleQueue>(static_cast<size_t>(room * rate));
  return "";
#else
  (void)side;
  (void)chosen;
  (void)rate;
  return "built without the sound server's client";
#endif
}

}  // namespace

std::unique_ptr<AudioPort> open_audio_port(const AudioChoice& choice, int rate, size_t block) {
  std::optional<SoundServer> server;
  if (can_find_sound_server()) server = find_sound_server();
  const std::string none_running =
      can_find_sound_server() && !server ? " (no sound server is running)" : "";
  auto fail = [&](Direction dir, const std::string& device, const std::string& reason,
                  bool any_devices) -> Error {
    const std::string which = device.empty()
                                  ? std::string("the default ") + noun(dir) + " device"
                                  : std::string(noun(dir)) + " device \"" + device + "\"";
    return Error("cannot open " + which + ": " + reason +
                     (any_devices || server ? "; use --list-devices to see the devices, "
                                              "or --line echo or --line none"
                                            : "; use --line echo or --line none"),
                 EXIT_REFUSED);
  };

  auto card = std::make_shared<Card>();
  card->library = std::make_shared<PortAudio>();
  if (card->library->error() != paNoError) {
    throw fail(Direction::playback, choice.playback,
               "PortAudio did not start: " + error_text(card->library->error()), false);
  }
  const bool any_devices = Pa_GetDeviceCount() > 0;

  Chosen chosen[2];
  const Direction dirs[2] = {Direction::playback, Direction::capture};
  const std::string* names[2] = {&choice.playback, &choice.capture};
  for (size_t i = 0; i < 2; ++i) {
    try {
      chosen[i] = choose(*names[i], dirs[i], server);
    } catch (const NoDevice& e) {
      throw fail(dirs[i], *names[i], e.reason, any_devices);
    }
  }
  Side* sides[2] = {&card->playback, &card->capture};
  for (size_t i = 0; i < 2; ++i) {
    std::vector<int> rates{rate};
    if (choice.card_rate) {
      if (*choice.card_rate < rate) {
        throw fail(dirs[i], *names[i],
                   "--card-rate " + std::to_string(*choice.card_rate) +
                       " is below the line's rate of " + std::to_string(rate) + " Hz",
                   any_devices);
      }
      rates = {*choice.card_rate};
    }
    if (chosen[i].served) {
      const std::string why = open_served_side(*sides[i], chosen[i], rates[0]);
      if (!why.empty()) {
        close_card(card, true);
        throw fail(dirs[i], *names[i], why, any_devices);
      }
      continue;
    }
    if (!choice.card_rate) {
      for (const int r : FALLBACK_RATES) {
        if (r > rate) rates.push_back(r);
      }
      const int own =
          static_cast<int>(std::lround(Pa_GetDeviceInfo(chosen[i].index)->defaultSampleRate));
      if (own > rate && std::find(rates.begin(), rates.end(), own) == rates.end()) {
        rates.push_back(own);
      }
    }
    PaError err = paNoError;
    {
      QuietStderr quiet;
      err = open_side(*sides[i], chosen[i], rates);
    }
    if (err != paNoError) {
      std::string reason = error_text(err) + none_running;
      if (names[i]->empty()) reason += " (\"" + chosen[i].shown + "\")";
      close_card(card, true);
      throw fail(dirs[i], *names[i], reason, any_devices);
    }
  }

  auto port = std::make_unique<PortAudioLine>(card, rate, block);
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = port->start();
  }
  if (err != paNoError) throw fail(dirs[0], *names[0], error_text(err) + none_running, any_devices);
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
  if (library.error() != paNoError) {
    throw Error("PortAudio did not start: " + error_text(library.error()), EXIT_FAILED);
  }
  QuietStderr quiet;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw Error("listing the sound devices: " + error_text(count), EXIT_FAILED);
  if (count == 0) lines.push_back("no sound cards");
  const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
  const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    std::string line =
        std::to_string(i) + ": " + d->name + " [" + (api != nullptr ? api->name : "?") + "], " +
        std::to_string(d->maxInputChannels) + " in, " + std::to_string(d->maxOutputChannels) +
        " out, " + std::to_string(std::lround(d->defaultSampleRate)) + " Hz";
    if (i == default_in && i == default_out) {
      line += ", default";
    } else if (i == default_in) {
      line += ", default capture";
    } else if (i == default_out) {
      line += ", default playback";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vorlan::app
