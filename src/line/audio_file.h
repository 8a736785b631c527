// Audio files through libsndfile: WAV, FLAC and headerless 16-bit PCM, whole
// or a block at a time. Every failure throws AudioError naming the path and
// the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "line/audio_buffer.h"

namespace vorlan::line {

enum class AudioFormat {
  // From the path: "-" (standard input or output) and names ending .raw,
  // .pcm or .s16 are raw, .flac is FLAC, .wav is WAV. Reading anything else
  // takes whatever format the file's header shows; writing it is an error.
  kAuto,
  kWav16,  // WAV, 16-bit signed PCM
  kFlac,   // FLAC, 16-bit
  kRaw16,  // no header: 16-bit signed little-endian PCM, mono
};

struct AudioFileOptions {
  AudioFormat format = AudioFormat::kAuto;
  // The rate of raw audio, which does not say its own.
  int raw_rate = 8000;
  // Of several channels: that one alone (0 is the first), or (by default)
  // all mixed down.
  std::optional<int> channel = std::nullopt;
};

// The format kAuto stands for, given the path; kAuto itself for a name that
// does not tell.
AudioFormat format_for_path(const std::string& path);

// Reads a file (or standard input for "-") a block at a time, mixing several
// channels down to one.
class AudioFileReader {
 public:
  explicit AudioFileReader(const std::string& path, const AudioFileOptions& options = {});
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // Up to n mono samples; fewer only at the end of the audio, 0 after it.
  // A pipe's read waits for its data.
  size_t read(float* out, size_t n);
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames the file says it holds; -1 when it cannot tell (a pipe).
  int64_t frames() const { return frames_; }
  const std::string& path() const { return path_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
  std::string path_;
  int rate_ = 0;
  int channels_ = 1;
  std::optional<int> channel_;
  int64_t frames_ = -1;
  int64_t frames_read_ = 0;
  bool at_end_ = false;
};

// Writes mono audio to a file (or standard output for "-") a block at a time.
class AudioFileWriter {
 public:
  AudioFileWriter(const std::string& path, int rate, AudioFormat format = AudioFormat::kAuto);
  // Closes the file if close() was not called, ignoring any error there.
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // Samples are scaled by 32768 to 16 bits; beyond full scale they clip.
  void write(std::span<const float> block);
  // Completes the file; errors here (a full disk) are reported too.
  void close();
  uint64_t samples_written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
  std::string path_;
  uint64_t written_ = 0;
};

AudioBuffer read_audio_file(const std::string& path, const AudioFileOptions& options = {});
void write_audio_file(const std::string& path, const AudioBuffer& audio,
                      AudioFormat format = AudioFormat::kAuto);

}  // namespace vorlan::line
