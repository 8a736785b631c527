#include "sound/portaudio_device.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifdef VORLAN_HAVE_ALSA
#include <alsa/error.h>
#endif

namespace vorlan::app {

namespace {

#ifdef VORLAN_HAVE_ALSA
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

// ALSA and JACK report on standard error every device they probe and fail
// to open, and PortAudio each failed step inside them: on a machine without
// a sound card that is a screenful. This sends fd 2 to /dev/null while it
// lives.
//
// It also holds the one lock of PortAudio's calls that open, start, stop and
// close streams and that start and end the library: those are not safe from
// two threads at once (PortAudio keeps its open streams in a list of its
// own, which its end walks), and the line's two threads stop and start their
// devices at the same moments. Saving and restoring fd 2 is the whole
// process's, too: two at once would leave it on /dev/null.
class QuietStderr {
 public:
  QuietStderr() : serial_(library_lock()) {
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
  static std::recursive_mutex& library_lock() {
    static std::recursive_mutex m;
    return m;
  }

  std::lock_guard<std::recursive_mutex> serial_;
  int saved_ = -1;
};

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

// What a stream moves at once: 120 ms, so that its thread and the sound
// libraries' under it wake about 8 times a second (most of a wake's cost is
// the host's switching threads, not the audio). The device's buffer comes
// to a few of these, and the line's playback target follows it.
unsigned long frames_per_buffer(int rate) {
  return static_cast<unsigned long>(std::max(rate * 3 / 25, 16));
}

// Waits, sleeping, until `available()` (frames the stream can take or give)
// reaches `enough`, for a few buffers of `n` at most; returns the frames
// last available, or an error. PortAudio's own wait polls the device, and
// on ALSA's pulse device a capture that has nothing yet keeps that poll
// ready: its blocking read then spins a core until the first audio comes
// (a couple of seconds on a sound server's null sink). That device also
// counts its frames in steps of its own, a few short of a buffer for a
// while: the sleeps are a quarter of a buffer at least.
template <typename Available>
long wait_for(Available available, size_t enough, size_t n, int rate) {
  constexpr int MOST_WAITS = 8;
  long got = 0;
  for (int i = 0; i < MOST_WAITS; ++i) {
    got = available();
    if (got < 0 || static_cast<size_t>(got) >= enough) return got;
    const size_t missing = std::max(n - std::min(n, static_cast<size_t>(got)), n / 4);
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(missing) / rate));
  }
  return got;
}

// One direction on a PortAudio device, in blocking mode.
class CardStream final : public DeviceStream {
 public:
  CardStream(PaStream* stream, const PaStreamParameters& params, Direction direction, int rate)
      : stream_(stream),
        params_(params),
        direction_(direction),
        rate_(rate),
        channels_(params.channelCount) {
    // Opened, the playback device has all its buffer's room.
    if (direction == Direction::playback) {
      if (const long room = Pa_GetStreamWriteAvailable(stream_); room > 0) most_room(room);
    }
  }
  ~CardStream() override { close(true); }
  CardStream(const CardStream&) = delete;
  CardStream& operator=(const CardStream&) = delete;

  int rate() const override { return rate_; }
  size_t chunk() const override { return frames_per_buffer(rate_); }

  // After a rest the stream is opened again as it was.
  std::string start() override {
    QuietStderr quiet;
    const bool play = direction_ == Direction::playback;
    PaError err = paNoError;
    if (stream_ == nullptr) {
      err = Pa_OpenStream(&stream_, play ? nullptr : &params_, play ? &params_ : nullptr, rate_,
                          frames_per_buffer(rate_), paNoFlag, nullptr, nullptr);
      if (err != paNoError) stream_ = nullptr;
    }
    if (err == paNoError) err = Pa_StartStream(stream_);
    return err == paNoError ? "" : error_text(err);
  }

  // While the line rests the stream is closed: the libraries under
  // PortAudio (a sound server's client, through ALSA) then let go of the
  // device and sleep. Opened again as it was, it has the same buffer.
  void stop() override {
    close(true);
    held_.store(0, std::memory_order_relaxed);
  }

  // What the device holds is its whole buffer (the most room it has shown)
  // less the room it has now.
  std::string write(const float* mono, size_t n, bool& troubled) override {
    // Short of room after the waits, the blocking write waits for the rest
    // or tells why not.
    const long room = wait_for([this] { return Pa_GetStreamWriteAvailable(stream_); }, n, n, rate_);
    if (room < 0) return error_text(static_cast<PaError>(room));
    const long total = most_room(room);
    const auto ch = static_cast<size_t>(channels_);
    frames_.resize(n * ch);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < ch; ++c) frames_[i * ch + c] = mono[i];
    }
    const PaError err = Pa_WriteStream(stream_, frames_.data(), static_cast<unsigned long>(n));
    if (err == paOutputUnderflowed) {
      troubled = true;
    } else if (err != paNoError) {
      return error_text(err);
    }
    const long left = static_cast<long>(n) <= room ? room - static_cast<long>(n) : 0;
    held_.store(static_cast<size_t>(total - left), std::memory_order_relaxed);
    return "";
  }

  // The channels mixed; half of n at least, all that is there up to n, or
  // none after a while with nothing.
  std::string read(float* mono, size_t& n, bool& troubled) override {
    const long ready =
        wait_for([this] { return Pa_GetStreamReadAvailable(stream_); }, n / 2, n, rate_);
    if (ready < 0) return error_text(static_cast<PaError>(ready));
    n = std::min(n, static_cast<size_t>(ready));
    if (n == 0) return "";
    const auto ch = static_cast<size_t>(channels_);
    frames_.resize(n * ch);
    const PaError err = Pa_ReadStream(stream_, frames_.data(), static_cast<unsigned long>(n));
    if (err == paInputOverflowed) {
      troubled = true;
    } else if (err != paNoError) {
      return error_text(err);
    }
    for (size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (size_t c = 0; c < ch; ++c) sum += frames_[i * ch + c];
      mono[i] = sum / static_cast<float>(ch);
    }
    return "";
  }

  size_t held() const override { return held_.load(std::memory_order_relaxed); }
  size_t holding() override {
    const long room = Pa_GetStreamWriteAvailable(stream_);
    if (room >= 0)
      held_.store(static_cast<size_t>(most_room(room) - room), std::memory_order_relaxed);
    return held();
  }
  size_t buffer() const override {
    return static_cast<size_t>(total_.load(std::memory_order_relaxed));
  }

  // Playback: what the device holds ahead of the sample just written, or
  // the latency PortAudio reports if more; capture: the reported latency
  // and what waits to be read.
  double latency() override {
    const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
    const double reported =
        info == nullptr
            ? 0.0
            : (direction_ == Direction::playback ? info->outputLatency : info->inputLatency);
    if (direction_ == Direction::playback) {
      return std::max(reported, static_cast<double>(held_.load(std::memory_order_relaxed)) / rate_);
    }
    const long waiting = Pa_GetStreamReadAvailable(stream_);
    return reported + (waiting > 0 ? static_cast<double>(waiting) / rate_ : 0.0);
  }

  void close(bool abort) override {
    if (stream_ == nullptr) return;
    QuietStderr quiet;
    if (abort) {
      Pa_AbortStream(stream_);
    } else {
      Pa_StopStream(stream_);
    }
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  PaStream* stream_;
  PaStreamParameters params_;
  Direction direction_;
  int rate_;
  int channels_;
  std::vector<float> frames_;
  // The most room seen so far, the device's whole buffer, with the room
  // just seen.
  long most_room(long room) {
    const long total = std::max(total_.load(std::memory_order_relaxed), room);
    total_.store(total, std::memory_order_relaxed);
    return total;
  }

  std::atomic<long> total_{0};  // the most room seen: the device's whole buffer
  std::atomic<size_t> held_{0};
};

}  // namespace

PortAudio::PortAudio() {
#ifdef VORLAN_HAVE_ALSA
  snd_lib_error_set_handler(ignore_alsa_error);
#endif
  QuietStderr quiet;
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    error_ = error_text(err);
  } else {
    started_ = true;
  }
}

PortAudio::~PortAudio() {
  if (!started_) return;
  QuietStderr quiet;
  Pa_Terminate();
}

std::vector<CardDevice> card_devices() {
  QuietStderr quiet;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw std::runtime_error(error_text(count));
  const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
  const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
  std::vector<CardDevice> devices;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    devices.push_back({i, d->name, api != nullptr ? api->name : "?", d->maxInputChannels,
                       d->maxOutputChannels, static_cast<int>(std::lround(d->defaultSampleRate)),
                       i == default_in, i == default_out});
  }
  return devices;
}

std::string open_card_stream(const CardDevice& device, Direction direction,
                             const std::vector<int>& rates, double latency_s,
                             std::unique_ptr<DeviceStream>& opened) {
  QuietStderr quiet;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device.index);
  const bool play = direction == Direction::playback;
  const double latency =
      std::max(play ? info->defaultHighOutputLatency : info->defaultHighInputLatency, latency_s);
  PaError first_error = paNoError;
  for (const int r : rates) {
    for (const int ch : {1, 2}) {
      if (ch > device.channels(direction)) continue;
      const PaStreamParameters p{device.index, ch, paFloat32, latency, nullptr};
      PaStream* stream = nullptr;
      PaError err = Pa_IsFormatSupported(play ? nullptr : &p, play ? &p : nullptr, r);
      if (err == paFormatIsSupported) {
        err = Pa_OpenStream(&stream, play ? nullptr : &p, play ? &p : nullptr, r,
                            frames_per_buffer(r), paNoFlag, nullptr, nullptr);
      }
      if (err == paNoError) {
        opened = std::make_unique<CardStream>(stream, p, direction, r);
        return "";
      }
      if (first_error == paNoError) first_error = err;
    }
  }
  return error_text(first_error != paNoError ? first_error : paInvalidChannelCount);
}

}  // namespace vorlan::app
