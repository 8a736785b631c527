/*
 * Feeds a run with keys from standard input and copies its console output to standard output. A
 * detached thread reads bytes into an inbox guarded by a mutex, and poll() drains that inbox
 * through the translator into keys. The screen side writes what the console's count has gained
 * since the last update, and the first write error is kept for stdout_error().
 */
#include "host/batch_io.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "pc/virtual_pc.h"

namespace vorlan::app {

namespace {
int first_stdout_error = 0;

void note_stdout_error() {
  // 0 stands for no failure so far, so a failure that left errno at 0 is recorded as EIO.
  if (first_stdout_error == 0) first_stdout_error = errno != 0 ? errno : EIO;
}
}  // namespace

bool write_stdout(std::string_view bytes) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    note_stdout_error();
    return false;
  }
  return true;
}

int stdout_error() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) note_stdout_error();
  return first_stdout_error;
}

void KeyTranslator::feed(unsigned char byte, std::deque<pc::KeyPress>& keys) {
  const bool cr = byte == '\r';
  if (byte == '\n' && after_cr_) {
    after_cr_ = false;
    return;  // CR LF: one Return
  }
  // Kept between calls, so a CR LF split across two polls is still one Return; CR LF LF gives two.
  after_cr_ = cr;
  keys.push_back(byte == '\n' ? pc::RETURN_KEY : pc::typed_key(byte));
}

StdinKeys::StdinKeys() {
  // The reader may wait in read() for as long as the pipe stays open; it is
  // detached so that the program can end regardless.
  std::thread([inbox = inbox_] {
    unsigned char buf[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // Locked only after read() has returned, so poll() is not held up by a silent pipe.
      std::lock_guard lock(inbox->mutex);
      if (!inbox->first_read) {
        inbox->first_read = true;
        inbox->read_done.notify_all();
      }
      if (n <= 0) {
        inbox->eof = true;
        return;
      }
      inbox->bytes.insert(inbox->bytes.end(), buf, buf + n);
      inbox->read_done.notify_all();
    }
  }).detach();
}

void StdinKeys::wait_ready() {
  std::unique_lock lock(inbox_->mutex);
  inbox_->read_done.wait_for(lock, std::chrono::seconds(1), [this] { return inbox_->first_read; });
}

bool StdinKeys::wait_until(std::chrono::steady_clock::time_point until) {
  // The end of the input is noticed at the next poll.
  std::unique_lock lock(inbox_->mutex);
  return inbox_->read_done.wait_until(lock, until, [this] { return !inbox_->bytes.empty(); });
}

StdinKeys::~StdinKeys() = default;

void StdinKeys::poll(std::deque<pc::KeyPress>& keys) {
  std::lock_guard lock(inbox_->mutex);
  for (const unsigned char b : inbox_->bytes) translator_.feed(b, keys);
  inbox_->bytes.clear();
}

bool StdinKeys::ended() const {
  std::lock_guard lock(inbox_->mutex);
  // Bytes read before the end still count as input until poll() has taken them.
  return inbox_->eof && inbox_->bytes.empty();
}

void StdoutScreen::update(pc::VirtualPc& pc) {
  const pc::Dos& dos = pc.dos();
  if (dos.console_written() > written_) {
    write_stdout(dos.console_since(written_));
    // Advances even if the write failed: those bytes are not tried again.
    written_ = dos.console_written();
  }
}

void StdoutScreen::finish(pc::VirtualPc& pc) {
  update(pc);
}

void StdoutScreen::host_status(const std::string& text, bool) {
  std::fprintf(stderr, "vorlan: %s\n", text.c_str());
}

}  // namespace vorlan::app
