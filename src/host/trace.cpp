#include "host/trace.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "pc/costs.h"

namespace vorlan::app {

Trace::Trace(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    throw Error("cannot write trace " + path + ": " + std::strerror(errno), EXIT_REFUSED);
  }
}

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

void Trace::event(uint64_t clk, const char* name, const Fields& fields) {
  if (file_ == nullptr) return;
  // Time and name first, in a fixed form; then the fields, each written by
  // the library (any text escaped, bytes that are not UTF-8 replaced).
  Fields record;
  record["clk"] = clk;
  record["event"] = name;
  if (fields.is_object()) record.update(fields);
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  char s[32];
  std::snprintf(s, sizeof s, ",\"s\":%.6f",
                static_cast<double>(clk) / static_cast<double>(pc::TIMER_HZ));
  // "s" goes after "clk" as six decimals, the same for every record.
  line.insert(line.find(','), s);
  line += '\n';
  if (std::fputs(line.c_str(), file_) < 0) failed_ = true;
}

void Trace::tone_changed(uint64_t clk, uint16_t divisor) {
  if (divisor == 0) {
    event(clk, "tone", {{"hz", 0}, {"divisor", nullptr}});
    return;
  }
  // The tone's frequency to a tenth of a hertz.
  const double hz = std::round(static_cast<double>(pc::TIMER_HZ) / divisor * 10.0) / 10.0;
  event(clk, "tone", {{"hz", hz}, {"divisor", divisor}});
}

void Trace::relay_changed(uint64_t clk, bool off_hook) {
  event(clk, "hook", {{"offhook", off_hook}});
}

bool Trace::flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

}  // namespace vorlan::app
