// Second-order filter sections and the Butterworth designs built from them,
// shared by the cassette front end, the tone renderer and the noise tools.
// Coefficients come from the bilinear transform with the cutoff prewarped
// (the usual audio-cookbook formulas); sections run in transposed direct
// form II in double precision.
#pragma once

#include <cmath>
#include <complex>
#include <span>
#include <vector>

namespace vorlan::line {

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
// (a0 normalised to 1). A first-order section has b2 = a2 = 0.
struct BiquadCoeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

// Second-order sections with quality factor q at f0 Hz for sample rate
// `rate` Hz. 0 < f0 < rate / 2.
BiquadCoeffs lowpass_section(double rate, double f0, double q);
BiquadCoeffs highpass_section(double rate, double f0, double q);
// Constant 0 dB peak gain band-pass centred on f0.
BiquadCoeffs bandpass_section(double rate, double f0, double q);
// A notch at f0: 0 dB away from it, nothing at f0, -3 dB f0 / (2 q) either
// side.
BiquadCoeffs notch_section(double rate, double f0, double q);
// First-order sections (one real pole) at f0.
BiquadCoeffs first_order_lowpass(double rate, double f0);
BiquadCoeffs first_order_highpass(double rate, double f0);

// Complex gain of one section at f Hz.
std::complex<double> section_response(const BiquadCoeffs& c, double rate, double f);

// One step of a section: its output y for input x, and its memory z1, z2
// moved on to n1, n2 (which may be z1 and z2). The one form of the
// arithmetic that every filter here runs, on doubles or (T a vector type, a
// section a lane) on vectors of them: in this order and without fused
// multiply-adds, a lane gives what a section alone gives, bit for bit.
template <class T, class X>
[[gnu::always_inline]] inline void section_step(const T& b0, const T& b1, const T& b2, const T& a1,
                                                const T& a2, const X& x, const T& z1, const T& z2,
                                                T& y, T& n1, T& n2) {
  const T v = b0 * x + z1;
  const T m1 = b1 * x - a1 * v + z2;
  const T m2 = b2 * x - a2 * v;
  y = v;
  n1 = m1;
  n2 = m2;
}

// A chain of sections applied one after the other.
class BiquadCascade {
 public:
  BiquadCascade() = default;
  explicit BiquadCascade(std::vector<BiquadCoeffs> sections);

  void append(const BiquadCoeffs& c);
  void append(const BiquadCascade& other);

  // A section's coefficients and memory: step() filters one sample.
  struct Section {
    BiquadCoeffs c;
    double z1 = 0.0;
    double z2 = 0.0;
    double step(double x) {
      double y;
      section_step(c.b0, c.b1, c.b2, c.a1, c.a2, x, z1, z2, y, z1, z2);
      return y;
    }
  };

  double process(double x) {
    for (Section& s : sections_) x = s.step(x);
    return x;
  }
  // Filters n samples in place.
  void process(float* samples, size_t n);
  // Filters n samples into out (which may be in), each times gain: the same
  // values as process() sample by sample, made faster.
  void process(const float* in, float* out, size_t n, double gain = 1.0);
  // Several cascades given the same n samples at once, cascade c's output
  // into outs[c] (which may be in only for a single cascade), each times
  // gain: the same values
  // as each cascade's process() alone, all their sections side by side in
  // vector lanes. width: doubles a vector, one of biquad_lane_widths() (0:
  // the widest).
  static void process_bank(std::span<BiquadCascade* const> cascades, const float* in,
                           float* const* outs, size_t n, double gain = 1.0, int width = 0);
  // Clears the filter's memory, as if it had only ever seen silence.
  void reset();
  // The filter's memory holds nothing above `below` in magnitude. Its
  // memory does not decay to zero by itself: ringing down in silence, it
  // ends circling among the smallest subnormal numbers.
  bool at_rest(double below = 0.0) const;

  std::complex<double> response(double rate, double f) const;
  double magnitude_db(double rate, double f) const;
  size_t size() const { return sections_.size(); }
  // Section i, for a loop of a caller's own that keeps copies of sections
  // in registers, steps them as process() does and puts them back.
  Section& section(size_t i) { return sections_[i]; }

 private:
  std::vector<Section> sections_;
};

// Two cascades of `Depth` sections of one kind each (resonators in turn),
// given the same samples and stepped side by side in the two lanes of a
// vector, a sample at a time, for a caller's own loop: lane 0 the first
// cascade, lane 1 the second, each giving what a BiquadCascade of its
// sections gives.
template <int Depth>
class SectionPair {
 public:
  typedef double D2 __attribute__((vector_size(16)));
  SectionPair() = default;
  SectionPair(const BiquadCoeffs& first, const BiquadCoeffs& second)
      : b0_{first.b0, second.b0},
        b1_{first.b1, second.b1},
        b2_{first.b2, second.b2},
        a1_{first.a1, second.a1},
        a2_{first.a2, second.a2} {}
  // The two cascades' outputs for the sample x.
  D2 step(double x) {
    D2 y = {x, x};
    for (int s = 0; s < Depth; ++s) {
      section_step(b0_, b1_, b2_, a1_, a2_, y, z1_[s], z2_[s], y, z1_[s], z2_[s]);
    }
    return y;
  }
  // As BiquadCascade's.
  bool at_rest(double below = 0.0) const {
    for (int s = 0; s < Depth; ++s) {
      for (int lane = 0; lane < 2; ++lane) {
        if (std::abs(z1_[s][lane]) > below || std::abs(z2_[s][lane]) > below) return false;
      }
    }
    return true;
  }
  void reset() {
    for (int s = 0; s < Depth; ++s) z1_[s] = z2_[s] = D2{};
  }

 private:
  D2 b0_{}, b1_{}, b2_{}, a1_{}, a2_{};
  D2 z1_[Depth]{};
  D2 z2_[Depth]{};
};

// The vector widths (doubles a vector) this CPU can run the filters at,
// widest first: 8 with AVX-512, 4 with AVX2, and 2 (SSE2) always.
std::vector<int> biquad_lane_widths();

// Butterworth responses of the given order (1 or more): -3 dB at the cutoff,
// maximally flat in the pass band.
BiquadCascade butterworth_lowpass(double rate, double cutoff_hz, int order);
BiquadCascade butterworth_highpass(double rate, double cutoff_hz, int order);
// A high-pass at low_hz followed by a low-pass at high_hz, each of
// `edge_order`: the band-pass has twice that order in all.
BiquadCascade butterworth_bandpass(double rate, double low_hz, double high_hz, int edge_order);

}  // namespace vorlan::line
