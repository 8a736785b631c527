/*
 * Joins a call's audio to a sound card through PortAudio. Opening starts the library, picks a
 * device pair, tries rates and channel layouts in order and hands the stream to a port object,
 * which closes it before the library ends. From then on each exchange writes a block to the card
 * and reads one back. When the card's rate differs from the line's, samples are interpolated up
 * and filtered on the way out, and filtered and interpolated down on the way in. Failures inside
 * become SessionError, with status 2 while opening a port and 1 for a call under way or a listing.
 */
#include "app/audio_device.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/session.h"
#include "line/biquad.h"

#ifdef VORLAN_HAVE_ALSA
#include <alsa/error.h>
#endif

namespace vorlan::app {

RateConverter::RateConverter(int from, int to)
    : from_(static_cast<uint64_t>(from)), to_(static_cast<uint64_t>(to)) {
  if (from <= 0 || to <= 0) throw std::invalid_argument("RateConverter: rates must be positive");
}

// Positions are kept as integers in units of 1 / (from * to) second, so no rounding builds up from
// block to block. From 48000 to 8000, six inputs give end = 48000 and only output 0 lies below it;
// a seventh input completes output 1.
void RateConverter::convert(const float* in, size_t n, std::vector<float>& out) {
  const uint64_t end = (inputs_ + n) * to_;
  for (; outputs_ * from_ < end; ++outputs_) {
    // Between inputs q - 1 and q, where q >= inputs_ for every output not
    // yet given.
    const uint64_t position = outputs_ * from_;
    // From 3 to 2, output 1 has position 3, so q = 1 and frac = 0.5: halfway between inputs 0 and
    // 1.
    const uint64_t q = position / to_;
    const auto frac =
        static_cast<float>(static_cast<double>(position % to_) / static_cast<double>(to_));
    // The loop of the call before stopped at the first output at or past inputs_ * to_, so q is at
    // least inputs_ and this cannot wrap. The loop condition keeps i below n. When i is 0 the left
    // neighbour belongs to the previous block, hence last_, which is silence before the first
    // input.
    const size_t i = static_cast<size_t>(q - inputs_);
    const float a = i == 0 ? last_ : in[i - 1];
    const float b = in[i];
    out.push_back(a + frac * (b - a));
  }
  // The count moves on only after the loop, which uses the old value to turn q into an index. An
  // empty block must leave last_ alone, as it has no final sample to read.
  inputs_ += n;
  if (n > 0) last_ = in[n - 1];
}

size_t RateConverter::inputs_for(size_t outputs) const {
  if (outputs == 0) return 0;
  // Output k - 1 needs input floor((k - 1) * from / to).
  const uint64_t k = outputs_ + outputs;
  // From 48000 to 8000 on a fresh converter, two outputs need 1 * 48000 / 8000 + 1 = 7 inputs.
  // Inputs taken by earlier calls are then subtracted.
  const uint64_t needed = (k - 1) * from_ / to_ + 1;
  return needed > inputs_ ? static_cast<size_t>(needed - inputs_) : 0;
}

namespace {

// The rates tried when the card will not run at the line's own rate.
constexpr int FALLBACK_RATES[] = {48000, 44100};
// Enough buffering that a busy moment on the host does not starve the card.
constexpr double MIN_LATENCY_S = 0.1;
// The band kept when the card runs at another rate: well inside the line's
// Nyquist limit, well above the telephone band.
constexpr double BAND_FRACTION = 0.45;
constexpr int BAND_ORDER = 6;

#ifdef VORLAN_HAVE_ALSA
// ALSA calls its error handler with printf-style arguments, so the signature has to be variadic
// even though nothing is read.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

// ALSA and JACK report on standard error every device they probe and fail
// to open; on a machine without a sound card that is a screenful. This sends
// fd 2 to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() {
    // Text already buffered must reach the real stderr before fd 2 is switched. The destructor
    // flushes for the opposite reason: what was buffered meanwhile goes to /dev/null. The switch
    // holds for the whole process, so other threads are silenced too; keep these objects
    // short-lived.
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    // With no saved copy there would be no way back, so fd 2 is left as it is, and the destructor
    // sees -1 and does nothing.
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
    // Set before Pa_Initialize, since that is the call that probes the devices.
    snd_lib_error_set_handler(ignore_alsa_error);
#endif
    QuietStderr quiet;
    error_ = Pa_Initialize();
  }
  ~PortAudio() {
    // Pa_Terminate must match a successful Pa_Initialize, so a failed start is not undone.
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
  // This code says only that the host API failed; the useful text is in the host's own error
  // record, added in brackets when there is one.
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

bool captures(PaDeviceIndex d) {
  return Pa_GetDeviceInfo(d)->maxInputChannels > 0;
}
bool plays(PaDeviceIndex d) {
  return Pa_GetDeviceInfo(d)->maxOutputChannels > 0;
}

// Both indices are the same when one device does both directions.
struct Devices {
  PaDeviceIndex in = paNoDevice;
  PaDeviceIndex out = paNoDevice;
};

// Why a device choice failed, for the user.
struct NoDevice {
  // Holds just the reason; open_audio_port() catches it and builds the full message around it.
  std::string reason;
};

Devices choose_devices(const std::string& device) {
  const PaDeviceIndex count = Pa_GetDeviceCount();
  // A negative count is a PaError code, not a number of devices.
  if (count < 0) throw NoDevice{error_text(count)};
  if (count == 0) throw NoDevice{"there is no sound device"};

  if (device.empty()) {
    Devices d{Pa_GetDefaultInputDevice(), Pa_GetDefaultOutputDevice()};
    if (d.in == paNoDevice) throw NoDevice{"there is no default capture device"};
    if (d.out == paNoDevice) throw NoDevice{"there is no default playback device"};
    return d;
  }

  // An argument of digits alone is always taken as a device number, not as part of a name. The
  // empty string, for which all_of is true, has been dealt with above.
  if (std::all_of(device.begin(), device.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    PaDeviceIndex index = -1;
    const auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), index);
    // Digits too large for the index type set ec, so they get the same message as a number past
    // the last device.
    if (ec != std::errc{} || end != device.data() + device.size() || index >= count) {
      throw NoDevice{"there is no device number " + device + " (there are " +
                     std::to_string(count) + ")"};
    }
    if (!captures(index) || !plays(index)) throw NoDevice{"it cannot both capture and play"};
    return {index, index};
  }

  // By name: a whole name (any case) before a part of one.
  const std::string wanted = lower(device);
  std::vector<PaDeviceIndex> matches;
  // The second pass, for parts of names, runs only if no whole name matched. Asking for "usb" with
  // devices "USB" and "USB Audio" therefore considers the first alone.
  for (const bool whole : {true, false}) {
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const std::string name = lower(Pa_GetDeviceInfo(i)->name);
      if (whole ? name == wanted : name.find(wanted) != std::string::npos) matches.push_back(i);
    }
    if (!matches.empty()) break;
  }
  if (matches.empty()) throw NoDevice{"no device has that name"};
  for (const PaDeviceIndex i : matches) {
    if (captures(i) && plays(i)) return {i, i};
  }
  // Separate capture and playback devices of that name, through one host API.
  for (const PaDeviceIndex in : matches) {
    if (!captures(in)) continue;
    for (const PaDeviceIndex out : matches) {
      // PortAudio cannot open one stream across two host APIs, so a pair from different ones would
      // fail later.
      if (plays(out) && Pa_GetDeviceInfo(out)->hostApi == Pa_GetDeviceInfo(in)->hostApi) {
        return {in, out};
      }
    }
  }
  throw NoDevice{"no device of that name can both capture and play"};
}

// One full-duplex blocking stream, mono to the caller at the line's rate,
// whatever the card's rate and channels are.
class PortAudioLine final : public AudioPort {
 public:
  // The card's side of the stream, as try_open got it; the line's side is mono at its own rate.
  struct Format {
    int rate;
    int in_channels;
    int out_channels;
  };

  // Takes over a stream that is open but not started; the destructor stops and closes it.
  PortAudioLine(std::unique_ptr<PortAudio> library, PaStream* stream, std::string name, int rate,
                const Format& format, size_t block)
      : library_(std::move(library)),
        stream_(stream),
        name_(std::move(name)),
        format_(format),
        resampled_(format.rate != rate) {
    if (resampled_) {
      to_card_.emplace(rate, format.rate);
      from_card_.emplace(format.rate, rate);
      // For a line at 8000 Hz the cutoff is 3600 Hz. Both filters run at the card's rate: playback
      // is filtered after the rate goes up, to remove the images interpolation leaves, and capture
      // before it goes down, so that nothing above the line's limit folds back into the band.
      const double cutoff = BAND_FRACTION * rate;
      to_card_band_ = line::butterworth_lowpass(format.rate, cutoff, BAND_ORDER);
      from_card_band_ = to_card_band_;
    }
    // Room for a usual block, to spare allocations during the call. The division rounds down, so
    // 44100 / 8000 gives 5, and the 2 added covers the remainder; frames_ allows for two channels.
    const size_t card_block = block * static_cast<size_t>(format.rate / rate + 2);
    card_mono_.reserve(card_block);
    frames_.reserve(card_block * 2);
    heard_.reserve(block * 2);
  }

  ~PortAudioLine() override {
    {
      QuietStderr quiet;
      // Pa_StopStream waits for queued playback to finish, which a lost device may not do, so that
      // case aborts instead. The library member is still alive here, as members are destroyed
      // after this body.
      if (lost_) {
        Pa_AbortStream(stream_);
      } else {
        Pa_StopStream(stream_);
      }
      Pa_CloseStream(stream_);
    }
  }

  PortAudioLine(const PortAudioLine&) = delete;
  PortAudioLine& operator=(const PortAudioLine&) = delete;

  // Starts the card with the playback side primed with silence, so that the
  // first reads do not find it already empty.
  PaError start() {
    // The stream has to be running before a blocking write. At 48000 Hz a latency of 0.1 s primes
    // 4800 frames, cut to the room the card reports so that the write need not wait.
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return err;
    const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
    auto prime = static_cast<long>(std::lround(info->outputLatency * format_.rate));
    const long room = Pa_GetStreamWriteAvailable(stream_);
    if (room >= 0) prime = std::min(prime, room);
    if (prime <= 0) return paNoError;
    frames_.assign(static_cast<size_t>(prime) * static_cast<size_t>(format_.out_channels), 0.0f);
    const PaError primed =
        Pa_WriteStream(stream_, frames_.data(), static_cast<unsigned long>(prime));
    // The card is already running and may have gone dry before the silence arrived, so an
    // underflow here does not fail the start.
    return primed == paOutputUnderflowed ? paNoError : primed;
  }

  // Plays n samples and then captures n, both at the line's rate. The write comes first so that
  // the card has something to play while the read waits.
  void exchange(const float* playback, float* capture, size_t n) override {
    if (n == 0) return;

    // Playback.
    const float* play = playback;
    size_t play_frames = n;
    if (resampled_) {
      // convert() appends, so the samples of the last exchange must go first.
      card_mono_.clear();
      to_card_->convert(playback, n, card_mono_);
      to_card_band_.process(card_mono_.data(), card_mono_.size());
      play = card_mono_.data();
      play_frames = card_mono_.size();
    }
    const auto out_channels = static_cast<size_t>(format_.out_channels);
    frames_.resize(play_frames * out_channels);
    for (size_t i = 0; i < play_frames; ++i) {
      for (size_t c = 0; c < out_channels; ++c) frames_[i * out_channels + c] = play[i];
    }
    write_frames(play_frames);

    // Capture: enough of the card's frames for n more samples at the line's rate.
    const size_t wanted = n > heard_.size() ? n - heard_.size() : 0;
    // The number of card frames varies with what the converter has already taken. From 44100 to
    // 8000, successive exchanges of one sample read 1, 5 and 6 frames.
    const size_t read_frames = resampled_ ? from_card_->inputs_for(wanted) : wanted;
    if (read_frames > 0) {
      const auto in_channels = static_cast<size_t>(format_.in_channels);
      frames_.resize(read_frames * in_channels);
      read_into_frames(read_frames);
      card_mono_.resize(read_frames);
      for (size_t i = 0; i < read_frames; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < in_channels; ++c) sum += frames_[i * in_channels + c];
        // The mean rather than the sum, so two channels at full scale stay at full scale.
        card_mono_[i] = sum / static_cast<float>(in_channels);
      }
      if (resampled_) {
        from_card_band_.process(card_mono_.data(), card_mono_.size());
        from_card_->convert(card_mono_.data(), card_mono_.size(), heard_);
      } else {
        heard_.insert(heard_.end(), card_mono_.begin(), card_mono_.end());
      }
    }
    // heard_ holds at least n samples here: the read covered the shortfall, and a failed read has
    // already thrown.
    std::copy_n(heard_.begin(), n, capture);
    heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(n));
  }

 private:
  void write_frames(size_t count) {
    const PaError err = Pa_WriteStream(stream_, frames_.data(), static_cast<unsigned long>(count));
    // A gap in playback is counted and the call goes on; other errors end it through check().
    // read_into_frames() treats a capture overflow the same way.
    if (err == paOutputUnderflowed) {
      ++underflows_;
    } else {
      check(err);
    }
  }

  void read_into_frames(size_t count) {
    const PaError err = Pa_ReadStream(stream_, frames_.data(), static_cast<unsigned long>(count));
    if (err == paInputOverflowed) {
      ++overflows_;
    } else {
      check(err);
    }
  }

  void check(PaError err) {
    if (err == paNoError) return;
    // Set before the throw, so that the destructor that follows aborts the stream.
    lost_ = true;
    throw SessionError{"vorlan: sound device \"" + name_ + "\": " + error_text(err), 1};
  }

  std::unique_ptr<PortAudio> library_;  // outlives the stream
  PaStream* stream_;
  std::string name_;
  Format format_;
  bool resampled_;
  std::optional<RateConverter> to_card_;
  std::optional<RateConverter> from_card_;
  line::BiquadCascade to_card_band_;
  line::BiquadCascade from_card_band_;
  // Scratch shared by both directions, as is frames_: playback must be written out before capture
  // reuses them.
  std::vector<float> card_mono_;
  std::vector<float> frames_;  // interleaved, as the card takes them
  std::vector<float> heard_;   // captured at the line's rate, not yet given
  uint64_t underflows_ = 0;
  uint64_t overflows_ = 0;
  bool lost_ = false;
};

std::string device_name(PaDeviceIndex d) {
  return Pa_GetDeviceInfo(d)->name;
}

}  // namespace

std::unique_ptr<AudioPort> open_audio_port(const std::string& device, int rate, size_t block,
                                           int card_rate) {
  const std::string which =
      device.empty() ? std::string("the default sound device") : "sound device \"" + device + "\"";
  // Returns the error instead of throwing it, so callers write "throw fail(...)". The hint about
  // --list-devices is left out when there is nothing to list.
  auto fail = [&](const std::string& reason, bool any_devices) -> SessionError {
    return SessionError{"vorlan: cannot open " + which + ": " + reason +
                            (any_devices ? "; use --list-devices to see the devices, or --line "
                                           "echo or --line none"
                                         : "; use --line echo or --line none"),
                        2};
  };

  auto library = std::make_unique<PortAudio>();
  if (library->error() != paNoError) {
    throw fail("PortAudio did not start: " + error_text(library->error()), false);
  }
  const bool any_devices = Pa_GetDeviceCount() > 0;

  Devices devices;
  try {
    devices = choose_devices(device);
  } catch (const NoDevice& e) {
    throw fail(e.reason, any_devices);
  }
  const PaDeviceInfo* in_info = Pa_GetDeviceInfo(devices.in);
  const PaDeviceInfo* out_info = Pa_GetDeviceInfo(devices.out);

  // In order of preference, with slower rates left out. For a line at 8000 Hz and a card whose
  // default is 96000 the list is 8000, 48000, 44100, 96000.
  std::vector<int> rates{rate};
  for (const int r : FALLBACK_RATES) {
    if (r > rate) rates.push_back(r);
  }
  const int card_default = static_cast<int>(std::lround(out_info->defaultSampleRate));
  if (card_default > rate && std::find(rates.begin(), rates.end(), card_default) == rates.end()) {
    rates.push_back(card_default);
  }
  if (card_rate != 0) {
    if (card_rate < rate) {
      throw fail("--card-rate " + std::to_string(card_rate) + " is below the line's rate of " +
                     std::to_string(rate) + " Hz",
                 any_devices);
    }
    rates = {card_rate};
  }

  // The line's rate in mono if the card takes it; else another rate, or two
  // channels where the card will not do one.
  PaStream* stream = nullptr;
  PortAudioLine::Format format{};
  PaError first_error = paNoError;
  auto try_open = [&](const PortAudioLine::Format& f) {
    // A layout the device lacks is skipped without an error. If all are skipped, first_error stays
    // paNoError and the message below speaks of channels instead.
    if (f.in_channels > in_info->maxInputChannels) return false;
    if (f.out_channels > out_info->maxOutputChannels) return false;
    const PaStreamParameters in{devices.in, f.in_channels, paFloat32,
                                std::max(in_info->defaultHighInputLatency, MIN_LATENCY_S), nullptr};
    const PaStreamParameters out{devices.out, f.out_channels, paFloat32,
                                 std::max(out_info->defaultHighOutputLatency, MIN_LATENCY_S),
                                 nullptr};
    PaError err = Pa_IsFormatSupported(&in, &out, f.rate);
    if (err == paFormatIsSupported) {
      // With no callback the stream is opened for blocking reads and writes, which exchange()
      // relies on.
      err = Pa_OpenStream(&stream, &in, &out, f.rate, paFramesPerBufferUnspecified, paNoFlag,
                          nullptr, nullptr);
    }
    if (err == paNoError) return true;
    stream = nullptr;
    // The first error is kept because it comes from the most preferred format.
    if (first_error == paNoError) first_error = err;
    return false;
  };
  {
    QuietStderr quiet;
    for (const int r : rates) {
      const PortAudioLine::Format formats[] = {{r, 1, 1}, {r, 2, 1}, {r, 1, 2}, {r, 2, 2}};
      for (const PortAudioLine::Format& f : formats) {
        // The first success ends the search in effect, since later formats find stream set. Every
        // channel layout is tried at one rate before the next rate, so two channels at the line's
        // rate win over mono at another.
        if (stream == nullptr && try_open(f)) format = f;
      }
    }
  }
  if (stream == nullptr) {
    std::string reason = first_error != paNoError ? error_text(first_error)
                                                  : std::string("it offers no channel to use");
    // Names the devices where the request does not identify them: a pair, or the default.
    if (devices.in != devices.out) {
      reason += " (capture \"" + device_name(devices.in) + "\", playback \"" +
                device_name(devices.out) + "\")";
    } else if (device.empty()) {
      reason += " (\"" + device_name(devices.in) + "\")";
    }
    throw fail(reason, any_devices);
  }

  std::string name = device_name(devices.in);
  if (devices.out != devices.in) name += " / " + device_name(devices.out);
  // From here the port owns both library and stream, so a failed start() below needs no cleanup:
  // the throw destroys the port.
  auto port =
      std::make_unique<PortAudioLine>(std::move(library), stream, name, rate, format, block);
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = port->start();
  }
  if (err != paNoError) throw fail(error_text(err), any_devices);
  return port;
}

std::vector<std::string> list_audio_devices() {
  PortAudio library;
  if (library.error() != paNoError) {
    throw SessionError{"vorlan: PortAudio did not start: " + error_text(library.error()), 1};
  }
  // Declared after library, so stderr is restored before the library ends, and also before a
  // SessionError thrown below reaches its handler.
  QuietStderr quiet;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw SessionError{"vorlan: listing the sound devices: " + error_text(count), 1};
  if (count == 0) return {"no sound devices"};
  const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
  const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
  std::vector<std::string> lines;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    // The leading number is the index that choose_devices() accepts.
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
