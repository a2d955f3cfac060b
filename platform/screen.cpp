/*
 * Keeps a set of text windows, each with its own cell buffer and cursor, and flattens them on
 * demand into one screen picture. A handle is an index into windows_, which only grows, while
 * order_ holds the same handles from back to front and decides what covers what. Printing changes
 * the current window's buffer even where another window covers it; Compose later paints the
 * visible windows in order.
 */
#include "platform/screen.h"

#include <algorithm>

namespace platform {

Screen::Screen() {
  // The full-screen layer: frameless, grey on black, always at the back at start.
  Window full;
  full.def = WindowDef{};
  full.def.fg = kLightGrey;
  full.def.bg = kBlack;
  full.def.frame = 0;
  full.def.cursor = 0;
  full.width = kScreenCols;
  full.height = kScreenRows;
  full.visible = true;
  full.cells.assign(kScreenCols * kScreenRows, Cell{' ', MakeAttr(kLightGrey, kBlack)});
  windows_.push_back(std::move(full));
  // Being the first window pushed, this layer gets index 0, which is what kFullScreen relies on.
  order_.push_back(kFullScreen);
}

WindowHandle Screen::Open(const WindowDef& def) {
  Window win;
  win.def = def;
  int left = std::clamp<int>(def.left, 0, kScreenCols - 1);
  int top = std::clamp<int>(def.top, 0, kScreenRows - 1);
  // Right and bottom are clamped against the clamped left and top, so a window never turns inside
  // out: left 90, right 85 becomes 79 to 79, one column.
  int right = std::clamp<int>(def.right, left, kScreenCols - 1);
  int bottom = std::clamp<int>(def.bottom, top, kScreenRows - 1);
  int edge = def.frame ? 1 : 0;
  win.innerLeft = left + edge;
  win.innerTop = top + edge;
  // Both edges are inclusive: left 0, right 79 with a frame leaves 80 - 2 = 78 inner columns. A
  // framed window one column wide would come to -1, hence the max.
  win.width = std::max(0, right - left + 1 - 2 * edge);
  win.height = std::max(0, bottom - top + 1 - 2 * edge);
  win.cells.assign(static_cast<size_t>(win.width) * win.height,
                   Cell{' ', MakeAttr(def.fg, def.bg)});
  windows_.push_back(std::move(win));
  WindowHandle h = static_cast<WindowHandle>(windows_.size() - 1);
  order_.insert(order_.begin(), h);  // at the back until shown
  if (!def.hidden) MakeCurrent(h);
  ++version_;
  return h;
}

void Screen::SetTitle(WindowHandle w, std::string_view title) {
  if (!Valid(w)) return;
  windows_[w].title = std::string(title);
  ++version_;
}

void Screen::MakeCurrent(WindowHandle w) {
  if (!Valid(w)) return;
  current_ = w;
  windows_[w].visible = true;
  // Removing the handle before appending it keeps it in order_ once, so Compose paints the window
  // once and at its new depth.
  order_.erase(std::remove(order_.begin(), order_.end(), w), order_.end());
  order_.push_back(w);
  ++version_;
}

void Screen::ClearWindow() {
  Window& win = Cur();
  std::fill(win.cells.begin(), win.cells.end(), Cell{' ', MakeAttr(win.def.fg, win.def.bg)});
  win.cx = 0;
  win.cy = 0;
  ++version_;
}

void Screen::GotoXY(int col, int row) {
  Window& win = Cur();
  // A position outside the inner area is ignored as a whole; the cursor stays where it was.
  if (col < 1 || row < 1 || col > win.width || row > win.height) return;
  win.cx = col - 1;
  win.cy = row - 1;
  ++version_;
}

void Screen::Scroll(Window& win) {
  if (win.height == 0) return;
  // Rows are stored one after another, so scrolling is a shift by one width: in a 10 by 3 window
  // cells 10-29 move to 0-19, and 20-29 are blanked.
  std::move(win.cells.begin() + win.width, win.cells.end(), win.cells.begin());
  std::fill(win.cells.end() - win.width, win.cells.end(),
            Cell{' ', MakeAttr(win.def.fg, win.def.bg)});
}

void Screen::PutChar(Window& win, uint8_t ch) {
  if (win.width == 0 || win.height == 0) return;
  switch (ch) {
    case '\n':
      win.cx = 0;
      ++win.cy;
      break;
    case '\r':
      win.cx = 0;
      return;
    case '\b':
      if (win.cx > 0) --win.cx;
      return;
    default:
      // After the last column is filled cx rests at width, and the wrap waits for the next printed
      // character. A full row followed by '\n' thus moves down one row, not two.
      if (win.cx >= win.width) {
        if (!win.def.wrap) return;  // clipped at the right edge
        win.cx = 0;
        ++win.cy;
      }
      if (win.cy >= win.height) {
        Scroll(win);
        win.cy = win.height - 1;
      }
      win.cells[static_cast<size_t>(win.cy) * win.width + win.cx] =
          Cell{ch, MakeAttr(win.def.fg, win.def.bg)};
      ++win.cx;
      return;
  }
  // Reached only after '\n', which scrolls at once, so cy is back inside the window when the call
  // ends.
  if (win.cy >= win.height) {
    Scroll(win);
    win.cy = win.height - 1;
  }
}

void Screen::Print(std::string_view text) {
  Window& win = Cur();
  for (char c : text) PutChar(win, static_cast<uint8_t>(c));
  ++version_;
}

void Screen::ClearScreen() {
  Window& full = windows_[kFullScreen];
  std::fill(full.cells.begin(), full.cells.end(), Cell{' ', MakeAttr(full.def.fg, full.def.bg)});
  full.cx = 0;
  full.cy = 0;
  ++version_;
}

int Screen::CursorCol() const {
  // A cursor resting past the last column is reported on it: width 80 and cx 80 give 79 + 1 = 80.
  return std::min(Cur().cx, std::max(0, Cur().width - 1)) + 1;
}
int Screen::CursorRow() const {
  return Cur().cy + 1;
}

void Screen::Compose(ScreenCells& out, bool& cursorVisible, int& cursorX, int& cursorY) const {
  for (auto& row : out) row.fill(Cell{' ', MakeAttr(kLightGrey, kBlack)});
  for (WindowHandle h : order_) {
    const Window& win = windows_[h];
    if (!win.visible) continue;
    if (win.def.frame) {
      const uint8_t* f = win.def.frameChars;
      uint8_t fa = MakeAttr(win.def.frameFg, win.def.frameBg);
      int l = win.innerLeft - 1, t = win.innerTop - 1;
      int r = win.innerLeft + win.width, b = win.innerTop + win.height;
      auto put = [&](int x, int y, uint8_t ch) {
        // A frame can fall partly off the screen: a framed window clamped to column 79 alone has
        // its right edge at 80, which is dropped here.
        if (x >= 0 && x < kScreenCols && y >= 0 && y < kScreenRows) out[y][x] = Cell{ch, fa};
      };
      put(l, t, f[0]);
      put(r, t, f[2]);
      put(l, b, f[5]);
      put(r, b, f[7]);
      for (int x = l + 1; x < r; ++x) {
        put(x, t, f[1]);
        put(x, b, f[6]);
      }
      for (int y = t + 1; y < b; ++y) {
        put(l, y, f[3]);
        put(r, y, f[4]);
      }
      if (!win.title.empty()) {
        int span = r - l - 1;
        int len = std::min<int>(static_cast<int>(win.title.size()), span);
        // Centres the title between the corners and cuts it to the span: span 10 and length 5
        // start two cells after the left corner.
        int start = l + 1 + (span - len) / 2;
        for (int i = 0; i < len; ++i) put(start + i, t, static_cast<uint8_t>(win.title[i]));
      }
    }
    // No bounds check is needed, since Open's clamping keeps the inner area on the screen.
    for (int y = 0; y < win.height; ++y)
      for (int x = 0; x < win.width; ++x)
        out[win.innerTop + y][win.innerLeft + x] =
            win.cells[static_cast<size_t>(y) * win.width + x];
  }
  const Window& cur = Cur();
  cursorVisible = cur.def.cursor != 0 && cur.visible && cur.width > 0 && cur.height > 0;
  cursorX = cur.innerLeft + std::min(cur.cx, std::max(0, cur.width - 1));
  cursorY = cur.innerTop + std::min(cur.cy, std::max(0, cur.height - 1));
}

std::string Screen::RowText(int row) const {
  ScreenCells cells;
  bool vis;
  int x, y;
  Compose(cells, vis, x, y);
  std::string s;
  if (row < 0 || row >= kScreenRows) return s;
  for (const Cell& c : cells[row]) s.push_back(static_cast<char>(c.ch));
  return s;
}

std::string Screen::WindowRow(WindowHandle w, int row) const {
  std::string s;
  if (!Valid(w) || row < 1 || row > windows_[w].height) return s;
  const Window& win = windows_[w];
  for (int x = 0; x < win.width; ++x)
    s.push_back(static_cast<char>(win.cells[static_cast<size_t>(row - 1) * win.width + x].ch));
  return s;
}

std::string Screen::WindowText(WindowHandle w) const {
  std::string s;
  if (!Valid(w)) return s;
  for (int y = 1; y <= windows_[w].height; ++y) {
    if (y > 1) s.push_back('\n');
    s += WindowRow(w, y);
  }
  return s;
}

Cell Screen::CellAt(int col, int row) const {
  // Composes the whole screen for a single cell, so reading many cells is cheaper through one
  // Compose.
  ScreenCells cells;
  bool vis;
  int x, y;
  Compose(cells, vis, x, y);
  if (col < 0 || col >= kScreenCols || row < 0 || row >= kScreenRows) return Cell{};
  return cells[row][col];
}

bool Screen::IsFront(WindowHandle w) const {
  return !order_.empty() && order_.back() == w;
}
int Screen::InnerWidth(WindowHandle w) const {
  return Valid(w) ? windows_[w].width : 0;
}
int Screen::InnerHeight(WindowHandle w) const {
  return Valid(w) ? windows_[w].height : 0;
}
const std::string& Screen::Title(WindowHandle w) const {
  // Static, so the returned reference outlives the call. A reference to a real title can dangle
  // once Open makes windows_ reallocate.
  static const std::string empty;
  return Valid(w) ? windows_[w].title : empty;
}

}  // namespace platform
