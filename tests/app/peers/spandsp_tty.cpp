// spandsp_tty: a peer text telephone for the launcher's tests, built on the
// 45.45 baud five-bit mode of spandsp's V.18 modem, used only through its
// public interface.
//
//   spandsp_tty tx TEXT OUT.wav   writes TEXT as line audio (8000 Hz, 16 bit)
//   spandsp_tty rx IN.wav         prints the text it reads from the audio
//
// Exit status: 0 done, 1 a file could not be used, 2 bad arguments (or a
// TEXT longer than the modem queues at once, some 120 characters).
#include <sndfile.h>
#include <spandsp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 8000;
constexpr int BLOCK = 160;
// Silence around the call, and a bound on how long the modem may take with a
// character (7.5 bits at 45.45 baud is 165 ms; a shift doubles it).
constexpr int LEAD_SAMPLES = RATE / 2;
constexpr int TAIL_SAMPLES = RATE;
constexpr int SAMPLES_PER_CHAR = RATE * 2 / 5;

int usage() {
  std::fprintf(stderr, "usage: spandsp_tty tx TEXT OUT.wav | spandsp_tty rx IN.wav\n");
  return 2;
}

int transmit(const std::string& text, const char* path) {
  v18_state_t* v18 = v18_init(nullptr, 1, V18_MODE_5BIT_45, nullptr, nullptr);
  if (v18 == nullptr) {
    std::fprintf(stderr, "spandsp_tty: v18_init failed\n");
    return 1;
  }
  // The modem queues the whole text at once; text handed to it later, as the
  // queue drains, loses its shifts, so a longer text is refused.
  const int queued = v18_put(v18, text.data(), static_cast<int>(text.size()));
  if (queued != static_cast<int>(text.size())) {
    std::fprintf(stderr, "spandsp_tty: the modem takes %d of the %zu characters at a time\n",
                 queued, text.size());
    v18_free(v18);
    return 2;
  }
  std::vector<int16_t> audio(LEAD_SAMPLES, 0);
  const size_t limit = (text.size() + 4) * SAMPLES_PER_CHAR + LEAD_SAMPLES;
  int16_t block[BLOCK];
  while (audio.size() < limit) {
    const int got = v18_tx(v18, block, BLOCK);
    audio.insert(audio.end(), block, block + got);
    if (got < BLOCK) break;
  }
  v18_free(v18);
  audio.insert(audio.end(), TAIL_SAMPLES, 0);

  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path, SFM_WRITE, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "spandsp_tty: cannot write %s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  const auto frames = static_cast<sf_count_t>(audio.size());
  const bool ok = sf_write_short(f, audio.data(), frames) == frames;
  sf_close(f);
  if (!ok) {
    std::fprintf(stderr, "spandsp_tty: writing %s failed\n", path);
    return 1;
  }
  return 0;
}

void put_text(void* user_data, const uint8_t* msg, int len) {
  if (len <= 0) return;  // a status report, not text
  auto* text = static_cast<std::string*>(user_data);
  text->append(reinterpret_cast<const char*>(msg), static_cast<size_t>(len));
}

int receive(const char* path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "spandsp_tty: cannot read %s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate != RATE || info.channels != 1) {
    std::fprintf(stderr, "spandsp_tty: %s is %d Hz, %d channels; convert it to %d Hz mono\n", path,
                 info.samplerate, info.channels, RATE);
    sf_close(f);
    return 1;
  }
  std::string text;
  v18_state_t* v18 = v18_init(nullptr, 0, V18_MODE_5BIT_45, put_text, &text);
  if (v18 == nullptr) {
    std::fprintf(stderr, "spandsp_tty: v18_init failed\n");
    sf_close(f);
    return 1;
  }
  int16_t block[BLOCK];
  sf_count_t got = 0;
  while ((got = sf_read_short(f, block, BLOCK)) > 0) v18_rx(v18, block, static_cast<int>(got));
  sf_close(f);
  // Silence after the file lets the modem finish what it holds.
  std::memset(block, 0, sizeof block);
  for (int i = 0; i < TAIL_SAMPLES / BLOCK; ++i) v18_rx(v18, block, BLOCK);
  v18_free(v18);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "tx") == 0) return transmit(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "rx") == 0) return receive(argv[2]);
  return usage();
}
