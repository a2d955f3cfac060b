// snt render: plays an event file (or a MIDI file, converted first) through FluidSynth into a
// 16-bit stereo WAV file.
//
// The events come from the player library, as a game would get them. The file is read twice:
// once to learn where the song ends and to refuse a damaged file before any output exists, then
// to render, so that the WAV header is written once with its final sizes and the output is
// written as every snt output is, named once complete. After the song's end a fixed tail lets the
// last notes release; a fixed length keeps renders of the same song the same length.
#include <fcntl.h>
#include <fluidsynth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "midi/converter.h"
#include "snt/app.h"
#include "snt/commands.h"
#include "snt/sntio.h"
#include "sontra/player.h"

namespace snt {

namespace {

constexpr const char* kFullFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr const char* kSmallFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kBlockFrames = 4096;

struct Options {
  std::string in, out, soundfont;
  int rate = 44100;
  double gain = 0.2;  // the synthesizer's own default: louder songs clip at 0.5
  double tail = 1.0;
  std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
  std::string compression = DefaultWord(midifile::Option::kCompression);
  bool quiet = false;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An SF2 file is a RIFF file of form "sfbk". (FluidSynth's own test of this leaks a little
// memory, which the sanitizer builds would report.)
bool LooksLikeSoundFont(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char head[12] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "sfbk", 4) == 0;
}

std::string DefaultFont() {
  return Exists(kFullFont) ? kFullFont : kSmallFont;
}

// The synthesizer and its settings, freed in reverse order.
struct Synth {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  ~Synth() {
    if (synth != nullptr) delete_fluid_synth(synth);
    if (settings != nullptr) delete_fluid_settings(settings);
  }
};

// Sends standard error to /dev/null while it lives: the libraries below FluidSynth complain about
// a damaged sound font through their own loggers, which its log functions do not reach, and a
// failure is to be one line.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// Hands one MIDI message to the synthesizer. Messages it has no use for (system common and
// real time, stray bytes) are passed over.
void Play(fluid_synth_t* s, const uint8_t* m, size_t n) {
  uint8_t status = m[0];
  int chan = status & 15;
  int d1 = n > 1 ? m[1] : 0, d2 = n > 2 ? m[2] : 0;
  switch (status >> 4) {
    case 0x8:
      fluid_synth_noteoff(s, chan, d1);
      break;
    case 0x9:
      if (d2 == 0)
        fluid_synth_noteoff(s, chan, d1);
      else
        fluid_synth_noteon(s, chan, d1, d2);
      break;
    case 0xA:
      fluid_synth_key_pressure(s, chan, d1, d2);
      break;
    case 0xB:
      fluid_synth_cc(s, chan, d1, d2);
      break;
    case 0xC:
      fluid_synth_program_change(s, chan, d1);
      break;
    case 0xD:
      fluid_synth_channel_pressure(s, chan, d1);
      break;
    case 0xE:
      fluid_synth_pitch_bend(s, chan, d2 << 7 | d1);
      break;
    default:
      if (status == 0xF0 && n >= 2) {
        size_t len = n - 1 - (m[n - 1] == 0xF7 ? 1 : 0);
        fluid_synth_sysex(s, reinterpret_cast<const char*>(m + 1), static_cast<int>(len), nullptr,
                          nullptr, nullptr, 0);
      } else if (status == 0xFF) {
        fluid_synth_system_reset(s);
      }
      break;
  }
}

void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> WavHeader(uint32_t frames, uint32_t rate) {
  const uint32_t data = frames * 4;
  std::vector<uint8_t> h;
  auto tag = [&h](const char* t) { h.insert(h.end(), t, t + 4); };
  tag("RIFF");
  PutLe(h, 36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  PutLe(h, 16, 4);
  PutLe(h, 1, 2);  // PCM
  PutLe(h, 2, 2);  // stereo
  PutLe(h, rate, 4);
  PutLe(h, rate * 4, 4);
  PutLe(h, 4, 2);
  PutLe(h, 16, 2);
  tag("data");
  PutLe(h, data, 4);
  return h;
}

// A 16-bit sample; clipped counts the samples that lay beyond full scale.
int16_t ToSample(float x, uint64_t& clipped) {
  float v = std::nearbyint(x * 32768.0f);
  if (v < -32768.0f || v > 32767.0f) ++clipped;
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// The line on a terminal: how much of the song is rendered.
class Progress {
 public:
  Progress(bool on, uint64_t total) : on_(on), total_(total) {}
  void Show(uint64_t done) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && done < total_ && now - last_ < std::chrono::milliseconds(166)) return;
    last_ = now;
    shown_ = true;
    constexpr int kWidth = 30;
    int filled = total_ ? static_cast<int>(kWidth * done / total_) : kWidth;
    std::string bar(static_cast<size_t>(filled), '=');
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\r[%s] %3d%% \x1b[K", bar.c_str(),
                 total_ ? static_cast<int>(100 * done / total_) : 100);
  }
  void Clear() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
    shown_ = false;
  }

 private:
  bool on_;
  uint64_t total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// What the first four bytes make of a file: 'S' an event file, 'M' a MIDI file, 0 neither
// (or unreadable, with reason set).
char Sniff(const std::string& path, std::string& reason) {
  Input in;
  if (!in.Open(path, reason)) return 0;
  uint8_t head[32];
  long n = in.ReadFull(head, sizeof head, reason);
  if (n < 0) return 0;
  if (n == 0) {
    reason = "empty file";
    return 0;
  }
  if (n >= 4 && (std::memcmp(head, "MThd", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0))
    return 'M';
  return 'S';  // the player tells what is wrong with it, if anything
}

// The settings of a MIDI input's conversion; a bad value is a usage error.
midifile::Settings ParseSettings(const Options& o) {
  using midifile::Option;
  midifile::Settings settings;
  midifile::SetOption(settings, Option::kCompliancy,
                      OptionValue(Option::kCompliancy, o.compliancy));
  midifile::SetOption(settings, Option::kCompression,
                      OptionValue(Option::kCompression, o.compression));
  return settings;
}

// FluidSynth's own messages would add lines of their own to a failure.
void SilenceSynthesizerLog() {
  for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
    fluid_set_log_function(level, nullptr, nullptr);
}

// False, reported, unless font is a sound font file.
bool CheckSoundFont(const std::string& font) {
  if (!Exists(font)) {
    Fail(font, "sound font not found");
    return false;
  }
  if (!LooksLikeSoundFont(font)) {
    Fail(font, "not a sound font");
    return false;
  }
  return true;
}

// The event file to play: the input itself, or a MIDI input converted into an unnamed file;
// false, reported, when there is none.
bool FindEventFile(const Options& o, const midifile::Settings& settings, UnnamedFile& work,
                   std::string& eventFile, uint64_t& songEnd) {
  std::string reason;
  if (o.in == "-") {  // both passes need the file itself
    Fail(DisplayName(o.in), "cannot render standard input; name a file");
    return false;
  }
  const char kind = Sniff(o.in, reason);
  if (kind == 0) {
    Fail(DisplayName(o.in), reason);
    return false;
  }
  eventFile = o.in;
  if (kind == 'M') {
    midifile::ConversionResult result;
    if (!ConvertToUnnamed(o.in, settings, work, reason, &result)) {
      Fail(DisplayName(o.in), reason);
      return false;
    }
    eventFile = work.Path();
    songEnd = result.tracksLength;
  }
  return true;
}

// The first pass: opens the event file and learns the frames to render, the song's and the
// tail's; false, reported, for a damaged file or a song too long for a WAV file.
bool MeasureSong(const Options& o, const std::string& eventFile, uint64_t songEnd,
                 sontra::Player& player, uint64_t& frames) {
  if (!player.OpenFile(eventFile.c_str())) {
    Fail(DisplayName(o.in), player.ErrorText());
    return false;
  }
  uint64_t end = songEnd;
  for (sontra::Event e; player.Next(e);) end = std::max(end, e.time);
  if (player.Error() != sontra::Status::kOk) {
    Fail(DisplayName(o.in), player.ErrorText());
    return false;
  }
  // The song ends where the header says when that lies after the last event (a final delta of
  // the source; a full field says the song is at least that long), or where its MIDI file's
  // last track ends.
  end = std::max<uint64_t>(end, player.LengthUnits());
  const uint64_t rate = static_cast<uint64_t>(o.rate);
  const uint64_t songFrames = (end * rate + sontra::kUnitsPerSecond - 1) / sontra::kUnitsPerSecond;
  frames = songFrames + static_cast<uint64_t>(std::llround(o.tail * o.rate));
  if (frames * 4 + 36 > UINT32_MAX) {
    Fail(DisplayName(o.in), "too long for a WAV file");
    return false;
  }
  return true;
}

// The synthesizer at the rate and gain asked, with the sound font loaded; false, reported, when
// it cannot start.
bool StartSynthesizer(const Options& o, const std::string& font, Synth& synth) {
  synth.settings = new_fluid_settings();
  if (synth.settings == nullptr) {
    Fail(font, "cannot start the synthesizer");
    return false;
  }
  fluid_settings_setnum(synth.settings, "synth.sample-rate", static_cast<double>(o.rate));
  fluid_settings_setnum(synth.settings, "synth.gain", o.gain);
  fluid_settings_setint(synth.settings, "synth.threadsafe-api", 0);
  synth.synth = new_fluid_synth(synth.settings);
  if (synth.synth == nullptr) {
    Fail(font, "cannot start the synthesizer");
    return false;
  }
  int loaded;
  {
    QuietStderr quiet;
    loaded = fluid_synth_sfload(synth.synth, font.c_str(), 1);
  }
  if (loaded == FLUID_FAILED) {
    Fail(font, "cannot load the sound font");
    return false;
  }
  return true;
}

// Opens the output, which may not be the input itself, and writes the WAV header with its final
// sizes; false, reported, on failure.
bool OpenOutput(const Options& o, uint64_t frames, Output& out) {
  std::string reason;
  Input self;  // for the output's "is it the input itself" check
  if (!self.Open(o.in, reason)) {
    Fail(DisplayName(o.in), reason);
    return false;
  }
  if (!out.Open(o.out, self, reason)) {
    Fail(DisplayName(o.out, true), reason);
    return false;
  }
  std::vector<uint8_t> header = WavHeader(static_cast<uint32_t>(frames), o.rate);
  if (!out.Write(header.data(), header.size(), reason)) {
    Fail(DisplayName(o.out, true), reason);
    return false;
  }
  return true;
}

// The second pass: the events played in time and the sound written out block by block, then
// the output committed; false, reported, when the file changed under us or the output failed.
bool RenderSong(const Options& o, uint64_t frames, sontra::Player& player, fluid_synth_t* synth,
                Output& out) {
  const uint64_t rate = static_cast<uint64_t>(o.rate);
  Progress progress(!o.quiet && isatty(STDERR_FILENO), frames);
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  std::vector<int16_t> pcm(2 * kBlockFrames);
  uint64_t done = 0, clipped = 0;
  std::string reason;
  bool writeOk = true;
  // Renders up to frame `until` (exclusive).
  auto renderTo = [&](uint64_t until) {
    while (writeOk && done < until) {
      int n = static_cast<int>(std::min<uint64_t>(until - done, kBlockFrames));
      fluid_synth_write_float(synth, n, left.data(), 0, 1, right.data(), 0, 1);
      for (int i = 0; i < n; ++i) {
        pcm[2 * i] = ToSample(left[i], clipped);
        pcm[2 * i + 1] = ToSample(right[i], clipped);
      }
      // WAV samples are little-endian, as this machine's are.
      writeOk = out.Write(reinterpret_cast<const uint8_t*>(pcm.data()), 4 * static_cast<size_t>(n),
                          reason);
      done += static_cast<uint64_t>(n);
      progress.Show(done);
    }
  };
  player.Seek(0);
  for (sontra::Event e; writeOk && player.Next(e);) {
    renderTo((e.time * rate + sontra::kUnitsPerSecond / 2) / sontra::kUnitsPerSecond);
    Play(synth, e.bytes, e.size);
  }
  renderTo(frames);
  progress.Clear();
  if (player.Error() != sontra::Status::kOk) {  // the file changed under us
    Fail(DisplayName(o.in), player.ErrorText());
    return false;
  }
  if (!writeOk || !out.Commit(reason)) {
    Fail(DisplayName(o.out, true), reason);
    return false;
  }
  if (clipped > 0 && !o.quiet) {
    char gain[32];
    std::snprintf(gain, sizeof gain, "%g", o.gain);
    Warn(DisplayName(o.out, true), std::to_string(clipped) +
                                       " samples clipped at full scale; a --gain below " + gain +
                                       " avoids it");
  }
  return true;
}

int Run(const Options& o, Program& program) {
  const midifile::Settings settings = ParseSettings(o);
  SilenceSynthesizerLog();
  const std::string font = o.soundfont.empty() ? DefaultFont() : o.soundfont;
  if (!CheckSoundFont(font)) return 1;
  UnnamedFile work;
  std::string eventFile;
  uint64_t songEnd = 0;
  if (!FindEventFile(o, settings, work, eventFile, songEnd)) return 1;
  sontra::Player player;
  uint64_t frames = 0;
  if (!MeasureSong(o, eventFile, songEnd, player, frames)) return 1;
  Synth synth;
  if (!StartSynthesizer(o, font, synth)) return 1;
  Output out(program);
  if (!OpenOutput(o, frames, out)) return 1;
  return RenderSong(o, frames, player, synth.synth, out) ? 0 : 1;
}

}  // namespace

void AddRender(CLI::App& app, Program& program) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "render",
      "play an event file (or a MIDI file, converted first) through FluidSynth into a 16-bit "
      "stereo WAV file; a tail after the last event lets the notes release");
  cmd->add_option("input", o->in, "event file (.snt) or MIDI file")->required();
  cmd->add_option("output", o->out, "WAV file to write (- for standard output)")->required();
  cmd->add_option(
      "--soundfont", o->soundfont,
      std::string("SF2 sound font; default ") + kFullFont + " where installed, else " + kSmallFont);
  cmd->add_option("--rate", o->rate, "sample rate in Hz; default 44100")
      ->check(CLI::Range(8000, 96000));
  cmd->add_option("--gain", o->gain, "the synthesizer's gain; default 0.2")
      ->check(Finite())
      ->check(CLI::Range(0.0, 10.0));
  cmd->add_option("--tail", o->tail, "seconds rendered after the song's end; default 1")
      ->check(Finite())
      ->check(CLI::Range(0.0, 60.0));
  cmd->add_option("--compliancy", o->compliancy,
                  "for a MIDI input: none, gm, gs or xg (or 0-3); default gm");
  cmd->add_option("--compression", o->compression, "for a MIDI input: off or on; default off");
  cmd->add_flag("-q,--quiet", o->quiet, "no progress bar");
  cmd->callback([o, &program] {
    int status = Run(*o, program);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace snt
