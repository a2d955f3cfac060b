// snt roll's picture: the frame, the labels and the legend drawn with cairo; the notes and the
// changes, which can be millions, written into the picture's pixels (or a layer's, laid over
// it later) directly, in the colours cairo gives them, so that the picture is the same as
// cairo's fills would make it.
//
// From the top: the title (the file's name) and the legend; the pitched notes over whole
// octaves; the drums (channel 10) in a lane of their own, one row for each drum sound played,
// named as General MIDI names it; the lane of program and control changes; the seconds axis.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "snt/roll_internal.h"
#include "snt/sntio.h"

namespace snt::roll {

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

constexpr Rgb kText = Hex(0xB4B4C0);

// The height of the lane of program and control changes.
constexpr int kLaneHeight = 24;
// The sizes a picture may have.
constexpr int kMinWidth = 200, kMinHeight = 120, kMaxSide = 8192;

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

// The drum keys struck, lowest first.
std::vector<int> DrumKeys(const Extent& e);

// Whole octaves around the keys used, at least two, within 0..127.
void KeyRange(const Extent& e, int& low, int& high);

// The picture being drawn.
class Roll {
 public:
  // A picture of width x height pixels (see Ok).
  Roll(int width, int height);
  Roll(const Roll&) = delete;
  Roll& operator=(const Roll&) = delete;
  ~Roll();

  // Whether cairo could make it, and has drawn it so far.
  bool Ok() const;

  // Lays out and draws all but the notes: the title, the pitched roll of lowKey..highKey
  // with its octave lines, a drum lane with a row for each of drums (lowest at the bottom),
  // the change lane and the axis.
  void Frame(const std::string& title, const Window& win, int lowKey, int highKey, bool pitched,
             const std::vector<int>& drums);

  // Between Frame and Legend the notes and changes are drawn, into the pixels of the picture
  // (Picture) or of layers laid over it in turn (Overlay).
  void BeginNotes();
  void EndNotes();
  Canvas Picture() const { return {pixels_, stride_}; }
  // A layer of the picture's size, all clear.
  Canvas Layer(std::vector<uint32_t>& pixels) const;
  // What was drawn into a layer, over the picture as if drawn there; the layer is clear after.
  void Overlay(Canvas& layer);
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

  // The channels drawn, left to right above the roll, under the title.
  void Legend();

  // Writes the PNG to out; false with reason set on failure.
  bool Write(Output& out, std::string& reason);

 private:
  void Fill(int x, int y, int w, int h, Rgb c);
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
  void Text(double x, double y, const std::string& s, Rgb c = kText);
  // How far s (valid UTF-8) runs in the current font.
  double Advance(const std::string& s);

  // The file's name at the top left, cut short with an ellipsis where it is too long.
  void Title(const std::string& name);

  // The lower edge of drum row r (row 0 at the bottom).
  int DrumRowBottom(int r) const {
    return drumTop_ + (static_cast<int>(drumKeys_.size()) - r) * drumRowHeight_;
  }

  // The drum lane's rows, each named on the left where there is room.
  void DrumLane();
  int X(uint64_t t) const {
    double span = static_cast<double>(to_ - from_);
    double d = static_cast<double>(t) - static_cast<double>(from_);
    return x0_ + static_cast<int>(std::floor(d * (x1_ - x0_) / span));
  }

  // Where each column of the window begins, for Column: X never falls as the time rises, so
  // the columns are found once here by halving, with X itself, and a note's column is then
  // looked up by a guess and a step or two instead of a division. Only for times that doubles
  // hold exactly.
  void Columns();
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

  void OctaveLines();

  void Axis();

  // Velocity as brightness: from a quarter of the colour at the softest to all of it.
  static std::array<std::array<uint32_t, 128>, 16> NoteColours();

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

}  // namespace snt::roll
