// Batch mode: the bytes of standard input are the keys, and standard output
// carries the DOS console's bytes as the system wrote them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/io.h"

namespace vorlan::app {

// Turns bytes into keys: LF, CR and CR LF are one Return; 0x03 is Ctrl-C.
class KeyTranslator {
 public:
  void feed(unsigned char byte, std::deque<pc::KeyPress>& keys);

 private:
  bool after_cr_ = false;
};

class StdinKeys final : public KeySource {
 public:
  StdinKeys();
  ~StdinKeys() override;
  void poll(std::deque<pc::KeyPress>& keys) override;
  bool ended() const override;
  // Until the first read of standard input has returned, or a second.
  void wait_ready() override;
  bool wait_until(std::chrono::steady_clock::time_point until) override;

 private:
  // Shared with the reading thread, which may outlive this object while it
  // waits in read() on an open pipe.
  struct Inbox {
    std::mutex mutex;
    std::vector<unsigned char> bytes;
    bool eof = false;
    bool first_read = false;
    std::condition_variable read_done;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  KeyTranslator translator_;
};

// Writes BYTES to standard output and flushes them: false if some could not
// be written. The first such failure is kept for the end of the run.
bool write_stdout(std::string_view bytes);
// The error (an errno value) of the first write to standard output that
// failed, 0 if none has; what is still buffered is flushed first.
int stdout_error();

class StdoutScreen final : public ScreenSink {
 public:
  void update(pc::VirtualPc& pc) override;
  void finish(pc::VirtualPc& pc) override;
  // On standard error, one line each.
  void host_status(const std::string& text, bool bell) override;

 private:
  uint64_t written_ = 0;  // bytes of the console's count written out
};

}  // namespace vorlan::app
