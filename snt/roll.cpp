// snt roll: a piano-roll picture of an event file, as a PNG.
//
// The file is read twice, record by record: the first pass finds the song's end and the keys
// in the window, the second draws. The second pass reads and pairs the notes on a thread of its
// own and hands them over a few thousand at a time to be drawn. Nothing but the picture and
// those few thousand notes is held in memory, so the size of the song does not matter. A MIDI
// file (or standard input) is converted first, into an unnamed temporary file, by the same core
// as `snt convert`.
//
// The frame, the labels and the legend are drawn with cairo; the notes and the changes, which
// can be millions, are written into the picture's pixels directly, in the colours cairo gives
// them, so that the picture is the same as cairo's fills would make it.
//
// From the top: the title (the file's name) and the legend; the pitched notes over whole
// octaves; the drums (channel 10) in a lane of their own, one row for each drum sound played,
// named as General MIDI names it; the lane of program and control changes; the seconds axis.
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/filenames.h"
#include "compress/unzipper.h"
#include "midi/converter.h"
#include "snt/app.h"
#include "snt/commands.h"
#include "snt/sntio.h"
#include "snt/struck_keys.h"

namespace snt {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb Hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// The pixel cairo fills with an opaque colour on an RGB24 picture: each part to 16 bits,
// rounded, then its upper 8.
constexpr uint32_t Pixel(Rgb c) {
  auto part = [](double d) {
    return static_cast<uint32_t>(static_cast<uint16_t>(d * 65535.0 + 0.5) >> 8);
  };
  return 0xFF000000u | part(c.r) << 16 | part(c.g) << 8 | part(c.b);
}

// The channel palette: the colour of channel 1 to 16 (0xRRGGBB), at full velocity.
//
// Sixteen colours picked as far apart as they can be in the OKLab colour space (every two at
// least 0.155 apart), all of lightness 0.64 or more so that each stands out on the dark roll,
// then ordered so that neighbouring channels differ in hue (by 56 degrees at least) and in
// lightness as well. Channel 10, the drums, has a lane of its own anyway. Channel 7 is nearly
// white: a darker green of channel 2's hue there looked like channel 2 played softly (velocity
// is brightness).
constexpr unsigned kChannelPalette[16] = {
    0x0096F0, 0x4BFF00, 0xE100F0, 0xF0E14B, 0xE1691E, 0xFFC3FF, 0xF5FFE6, 0xFF0078,
    0x4BFFD2, 0xB478A5, 0x00D2FF, 0xB4A50F, 0x9669FF, 0xFFA587, 0x2DA587, 0xFF78E1};

constexpr Rgb kMargin = Hex(0x101014);
constexpr Rgb kPlot = Hex(0x1B1B24);
constexpr Rgb kDrumRows[2] = {Hex(0x232332), Hex(0x1E1E2B)};  // alternating, from the bottom
constexpr Rgb kLane = Hex(0x15151C);
constexpr Rgb kOctaveLine = Hex(0x34344A);
constexpr Rgb kText = Hex(0xB4B4C0);
constexpr Rgb kTitle = Hex(0xE4E4EC);

// The drum channel (channel 10).
constexpr int kDrumChannel = 9;

// The frame around the roll: labels of the C lines (and the drum rows) on the left, the title
// and the legend above, the drum lane, the change lane and the seconds axis below.
constexpr int kLeft = 36, kRight = 10, kTop = 38;
constexpr int kLaneGap = 4, kLaneHeight = 24, kBottom = kLaneGap + kLaneHeight + 22;
constexpr int kDrumGap = 4;          // between the notes and the drum lane
constexpr int kDrumRowMost = 14;     // the height of a drum row at most
constexpr double kDrumShare = 0.4;   // of the plot's height at most, beside pitched notes
constexpr double kDrumAlone = 0.75;  // ... and where only drums play
constexpr int kDrumLabelRoom = 9;    // the least row height at which every row is labelled
constexpr double kTitleSize = 12, kLabelSize = 10;
constexpr int kMinWidth = 200, kMinHeight = 120, kMaxSide = 8192;
// The roll shows whole octaves, at least two.
constexpr int kMinKeys = 24;
// A full length field only says that the song is longer.
constexpr uint32_t kFullField = 999999;
// Times below this are exact as doubles.
constexpr uint64_t kExactTimes = uint64_t{1} << 53;

struct Note {
  int channel = 0, key = 0, velocity = 0;
  uint64_t start = 0, end = 0;
};

// Pairs note ons with note offs per channel and key. A note on with velocity 0 is a note off;
// a second note on of a sounding key ends the first there (a player strikes it again); the
// all-notes-off controllers (120, 123 to 127) end every note of their channel; a note still
// on at the end lasts to the end. Program and control changes are handed on as they come.
//
// There can be millions of notes, their note ons and note offs mixed in no order that a
// processor could foresee, so the pairing does without branches on them: onNote(const Note&,
// bool ended) is called for every note off, and for every note on (for the note it may end),
// ended telling whether a note was sounding and so has ended; onChange(int channel, bool
// program, uint64_t time) for the changes.
template <class OnNote, class OnChange>
class Pairing {
 public:
  Pairing(OnNote onNote, OnChange onChange) : onNote_(onNote), onChange_(onChange) {}

  // The records in order, from the first; the running status is carried over them here, so
  // that their reader need not.
  void Add(const sontrafile::Record& r) {
    last_ = r.time;
    sontrafile::ForEachChannelMessage(
        r.bytes, running_,
        [&](uint8_t status, uint8_t data1, uint8_t data2) { Message(status, data1, data2); });
  }

  // A channel message of a record at time, its running status resolved by the caller.
  void Take(uint64_t time, uint8_t status, uint8_t data1, uint8_t data2) {
    last_ = time;
    Message(status, data1, data2);
  }

  // The time of the last record read.
  uint64_t Last() const { return last_; }

  // The notes sounding, and the running status, after the records so far.
  const StruckKeys::Sounding& Notes() const { return notes_; }
  uint8_t Running() const { return running_; }
  // Goes on from a point of the song where these notes sound (for Take).
  void Resume(const StruckKeys::Sounding& notes) { notes_ = notes; }

  // Ends every note still on at end.
  void Finish(uint64_t end) {
    for (int ch = 0; ch < 16; ++ch) EndAll(ch, end);
  }

 private:
  // A complete channel message of the record at last_.
  void Message(uint8_t status, uint8_t data1, uint8_t data2) {
    const int ch = status & 0x0F;
    switch (status & 0xF0) {
      case 0x80:
      case 0x90:
        End(ch, data1, last_);
        notes_.start[ch][data1] = last_;  // read only while the key sounds
        notes_.velocity[ch][data1] = (status & 0x10) != 0 && data2 > 0 ? data2 : 0;
        break;
      case 0xB0:
        if (data1 == 120 || data1 >= 123) EndAll(ch, last_);
        onChange_(ch, false, last_);
        break;
      case 0xC0:
        onChange_(ch, true, last_);
        break;
      default:
        break;
    }
  }

  // Rare: kept out of the code that runs for every message.
  [[gnu::noinline]] void EndAll(int ch, uint64_t time) {
    for (int k = 0; k < 128; ++k) End(ch, k, time);
  }

  void End(int ch, int key, uint64_t time) {
    const uint8_t velocity = notes_.velocity[ch][key];
    notes_.velocity[ch][key] = 0;
    const uint64_t start = notes_.start[ch][key];
    onNote_(Note{ch, key, velocity, start, std::max(time, start)}, velocity != 0);
  }

  OnNote onNote_;
  OnChange onChange_;
  StruckKeys::Sounding notes_;  // the notes sounding, by channel and key
  uint64_t last_ = 0;
  uint8_t running_ = 0;
};

// The part of the song shown, in time units.
struct Window {
  uint64_t from = 0, to = 0;
  bool toGiven = false;
  // (In bitwise operations, for the second pass's pairing that does without branches.)
  bool Shows(const Note& n) const {
    return (!toGiven | (n.start < to)) &
           ((n.end > from) | ((n.end == n.start) & (n.start >= from)));
  }
  bool Shows(uint64_t t) const { return t >= from && (!toGiven || t <= to); }
};

// Two opened copies of the event file, one a pass.
// The event file opened for both passes: the first reads it in order, the second in parts
// at their offsets, side by side.
struct Passes {
  Input first;
  int fd = -1;  // the same file, for the second pass
  Passes() = default;
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;
  ~Passes() {
    if (fd >= 0) close(fd);
  }
};

// The time of the last record, or the header's length if later.
uint64_t SongEnd(uint64_t last, const ReadResult& r) {
  uint64_t end = last;
  if (r.header.length != kFullField && r.header.length > end) end = r.header.length;
  return end;
}

// What the first pass learns.
struct Extent {
  int lowKey = 128, highKey = -1;  // of the pitched notes
  std::array<bool, 128> drums{};   // the keys struck on the drum channel
  uint64_t end = 0;

  void Add(int channel, int key) {
    if (channel == kDrumChannel) {
      drums[key & 0x7F] = true;
      return;
    }
    lowKey = std::min(lowKey, key);
    highKey = std::max(highKey, key);
  }
};

// The drum keys struck, lowest first.
std::vector<int> DrumKeys(const Extent& e) {
  std::vector<int> keys;
  for (int k = 0; k < 128; ++k)
    if (e.drums[k]) keys.push_back(k);
  return keys;
}

// Whole octaves around the keys used, at least two, within 0..127.
void KeyRange(const Extent& e, int& low, int& high) {
  if (e.highKey < 0) {
    low = 60;  // nothing to show: C4 and the octave above
    high = 83;
    return;
  }
  low = e.lowKey / 12 * 12;
  high = std::min(127, e.highKey / 12 * 12 + 11);
  while (high - low + 1 < kMinKeys) {
    if (high < 127)
      high = std::min(127, high + 12);
    else
      low -= 12;
  }
}

// A tick step for the seconds axis with at least 60 pixels between ticks.
double TickStep(double seconds, double pixels) {
  static constexpr double kSteps[] = {0.05, 0.1, 0.2, 0.25, 0.5, 1,   2,   5,    10,
                                      15,   30,  60,  120,  300, 600, 900, 1800, 3600};
  for (double s : kSteps)
    if (s * pixels / seconds >= 60) return s;
  double s = 7200;
  while (s * pixels / seconds < 60) s *= 2;
  return s;
}

std::string TickLabel(double t, double step, bool minutes) {
  if (std::fabs(t) < 1e-9) t = 0;  // not "-0s"
  char text[32];
  if (minutes) {
    long s = std::lround(t);
    if (s >= 3600)
      std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
      std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  } else {
    int decimals = step >= 1 ? 0 : step >= 0.1 && std::fmod(step * 10, 1) == 0 ? 1 : 2;
    std::snprintf(text, sizeof text, "%.*fs", decimals, t);
  }
  return text;
}

// Pixels that notes and changes are drawn into: the picture's, or a layer's that is laid over
// it later; the channels whose notes are drawn (the changes' do not count), and the box drawn
// in.
struct Canvas {
  uint32_t* pixels = nullptr;
  ptrdiff_t stride = 0;  // in pixels
  unsigned used = 0;
  int left = INT_MAX, top = INT_MAX, right = 0, bottom = 0;

  void Clear() {
    used = 0;
    left = top = INT_MAX;
    right = bottom = 0;
  }
};

// The baselines of the title and of the legend.
constexpr int kTitleBase = 15, kLegendBase = 31;

// The picture being drawn.
class Roll {
 public:
  Roll(int width, int height) : w_(width), h_(height) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cr_ = cairo_create(surface_);
  }
  Roll(const Roll&) = delete;
  Roll& operator=(const Roll&) = delete;
  ~Roll() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }

  bool Ok() const { return cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

  // Lays out and draws all but the notes: the title, the pitched roll of lowKey..highKey
  // with its octave lines, a drum lane with a row for each of drums (lowest at the bottom),
  // the change lane and the axis.
  void Frame(const std::string& title, const Window& win, int lowKey, int highKey, bool pitched,
             const std::vector<int>& drums) {
    from_ = win.from;
    to_ = win.to;
    low_ = lowKey;
    keys_ = highKey - lowKey + 1;
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, kLabelSize);
    // Room on the left for the longest drum name, up to a third of the picture.
    double labels = 0;
    for (int key : drums) labels = std::max(labels, Advance(DrumName(key)));
    x0_ = std::max(kLeft, std::min(w_ / 3, static_cast<int>(std::ceil(labels)) + 10));
    x1_ = w_ - kRight;
    y0_ = kTop;
    const int bottom = h_ - kBottom;
    laneTop_ = bottom + kLaneGap;
    y1_ = bottom;
    drumRow_.fill(-1);
    drumKeys_ = drums;
    if (!drums.empty()) {
      const int rows = static_cast<int>(drums.size());
      const double share = pitched ? kDrumShare : kDrumAlone;
      drumRowHeight_ = std::clamp(static_cast<int>((bottom - y0_) * share) / rows, 1, kDrumRowMost);
      drumTop_ = bottom - rows * drumRowHeight_;
      y1_ = std::max(y0_ + 1, drumTop_ - kDrumGap);
      for (int r = 0; r < rows; ++r) drumRow_[drums[r]] = r;
    }
    for (int k = 0; k < 128; ++k) {
      int yt = RowY(k + 1), yb = RowY(k);
      if (yb - yt >= 4) --yb;  // a dark line between neighbouring keys
      if (yb <= yt) yb = yt + 1;
      rows_[k] = {yt, yb};
    }
    Columns();
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    Fill(0, 0, w_, h_, kMargin);
    Fill(x0_, y0_, x1_ - x0_, y1_ - y0_, kPlot);
    Fill(x0_, laneTop_, x1_ - x0_, kLaneHeight, kLane);
    OctaveLines();
    DrumLane();
    Axis();
    Title(title);
  }

  // Between Frame and Legend the notes and changes are drawn, into the pixels of the picture
  // (Picture) or of layers laid over it in turn (Overlay).
  void BeginNotes() {
    cairo_surface_flush(surface_);
    pixels_ = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_));
    stride_ = cairo_image_surface_get_stride(surface_) / 4;
  }
  void EndNotes() {
    cairo_surface_mark_dirty(surface_);
    pixels_ = nullptr;
  }
  Canvas Picture() const { return {pixels_, stride_}; }
  // A layer of the picture's size, all clear.
  Canvas Layer(std::vector<uint32_t>& pixels) const {
    pixels.assign(static_cast<size_t>(w_) * h_, 0);
    return {pixels.data(), w_};
  }
  // What was drawn into a layer, over the picture as if drawn there; the layer is clear after.
  void Overlay(Canvas& layer) {
    used_ |= layer.used;
    for (int y = layer.top; y < layer.bottom; ++y) {
      uint32_t* from = layer.pixels + static_cast<ptrdiff_t>(y) * layer.stride;
      uint32_t* to = pixels_ + static_cast<ptrdiff_t>(y) * stride_;
      for (int x = layer.left; x < layer.right; ++x) {
        const uint32_t v = from[x];
        to[x] = v != 0 ? v : to[x];  // (a drawn pixel is opaque, never 0)
        from[x] = 0;
      }
    }
    layer.Clear();
  }
  // What was drawn into the picture itself.
  void Drawn(const Canvas& c) { used_ |= c.used; }

  // A pitched note as a bar over its time in its key's row; a drum as a stroke where it is
  // struck, in its sound's row: two or three pixels wide, so that strokes that follow each
  // other closely (each lasting until the next) stay apart.
  void DrawNote(const Note& n, Canvas& c) const {
    c.used |= 1u << n.channel;
    const bool drum = n.channel == kDrumChannel;
    int xs = Column(n.start), xe = Column(n.end);
    if (drum) xe = xs + std::clamp(xe - xs, 2, 3);
    if (xe <= xs) xe = xs + 1;
    xs = std::clamp(xs, x0_, x1_ - 1);
    xe = std::clamp(xe, xs + 1, x1_);
    int yt, yb;
    if (drum) {
      const int row = drumRow_[n.key & 0x7F];
      if (row < 0) return;  // (every drum of the window has its row)
      yb = DrumRowBottom(row);
      yt = yb - drumRowHeight_;
      if (drumRowHeight_ >= 4) {  // the row's ground shows around the strokes
        ++yt;
        --yb;
      }
    } else {
      std::tie(yt, yb) = rows_[n.key & 0x7F];
    }
    FillPixels(c, xs, yt, xe - xs, yb - yt, noteColours_[n.channel][n.velocity & 0x7F]);
  }

  // A program change fills the lane's height, a control change its lower half.
  void DrawChange(int channel, bool program, uint64_t time, Canvas& c) const {
    int x = std::clamp(Column(time), x0_, x1_ - 1);
    int top = program ? laneTop_ : laneTop_ + kLaneHeight / 2;
    FillPixels(c, x, top, 1, laneTop_ + kLaneHeight - top, Pixel(Hex(kChannelPalette[channel])));
  }

  // The channels that sound in the picture (their notes drawn), left to right above the roll,
  // under the title; where they do not all fit, as many as leave room for "+N more" after them.
  void Legend() {
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    std::vector<int> channels;
    for (int ch = 0; ch < 16; ++ch)
      if (used_ & (1u << ch)) channels.push_back(ch);
    double x = x0_;
    if (channels.empty()) {
      Text(x, kLegendBase, "no notes");
      return;
    }
    const int count = static_cast<int>(channels.size());
    for (int i = 0; i < count; ++i) {
      const int ch = channels[i], rest = count - i - 1;
      std::string label = "ch " + std::to_string(ch + 1) + (ch == kDrumChannel ? " drums" : "");
      const double end = x + 14 + Advance(label);
      // The last one needs only its own room; any other, room for the rest's count after it.
      const double more = rest > 0 ? Advance("+" + std::to_string(rest) + " more") + 10 : 0;
      if (end + more > x1_) {
        Text(x, kLegendBase, "+" + std::to_string(count - i) + " more");
        return;
      }
      Fill(static_cast<int>(x), kLegendBase - 9, 10, 10, Hex(kChannelPalette[ch]));
      Text(x + 14, kLegendBase, label);
      x = end + 10;
    }
  }

  // Writes the PNG to out; false with reason set on failure.
  bool Write(Output& out, std::string& reason) {
    struct Sink {
      Output& out;
      std::string& reason;
    } sink{out, reason};
    auto put = [](void* closure, const unsigned char* data, unsigned int n) {
      Sink* s = static_cast<Sink*>(closure);
      return s->out.Write(data, n, s->reason) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
    };
    cairo_surface_flush(surface_);
    cairo_status_t st = cairo_surface_write_to_png_stream(surface_, put, &sink);
    if (st != CAIRO_STATUS_SUCCESS && reason.empty()) reason = cairo_status_to_string(st);
    return st == CAIRO_STATUS_SUCCESS;
  }

 private:
  void Fill(int x, int y, int w, int h, Rgb c) {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  // As Fill, into the pixels of c.
  void FillPixels(Canvas& c, int x, int y, int w, int h, uint32_t pixel) const {
    const int xe = std::min(x + w, w_), ye = std::min(y + h, h_);
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (xe <= x || ye <= y) return;
    c.left = std::min(c.left, x);
    c.right = std::max(c.right, xe);
    c.top = std::min(c.top, y);
    c.bottom = std::max(c.bottom, ye);
    for (int row = y; row < ye; ++row)
      std::fill(c.pixels + static_cast<ptrdiff_t>(row) * c.stride + x,
                c.pixels + static_cast<ptrdiff_t>(row) * c.stride + xe, pixel);
  }
  void Text(double x, double y, const std::string& s, Rgb c = kText) {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
  }
  // How far s (valid UTF-8) runs in the current font.
  double Advance(const std::string& s) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    return ext.x_advance;
  }

  // The file's name at the top left, cut short with an ellipsis where it is too long.
  void Title(const std::string& name) {
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr_, kTitleSize);
    std::string text = ValidUtf8(name);
    const double room = w_ - x0_ - kRight;
    if (Advance(text) > room) {
      static const std::string kEllipsis = "\xE2\x80\xA6";
      while (!text.empty() && Advance(text + kEllipsis) > room) {
        text.pop_back();
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
          text.pop_back();  // a whole character at a time
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
      }
      text += kEllipsis;
    }
    Text(x0_, kTitleBase, text, kTitle);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, kLabelSize);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  }

  // The lower edge of drum row r (row 0 at the bottom).
  int DrumRowBottom(int r) const {
    return drumTop_ + (static_cast<int>(drumKeys_.size()) - r) * drumRowHeight_;
  }

  // The drum lane's rows, each named on the left where there is room.
  void DrumLane() {
    double lastLabel = 1e9;
    for (int r = 0; r < static_cast<int>(drumKeys_.size()); ++r) {
      const int yb = DrumRowBottom(r);
      Fill(x0_, yb - drumRowHeight_, x1_ - x0_, drumRowHeight_, kDrumRows[r % 2]);
      const double mid = yb - drumRowHeight_ / 2.0 + 3.5;
      if (lastLabel - mid < kDrumLabelRoom) continue;  // it would run into the one below
      lastLabel = mid;
      const std::string name = DrumName(drumKeys_[r]);
      cairo_save(cr_);
      cairo_rectangle(cr_, 0, 0, x0_ - 4, h_);
      cairo_clip(cr_);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      Text(std::max(2.0, x0_ - 5 - Advance(name)), mid, name);
      cairo_restore(cr_);
    }
  }
  int X(uint64_t t) const {
    double span = static_cast<double>(to_ - from_);
    double d = static_cast<double>(t) - static_cast<double>(from_);
    return x0_ + static_cast<int>(std::floor(d * (x1_ - x0_) / span));
  }

  // Where each column of the window begins, for Column: X never falls as the time rises, so
  // the columns are found once here by halving, with X itself, and a note's column is then
  // looked up by a guess and a step or two instead of a division. Only for times that doubles
  // hold exactly.
  void Columns() {
    columnStart_.clear();
    if (to_ <= from_ || to_ >= kExactTimes) return;
    const int columns = X(to_) - x0_;  // X(from_) is x0_
    lastColumn_ = columns;
    columnStart_.resize(static_cast<size_t>(columns) + 2);
    columnStart_[0] = from_;
    for (int c = 1; c <= columns; ++c) {
      // The first time of column c or later: to_ + 1 where X never reaches it.
      uint64_t lo = columnStart_[c - 1], hi = to_ + 1;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (X(mid) >= x0_ + c)
          hi = mid;
        else
          lo = mid + 1;
      }
      columnStart_[c] = lo;
    }
    columnStart_[columns + 1] = to_ + 1;
    columnsPerUnit_ = columns / static_cast<double>(to_ - from_);
  }
  // X(t), the same for every t.
  int Column(uint64_t t) const {
    if (columnStart_.empty() || t < from_ || t > to_) return X(t);
    int c = std::clamp(static_cast<int>(static_cast<double>(t - from_) * columnsPerUnit_), 0,
                       lastColumn_);
    while (t < columnStart_[c]) --c;
    while (t >= columnStart_[c + 1]) ++c;
    return x0_ + c;
  }
  // The lower edge of key's row (key == low_ + keys_ is the roll's top).
  int RowY(int key) const {
    return y1_ - static_cast<int>(std::lround((key - low_) * double(y1_ - y0_) / keys_));
  }

  void OctaveLines() {
    double lastLabel = 1e9;
    for (int k = low_; k < low_ + keys_; ++k) {
      if (k % 12 != 0) continue;
      int y = RowY(k);
      if (k != low_) Fill(x0_, y, x1_ - x0_, 1, kOctaveLine);
      // A label beside the C's row, unless it would run into the one below.
      double mid = (RowY(k) + RowY(k + 1)) / 2.0 + 3.5;
      if (lastLabel - mid < 11) continue;
      lastLabel = mid;
      std::string name = NoteName(k);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_text_extents_t ext;
      cairo_text_extents(cr_, name.c_str(), &ext);
      Text(x0_ - 5 - ext.x_advance, mid, name);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    }
  }

  void Axis() {
    double seconds = static_cast<double>(to_ - from_) / sontrafile::kUnitsPerSecond;
    double step = TickStep(seconds, x1_ - x0_);
    double first = static_cast<double>(from_) / sontrafile::kUnitsPerSecond;
    double last = static_cast<double>(to_) / sontrafile::kUnitsPerSecond;
    bool minutes = step >= 60;
    int tickTop = laneTop_ + kLaneHeight + 2;
    double lastRight = -1e9;
    for (double t = std::ceil(first / step - 1e-9) * step; t <= last + 1e-9; t += step) {
      int x = std::clamp(X(static_cast<uint64_t>(std::llround(t * sontrafile::kUnitsPerSecond))),
                         x0_, x1_ - 1);
      Fill(x, tickTop, 1, 4, kText);
      std::string label = TickLabel(t, step, minutes);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_text_extents_t ext;
      cairo_text_extents(cr_, label.c_str(), &ext);
      double lx = std::clamp(x - ext.x_advance / 2, 1.0, w_ - ext.x_advance - 1);
      if (lx > lastRight + 4) {
        Text(lx, tickTop + 15, label);
        lastRight = lx + ext.x_advance;
      }
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    }
  }

  // Velocity as brightness: from a quarter of the colour at the softest to all of it.
  static std::array<std::array<uint32_t, 128>, 16> NoteColours() {
    std::array<std::array<uint32_t, 128>, 16> out{};
    for (int ch = 0; ch < 16; ++ch) {
      const Rgb c = Hex(kChannelPalette[ch]);
      for (int v = 0; v < 128; ++v) {
        const double f = 0.25 + 0.75 * v / 127.0;
        out[ch][v] = Pixel({kPlot.r + (c.r - kPlot.r) * f, kPlot.g + (c.g - kPlot.g) * f,
                            kPlot.b + (c.b - kPlot.b) * f});
      }
    }
    return out;
  }

  int w_, h_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  const std::array<std::array<uint32_t, 128>, 16> noteColours_ = NoteColours();
  uint32_t* pixels_ = nullptr;
  ptrdiff_t stride_ = 0;                         // in pixels
  std::array<std::pair<int, int>, 128> rows_{};  // by key: the top and bottom of its bars
  std::array<int, 128> drumRow_{};               // by key: its row in the drum lane, -1 for none
  std::vector<int> drumKeys_;                    // by row
  int drumTop_ = 0, drumRowHeight_ = 0;
  uint64_t from_ = 0, to_ = 1;
  std::vector<uint64_t> columnStart_;  // by column of the window, and the end after the last
  double columnsPerUnit_ = 0;
  int lastColumn_ = 0;  // X(to_) - x0_
  int low_ = 60, keys_ = 24;
  int x0_ = 0, x1_ = 1, y0_ = 0, y1_ = 1, laneTop_ = 0;
  unsigned used_ = 0;
};

// The second pass draws the song in parts of about this many bytes of the body, side by side.
constexpr uint64_t kPartBytes = 1 << 20;
// The threads that draw them, at most, and the memory of the layers they draw into.
constexpr unsigned kMostDrawing = 16;
constexpr size_t kLayerBytes = 64 << 20;

// Where a part of the second pass begins: a record, with what the reading and the pairing hold
// there.
struct Resume {
  uint64_t offset = 0;      // of the record, in the body
  uint64_t wraps = 0;       // the steps back of the 24-bit time before it
  uint32_t lastTime24 = 0;  // the time in the head before it
  uint8_t running = 0;      // the running status at it
  size_t mark = 0;          // a compressed body: the decoding's mark to resume from
};

// Where the decoding of a compressed body can resume: its place and table there, and where that
// is in the file and in the body.
struct DecodingMark {
  uint64_t input = 0, body = 0;
  unzipper::Decoder::Place place;
  std::unique_ptr<uint8_t[]> table;
};

// The first pass's record of where the second may begin its parts: about every kPartBytes of
// the body, at the first record from there on.
class Cuts {
 public:
  // Before each block of the file is read: input bytes read so far, body bytes fed so far, and
  // the decoding (nullptr for a plain body).
  void Block(uint64_t input, uint64_t body, const unzipper::Decoder* decoder,
             const uint8_t* table) {
    if (body < next_) return;
    next_ = body + kPartBytes;
    due_ = true;
    from_ = body;
    if (decoder == nullptr) return;
    DecodingMark m;
    m.input = input;
    m.body = body;
    m.place = decoder->Where();
    m.table = std::make_unique<uint8_t[]>(zipper::kTableSize);
    std::memcpy(m.table.get(), table, zipper::kTableSize);
    marks_.push_back(std::move(m));
  }
  // Before each record, with the running status at it: whether a part begins there.
  bool At(const sontrafile::Record& rec, uint8_t running) {
    const bool cut = due_ && rec.offset >= from_;
    if (cut) {
      due_ = false;
      resumes_.push_back({rec.offset, lastTime_ / sontrafile::kTimeWrap, lastTime24_, running,
                          marks_.empty() ? 0 : marks_.size() - 1});
    }
    lastTime_ = rec.time;
    lastTime24_ = rec.time24;
    return cut;
  }

  const std::vector<Resume>& Resumes() const { return resumes_; }
  const std::vector<DecodingMark>& Marks() const { return marks_; }

 private:
  std::vector<Resume> resumes_;
  std::vector<DecodingMark> marks_;
  uint64_t next_ = 0, from_ = 0;
  bool due_ = false;
  uint64_t lastTime_ = 0;
  uint32_t lastTime24_ = 0;
};

// ReadEventBlocks for the first pass, which tells cuts where each block begins.
ReadResult ReadFirst(Input& in, sontrafile::RecordReader& reader, Cuts& cuts,
                     const std::function<void()>& onFed) {
  ReadResult r;
  uint8_t head[sontrafile::kHeaderSize];
  long n = in.ReadFull(head, sizeof head, r.reason);
  if (n < 0) return r;
  if (n == 0) {
    r.reason = "empty file";
    return r;
  }
  if (!TakeEventHeader({head, static_cast<size_t>(n)}, r)) return r;
  constexpr size_t kBlock = 1 << 16;
  std::unique_ptr<uint8_t[]> table;
  std::unique_ptr<unzipper::Decoder> decoder;
  if (r.header.compressed) {
    table = std::make_unique<uint8_t[]>(zipper::kTableSize);
    decoder = std::make_unique<unzipper::Decoder>(
        *reinterpret_cast<uint8_t(*)[zipper::kTableSize]>(table.get()));
  }
  std::vector<uint8_t> inBuf(kBlock);
  std::vector<uint8_t> outBuf(decoder ? unzipper::Decoder::MaxPieceOutput(kBlock) : 0);
  uint64_t input = static_cast<uint64_t>(n), body = 0;
  for (;;) {
    cuts.Block(input, body, decoder.get(), table.get());
    n = in.Read(inBuf.data(), inBuf.size(), r.reason);
    if (n < 0) return r;
    if (n == 0) break;
    input += static_cast<uint64_t>(n);
    std::span<const uint8_t> piece(inBuf.data(), static_cast<size_t>(n));
    if (decoder) piece = {outBuf.data(), decoder->Put(inBuf.data(), piece.size(), outBuf.data())};
    body += piece.size();
    reader.Feed(piece);
    onFed();
  }
  if (decoder && decoder->End() == unzipper::BodyEnd::kCutGroup) {
    r.end = reader.End();
    r.bodyBytes = reader.BodyBytes();
    r.reason = "compressed body ends inside a group (the file is cut short)";
    return r;
  }
  TakeBodyEnd(reader, r);
  return r;
}

// Reads n bytes at offset of fd; false, with the reason, when they are not all there.
bool ReadAt(int fd, uint64_t offset, uint8_t* buf, size_t n, std::string& reason) {
  while (n > 0) {
    const ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      reason = "the file changed while it was read";
      return false;
    }
    buf += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The second pass: the notes and changes in the window, the song read again in the parts the
// first pass cut it into, each part paired from the notes sounding at its start and drawn on a
// thread of its own into a layer of the picture; the layers are laid over the picture in the
// song's order, so that each pixel shows what the last note drawn there in a walk of the whole
// song would leave. Then the notes still sounding at the end.
class SecondPass {
 public:
  SecondPass(Roll& roll, const Window& win, int fd, bool compressed, const Cuts& cuts,
             const std::vector<StruckKeys::Sounding>& sounding, uint64_t bodyEnd, uint64_t songEnd,
             unsigned threads, size_t layerBytes)
      : roll_(roll),
        win_(win),
        fd_(fd),
        compressed_(compressed),
        resumes_(cuts.Resumes()),
        marks_(cuts.Marks()),
        sounding_(sounding),
        bodyEnd_(bodyEnd),
        songEnd_(songEnd) {
    const size_t parts = resumes_.size();
    const size_t layers = std::max<size_t>(1, kLayerBytes / std::max<size_t>(layerBytes, 1));
    drawing_ = static_cast<unsigned>(
        std::max<size_t>(1, std::min<size_t>({threads, parts, kMostDrawing, layers})));
    slots_.resize(std::min<size_t>({layers, parts, size_t{drawing_} + 2}));
    drawn_.assign(parts, false);
    slotOf_.assign(parts, 0);
    for (size_t k = 0; k < slots_.size(); ++k) free_.push_back(k);
  }

  // Draws it all; false, with the reason, when the file could not be read again.
  bool Draw(std::string& reason) {
    std::vector<std::thread> threads;
    try {
      for (unsigned k = 0; k < drawing_; ++k) threads.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      if (threads.empty()) {
        reason = std::string("cannot start a thread: ") + e.what();
        return false;
      }
    }
    for (size_t k = 0; k < drawn_.size(); ++k) {
      size_t slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return drawn_[k] || (failed_ && k >= taken_); });
        if (failed_) break;
        slot = slotOf_[k];
      }
      roll_.Overlay(slots_[slot].canvas);
      {
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      if (failed_) taken_ = drawn_.size();  // no part is begun now
    }
    changed_.notify_all();
    for (std::thread& t : threads) t.join();
    if (failed_) {
      reason = failure_;
      return false;
    }
    // The notes still sounding at the end last to it.
    Canvas picture = roll_.Picture();
    Pairing last(
        [&](const Note& n, bool ended) {
          if (ended && win_.Shows(n)) roll_.DrawNote(n, picture);
        },
        [](int, bool, uint64_t) {});
    last.Resume(sounding_.back());
    last.Finish(songEnd_);
    roll_.Drawn(picture);
    return true;
  }

 private:
  struct Slot {
    std::vector<uint32_t> pixels;
    Canvas canvas;
  };

  void Work() {
    std::vector<uint8_t> bytes;
    Canvas* canvas = nullptr;
    Pairing pair(
        [&](const Note& n, bool ended) {
          if (ended && win_.Shows(n)) roll_.DrawNote(n, *canvas);
        },
        [&](int ch, bool program, uint64_t t) {
          if (win_.Shows(t) && t <= win_.to) roll_.DrawChange(ch, program, t, *canvas);
        });
    for (;;) {
      size_t k, slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || taken_ == drawn_.size() || !free_.empty(); });
        if (failed_ || taken_ == drawn_.size()) return;
        k = taken_++;
        slot = free_.back();
        free_.pop_back();
        slotOf_[k] = slot;
      }
      Slot& s = slots_[slot];
      if (s.canvas.pixels == nullptr) s.canvas = roll_.Layer(s.pixels);
      canvas = &s.canvas;
      std::string reason;
      bool ok = false;
      try {
        size_t skip = 0;
        ok = Read(k, bytes, skip, reason);
        if (ok) {
          pair.Resume(sounding_[k]);
          ok = Walk(k, bytes, skip, pair, reason);
        }
      } catch (const std::bad_alloc&) {
        reason = "Out of memory";
      }
      {
        std::lock_guard lock(mutex_);
        drawn_[k] = true;
        if (!ok && (!failed_ || k < failedPart_)) {
          failed_ = true;
          failedPart_ = k;
          failure_ = reason;
        }
      }
      changed_.notify_all();
    }
  }

  // The body bytes of part k into bytes, from its first record on (skipped: those before it).
  bool Read(size_t k, std::vector<uint8_t>& bytes, size_t& skip, std::string& reason) {
    const Resume& at = resumes_[k];
    const uint64_t end = k + 1 < resumes_.size() ? resumes_[k + 1].offset : bodyEnd_;
    const size_t need = static_cast<size_t>(end - at.offset);
    if (!compressed_) {
      bytes.resize(need);
      skip = 0;
      return ReadAt(fd_, sontrafile::kHeaderSize + at.offset, bytes.data(), need, reason);
    }
    const DecodingMark& m = marks_[at.mark];
    uint8_t table[zipper::kTableSize];
    std::memcpy(table, m.table.get(), sizeof table);
    unzipper::Decoder decoder(table, m.place);
    constexpr size_t kBlock = 1 << 16;
    skip = static_cast<size_t>(at.offset - m.body);
    uint8_t in[kBlock];
    uint64_t input = m.input;
    size_t have = 0;
    bytes.resize(skip + need + unzipper::Decoder::MaxPieceOutput(kBlock));
    while (have < skip + need) {
      const ssize_t got = pread(fd_, in, kBlock, static_cast<off_t>(input));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = std::string("cannot read: ") + std::strerror(errno);
        return false;
      }
      if (got == 0) {
        reason = "the file changed while it was read";
        return false;
      }
      input += static_cast<uint64_t>(got);
      if (bytes.size() < have + unzipper::Decoder::MaxPieceOutput(kBlock))
        bytes.resize(have + unzipper::Decoder::MaxPieceOutput(kBlock));
      have += decoder.Put(in, static_cast<size_t>(got), bytes.data() + have);
    }
    bytes.resize(skip + need);
    return true;
  }

  // Pairs and draws the records of part k.
  template <class Pair>
  bool Walk(size_t k, const std::vector<uint8_t>& bytes, size_t skip, Pair& pair,
            std::string& reason) {
    const Resume& at = resumes_[k];
    uint64_t wraps = at.wraps;
    uint32_t last24 = at.lastTime24;
    uint8_t running = at.running;
    const uint8_t* p = bytes.data() + skip;
    const uint8_t* const end = bytes.data() + bytes.size();
    while (p < end) {
      if (end - p < static_cast<ptrdiff_t>(sontrafile::kRecordHeadSize) ||
          end - p < static_cast<ptrdiff_t>(sontrafile::kRecordHeadSize + p[3])) {
        reason = "the file changed while it was read";
        return false;
      }
      const uint32_t t24 = sontrafile::UnpackTime24(p);
      wraps += t24 < last24;  // as the record reader unwraps the time
      last24 = t24;
      const uint64_t time = wraps * sontrafile::kTimeWrap + t24;
      const size_t n = p[sontrafile::kRecordHeadSize - 1];
      sontrafile::ForEachChannelMessage({p + sontrafile::kRecordHeadSize, n}, running,
                                        [&](uint8_t status, uint8_t data1, uint8_t data2) {
                                          pair.Take(time, status, data1, data2);
                                        });
      p += sontrafile::kRecordHeadSize + n;
    }
    return true;
  }

  Roll& roll_;
  const Window& win_;
  const int fd_;
  const bool compressed_;
  const std::vector<Resume>& resumes_;
  const std::vector<DecodingMark>& marks_;
  const std::vector<StruckKeys::Sounding>& sounding_;  // at each part's start, then at the end
  const uint64_t bodyEnd_, songEnd_;
  unsigned drawing_ = 1;
  std::vector<Slot> slots_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> free_;    // slots
  std::vector<bool> drawn_;     // by part
  std::vector<size_t> slotOf_;  // by part
  size_t taken_ = 0;            // parts begun
  bool failed_ = false;
  size_t failedPart_ = 0;
  std::string failure_;
};

// What the conversion of a MIDI input tells: nothing; system exclusives stay (they do not
// show anyway).
bool StartsAsMidi(const std::string& path) {
  Input probe;
  std::string reason;
  uint8_t head[4];
  if (!probe.Open(path, reason) || probe.ReadFull(head, sizeof head, reason) != 4) return false;
  return std::memcmp(head, "MThd", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0;
}

struct Options {
  std::string in, out;
  int width = 1200, height = 480;
  double from = 0, to = 0;
  std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
};

// Opens the event file for both passes: a MIDI file (or standard input) is converted into an
// unnamed file first, which vanishes once the passes have it open.
// Opens path for both passes.
bool OpenBoth(const std::string& path, Passes& p, std::string& reason) {
  if (!p.first.Open(path, reason)) return false;
  p.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (p.fd < 0 || fstat(p.fd, &st) != 0) {
    reason = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (st.st_dev != p.first.Device() || st.st_ino != p.first.Inode()) {
    reason = "the file was replaced while it was opened";
    return false;
  }
  return true;
}

bool OpenPasses(const Options& o, int compliancy, Passes& p, std::string& name,
                std::string& reason) {
  name = DisplayName(o.in);
  const bool fromStdin = o.in == "-";
  if (!fromStdin && !filenames::MatchesPattern("*.mid", o.in.substr(o.in.rfind('/') + 1)) &&
      !StartsAsMidi(o.in))
    return OpenBoth(o.in, p, reason);

  UnnamedFile copy, converted;
  bool ok = true;
  std::string input = o.in;
  if (fromStdin) {
    ok = CopyStandardInput(copy, reason);
    input = copy.Path();
  }
  std::string events = input;
  if (ok && (!fromStdin || StartsAsMidi(input))) {
    midifile::Settings settings;
    settings.compliancy = static_cast<midifile::Compliancy>(compliancy);
    ok = ConvertToUnnamed(input, settings, converted, reason);
    events = converted.Path();
  }
  return ok && OpenBoth(events, p, reason);
}

// Lets go of the font caches that cairo and fontconfig keep for the whole process, once every
// picture is gone, so that a leak checker sees only leaks of our own.
struct FontCaches {
  FontCaches() = default;
  FontCaches(const FontCaches&) = delete;
  FontCaches& operator=(const FontCaches&) = delete;
  ~FontCaches() {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

// The picture's title: the input's file name.
std::string Title(const std::string& in) {
  if (in == "-") return DisplayName(in);
  const std::string name = in.substr(in.find_last_of('/') + 1);
  return name.empty() ? in : name;
}

void Run(const Options& o, bool fromGiven, bool toGiven, Program& program) {
  const FontCaches caches;  // first made, last gone
  const int compliancy = OptionValue(midifile::Option::kCompliancy, o.compliancy);
  if (fromGiven && toGiven && o.from >= o.to)
    throw CLI::ValidationError("--to", "must be later than --from");

  std::string name, reason;
  Passes p;
  if (!OpenPasses(o, compliancy, p, name, reason)) {
    Fail(name, reason);
    throw CLI::RuntimeError(1);
  }
  Output out(program);
  if (!out.Open(o.out, p.first, reason)) {
    Fail(DisplayName(o.out, true), reason);
    throw CLI::RuntimeError(1);
  }

  Window win;
  win.from = static_cast<uint64_t>(std::llround(o.from * sontrafile::kUnitsPerSecond));
  win.toGiven = toGiven;
  if (toGiven) win.to = static_cast<uint64_t>(std::llround(o.to * sontrafile::kUnitsPerSecond));

  // First pass: where the song ends and which keys the window holds, and where the second
  // pass may begin its parts, with the notes sounding there. A window from the start to the
  // end shows every note, and every note on begins one: its keys are those of the note ons,
  // without pairing.
  Extent e;
  const auto noChange = [](int, bool, uint64_t) {};
  Pairing first(
      [&](const Note& n, bool ended) {
        if (ended && win.Shows(n)) e.Add(n.channel, n.key);
      },
      noChange);
  const bool whole = win.from == 0 && !toGiven;
  uint64_t last = 0;
  ReadResult r;
  Cuts cuts;
  std::vector<StruckKeys::Sounding> sounding;
  if (whole) {
    // Which keys each channel strikes, marked on threads of their own while this one reads,
    // then added to the extent at the end.
    sontrafile::RecordReader reader;  // (the marking needs the running status at a record)
    StruckKeys striking;
    r = ReadFirst(p.first, reader, cuts, [&] {
      bool first = true;
      for (sontrafile::Record rec; reader.Next(rec); first = false) {
        last = rec.time;
        if (cuts.At(rec, rec.runningStatus)) striking.Cut();
        striking.Add(rec, first);
      }
      striking.Moved();
    });
    const StruckKeys::Table struck = striking.Finish(&sounding);
    for (int ch = 0; ch < 16; ++ch)
      for (int k = 0; k < 128; ++k)
        if (struck[ch][k]) e.Add(ch, k);
  } else {
    // (The pairing carries the running status over the bytes it walks anyway.)
    sontrafile::RecordReader reader(false);
    r = ReadFirst(p.first, reader, cuts, [&] {
      for (sontrafile::Record rec; reader.Next(rec);) {
        if (cuts.At(rec, first.Running())) sounding.push_back(first.Notes());
        first.Add(rec);
      }
    });
    sounding.push_back(first.Notes());
  }
  if (!r.ok) {
    Fail(name, r.reason);
    throw CLI::RuntimeError(1);
  }
  e.end = SongEnd(whole ? last : first.Last(), r);
  first.Finish(e.end);
  if (!toGiven) {
    if (fromGiven && win.from >= e.end && e.end > 0) {
      char text[96];
      std::snprintf(text, sizeof text, "--from %.3f s lies after the song's end (%.3f s)", o.from,
                    Seconds(e.end));
      Fail(name, text);
      throw CLI::RuntimeError(1);
    }
    // An empty song still gets a second of axis.
    win.to = std::max(e.end, win.from + sontrafile::kUnitsPerSecond);
  }

  int low = 0, high = 0;
  KeyRange(e, low, high);
  Roll roll(o.width, o.height);
  if (!roll.Ok()) {
    Fail(DisplayName(o.out, true), "cannot make a picture of that size");
    throw CLI::RuntimeError(1);
  }
  roll.Frame(Title(o.in), win, low, high, e.highKey >= 0, DrumKeys(e));

  roll.BeginNotes();
  SecondPass second(roll, win, p.fd, r.header.compressed, cuts, sounding, r.bodyBytes, e.end,
                    std::max(1u, std::thread::hardware_concurrency()),
                    static_cast<size_t>(o.width) * o.height * sizeof(uint32_t));
  if (!second.Draw(reason)) {
    Fail(name, reason);
    throw CLI::RuntimeError(1);
  }
  roll.EndNotes();
  roll.Legend();
  if (!roll.Ok()) {
    Fail(DisplayName(o.out, true), "cannot draw the picture");
    throw CLI::RuntimeError(1);
  }
  if (!roll.Write(out, reason) || !out.Commit(reason)) {
    Fail(DisplayName(o.out, true), reason);
    throw CLI::RuntimeError(1);
  }
}

}  // namespace

void AddRoll(CLI::App& app, Program& program) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "roll",
      "draw a piano-roll picture (PNG) of an event file or a MIDI file: time across, pitch up,\n"
      "one colour per channel, velocity as brightness, drums by name, program and control\n"
      "changes below");
  cmd->add_option("input", o->in, "event file, or MIDI file (*.mid); - for standard input")
      ->required();
  cmd->add_option("output", o->out,
                  "PNG file to write (- for standard output); default the input's name with "
                  ".png, beside it");
  cmd->add_option("--width", o->width, "picture width in pixels; default 1200")
      ->check(CLI::Range(kMinWidth, kMaxSide));
  cmd->add_option("--height", o->height, "picture height in pixels; default 480")
      ->check(CLI::Range(kMinHeight, kMaxSide));
  CLI::Option* from =
      cmd->add_option("--from", o->from, "start of the window, in seconds; default 0")
          ->check(Finite())
          ->check(CLI::NonNegativeNumber);
  CLI::Option* to = cmd->add_option("--to", o->to, "end of the window, in seconds; default the end")
                        ->check(Finite())
                        ->check(CLI::PositiveNumber);
  cmd->add_option("--compliancy", o->compliancy,
                  "for a MIDI input: none, gm, gs or xg (or 0-3), as snt convert; default gm");
  cmd->footer(
      "DESCRIPTION\n"
      "  The file's name stands at the top, above a legend of the channels drawn. Time runs\n"
      "  left to right over a seconds axis; pitch runs upwards over whole octaves around the\n"
      "  keys played (at least two), with a line and a label at every C (C4 is key 60). Each\n"
      "  note is a bar in its channel's colour, the brighter the harder it was struck. The\n"
      "  drums (channel 10) have a lane of their own below the notes: a row for each drum\n"
      "  sound played, named by the General MIDI percussion map (35 Acoustic Bass Drum to 81\n"
      "  Open Triangle; other keys by number). The lane below has a tick for every program\n"
      "  change (full height) and control change (lower half).\n"
      "  A note on with velocity 0 ends a note, as a note off does; a note still on at the end\n"
      "  lasts to the end of the song (the last record, or the header's length if later).\n"
      "  Compressed event files are read as they are. A MIDI file is converted first, as\n"
      "  snt convert would, into a temporary file that vanishes afterwards. The picture is\n"
      "  written as every snt output is: it takes its name only once complete.\n"
      "EXIT STATUS\n"
      "  0 the picture was written; 1 the input could not be read or the picture not written\n"
      "  (one line on stderr, no file left); 2 a usage error.\n"
      "EXAMPLES\n"
      "  snt roll song.snt                          (writes song.png)\n"
      "  snt roll --width 800 --height 300 --from 30 --to 60 song.mid part.png");
  cmd->callback([o, from, to, &program] {
    // Named as snt convert names its outputs: the input's name, its extension replaced.
    if (o->out.empty() && o->in == "-")
      throw CLI::ValidationError("output", "standard input has no name to take; name the PNG file");
    if (o->out.empty()) o->out = std::filesystem::path(o->in).replace_extension(".png").string();
    Run(*o, from->count() > 0, to->count() > 0, program);
  });
}

}  // namespace snt
