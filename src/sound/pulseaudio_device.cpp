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
// read waits for a fragment.
class ServedStream final : public DeviceStream {
 public:
  ServedStream(pa_simple* stream, int rate, size_t chunk)
      : stream_(stream), rate_(rate), chunk_(chunk) {}
  ~ServedStream() override { close(true); }
  ServedStream(const ServedStream&) = delete;
  ServedStream& operator=(const ServedStream&) = delete;

  int rate() const override { return rate_; }
  size_t chunk() const override { return chunk_; }

  std::string write(const float* mono, size_t n, bool& troubled) override {
    (void)troubled;
    int error = 0;
    if (pa_simple_write(stream_, mono, n * sizeof(float), &error) < 0) return pa_strerror(error);
    return "";
  }

  std::string read(float* mono, size_t n, bool& troubled) override {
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

  void close(bool abort) override {
    (void)abort;
    if (stream_ != nullptr) pa_simple_free(stream_);
    stream_ = nullptr;
  }

 private:
  pa_simple* stream_;
  int rate_;
  size_t chunk_;  // a fragment
};

}  // namespace

std::string open_served_stream(const std::string& name, Direction direction, int rate,
                               double latency_s, double fragment_s,
                               std::unique_ptr<DeviceStream>& opened) {
  const bool play = direction == Direction::playback;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 1};
  const auto bytes = [&](double seconds) {
    return static_cast<uint32_t>(seconds * rate) * static_cast<uint32_t>(sizeof(float));
  };
  const uint32_t any = static_cast<uint32_t>(-1);
  // Playback starts once 20 ms are there: left to the server, the start
  // can wait for more than it then lets a client write.
  const pa_buffer_attr attr{any, play ? bytes(latency_s) : any, play ? bytes(0.02) : any,
                            play ? bytes(fragment_s) : any, play ? any : bytes(fragment_s)};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "vorlan", play ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD,
                                    name.empty() ? nullptr : name.c_str(),
                                    play ? "line out" : "line in", &format, nullptr, &attr, &error);
  if (stream == nullptr) return pa_strerror(error);
  opened = std::make_unique<ServedStream>(
      stream, rate, std::max<size_t>(static_cast<size_t>(fragment_s * rate), 16));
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
