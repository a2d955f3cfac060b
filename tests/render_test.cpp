// snt render as a user runs it: a C major scale comes out as long as the song and its tail, with
// each note's pitch where the note plays; a file of controllers alone is silent; a MIDI file
// renders exactly as its converted event file; a sound font that cannot be used is one line and
// leaves no output behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "file_support.h"
#include "format/sontrafile.h"
#include "scratch_folder.h"
#include "tests/midi_builder.h"

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadBytes;
using file_support::ReadText;
using file_support::WriteBytes;

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kRate = 44100;

struct Result {
  int status = -1;
  std::string err;
};

// Runs snt with the arguments (already quoted where needed) in dir.
Result Snt(const fs::path& dir, const std::string& args) {
  fs::path err = dir / "stderr.txt";
  std::string cmd = "cd " + Quote(dir.string()) + " && " + Quote(SNT_PATH) + " " + args +
                    " </dev/null >/dev/null 2>" + Quote(err.string());
  int raw = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = ReadText(err);
  fs::remove(err);
  return r;
}

struct Wav {
  bool ok = false;
  int channels = 0, bits = 0, rate = 0;
  std::vector<int16_t> samples;  // interleaved
  double Seconds() const { return channels ? samples.size() / channels / double(rate) : 0; }
};

uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

Wav ReadWav(const fs::path& p) {
  Wav w;
  std::string s = ReadText(p);
  if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
  if (Le(s, 4, 4) != s.size() - 8 || s.compare(12, 4, "fmt ") != 0) return w;
  if (Le(s, 20, 2) != 1 || s.compare(36, 4, "data") != 0 || Le(s, 40, 4) != s.size() - 44) return w;
  w.channels = static_cast<int>(Le(s, 22, 2));
  w.rate = static_cast<int>(Le(s, 24, 4));
  w.bits = static_cast<int>(Le(s, 34, 2));
  w.samples.resize((s.size() - 44) / 2);
  for (size_t i = 0; i < w.samples.size(); ++i)
    w.samples[i] = static_cast<int16_t>(Le(s, 44 + 2 * i, 2));
  w.ok = true;
  return w;
}

// Power of the mono mix at a frequency over frames [from, to), Hann-windowed, by Goertzel's
// recurrence.
double Power(const Wav& w, size_t from, size_t to, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / w.rate), s1 = 0, s2 = 0;
  const double n = static_cast<double>(to - from);
  for (size_t i = from; i < to; ++i) {
    double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i - from) / n);
    double x = hann * (w.samples[2 * i] + w.samples[2 * i + 1]);
    double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

double KeyHz(int key) {
  return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

// The power near a key: the strongest within a third of a semitone, since a sound font's samples
// are seldom tuned to the cent.
double KeyPower(const Wav& w, size_t from, size_t to, int key) {
  double strongest = 0;
  for (int cents = -30; cents <= 30; cents += 10)
    strongest = std::max(strongest, Power(w, from, to, KeyHz(key) * std::pow(2.0, cents / 1200.0)));
  return strongest;
}

// The key of the note sounding between two times: the strongest key between C3 and C7, or the
// key an octave or an octave and a fifth below it when that one is strong too (at least a fifth
// of the power), since a note's second or third harmonic can outweigh its fundamental.
int DominantKey(const Wav& w, double fromSec, double toSec) {
  size_t from = static_cast<size_t>(fromSec * w.rate), to = static_cast<size_t>(toSec * w.rate);
  int peak = -1;
  double peakPower = -1;
  for (int key = 48; key <= 96; ++key) {
    double p = KeyPower(w, from, to, key);
    if (p > peakPower) {
      peakPower = p;
      peak = key;
    }
  }
  for (int below : {19, 12})  // the third harmonic's fundamental, then the second's
    if (peak - below >= 36 && KeyPower(w, from, to, peak - below) >= peakPower / 5)
      return peak - below;
  return peak;
}

constexpr int kScale[] = {60, 62, 64, 65, 67, 69, 71, 72};

// Division 96 at the default tempo: a quarter note is half a second, 512 units. A flute, whose
// tone is nearly its fundamental.
Bytes ScaleMidi() {
  Track t;
  t.Event(0, {0xC0, 73});
  for (int key : kScale) t.Event(0, {0x90, key, 100}).Event(96, {0x80, key, 64});
  t.End();
  return MidiFile(0, 96, {t});
}

class RenderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(fs::exists(kFont)) << "timgm6mb-soundfont is not installed";
  }

  // Writes the MIDI file and converts it beside itself (NAME.snt).
  void Convert(const std::string& name, const Bytes& midi) {
    WriteBytes(dir_ / (name + ".mid"), midi);
    Result r = Snt(dir_, "convert -q " + name + ".mid");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Wav Render(const std::string& in, const std::string& out, const std::string& extra = "") {
    Result r = Snt(dir_, "render -q " + in + " " + out + " --soundfont " + Quote(kFont) + extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return ReadWav(dir_ / out);
  }

  ScratchFolder scratch_{"render_test"};
  const fs::path dir_ = scratch_.Path();
};

TEST_F(RenderTest, AScaleLastsTheSongAndItsTailAndSoundsEachNoteInItsWindow) {
  Convert("scale", ScaleMidi());
  Wav w = Render("scale.snt", "scale.wav");
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.rate, kRate);
  // Eight half-second notes, then the one-second tail.
  EXPECT_NEAR(w.Seconds(), 8 * 0.5 + 1.0, 0.010);
  for (size_t i = 0; i < std::size(kScale); ++i) {
    SCOPED_TRACE(kScale[i]);
    double start = 0.5 * static_cast<double>(i);
    EXPECT_EQ(DominantKey(w, start + 0.1, start + 0.4), kScale[i]);
  }
  // The tail is the release of the last note: quieter than the note, and not cut to silence
  // at once.
  auto peak = [&](double from, double to) {
    int m = 0;
    for (size_t i = static_cast<size_t>(from * kRate) * 2; i < static_cast<size_t>(to * kRate) * 2;
         ++i)
      m = std::max(m, std::abs(static_cast<int>(w.samples[i])));
    return m;
  };
  EXPECT_GT(peak(3.6, 3.9), 1000);
  EXPECT_GT(peak(4.0, 4.05), 0);
  EXPECT_LT(peak(4.9, 5.0), peak(3.6, 3.9));

  // Another rate and the length follows it.
  Wav slow = Render("scale.snt", "slow.wav", " --rate 22050");
  ASSERT_TRUE(slow.ok);
  EXPECT_EQ(slow.rate, 22050);
  EXPECT_NEAR(slow.Seconds(), 5.0, 0.010);
}

// A song lasts as long as its longest track, a conductor track running past the last note
// included, and as long as a full length field says (999999: at least 16:16.562).
TEST_F(RenderTest, ASongLastsToItsLongestTrackAndItsLengthField) {
  Track conductor, notes;
  conductor.Tempo(0, 500000).Event(96 * 2 * 19, {0xFF, 0x01, 0}).End();  // 19 s
  notes.Event(0, {0xC0, 73}).Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 64}).End();
  WriteBytes(dir_ / "conductor.mid", MidiFile(1, 96, {conductor, notes}));
  Wav w = Render("conductor.mid", "conductor.wav", " --tail 0.5");
  ASSERT_TRUE(w.ok);
  EXPECT_NEAR(w.Seconds(), 19.0 + 0.5, 0.010);

  Bytes full(sontrafile::kHeaderSize, '0');
  std::copy_n("999999", 6, full.begin());
  std::copy_n("ZOLT STUDIOS", 12, full.begin() + 20);
  for (Bytes rec : {Bytes{0, 0, 0, 3, 0x90, 60, 100}, Bytes{0, 2, 0, 3, 0x80, 60, 64}})
    full.insert(full.end(), rec.begin(), rec.end());
  WriteBytes(dir_ / "full.snt", full);
  Wav f = Render("full.snt", "full.wav", " --rate 8000 --tail 0");
  ASSERT_TRUE(f.ok);
  EXPECT_NEAR(f.Seconds(), 999999.0 / 1024.0, 0.010);
}

TEST_F(RenderTest, AMidiFileRendersAsItsConvertedEventFileInEitherForm) {
  Convert("scale", ScaleMidi());
  Wav fromSnt = Render("scale.snt", "a.wav");
  Wav fromMid = Render("scale.mid", "b.wav");
  Wav fromPacked = Render("scale.mid", "c.wav", " --compression on");
  ASSERT_TRUE(fromSnt.ok);
  EXPECT_EQ(fromSnt.samples, fromMid.samples);
  EXPECT_EQ(fromSnt.samples, fromPacked.samples);
}

TEST_F(RenderTest, ControllersAloneRenderSilence) {
  Track t;
  t.Event(0, {0xC0, 0}).Event(0, {0xB0, 7, 100}).Event(96, {0xB0, 10, 20});
  t.Event(96, {0xB0, 64, 127}).Event(96, {0xE0, 0, 0x50}).Event(96, {0xB0, 64, 0});
  t.End();
  Convert("controllers", MidiFile(0, 96, {t}));
  Wav w = Render("controllers.snt", "controllers.wav");
  ASSERT_TRUE(w.ok);
  EXPECT_NEAR(w.Seconds(), 4 * 0.5 + 1.0, 0.010);
  size_t loud = 0;
  for (int16_t s : w.samples) loud += s != 0;
  EXPECT_EQ(loud, 0u);
}

TEST_F(RenderTest, ASoundFontThatCannotBeUsedIsOneLineAndLeavesNoOutput) {
  Convert("scale", ScaleMidi());
  WriteBytes(dir_ / "fake.sf2", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'J', 'U', 'N', 'K'});
  // The right form's name, then nothing that loads.
  WriteBytes(dir_ / "broken.sf2", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f', 'b', 'k'});
  for (const char* font : {"/no/such/font.sf2", "fake.sf2", "broken.sf2", "scale.mid"}) {
    SCOPED_TRACE(font);
    Result r = Snt(dir_, std::string("render scale.snt out.wav --soundfont ") + Quote(font));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("snt: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(font), std::string::npos) << r.err;
  }
  // Only what the test made: no output, no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken.sf2", "fake.sf2", "scale.mid", "scale.snt"}));
}

TEST_F(RenderTest, ADamagedOrForeignInputFailsWithoutOutput) {
  Convert("scale", ScaleMidi());
  std::string snt = ReadText(dir_ / "scale.snt");
  WriteBytes(dir_ / "cut.snt", Bytes(snt.begin(), snt.end() - 2));
  WriteBytes(dir_ / "text.snt", Bytes{'h', 'e', 'l', 'l', 'o'});
  for (const char* in : {"cut.snt", "text.snt", "missing.snt"}) {
    SCOPED_TRACE(in);
    Result r = Snt(dir_, std::string("render ") + in + " out.wav --soundfont " + Quote(kFont));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string("snt: ") + in + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
  }
}

// The default gain leaves headroom; where a gain drives samples past full scale, the render
// says how many were clipped.
TEST_F(RenderTest, ClippingIsToldAndTheDefaultGainAvoidsIt) {
  Track t;
  t.Event(0, {0xC0, 30});  // a distortion guitar, loud
  for (int key : {36, 43, 48, 55, 60, 64, 67, 72}) t.Event(0, {0x90, key, 127});
  t.Event(384, {0xB0, 123, 0}).End();
  WriteBytes(dir_ / "loud.mid", MidiFile(0, 96, {t}));
  const std::string font = " --soundfont " + Quote(kFont);
  Result quiet = Snt(dir_, "render loud.mid a.wav" + font);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  Result loud = Snt(dir_, "render loud.mid b.wav --gain 8" + font);
  EXPECT_EQ(loud.status, 0);
  // A warning, in the form every warning has.
  EXPECT_TRUE(std::regex_match(
      loud.err, std::regex("snt: warning: b\\.wav: [0-9]+ samples clipped at full scale; a "
                           "--gain below 8 avoids it\n")))
      << loud.err;
}

// Numbers that are not finite are usage errors, not a silent file.
TEST_F(RenderTest, RefusesNumbersThatAreNotFinite) {
  Convert("scale", ScaleMidi());
  for (const char* option : {"--gain nan", "--gain -nan", "--tail inf", "--gain 1e999"}) {
    SCOPED_TRACE(option);
    Result r = Snt(dir_, std::string("render scale.snt out.wav ") + option);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
  }
}

}  // namespace
