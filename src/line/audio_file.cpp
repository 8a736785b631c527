/*
 * Reads and writes audio files through libsndfile, whose functions are looked up at run time and
 * called through a table of pointers. A reader works out the format, opens the file, checks what
 * its header says and then hands out mono floats block by block; a writer takes mono floats, turns
 * them into 16-bit samples and must be closed for late errors to be reported. Each holds its open
 * file in a Handle whose destructor closes it, also when a constructor throws. The two functions
 * at the end run a reader or a writer over a whole buffer in memory. Audio failures are thrown as
 * AudioError.
 */
#include "line/audio_file.h"

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vorlan::line {
namespace {

// libsndfile, and through it the codecs' libraries (FLAC, Vorbis, Opus,
// MPEG), is loaded by the first file opened rather than with the program:
// a run that reads or writes no audio file (the echo line, --help) then
// starts without them. A library that will not load is an AudioError.
struct Sndfile {
  // Each pointer takes its type from the library's own header, so calls through the table are
  // checked like direct ones without linking to the library.
  decltype(&::sf_open) open;
  decltype(&::sf_open_fd) open_fd;
  decltype(&::sf_close) close;
  decltype(&::sf_command) command;
  decltype(&::sf_error) error;
  decltype(&::sf_strerror) strerror;
  decltype(&::sf_error_number) error_number;
  decltype(&::sf_format_check) format_check;
  decltype(&::sf_readf_float) readf_float;
  decltype(&::sf_write_short) write_short;
  decltype(&::sf_write_sync) write_sync;
};

// Where the library failed to load, or "".
std::string load_sndfile(Sndfile& sf) {
  void* lib = ::dlopen(VORLAN_SNDFILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return ::dlerror();
  const auto find = [lib](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(lib, name));
    return entry != nullptr;
  };
  const bool all =
      find(sf.open, "sf_open") && find(sf.open_fd, "sf_open_fd") && find(sf.close, "sf_close") &&
      find(sf.command, "sf_command") && find(sf.error, "sf_error") &&
      find(sf.strerror, "sf_strerror") && find(sf.error_number, "sf_error_number") &&
      find(sf.format_check, "sf_format_check") && find(sf.readf_float, "sf_readf_float") &&
      find(sf.write_short, "sf_write_short") && find(sf.write_sync, "sf_write_sync");
  return all ? "" : std::string(VORLAN_SNDFILE_LIBRARY) + " lacks a function";
}

// The library, or an AudioError that begins with `doing`.
const Sndfile& sndfile(const std::string& doing) {
  // Both statics are set up once, at the first call, so a failed load is not tried again: each
  // later call throws with the same problem behind its own opening words.
  static Sndfile sf{};
  static const std::string problem = load_sndfile(sf);
  if (!problem.empty()) {
    throw AudioError(doing + ": cannot load libsndfile (" + problem + ")");
  }
  return sf;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[s.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
  }
  return true;
}

std::string quoted(const std::string& path) {
  return path == "-" ? std::string("standard input/output") : "'" + path + "'";
}

int sndfile_format(AudioFormat f) {
  switch (f) {
    case AudioFormat::kWav16:
      return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case AudioFormat::kFlac:
      return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case AudioFormat::kRaw16:
      return SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    case AudioFormat::kAuto:
      break;
  }
  // For reading, 0 leaves it to libsndfile to recognise the format from the file; the writer
  // refuses kAuto before it gets here.
  return 0;
}

SNDFILE* open_sndfile(const Sndfile& sf, const std::string& path, int mode, SF_INFO* info) {
  if (path == "-") {
    // SF_FALSE leaves the standard descriptor open when the sound file is closed.
    return sf.open_fd(mode == SFM_READ ? STDIN_FILENO : STDOUT_FILENO, mode, info, SF_FALSE);
  }
  return sf.open(path.c_str(), mode, info);
}

// libsndfile reads a WAV whose data chunk claims more than the file holds as
// far as the data goes, and only notes it in its log. A length left at a
// placeholder (a stream written without seeking back) is not a claim.
bool claims_missing_data(const Sndfile& sf, SNDFILE* f, std::string* note) {
  std::vector<char> log(8192, '\0');
  // One byte less than the buffer is offered, so a zero remains at the end for the string searches
  // below.
  sf.command(f, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()) - 1);
  const char* line = std::strstr(log.data(), "\ndata : ");
  if (line == nullptr) return false;
  const char* end = std::strchr(line + 1, '\n');
  const std::string text(line + 1, end != nullptr ? end : line + std::strlen(line));
  if (text.find("should be") == std::string::npos) return false;
  // The number starts after the 7 characters of "data : ", so "data : 8000 (should be 4000)" gives
  // 8000, which counts as a claim; 0 and values from 0x7fffffff up do not.
  const unsigned long long claimed = std::strtoull(text.c_str() + 7, nullptr, 10);
  if (claimed == 0 || claimed >= 0x7fffffffULL) return false;
  *note = text;
  return true;
}

}  // namespace

AudioFormat format_for_path(const std::string& path) {
  if (path == "-" || ends_with(path, ".raw") || ends_with(path, ".pcm") ||
      ends_with(path, ".s16")) {
    // Standard input and output have no name to judge by, so they are taken as headerless 16-bit
    // samples.
    return AudioFormat::kRaw16;
  }
  if (ends_with(path, ".flac")) return AudioFormat::kFlac;
  if (ends_with(path, ".wav")) return AudioFormat::kWav16;
  return AudioFormat::kAuto;
}

struct AudioFileReader::Handle {
  const Sndfile* sf = nullptr;
  SNDFILE* f = nullptr;
  std::vector<float> frames;  // interleaved, for mixing down
  // sf is set before f is opened, so it is valid whenever there is a file to close.
  ~Handle() {
    if (f != nullptr) sf->close(f);
  }
};

AudioFileReader::AudioFileReader(const std::string& path, const AudioFileOptions& options)
    : h_(std::make_unique<Handle>()), path_(path), channel_(options.channel) {
  AudioFormat format = options.format;
  if (format == AudioFormat::kAuto) format = format_for_path(path);
  SF_INFO info{};
  if (format == AudioFormat::kRaw16) {
    // Raw samples have no header, so the rate must come from the caller, and the layout is filled
    // in before opening.
    if (options.raw_rate <= 0) {
      throw AudioError("cannot read raw audio from " + quoted(path) + ": no sample rate given");
    }
    info.format = sndfile_format(format);
    info.channels = 1;
    info.samplerate = options.raw_rate;
  }
  const std::string doing = "cannot read audio from " + quoted(path);
  h_->sf = &sndfile(doing);
  h_->f = open_sndfile(*h_->sf, path, SFM_READ, &info);
  // There is no handle to ask after a failed open; a null one gives the library's error for that
  // open.
  if (h_->f == nullptr) throw AudioError(doing + ": " + h_->sf->strerror(nullptr));
  std::string note;
  if (claims_missing_data(*h_->sf, h_->f, &note)) {
    throw AudioError("audio file " + quoted(path) + " is truncated (" + note + ")");
  }
  if (info.channels < 1 || info.samplerate < 1) {
    throw AudioError("audio file " + quoted(path) + " has no channels or no sample rate");
  }
  rate_ = info.samplerate;
  channels_ = info.channels;
  // The channel counts from 0 here and from 1 in the message: index 2 on a stereo file is refused
  // as "no channel 3".
  if (channel_ && (*channel_ < 0 || *channel_ >= channels_)) {
    throw AudioError("audio file " + quoted(path) + " has no channel " +
                     std::to_string(*channel_ + 1) + " (it has " + std::to_string(channels_) + ")");
  }
  // A pipe has no length; libsndfile then gives a huge count.
  struct stat st {};
  const bool sized = path != "-" || (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode));
  // -1 stands for an unknown length, which turns off the check for truncation in read().
  frames_ = sized && info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
}

AudioFileReader::~AudioFileReader() = default;

size_t AudioFileReader::read(float* out, size_t n) {
  if (at_end_ || n == 0) return 0;
  size_t got = 0;
  // The library may give less than asked, so reading goes on until n frames are there or a read
  // gives none. A result shorter than n thus means the end of the audio.
  while (got < n) {
    const size_t want = n - got;
    sf_count_t r;
    if (channels_ == 1) {
      r = h_->sf->readf_float(h_->f, out + got, static_cast<sf_count_t>(want));
    } else {
      h_->frames.resize(want * static_cast<size_t>(channels_));
      r = h_->sf->readf_float(h_->f, h_->frames.data(), static_cast<sf_count_t>(want));
      for (sf_count_t i = 0; i < r; ++i) {
        const float* frame = &h_->frames[static_cast<size_t>(i * channels_)];
        if (channel_) {
          out[got + static_cast<size_t>(i)] = frame[*channel_];
          continue;
        }
        // Without a chosen channel the frame's channels are averaged: 0.5 and 0.25 give 0.375.
        double sum = 0.0;
        for (int c = 0; c < channels_; ++c) sum += frame[c];
        out[got + static_cast<size_t>(i)] = static_cast<float>(sum / channels_);
      }
    }
    // A negative count becomes 0, so that it leaves the totals alone and goes through the error
    // check below.
    if (r < 0) r = 0;
    got += static_cast<size_t>(r);
    frames_read_ += r;
    if (r == 0) {
      if (h_->sf->error(h_->f) != SF_ERR_NO_ERROR) {
        throw AudioError("error reading audio from " + quoted(path_) + ": " +
                         h_->sf->strerror(h_->f));
      }
      if (frames_ >= 0 && frames_read_ < frames_) {
        throw AudioError("audio file " + quoted(path_) + " is truncated: it holds " +
                         std::to_string(frames_read_) + " of the " + std::to_string(frames_) +
                         " frames its header gives");
      }
      at_end_ = true;
      break;
    }
  }
  return got;
}

struct AudioFileWriter::Handle {
  const Sndfile* sf = nullptr;
  SNDFILE* f = nullptr;
  std::vector<short> pcm;
  ~Handle() {
    if (f != nullptr) sf->close(f);
  }
};

AudioFileWriter::AudioFileWriter(const std::string& path, int rate, AudioFormat format)
    : h_(std::make_unique<Handle>()), path_(path) {
  if (format == AudioFormat::kAuto) format = format_for_path(path);
  if (format == AudioFormat::kAuto) {
    throw AudioError("cannot tell the audio format to write to " + quoted(path) +
                     " from its name: use .wav, .flac or .raw");
  }
  if (rate <= 0) throw AudioError("cannot write audio to " + quoted(path) + ": no sample rate");
  SF_INFO info{};
  info.format = sndfile_format(format);
  info.channels = 1;
  info.samplerate = rate;
  const std::string doing = "cannot write audio to " + quoted(path);
  h_->sf = &sndfile(doing);
  // Checked before opening, so that a refused format or rate does not create or empty the file.
  if (!h_->sf->format_check(&info)) {
    throw AudioError(doing + ": format not supported at " + std::to_string(rate) + " Hz");
  }
  h_->f = open_sndfile(*h_->sf, path, SFM_WRITE, &info);
  if (h_->f == nullptr) throw AudioError(doing + ": " + h_->sf->strerror(nullptr));
}

AudioFileWriter::~AudioFileWriter() = default;

void AudioFileWriter::write(std::span<const float> block) {
  if (h_->f == nullptr) throw AudioError("audio file " + quoted(path_) + " is already closed");
  // 16-bit samples scaled by 32768, as libsndfile reads them back, so that
  // a round trip keeps the level; beyond full scale they clip.
  h_->pcm.resize(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    const double v = std::nearbyint(static_cast<double>(block[i]) * 32768.0);
    // 0.5 becomes 16384; 1.0 would be 32768, one above the largest short, and is held at 32767,
    // while -1.0 fits as -32768.
    h_->pcm[i] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
  }
  const sf_count_t n = static_cast<sf_count_t>(h_->pcm.size());
  const sf_count_t w = h_->sf->write_short(h_->f, h_->pcm.data(), n);
  if (w != n) {
    throw AudioError("error writing audio to " + quoted(path_) + ": " + h_->sf->strerror(h_->f));
  }
  written_ += static_cast<uint64_t>(w);
}

void AudioFileWriter::close() {
  if (h_->f == nullptr) return;
  h_->sf->write_sync(h_->f);
  // The error is read before closing, as the handle is gone afterwards; an error from before the
  // close is reported ahead of one from the close itself.
  const int err = h_->sf->error(h_->f);
  const int closed = h_->sf->close(h_->f);
  // Cleared before any throw, so that neither a second close() nor the destructor closes the file
  // again.
  h_->f = nullptr;
  const int code = err != SF_ERR_NO_ERROR ? err : closed;
  if (code != SF_ERR_NO_ERROR) {
    throw AudioError("error closing audio file " + quoted(path_) + ": " +
                     h_->sf->error_number(code));
  }
}

AudioBuffer read_audio_file(const std::string& path, const AudioFileOptions& options) {
  AudioFileReader reader(path, options);
  AudioBuffer out{reader.rate(), {}};
  // A header's frame count is only a claim: room is made for at most as many
  // samples as the file has bytes, and the rest grows as it is read.
  struct stat st {};
  if (reader.frames() > 0 && path != "-" && ::stat(path.c_str(), &st) == 0) {
    // A header that claims a million frames in a file of 4044 bytes reserves 4044 samples.
    out.samples.reserve(static_cast<size_t>(std::min<uint64_t>(
        static_cast<uint64_t>(reader.frames()), static_cast<uint64_t>(st.st_size))));
  }
  std::vector<float> block(65536);
  // read() gives 0 only at the end here, since the block is not empty; a failure leaves by
  // exception and drops what was read.
  while (size_t n = reader.read(block.data(), block.size())) {
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<long>(n));
  }
  return out;
}

void write_audio_file(const std::string& path, const AudioBuffer& audio, AudioFormat format) {
  AudioFileWriter writer(path, audio.rate, format);
  writer.write(audio.samples);
  // Closed explicitly because the destructor would close the file without reporting an error.
  writer.close();
}

}  // namespace vorlan::line
