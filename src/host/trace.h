// Line events as JSON Lines: one object a line, each with the virtual time
// in timer input cycles (clk), in seconds (s), and the event, then the
// event's own fields in the order they were given. The records' schema is
// the README's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "host/error.h"
#include "pc/line_signal.h"

namespace vorlan::app {

class Trace final : public pc::LineObserver {
 public:
  // An event's fields, kept in the order they are set.
  using Fields = nlohmann::ordered_json;

  // An empty path writes nothing. Throws Error if the file
  // cannot be opened.
  explicit Trace(const std::string& path);
  ~Trace() override;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool enabled() const { return file_ != nullptr; }

  void tone_changed(uint64_t clk, uint16_t divisor) override;
  void relay_changed(uint64_t clk, bool off_hook) override;
  // Other events, with their fields (an object, or null for none).
  void event(uint64_t clk, const char* name, const Fields& fields = nullptr);
  // True if every line so far was written.
  bool flush();

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace vorlan::app
