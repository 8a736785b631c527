#include "host/trace.h"

#include <cerrno>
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

void Trace::event(uint64_t clk, const char* name, const std::string& fields) {
  if (file_ == nullptr) return;
  const double s = static_cast<double>(clk) / static_cast<double>(pc::TIMER_HZ);
  const int n = std::fprintf(file_, "{\"clk\":%llu,\"s\":%.6f,\"event\":\"%s\"%s%s}\n",
                             static_cast<unsigned long long>(clk), s, name,
                             fields.empty() ? "" : ",", fields.c_str());
  if (n < 0) failed_ = true;
}

void Trace::tone_changed(uint64_t clk, uint16_t divisor) {
  if (divisor == 0) {
    event(clk, "tone", "\"hz\":0,\"divisor\":null");
    return;
  }
  char fields[64];
  std::snprintf(fields, sizeof fields, "\"hz\":%.1f,\"divisor\":%u",
                static_cast<double>(pc::TIMER_HZ) / divisor, static_cast<unsigned>(divisor));
  event(clk, "tone", fields);
}

void Trace::relay_changed(uint64_t clk, bool off_hook) {
  event(clk, "hook", off_hook ? "\"offhook\":true" : "\"offhook\":false");
}

bool Trace::flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

std::string Trace::quoted(const std::string& text) {
  std::string q = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      q += esc;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

}  // namespace vorlan::app
