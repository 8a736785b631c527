#include "sound/pulseaudio_device.h"

#ifdef VORLAN_HAVE_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

#include <algorithm>
#include <cstdint>

namespace vorlan::app {

#ifdef VORLAN_HAVE_PULSE

namespace {

// Each write waits while the server holds what it was asked to hold; each
// read waits for a fragment. While the line rests, the stream is given up
// (the client's threads then sleep) and made again when it starts.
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
    // can wait for more than it then lets a client write.
    attr_ = {any, play_ ? bytes(latency_s) : any, play_ ? bytes(0.02) : any,
             play_ ? bytes(fragment_s) : any, play_ ? any : bytes(fragment_s)};
  }
  ~ServedStream() override { close(true); }
  ServedStream(const ServedStream&) = delete;
  ServedStream& operator=(const ServedStream&) = delete;

  // Connects to the server's device; returns why not, or "".
  std::string open() {
    if (stream_ != nullptr) return "";
    int error = 0;
    stream_ = pa_simple_new(nullptr, "vorlan", play_ ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD,
                            name_.empty() ? nullptr : name_.c_str(), play_ ? "line out" : "line in",
                            &format_, nullptr, &attr_, &error);
    return stream_ == nullptr ? pa_strerror(error) : "";
  }

  int rate() const override { return static_cast<int>(format_.rate); }
  size_t chunk() const override { return chunk_; }

  std::string write(const float* mono, size_t n, bool& troubled) override {
    (void)troubled;
    int error = 0;
    if (pa_simple_write(stream_, mono, n * sizeof(float), &error) < 0) return pa_strerror(error);
    return "";
  }

  std::string read(float* mono, size_t& n, bool& troubled) override {
    (void)troubled;
    int error = 0;
    if (pa_simple_read(stream_, mono, n * sizeof(float), &error) < 0) return pa_strerror(error);
    return "";
  }

  // The server's own measure: for playback what it holds ahead of the
  // sample just written and the sink's latency; for capture the source's
  // latency and what waits to be read.
  double latency() override {
    int error = 0;
    const pa_usec_t us = pa_simple_get_latency(stream_, &error);
    return us == static_cast<pa_usec_t>(-1) ? 0.0 : static_cast<double>(us) * 1e-6;
  }

  std::string start() override { return open(); }
  void stop() override { close(true); }

  void close(bool abort) override {
    (void)abort;
    if (stream_ != nullptr) pa_simple_free(stream_);
    stream_ = nullptr;
  }

 private:
  std::string name_;
  bool play_;
  pa_sample_spec format_;
  pa_buffer_attr attr_{};
  size_t chunk_;  // a fragment
  pa_simple* stream_ = nullptr;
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
