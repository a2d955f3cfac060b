#include "snt/roll_draw.h"

#include <cstdio>

#include "snt/midinames.h"

namespace snt::roll {

namespace {

constexpr Rgb kMargin = Hex(0x101014);
constexpr Rgb kPlot = Hex(0x1B1B24);
constexpr Rgb kDrumRows[2] = {Hex(0x232332), Hex(0x1E1E2B)};  // alternating, from the bottom
constexpr Rgb kLane = Hex(0x15151C);
constexpr Rgb kOctaveLine = Hex(0x34344A);
constexpr Rgb kTitle = Hex(0xE4E4EC);

// The frame around the roll: labels of the C lines (and the drum rows) on the left, the title
// and the legend above, the drum lane, the change lane and the seconds axis below.
constexpr int kLeft = 36, kRight = 10, kTop = 38;
constexpr int kLaneGap = 4, kBottom = kLaneGap + kLaneHeight + 22;
constexpr int kDrumGap = 4;          // between the notes and the drum lane
constexpr int kDrumRowMost = 14;     // the height of a drum row at most
constexpr double kDrumShare = 0.4;   // of the plot's height at most, beside pitched notes
constexpr double kDrumAlone = 0.75;  // ... and where only drums play
constexpr int kDrumLabelRoom = 9;    // the least row height at which every row is labelled
constexpr double kTitleSize = 12, kLabelSize = 10;
// The roll shows whole octaves, at least two.
constexpr int kMinKeys = 24;
// Times below this are exact as doubles.
constexpr uint64_t kExactTimes = uint64_t{1} << 53;

// The baselines of the title and of the legend.
constexpr int kTitleBase = 15, kLegendBase = 31;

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

}  // namespace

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

Roll::Roll(int width, int height) : w_(width), h_(height) {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cr_ = cairo_create(surface_);
}

Roll::~Roll() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

bool Roll::Ok() const {
  return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

void Roll::Frame(const std::string& title, const Window& win, int lowKey, int highKey, bool pitched,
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

void Roll::BeginNotes() {
  cairo_surface_flush(surface_);
  pixels_ = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_));
  stride_ = cairo_image_surface_get_stride(surface_) / 4;
}

void Roll::EndNotes() {
  cairo_surface_mark_dirty(surface_);
  pixels_ = nullptr;
}

Canvas Roll::Layer(std::vector<uint32_t>& pixels) const {
  pixels.assign(static_cast<size_t>(w_) * h_, 0);
  return {pixels.data(), w_};
}

void Roll::Overlay(Canvas& layer) {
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

void Roll::Legend() {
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

bool Roll::Write(Output& out, std::string& reason) {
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

void Roll::Fill(int x, int y, int w, int h, Rgb c) {
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_fill(cr_);
}

void Roll::Text(double x, double y, const std::string& s, Rgb c) {
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_move_to(cr_, x, y);
  cairo_show_text(cr_, s.c_str());
}

double Roll::Advance(const std::string& s) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr_, s.c_str(), &ext);
  return ext.x_advance;
}

void Roll::Title(const std::string& name) {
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

void Roll::DrumLane() {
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

void Roll::Columns() {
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

void Roll::OctaveLines() {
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

void Roll::Axis() {
  double seconds = static_cast<double>(to_ - from_) / sontrafile::kUnitsPerSecond;
  double step = TickStep(seconds, x1_ - x0_);
  double first = static_cast<double>(from_) / sontrafile::kUnitsPerSecond;
  double last = static_cast<double>(to_) / sontrafile::kUnitsPerSecond;
  bool minutes = step >= 60;
  int tickTop = laneTop_ + kLaneHeight + 2;
  double lastRight = -1e9;
  for (double t = std::ceil(first / step - 1e-9) * step; t <= last + 1e-9; t += step) {
    int x = std::clamp(X(static_cast<uint64_t>(std::llround(t * sontrafile::kUnitsPerSecond))), x0_,
                       x1_ - 1);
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

std::array<std::array<uint32_t, 128>, 16> Roll::NoteColours() {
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

}  // namespace snt::roll
