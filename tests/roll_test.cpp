// snt roll as a user runs it: a tiny two-channel song made as a MIDI file, converted with
// snt convert, drawn, and the PNG read back with cairo to look at the pixels where its notes
// must and must not be.
//
// The test finds the roll on the picture by the roll's own background colour and takes only
// this from the layout: time runs linearly across the roll over the window, and the keys are
// whole octaves around the keys played (C3..B4 for this song), one row each from the bottom.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_support.h"
#include "scratch_folder.h"
#include "tests/midi_builder.h"

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadBytes;
using file_support::ReadText;
using file_support::WriteBytes;

struct Result {
  int status = -1;
  std::string err;
};

struct Colour {
  int r, g, b;
  bool operator==(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Colour& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// The colours the roll is drawn in.
constexpr Colour kPlot{0x1B, 0x1B, 0x24};
constexpr Colour kMargin{0x10, 0x10, 0x14};
constexpr Colour kLane{0x15, 0x15, 0x1C};
constexpr Colour kChannel1{0x00, 0x96, 0xF0};
constexpr Colour kChannel2{0x4B, 0xFF, 0x00};
constexpr Colour kChannel3{0xE1, 0x00, 0xF0};
constexpr Colour kDrums{0xB4, 0x78, 0xA5};  // channel 10's

// A PNG read back.
class Picture {
 public:
  explicit Picture(const fs::path& p)
      : s_(cairo_image_surface_create_from_png(p.string().c_str())) {}
  ~Picture() { cairo_surface_destroy(s_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  bool Ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int Width() const { return cairo_image_surface_get_width(s_); }
  int Height() const { return cairo_image_surface_get_height(s_); }
  Colour At(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(s_) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(s_);
    uint32_t px;
    std::memcpy(&px, row + 4 * x, 4);
    return {static_cast<int>((px >> 16) & 0xFF), static_cast<int>((px >> 8) & 0xFF),
            static_cast<int>(px & 0xFF)};
  }
  // Does colour c appear in the rectangle [x0, x1) x [y0, y1)?
  bool Has(Colour c, int x0, int y0, int x1, int y1) const {
    for (int y = std::max(0, y0); y < std::min(Height(), y1); ++y)
      for (int x = std::max(0, x0); x < std::min(Width(), x1); ++x)
        if (At(x, y) == c) return true;
    return false;
  }

 private:
  cairo_surface_t* s_;
};

// Where the roll lies on a picture, and where a time and a key are on it.
struct Geometry {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // the roll, right and lower edges excluded
  double from = 0, to = 0;             // seconds
  int lowKey = 48, keys = 24;

  // The roll is the bounding box of its background colour.
  static Geometry Find(const Picture& p, double from, double to) {
    Geometry g{p.Width(), 0, p.Height(), 0, from, to};
    for (int y = 0; y < p.Height(); ++y)
      for (int x = 0; x < p.Width(); ++x)
        if (p.At(x, y) == kPlot) {
          g.x0 = std::min(g.x0, x);
          g.x1 = std::max(g.x1, x + 1);
          g.y0 = std::min(g.y0, y);
          g.y1 = std::max(g.y1, y + 1);
        }
    return g;
  }
  int X(double seconds) const {
    return x0 + static_cast<int>(std::floor((seconds - from) / (to - from) * (x1 - x0)));
  }
  // The middle of key's row.
  int Y(int key) const {
    double row = double(y1 - y0) / keys;
    return y1 - static_cast<int>((key - lowKey + 0.5) * row);
  }
};

// The top and the height of the band in which colour c appears.
std::pair<int, int> Bounds(const Picture& p, Colour c) {
  int top = p.Height(), bottom = -1;
  for (int y = 0; y < p.Height(); ++y)
    if (p.Has(c, 0, y, p.Width(), y + 1)) {
      top = std::min(top, y);
      bottom = y;
    }
  return {top, bottom - top + 1};
}

// The rightmost pixel of the band [y0, y1) that is not the margin's, -1 for none.
int RightmostInk(const Picture& p, int y0, int y1) {
  for (int x = p.Width() - 1; x >= 0; --x)
    for (int y = y0; y < y1; ++y)
      if (!(p.At(x, y) == kMargin)) return x;
  return -1;
}

// A colour in the OKLab colour space: lightness (0 black to 1 white) and two axes of hue.
struct Lab {
  double l, a, b;
  double Hue() const { return std::atan2(b, a) * 180 / M_PI; }
};

Lab OkLab(Colour c) {
  auto linear = [](int v) {
    double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  const double r = linear(c.r), g = linear(c.g), b = linear(c.b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

double Distance(const Lab& x, const Lab& y) {
  return std::hypot(x.l - y.l, x.a - y.a, x.b - y.b);
}

double HueApart(const Lab& x, const Lab& y) {
  double d = std::fabs(x.Hue() - y.Hue());
  return std::min(d, 360 - d);
}

// At 192 ticks a second (division 96, the default tempo). Channel 1: C3 from 0.5 s to 2.5 s;
// G3 from 1 s, ended at 2 s by a note on of velocity 0; E4 from 4 s, never released. Channel 2:
// a program change at 3 s, B4 loud and C4 soft from 3 s to 5 s. A volume change on channel 1
// at 6 s ends the song.
Bytes TwoChannelSong() {
  Track t;
  t.Event(96, {0x90, 48, 127})
      .Event(96, {0x90, 55, 127})
      .Event(192, {0x90, 55, 0})
      .Event(96, {0x80, 48, 64})
      .Event(96, {0xC1, 5})
      .Event(0, {0x91, 71, 127})
      .Event(0, {0x91, 60, 30})
      .Event(192, {0x90, 64, 127})
      .Event(192, {0x81, 71, 64})
      .Event(0, {0x81, 60, 64})
      .Event(192, {0xB0, 7, 100})
      .End();
  return MidiFile(0, 96, {t});
}

class Roll : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    WriteBytes(Path("song.mid"), TwoChannelSong());
    ASSERT_EQ(Run("convert -q song.mid").status, 0);
    ASSERT_TRUE(fs::exists(Path("song.snt")));
  }

  Result Run(const std::string& args) {
    std::string errFile = (dir_ / ".stderr").string();
    std::string cmd = "cd " + Quote(dir_.string()) + " && timeout 30 " + Quote(SNT_PATH) + " " +
                      args + " >/dev/null 2>" + Quote(errFile);
    Result r;
    int status = std::system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream f(errFile);
    r.err.assign(std::istreambuf_iterator<char>(f), {});
    fs::remove(errFile);
    return r;
  }

  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  ScratchFolder scratch_{"roll_test"};
  const fs::path dir_ = scratch_.Path();
};

TEST_F(Roll, WritesAPictureOfTheSizeAsked) {
  ASSERT_EQ(Run("roll --width 640 --height 360 song.snt a.png").status, 0);
  Picture a(Path("a.png"));
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a.Width(), 640);
  EXPECT_EQ(a.Height(), 360);
  ASSERT_EQ(Run("roll song.snt b.png").status, 0);
  Picture b(Path("b.png"));
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(b.Width(), 1200);
  EXPECT_EQ(b.Height(), 480);
}

TEST_F(Roll, DrawsEachNoteWhereItSoundsInItsChannelsColour) {
  ASSERT_EQ(Run("roll --width 800 --height 400 song.snt song.png").status, 0);
  Picture p(Path("song.png"));
  ASSERT_TRUE(p.Ok());
  Geometry g = Geometry::Find(p, 0, 6);
  ASSERT_GT(g.x1 - g.x0, 600);
  ASSERT_GT(g.y1 - g.y0, 250);

  EXPECT_EQ(p.At(g.X(1.5), g.Y(48)), kChannel1) << "channel 1's C3";
  EXPECT_EQ(p.At(g.X(2.4), g.Y(48)), kChannel1) << "C3 to its note off";
  EXPECT_EQ(p.At(g.X(2.6), g.Y(48)), kPlot) << "C3 after its note off";
  EXPECT_EQ(p.At(g.X(0.4), g.Y(48)), kPlot) << "C3 before its note on";
  EXPECT_EQ(p.At(g.X(1.5), g.Y(55)), kChannel1) << "G3";
  EXPECT_EQ(p.At(g.X(2.2), g.Y(55)), kPlot) << "G3 after a note on of velocity 0";
  EXPECT_EQ(p.At(g.X(5.9), g.Y(64)), kChannel1) << "E4 lasts to the end";
  EXPECT_EQ(p.At(g.X(4.0), g.Y(71)), kChannel2) << "channel 2's B4";
  EXPECT_EQ(p.At(g.X(4.0), g.Y(70)), kPlot) << "the key below B4";
  EXPECT_EQ(p.At(g.X(0.25), g.Y(60)), kPlot) << "a region with no notes";
  EXPECT_EQ(p.At(g.X(5.5), g.Y(50)), kPlot) << "a region with no notes";

  // The soft C4 has channel 2's colour, dimmed towards the background.
  Colour soft = p.At(g.X(4.0), g.Y(60));
  EXPECT_NE(soft, kPlot);
  EXPECT_LT(soft.g, kChannel2.g);
  EXPECT_GT(soft.g, kPlot.g);
  EXPECT_GT(soft.g, soft.r);
  EXPECT_GT(soft.g, soft.b);

  // The program change has its tick in the lane below the roll; the legend above names the
  // two channels and no other.
  EXPECT_TRUE(p.Has(kChannel2, g.X(3.0), g.y1, g.X(3.0) + 1, g.y1 + 40));
  EXPECT_FALSE(p.Has(kChannel2, g.X(2.0) - 2, g.y1, g.X(2.0) + 3, g.y1 + 40));
  EXPECT_GE(Bounds(p, kLane).second, 20) << "the change lane's height";
  EXPECT_TRUE(p.Has(kChannel1, 0, 0, p.Width(), g.y0));
  EXPECT_TRUE(p.Has(kChannel2, 0, 0, p.Width(), g.y0));
  EXPECT_FALSE(p.Has(kChannel3, 0, 0, p.Width(), p.Height()));
}

// Channel 10 in a lane of its own below the notes, one row a drum sound, lowest key lowest:
// its keys neither stretch the roll nor stand among the pitched notes.
TEST_F(Roll, DrawsTheDrumsInALaneOfTheirOwnOneRowASound) {
  Track t;
  t.Event(96, {0x90, 48, 127})  // channel 1: C3 and B4 from 0.5 s to 3.5 s, the roll C3..B4
      .Event(0, {0x90, 71, 127})
      .Event(96, {0x99, 36, 127})  // 1 s: the bass drum, struck briefly
      .Event(4, {0x89, 36, 64})
      .Event(188, {0x99, 42, 127})  // 2 s and 3 s: the closed hi-hat
      .Event(4, {0x89, 42, 64})
      .Event(188, {0x99, 42, 127})
      .Event(4, {0x89, 42, 64})
      .Event(92, {0x80, 48, 64})
      .Event(0, {0x80, 71, 64})
      .End();
  WriteBytes(Path("drums.mid"), MidiFile(0, 96, {t}));
  ASSERT_EQ(Run("roll --width 800 --height 400 drums.mid drums.png").status, 0);
  Picture p(Path("drums.png"));
  ASSERT_TRUE(p.Ok());
  Geometry g = Geometry::Find(p, 0, 3.5);
  EXPECT_EQ(p.At(g.X(2.0), g.Y(48)), kChannel1) << "the roll stays C3..B4";
  EXPECT_EQ(p.At(g.X(2.0), g.Y(71)), kChannel1);
  EXPECT_FALSE(p.Has(kDrums, g.x0, g.y0, g.x1, g.y1)) << "no drum among the notes";

  // Each stroke below the roll and above the change lane, at its time.
  const int laneTop = Bounds(p, kLane).first;
  auto strokeRows = [&](double seconds) {
    std::set<int> rows;
    for (int y = g.y1; y < laneTop; ++y)
      if (p.Has(kDrums, g.X(seconds), y, g.X(seconds) + 2, y + 1)) rows.insert(y);
    return rows;
  };
  const std::set<int> bass = strokeRows(1.0), hat = strokeRows(2.0);
  ASSERT_FALSE(bass.empty());
  ASSERT_FALSE(hat.empty());
  EXPECT_EQ(strokeRows(3.0), hat) << "one row for each sound";
  EXPECT_LT(*hat.rbegin(), *bass.begin()) << "the hi-hat (42) above the bass drum (36)";
  EXPECT_TRUE(strokeRows(1.5).empty());
  // The rows are named on the left, and the names need more room than the C labels.
  int ink = 0;
  for (int y = *bass.begin(); y <= *bass.rbegin(); ++y)
    for (int x = 0; x < g.x0 - 1; ++x) ink += !(p.At(x, y) == kMargin);
  EXPECT_GT(ink, 10) << "a label beside the bass drum's row";
  EXPECT_GT(g.x0, 60) << "room for the drum names";
}

// The title is the file's name: a longer name runs further, and one that is not UTF-8 is
// drawn all the same.
TEST_F(Roll, TitlesThePictureWithTheFilesName) {
  fs::copy_file(Path("song.snt"), Path("a.snt"));
  fs::copy_file(Path("song.snt"), Path("a much longer name for the song.snt"));
  fs::copy_file(Path("song.snt"), Path("bad\xff\xfe name.snt"));
  ASSERT_EQ(Run("roll a.snt short.png").status, 0);
  ASSERT_EQ(Run("roll 'a much longer name for the song.snt' long.png").status, 0);
  Result bad = Run("roll 'bad\xff\xfe name.snt' bad.png");
  ASSERT_EQ(bad.status, 0) << bad.err;
  Picture shortName(Path("short.png")), longName(Path("long.png")), badName(Path("bad.png"));
  ASSERT_TRUE(shortName.Ok() && longName.Ok() && badName.Ok());
  const Geometry g = Geometry::Find(shortName, 0, 6);
  // The title's band: above the legend's swatches.
  const int legendTop = Bounds(shortName, kChannel1).first;
  ASSERT_GT(legendTop, 4);
  const int shortEnd = RightmostInk(shortName, 0, legendTop - 1);
  EXPECT_GT(shortEnd, g.x0);
  EXPECT_GT(RightmostInk(longName, 0, legendTop - 1), shortEnd + 100);
  EXPECT_GT(RightmostInk(badName, 0, legendTop - 1), shortEnd);
}

// The sixteen channel colours, read from the legend, stay apart: every two by a clear
// distance, neighbouring channels in hue and in lightness, and each well lighter than the roll.
TEST_F(Roll, TellsTheSixteenChannelsApart) {
  Track t;
  for (int ch = 0; ch < 16; ++ch) t.Event(0, {static_cast<uint8_t>(0x90 | ch), 60, 127});
  t.Event(192, {0xB0, 7, 100}).End();
  WriteBytes(Path("all.mid"), MidiFile(0, 96, {t}));
  ASSERT_EQ(Run("roll all.mid all.png").status, 0);
  Picture p(Path("all.png"));
  ASSERT_TRUE(p.Ok());
  const Geometry g = Geometry::Find(p, 0, 1);
  // The legend's swatches: the row above the roll with the most runs of one colour, 10 wide.
  std::vector<Colour> swatches;
  for (int y = 0; y < g.y0; ++y) {
    std::vector<Colour> runs;
    for (int x = 0; x < p.Width();) {
      int e = x;
      while (e < p.Width() && p.At(e, y) == p.At(x, y)) ++e;
      if (e - x == 10 && !(p.At(x, y) == kMargin)) runs.push_back(p.At(x, y));
      x = e;
    }
    if (runs.size() > swatches.size()) swatches = runs;
  }
  ASSERT_EQ(swatches.size(), 16u);
  EXPECT_EQ(swatches[0], kChannel1);
  const Lab plot = OkLab(kPlot);
  for (size_t i = 0; i < 16; ++i) {
    const Lab c = OkLab(swatches[i]);
    SCOPED_TRACE("channel " + std::to_string(i + 1));
    EXPECT_GT(c.l - plot.l, 0.35) << "reads on the roll";
    if (i + 1 < 16) {
      const Lab next = OkLab(swatches[i + 1]);
      EXPECT_GT(std::fabs(c.l - next.l), 0.05) << "lightness apart from the next";
      EXPECT_GT(HueApart(c, next), 45) << "hue apart from the next";
    }
    for (size_t j = i + 1; j < 16; ++j)
      EXPECT_GT(Distance(c, OkLab(swatches[j])), 0.12) << "and channel " << j + 1;
  }
}

// The legend's swatches above the roll, left to right: runs of one colour 10 pixels wide on
// the row with the most of them, each with where it begins.
std::vector<std::pair<int, Colour>> Swatches(const Picture& p, int above) {
  std::vector<std::pair<int, Colour>> swatches;
  for (int y = 0; y < above; ++y) {
    std::vector<std::pair<int, Colour>> runs;
    for (int x = 0; x < p.Width();) {
      int e = x;
      while (e < p.Width() && p.At(e, y) == p.At(x, y)) ++e;
      if (e - x == 10 && !(p.At(x, y) == kMargin)) runs.emplace_back(x, p.At(x, y));
      x = e;
    }
    if (runs.size() > swatches.size()) swatches = runs;
  }
  return swatches;
}

// The legend lists the channels that sound, in order: channel 1, which has only a program and
// a control change, is left out; where the picture is too narrow for them all, the first ones
// come and after them the count of the rest.
TEST_F(Roll, ListsTheChannelsThatSoundAndCountsTheRest) {
  Track t;
  t.Event(0, {0xC0, 5}).Event(0, {0xB0, 7, 90});
  for (int ch = 1; ch <= 11; ++ch) t.Event(0, {static_cast<uint8_t>(0x90 | ch), 60, 127});
  t.Event(192, {0xB0, 7, 100}).End();
  WriteBytes(Path("eleven.mid"), MidiFile(0, 96, {t}));
  ASSERT_EQ(Run("roll eleven.mid wide.png").status, 0);
  ASSERT_EQ(Run("roll --width 320 eleven.mid narrow.png").status, 0);
  Picture wide(Path("wide.png")), narrow(Path("narrow.png"));
  ASSERT_TRUE(wide.Ok() && narrow.Ok());
  const Geometry g = Geometry::Find(wide, 0, 1), n = Geometry::Find(narrow, 0, 1);
  const auto all = Swatches(wide, g.y0), some = Swatches(narrow, n.y0);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].second, kChannel2);
  EXPECT_EQ(all[1].second, kChannel3);
  EXPECT_EQ(all[8].second, kDrums);
  EXPECT_FALSE(wide.Has(kChannel1, 0, 0, wide.Width(), g.y0)) << "a channel of changes alone";
  EXPECT_TRUE(wide.Has(kChannel1, g.x0, g.y1, g.x1, wide.Height())) << "its changes are drawn";
  // The narrow one: the first few in the same order, then "+N more" (ink well after the last
  // swatch's label), nothing past the roll's right edge.
  ASSERT_GE(some.size(), 2u);
  ASSERT_LT(some.size(), 11u);
  for (size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i].second, all[i].second) << i;
  const int ink = RightmostInk(narrow, 0, n.y0);
  EXPECT_GT(ink, some.back().first + 14 + 30 + 10 + 20) << "the count of the rest";
  EXPECT_LT(ink, n.x1);
}

TEST_F(Roll, ShowsOnlyTheWindowAsked) {
  ASSERT_EQ(Run("roll --width 800 --height 400 --from 2 --to 4 song.snt part.png").status, 0);
  Picture p(Path("part.png"));
  ASSERT_TRUE(p.Ok());
  Geometry g = Geometry::Find(p, 2, 4);
  EXPECT_EQ(p.At(g.X(2.2), g.Y(48)), kChannel1);
  EXPECT_EQ(p.At(g.X(2.7), g.Y(48)), kPlot);
  EXPECT_EQ(p.At(g.X(3.5), g.Y(71)), kChannel2);
  EXPECT_EQ(p.At(g.X(2.2), g.Y(71)), kPlot);
}

// An event file of records (time in units, MIDI bytes) after a plain header of length 0.
Bytes EventFile(const std::vector<std::pair<uint32_t, Bytes>>& records) {
  const std::string header = "00000000000000000000ZOLT STUDIOS";
  Bytes events(header.begin(), header.end());
  for (const auto& [time, midi] : records) {
    Append(events, {static_cast<int>(time >> 16 & 0xFF), static_cast<int>(time >> 8 & 0xFF),
                    static_cast<int>(time & 0xFF), static_cast<int>(midi.size())});
    Append(events, midi);
  }
  return events;
}

// Many thousands of notes, each one unit long and the next at once, on one key: ten runs of
// 30,000, channel 1 and channel 2 by turns, the last to the song's end; and channel 3's C5 held
// from the first to the last. Every column within a run shows that run's channel, as the notes
// are drawn in their order, every one of them, and the held note runs across the whole roll,
// however the drawing shares the song out; a compressed copy draws the same.
TEST_F(Roll, DrawsEveryNoteOfALongSongInItsOrder) {
  constexpr int kRuns = 10, kRun = 30000, kStart = 1024;
  std::vector<std::pair<uint32_t, Bytes>> records;
  for (int i = 0; i < kRuns * kRun; ++i) {
    const uint8_t on = i / kRun % 2 == 0 ? 0x90 : 0x91;
    Bytes midi = {on, 60, 127};
    if (i > 0)
      midi.insert(midi.begin(), {static_cast<uint8_t>(((i - 1) / kRun % 2) | 0x80), 60, 64});
    if (i == 0) Append(midi, {0x92, 72, 127});
    records.emplace_back(static_cast<uint32_t>(kStart + i), midi);
  }
  records.emplace_back(kStart + kRuns * kRun,
                       Bytes{static_cast<uint8_t>(((kRuns - 1) % 2) | 0x80), 60, 64, 0x82, 72, 64});
  WriteBytes(Path("long.snt"), EventFile(records));
  ASSERT_GT(ReadBytes(Path("long.snt")).size(), 2u << 20);

  ASSERT_EQ(Run("roll --width 1000 --height 300 long.snt long.png").status, 0);
  Picture p(Path("long.png"));
  ASSERT_TRUE(p.Ok());
  Geometry g = Geometry::Find(p, 0, (kStart + kRuns * kRun) / 1024.0);
  g.lowKey = 60;
  for (int run = 0; run < kRuns; ++run) {
    const int from = g.X((kStart + run * kRun) / 1024.0) + 2;
    const int to = g.X((kStart + (run + 1) * kRun) / 1024.0) - 2;
    ASSERT_GT(to - from, 50);
    for (int x = from; x < to; ++x) {
      ASSERT_EQ(p.At(x, g.Y(60)), run % 2 == 0 ? kChannel1 : kChannel2)
          << "run " << run << ", x " << x;
      ASSERT_EQ(p.At(x, g.Y(72)), kChannel3) << "run " << run << ", x " << x;
    }
  }
  EXPECT_EQ(p.At(g.X(kStart / 1024.0) - 2, g.Y(60)), kPlot) << "before the first note";

  ASSERT_EQ(Run("pack long.snt zipped.snt").status, 0);
  ASSERT_EQ(ReadBytes(Path("zipped.snt")).at(6), '1');
  ASSERT_EQ(Run("roll --width 1000 --height 300 zipped.snt zipped.png").status, 0);
  // The same but for the title.
  Picture q(Path("zipped.png"));
  ASSERT_TRUE(q.Ok());
  int differ = 0;
  for (int y = g.y0; y < p.Height(); ++y)
    for (int x = 0; x < p.Width(); ++x) differ += !(q.At(x, y) == p.At(x, y));
  EXPECT_EQ(differ, 0);
}

// Channel 1's C4 struck at 0.5 s, then at 1 s one message that may end it, and a volume change
// at 2 s that ends the song. The all-notes-off controllers (120, 123 to 127) end it as a note
// off does; other controllers, and those of another channel, leave it sounding.
TEST_F(Roll, EndsTheNotesOfAChannelAtItsAllNotesOffControllers) {
  struct Case {
    const char* what;
    Bytes at1s;
    bool ends;
  } cases[] = {
      {"note off", {0x80, 60, 64}, true},
      {"all notes off (123)", {0xB0, 123, 0}, true},
      {"all sound off (120)", {0xB0, 120, 0}, true},
      {"omni off (124)", {0xB0, 124, 0}, true},
      {"omni on (125)", {0xB0, 125, 0}, true},
      {"mono on (126)", {0xB0, 126, 1}, true},
      {"poly on (127)", {0xB0, 127, 0}, true},
      {"all notes off of channel 2", {0xB1, 123, 0}, false},
      {"reset all controllers (121)", {0xB0, 121, 0}, false},
      {"volume", {0xB0, 7, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(Path("off.snt"),
               EventFile({{512, {0x90, 60, 127}}, {1024, c.at1s}, {2048, {0xB0, 7, 90}}}));
    ASSERT_EQ(Run("roll --width 800 --height 400 off.snt off.png").status, 0);
    Picture p(Path("off.png"));
    ASSERT_TRUE(p.Ok());
    Geometry g = Geometry::Find(p, 0, 2);
    g.lowKey = 60;
    EXPECT_EQ(p.At(g.X(0.4), g.Y(60)), kPlot) << "before the note on";
    EXPECT_EQ(p.At(g.X(0.9), g.Y(60)), kChannel1) << "up to 1 s";
    EXPECT_EQ(p.At(g.X(1.1), g.Y(60)), c.ends ? kPlot : kChannel1) << "after 1 s";
    EXPECT_EQ(p.At(g.X(1.9), g.Y(60)), c.ends ? kPlot : kChannel1) << "to the end";
  }
}

TEST_F(Roll, DrawsCompressedFilesAndMidiFilesAsThePlainEventFile) {
  fs::create_directory(Path("zipped"));
  ASSERT_EQ(Run("convert -q --compression on --keep compressed -o zipped song.mid").status, 0);
  ASSERT_EQ(ReadBytes(Path("zipped/song.snt")).at(6), '1');
  ASSERT_EQ(Run("roll song.snt plain.png").status, 0);
  ASSERT_EQ(Run("roll zipped/song.snt zipped.png").status, 0);
  ASSERT_EQ(Run("roll song.mid direct.png").status, 0);
  ASSERT_EQ(Run("roll - stdin.png < song.mid").status, 0);
  Bytes plain = ReadBytes(Path("plain.png"));
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(ReadBytes(Path("zipped.png")), plain) << "song.snt both, by the same title";
  // The others differ in the title alone (song.mid, standard input).
  Picture p(Path("plain.png"));
  ASSERT_TRUE(p.Ok());
  const int legendTop = Bounds(p, kChannel1).first;
  for (const char* other : {"direct.png", "stdin.png"}) {
    Picture q(Path(other));
    ASSERT_TRUE(q.Ok());
    ASSERT_EQ(q.Width(), p.Width());
    ASSERT_EQ(q.Height(), p.Height());
    int differ = 0;
    for (int y = legendTop; y < p.Height(); ++y)
      for (int x = 0; x < p.Width(); ++x) differ += !(q.At(x, y) == p.At(x, y));
    EXPECT_EQ(differ, 0) << other;
    EXPECT_NE(ReadBytes(Path(other)), plain) << other << ": its own title";
  }
  // The conversion's work folder is gone, and nothing else was left beside the inputs.
  EXPECT_EQ(Files(), (std::set<std::string>{"song.mid", "song.snt", "zipped", "plain.png",
                                            "zipped.png", "direct.png", "stdin.png"}));
}

// Without an output the picture takes the input's name, as snt convert names its outputs:
// beside the input, its extension replaced.
TEST_F(Roll, WithoutAnOutputWritesThePictureBesideTheInput) {
  fs::create_directory(Path("sub"));
  fs::copy_file(Path("song.mid"), Path("sub/tune.MID"));
  fs::copy_file(Path("song.snt"), Path("sub/plain"));
  ASSERT_EQ(Run("roll song.snt named.png").status, 0);
  for (const char* args : {"song.snt", "sub/tune.MID", "sub/plain"}) {
    Result r = Run(std::string("roll ") + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
  }
  EXPECT_EQ(ReadBytes(Path("song.png")), ReadBytes(Path("named.png")));
  EXPECT_TRUE(fs::exists(Path("sub/tune.png")));
  EXPECT_TRUE(fs::exists(Path("sub/plain.png")));
  Result r = Run("roll - < song.snt");
  EXPECT_EQ(r.status, 2) << "standard input gives no name";
  EXPECT_NE(r.err.find("name the PNG file"), std::string::npos) << r.err;
}

TEST_F(Roll, RefusesBadInputWithOneLineAndLeavesNoFile) {
  Bytes song = ReadBytes(Path("song.snt"));
  WriteBytes(Path("cut.snt"), Bytes(song.begin(), song.end() - 2));
  WriteBytes(Path("text.snt"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  WriteBytes(Path("empty.snt"), {});
  WriteBytes(Path("notmidi.mid"), Bytes(40, 'x'));
  WriteBytes(Path("afile"), {});
  struct Case {
    std::string args;
    std::string reason;
  } cases[] = {
      {"cut.snt out.png", "last record cut short"},
      {"text.snt out.png", "not a SONTRA event file"},
      {"empty.snt out.png", "empty file"},
      {"missing.snt out.png", "No such file or directory"},
      {"notmidi.mid out.png", "not a MIDI file"},
      {"song.snt nofolder/out.png", "cannot create a file in nofolder/"},
      {"song.snt afile/out.png", "cannot create a file in afile/"},
  };
  const std::set<std::string> before = Files();
  for (const Case& c : cases) {
    Result r = Run("roll " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("snt: ", 0), 0u) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(Files(), before) << c.args;
  }
  // A folder that refuses writing; root writes anywhere, so only others can see it refused.
  if (geteuid() != 0) {
    fs::create_directory(Path("locked"));
    fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    Result r = Run("roll song.snt locked/out.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(Path("locked")));
    fs::permissions(Path("locked"), fs::perms::owner_all);
  }
}

TEST_F(Roll, RefusesBadOptionsAsUsageErrors) {
  for (const char* args : {"--width 50 song.snt out.png", "--height 0 song.snt out.png",
                           "--from 3 --to 2 song.snt out.png", "--from -1 song.snt out.png",
                           "--compliancy abc song.mid out.png", "- < song.snt",
                           "--from nan song.snt out.png", "--to inf song.snt out.png"}) {
    EXPECT_EQ(Run(std::string("roll ") + args).status, 2) << args;
    EXPECT_FALSE(fs::exists(Path("out.png"))) << args;
  }
  Result r = Run("roll --from 10 song.snt out.png");
  EXPECT_EQ(r.status, 1) << "a window after the song's end";
  EXPECT_NE(r.err.find("after the song's end"), std::string::npos) << r.err;
}

}  // namespace
