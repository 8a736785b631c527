#include "sound/pulseaudio_device.h"

#ifdef VORLAN_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorlan::app {

#ifdef VORLAN_HAVE_PULSE

namespace {

// The stream on a connection and a main loop of its own, run by the line's
// thread for its direction as it writes or reads: the server's messages are
// taken where they are waited for, with no thread of the client's own
// between. Each write waits while the server holds what it was asked to
// hold; each read waits for a fragment. While the line rests, the stream
// and its connection are given up (nothing then wakes) and made again when
// it starts.
class ServedStream final : public DeviceStream {
 public:
  ServedStream(const std::string& name, Direction direction, int rate, double latency_s,
               double fragment_s)
      : name_(name),
        play_(direction == Direction::playback),
        format_{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 1},
        chunk_(std::max<size_t>(static_cast<size_t>(fragment_s * rate), 16)) {
    const auto bytes = [&](double seconds) {
      return static_cast<uint32_t>(seconds * rate) * static_cast<uint32_t>(sizeof(float));
    };
    const uint32_t any = static_cast<uint32_t>(-1);
    // Playback starts once 20 ms are there: left to the server, the start
    // can wait for more than it then lets a client write. It is asked for
    // a fragment at a time, with another one still held (a busy host may
    // be slow to answer).
    attr_ = {any, play_ ? bytes(std::max(latency_s, 2 * fragment_s)) : any,
             play_ ? bytes(0.02) : any, play_ ? bytes(fragment_s) : any,
             play_ ? any : bytes(fragment_s)};
  }
  ~ServedStream() override { close(true); }
  ServedStream(const ServedStream&) = delete;
  ServedStream& operator=(const ServedStream&) = delete;

  // Connects to the server's device; returns why not, or "".
  std::string open() {
    if (stream_ != nullptr) return "";
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return "no main loop for the sound server's client";
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "vorlan");
    if (context_ == nullptr) return fail_open("no connection to the sound server");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail_open(pa_strerror(pa_context_errno(context_)));
    }
    if (const std::string why =
            run_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
        !why.empty()) {
      return fail_open(why);
    }
    stream_ = pa_stream_new(context_, play_ ? "line out" : "line in", &format_, nullptr);
    if (stream_ == nullptr) return fail_open(pa_strerror(pa_context_errno(context_)));
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    const char* device = name_.empty() ? nullptr : name_.c_str();
    const int connected =
        play_ ? pa_stream_connect_playback(stream_, device, &attr_, flags, nullptr, nullptr)
              : pa_stream_connect_record(stream_, device, &attr_, flags);
    if (connected < 0) return fail_open(pa_strerror(pa_context_errno(context_)));
    if (const std::string why =
            run_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
        !why.empty()) {
      return fail_open(why);
    }
    return "";
  }

  int rate() const override { return static_cast<int>(format_.rate); }
  size_t chunk() const override { return chunk_; }
  // The server asks for all it is to hold at its start.
  size_t taken_at_start() const override { return play_ ? attr_.tlength / sizeof(float) : 0; }

  std::string write(const float* mono, size_t n, bool& troubled) override {
    (void)troubled;
    const size_t bytes = n * sizeof(float);
    if (const std::string why =
            run_until([&] { return pa_stream_writable_size(stream_) >= bytes; });
        !why.empty()) {
      return why;
    }
    if (pa_stream_write(stream_, mono, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return pa_strerror(pa_context_errno(context_));
    }
    return "";
  }

  // What has come, up to n samples, once something has; a fragment larger
  // than n is taken over more reads.
  std::string read(float* mono, size_t& n, bool& troubled) override {
    (void)troubled;
    size_t got = 0;
    while (got < n) {
      if (peeked_ == nullptr && peeked_bytes_ == 0) {
        if (got == 0) {
          if (const std::string why =
                  run_until([&] { return pa_stream_readable_size(stream_) > 0; });
              !why.empty()) {
            return why;
          }
        } else if (pa_stream_readable_size(stream_) == 0) {
          break;
        }
        if (pa_stream_peek(stream_, &peeked_, &peeked_bytes_) < 0) {
          return pa_strerror(pa_context_errno(context_));
        }
        taken_ = 0;
        if (peeked_bytes_ == 0) continue;
      }
      // A hole (no data) is heard as silence.
      const size_t k = std::min(n - got, (peeked_bytes_ - taken_) / sizeof(float));
      if (peeked_ != nullptr) {
        std::memcpy(mono + got, static_cast<const char*>(peeked_) + taken_, k * sizeof(float));
      } else {
        std::fill_n(mono + got, k, 0.0f);
      }
      got += k;
      taken_ += k * sizeof(float);
      if (peeked_bytes_ - taken_ < sizeof(float)) {
        pa_stream_drop(stream_);
        peeked_ = nullptr;
        peeked_bytes_ = 0;
      }
    }
    n = got;
    return "";
  }

  // The server's own measure: for playback what it holds ahead of the
  // sample just written and the sink's latency; for capture the source's
  // latency and what waits to be read.
  double latency() override {
    pa_usec_t us = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &us, &negative) < 0 || negative != 0) return 0.0;
    return static_cast<double>(us) * 1e-6;
  }

  std::string start() override { return open(); }
  void stop() override { close(true); }

  void close(bool abort) override {
    (void)abort;
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
    stream_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
    peeked_ = nullptr;
    peeked_bytes_ = 0;
  }

 private:
  // Runs the main loop, waiting, until done(); returns why not (the
  // connection or the stream failed), or "".
  template <typename Done>
  std::string run_until(Done done) {
    for (;;) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        const int error = pa_context_errno(context_);
        return pa_strerror(error != PA_OK ? error : PA_ERR_CONNECTIONTERMINATED);
      }
      if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        const int error = pa_context_errno(context_);
        return pa_strerror(error != PA_OK ? error : PA_ERR_BADSTATE);
      }
      if (done()) return "";
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        return pa_strerror(PA_ERR_CONNECTIONTERMINATED);
      }
    }
  }

  std::string fail_open(const std::string& why) {
    close(true);
    return why;
  }

  std::string name_;
  bool play_;
  pa_sample_spec format_;
  pa_buffer_attr attr_{};
  size_t chunk_;  // a fragment
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  const void* peeked_ = nullptr;  // capture being read
  size_t peeked_bytes_ = 0;
  size_t taken_ = 0;
};

}  // namespace

std::string open_served_stream(const std::string& name, Direction direction, int rate,
                               double latency_s, double fragment_s,
                               std::unique_ptr<DeviceStream>& opened) {
  auto stream = std::make_unique<ServedStream>(name, direction, rate, latency_s, fragment_s);
  if (std::string why = stream->open(); !why.empty()) return why;
  opened = std::move(stream);
  return "";
}

#else

std::string open_served_stream(const std::string& name, Direction direction, int rate,
                               double latency_s, double fragment_s,
                               std::unique_ptr<DeviceStream>& opened) {
  (void)name;
  (void)direction;
  (void)rate;
  (void)latency_s;
  (void)fragment_s;
  (void)opened;
  return "built without the sound server's client";
}

#endif

}  // namespace vorlan::app
