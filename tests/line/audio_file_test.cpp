/*
 * Checks that mono float audio survives being written to and read from WAV, FLAC and headerless
 * 16-bit files, and that failures surface as AudioError. Each test works in a directory of its
 * own, made before it and removed after it. The round-trip tests write a tone with out-of-range
 * samples, read it back and compare it with the clamped original, whole, in blocks or through the
 * standard descriptors. Other tests build the bytes by hand, so that the reader is checked against
 * known input and not just against the writer.
 */
#include "line/audio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_test_util.h"

namespace vorlan::line {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, so that tests running side by side do not meet in one file.
class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, the test name keeps tests apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("vorlan_line_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterized test's name holds a slash, as in WritesAndReadsBack/a, so more than one
    // level may have to be made.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Audio that exercises the conversion: a tone, both full-scale ends and
  // values beyond them.
  static AudioBuffer test_audio(int rate) {
    AudioBuffer a = testing::sine(rate, 1400, 0.25, 0.6);
    // These four overwrite samples of the tone: 1.0 is already one step above the largest 16-bit
    // value, 32767/32768, while -1.0 fits exactly.
    a.samples[10] = 1.0f;
    a.samples[11] = -1.0f;
    a.samples[12] = 1.7f;
    a.samples[13] = -3.0f;
    return a;
  }
  // The ASSERTs leave only this helper, at the first difference; the calling test goes on.
  static void expect_same_audio(const AudioBuffer& got, const AudioBuffer& sent) {
    ASSERT_EQ(got.rate, sent.rate);
    ASSERT_EQ(got.samples.size(), sent.samples.size());
    for (size_t i = 0; i < got.samples.size(); ++i) {
      // What 16 bits can hold runs from -1 to 32767/32768, so 1.7 is expected back as about
      // 0.99997 and -3 as -1.
      const float want = std::clamp(sent.samples[i], -1.0f, 32767.0f / 32768);
      // Half a quantization step: the conversion has to round to the nearest value, since plain
      // truncation could be off by almost a whole step.
      ASSERT_NEAR(got.samples[i], want, 0.5 / 32768) << i;
    }
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// A canonical 16-bit PCM WAV header, its data chunk claiming data_bytes.
std::string wav_header(int rate, int channels, uint32_t data_bytes) {
  std::string h;
  // Appends the low byte first, as RIFF wants, whatever the byte order of the host.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  auto u16 = [&](uint32_t v) {
    for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  h += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the data
  // chunk's header make 36. With 12 data bytes it is 48, in a file of 56.
  u32(36 + data_bytes);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<uint32_t>(channels));
  u32(static_cast<uint32_t>(rate));
  // Bytes per second, then below it bytes per frame: 16000 Hz stereo gives 64000 and 4.
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint32_t>(channels * 2));
  u16(16);
  h += "data";
  u32(data_bytes);
  return h;
}

std::string pcm16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) {
    // Going through uint16_t keeps the shift free of sign extension: -32768 is 0x8000 and goes out
    // as 00 80.
    s.push_back(static_cast<char>(static_cast<uint16_t>(x) & 0xff));
    s.push_back(static_cast<char>(static_cast<uint16_t>(x) >> 8));
  }
  return s;
}

void put(const std::string& p, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a caller reads it.
  std::ofstream(p, std::ios::binary) << bytes;
}

struct RoundTrip {
  const char* name;
  AudioFormat format;
  int rate;
  std::string magic;  // how the file must start
};

class AudioRoundTripTest : public AudioFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(AudioRoundTripTest, WritesAndReadsBack) {
  const RoundTrip& c = GetParam();
  const AudioBuffer sent = test_audio(c.rate);
  const std::string p = path(c.name);
  write_audio_file(p, sent, c.format);
  // For raw files the magic is empty and this holds for any content; only the read below checks
  // them.
  EXPECT_EQ(slurp(p).substr(0, c.magic.size()), c.magic);
  AudioFileOptions o;
  o.format = c.format;
  // A raw file does not record its rate, so the reader has to be told it.
  o.raw_rate = c.rate;
  expect_same_audio(read_audio_file(p, o), sent);
}

// With kAuto the extension picks the format, in either case of letters; the .any files depend on
// the format given. Tests are named by the file's first letter, which must therefore differ
// between cases.
INSTANTIATE_TEST_SUITE_P(Formats, AudioRoundTripTest,
                         ::testing::Values(RoundTrip{"a.wav", AudioFormat::kAuto, 8000, "RIFF"},
                                           RoundTrip{"b.WAV", AudioFormat::kAuto, 44100, "RIFF"},
                                           RoundTrip{"c.flac", AudioFormat::kAuto, 16000, "fLaC"},
                                           RoundTrip{"d.raw", AudioFormat::kAuto, 11025, ""},
                                           RoundTrip{"e.any", AudioFormat::kWav16, 48000, "RIFF"},
                                           RoundTrip{"f.any", AudioFormat::kRaw16, 8000, ""}),
                         [](const auto& p) { return std::string(1, p.param.name[0]); });

TEST_F(AudioFileTest, RawIsHeaderlessLittleEndian16Bit) {
  const std::string p = path("x.s16");
  write_audio_file(p, AudioBuffer{8000, {0.0f, 0.5f, -1.0f, 1.0f}});
  // 0.5 * 32768 is 16384; 1.0 would be 32768, which does not fit, and is held at 32767.
  EXPECT_EQ(slurp(p), pcm16({0, 16384, -32768, 32767}));
  put(p, pcm16({0, -32768, 8192}));
  const AudioBuffer a = read_audio_file(p, {AudioFormat::kAuto, 22050});
  EXPECT_EQ(a.rate, 22050);
  // Exact comparison works because dividing a 16-bit value by 32768 loses nothing in a float: 8192
  // gives 0.25.
  EXPECT_EQ(a.samples, (std::vector<float>{0.0f, -1.0f, 0.25f}));
}

TEST_F(AudioFileTest, StereoIsMixedDownToMonoOrReadByOneChannel) {
  const std::string p = path("stereo.wav");
  // Three frames of two 2-byte samples make the 12 bytes. The mix is the mean of each pair: (16384
  // + 0) / 2 / 32768 = 0.25, and the last pair cancels to 0.
  put(p, wav_header(16000, 2, 12) + pcm16({16384, 0, -16384, -16384, 32767, -32767}));
  const AudioBuffer a = read_audio_file(p);
  EXPECT_EQ(a.rate, 16000);
  ASSERT_EQ(a.samples.size(), 3u);
  EXPECT_NEAR(a.samples[0], 0.25, 1e-4);
  EXPECT_NEAR(a.samples[1], -0.5, 1e-4);
  EXPECT_NEAR(a.samples[2], 0.0, 1e-4);
  AudioFileOptions first;
  first.channel = 0;
  const AudioBuffer left = read_audio_file(p, first);
  ASSERT_EQ(left.samples.size(), 3u);
  EXPECT_NEAR(left.samples[0], 0.5, 1e-4);
  EXPECT_NEAR(left.samples[1], -0.5, 1e-4);
  // The sample is 32767/32768, about 3e-5 short of 1 and so within the tolerance.
  EXPECT_NEAR(left.samples[2], 1.0, 1e-4);
  AudioFileOptions second;
  second.channel = 1;
  const AudioBuffer right = read_audio_file(p, second);
  ASSERT_EQ(right.samples.size(), 3u);
  EXPECT_NEAR(right.samples[0], 0.0, 1e-4);
  EXPECT_NEAR(right.samples[1], -0.5, 1e-4);
  EXPECT_NEAR(right.samples[2], -1.0, 1e-4);
  AudioFileOptions third;
  third.channel = 2;
  EXPECT_THROW(read_audio_file(p, third), AudioError) << "a channel the file does not have";
}

TEST_F(AudioFileTest, StreamingWriterAndReaderWorkInBlocks) {
  const AudioBuffer sent = test_audio(8000);
  const std::string p = path("stream.flac");
  {
    AudioFileWriter w(p, sent.rate);
    // Blocks of 333 go in and blocks of 77 come out, so the reader's block edges mostly fall
    // inside the writer's blocks. The last block takes what is left.
    for (size_t at = 0; at < sent.samples.size(); at += 333) {
      w.write({sent.samples.data() + at, std::min<size_t>(333, sent.samples.size() - at)});
    }
    EXPECT_EQ(w.samples_written(), sent.samples.size());
    w.close();
    EXPECT_THROW(w.write(sent.samples), AudioError);
  }
  AudioFileReader r(p);
  EXPECT_EQ(r.frames(), static_cast<int64_t>(sent.samples.size()));
  AudioBuffer got{r.rate(), {}};
  float buf[77];
  while (size_t n = r.read(buf, 77)) got.samples.insert(got.samples.end(), buf, buf + n);
  // Reading again after the end must go on giving 0.
  EXPECT_EQ(r.read(buf, 77), 0u);
  expect_same_audio(got, sent);
}

// Redirects a standard descriptor for the life of the object.
class Redirect {
 public:
  // The duplicate in saved_ keeps the original open while fd points elsewhere, so that the
  // destructor can put it back.
  Redirect(int fd, int to) : fd_(fd), saved_(::dup(fd)) { ::dup2(to, fd); }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST_F(AudioFileTest, DashIsRawOnStandardInputAndOutput) {
  const AudioBuffer sent = test_audio(8000);
  const std::string out = path("stdout.bin");
  {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Empties the stdio buffer first; text still waiting there would otherwise land in out.bin
    // among the samples.
    std::fflush(stdout);
    Redirect r(STDOUT_FILENO, fd);
    write_audio_file("-", sent);
    ::close(fd);
  }
  const std::string bytes = slurp(out);
  // Two bytes a sample and nothing more, so no header was written.
  EXPECT_EQ(bytes.size(), 2 * sent.samples.size());

  // Read back through a pipe, whose length nobody knows in advance.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Nobody reads yet, so all the bytes must fit in the pipe's buffer or this write would block for
  // good. The write end is closed next, since the reader sees the end of input only then.
  ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(pipe_fds[1]);
  AudioBuffer got;
  {
    Redirect r(STDIN_FILENO, pipe_fds[0]);
    got = read_audio_file("-", {AudioFormat::kAuto, 8000});
    ::close(pipe_fds[0]);
  }
  expect_same_audio(got, sent);
}

struct Failure {
  const char* name;
  const char* reason;  // part of the message
};

class AudioErrorTest : public AudioFileTest, public ::testing::WithParamInterface<Failure> {
 protected:
  // Sets up the failing case and returns the path it involves.
  std::string attempt(const std::string& name) {
    const AudioBuffer a = test_audio(8000);
    // In each case the call under test should throw, so its return is reached only when the
    // expected error fails to come.
    if (name == "missing") {
      const std::string p = path("missing.wav");
      read_audio_file(p);
      return p;
    }
    if (name == "garbage") {
      const std::string p = path("garbage.wav");
      put(p, std::string(1000, 'x'));
      read_audio_file(p);
      return p;
    }
    if (name == "truncated_wav") {
      const std::string p = path("cut.wav");
      // The header promises 16000 bytes, but 3000 samples supply only 6000.
      put(p, wav_header(8000, 1, 16000) + pcm16(std::vector<int16_t>(3000, 100)));
      read_audio_file(p);
      return p;
    }
    if (name == "truncated_flac") {
      const std::string p = path("cut.flac");
      write_audio_file(p, testing::sine(8000, 1400, 2.0));
      fs::resize_file(p, fs::file_size(p) / 2);
      read_audio_file(p);
      return p;
    }
    if (name == "unwritable") {
      const std::string p = path("no/such/dir/out.wav");
      write_audio_file(p, a);
      return p;
    }
    if (name == "unknown_extension") {
      const std::string p = path("out.mp9");
      write_audio_file(p, a);
      return p;
    }
    if (name == "raw_without_rate") {
      const std::string p = path("in.raw");
      put(p, pcm16({1, 2, 3}));
      read_audio_file(p, {AudioFormat::kAuto, 0});
      return p;
    }
    if (name == "disk_full") {
      // On Linux every write to /dev/full fails with "no space left". Buffering may delay the
      // error, so it may come from a write or from close().
      AudioFileWriter w("/dev/full", 8000, AudioFormat::kRaw16);
      for (int i = 0; i < 100; ++i) w.write(a.samples);
      w.close();
      return "/dev/full";
    }
    return "";
  }
};

TEST_P(AudioErrorTest, ThrowsAudioErrorNamingThePath) {
  const Failure& c = GetParam();
  std::string p;
  try {
    p = attempt(c.name);
    FAIL() << "no error for " << c.name;
  } catch (const AudioError& e) {
    const std::string msg = e.what();
    // After a throw p is still empty, so the message is searched for the test's directory, which
    // every path but /dev/full begins with.
    const std::string expected_path =
        std::string(c.name) == "disk_full" ? "/dev/full" : dir_.string();
    EXPECT_NE(msg.find(expected_path), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
}

// Each name selects a branch in attempt(); one that matches none returns an empty path and fails
// the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioErrorTest,
    ::testing::Values(Failure{"missing", "No such file"}, Failure{"garbage", "ecognised"},
                      Failure{"truncated_wav", "truncated"}, Failure{"truncated_flac", "flac"},
                      Failure{"unwritable", "cannot write"},
                      Failure{"unknown_extension", ".wav, .flac or .raw"},
                      Failure{"raw_without_rate", "sample rate"}, Failure{"disk_full", "writing"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vorlan::line
