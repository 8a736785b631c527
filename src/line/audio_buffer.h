// Mono audio in memory, and the error every audio operation reports.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace vorlan::line {

struct AudioBuffer {
  int rate = 8000;             // samples per second
  std::vector<float> samples;  // mono, full scale +-1

  double duration_s() const { return static_cast<double>(samples.size()) / rate; }
};

// Something went wrong reading or writing audio; the message names the file
// and the reason.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlan::line
