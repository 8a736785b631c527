// Audio files as the launcher reads them: the input's first bytes choose
// the file's name ending, the format asked for and the rate given for raw
// audio; the rest is the file. It is read a block at a time, as the
// launcher reads its line input, and whole with read_audio_file. A file that
// is truncated, corrupt or of a strange format is turned away with
// line::AudioError; nothing else may escape, and both ways give the same
// answer.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "line/audio_file.h"

namespace {

using namespace vorlan;

constexpr const char* ENDINGS[] = {".wav", ".WAV",  ".flac", ".raw", ".pcm", ".s16",
                                   ".au",  ".aiff", ".caf",  ".w64", "",     ".txt"};
constexpr line::AudioFormat FORMATS[] = {line::AudioFormat::kAuto, line::AudioFormat::kWav16,
                                         line::AudioFormat::kFlac, line::AudioFormat::kRaw16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return -1;
  const std::string path =
      "/tmp/vorlan-fuzz-" + std::to_string(::getpid()) + ENDINGS[data[0] % std::size(ENDINGS)];
  line::AudioFileOptions options;
  options.format = FORMATS[data[1] % std::size(FORMATS)];
  options.raw_rate = static_cast<int16_t>(data[2] | (data[3] << 8));
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 4), static_cast<std::streamsize>(size - 4));
  }
  // As the launcher reads its line input: a block at a time.
  int64_t streamed = -1;
  int rate = 0;
  try {
    line::AudioFileReader reader(path, options);
    fuzz::require(reader.rate() > 0, "opened with rate " + std::to_string(reader.rate()));
    std::vector<float> block(1 + data[0] * 16u);
    streamed = 0;
    while (const size_t n = reader.read(block.data(), block.size())) {
      streamed += static_cast<int64_t>(n);
    }
    rate = reader.rate();
  } catch (const line::AudioError&) {
    streamed = -1;  // turned away, as a bad file must be
  }
  // Whole, as read_audio_file gives it: the same answer.
  try {
    const line::AudioBuffer audio = line::read_audio_file(path, options);
    fuzz::require(streamed >= 0, "read whole but turned away a block at a time");
    fuzz::require(audio.rate == rate && static_cast<int64_t>(audio.samples.size()) == streamed,
                  "read whole differs from a block at a time");
  } catch (const line::AudioError&) {
    fuzz::require(streamed < 0, "turned away whole but read a block at a time");
  }
  std::remove(path.c_str());
  return 0;
}
