// The 80x25 text screen as a model: framed windows, each with its own contents, composed
// front to back. The model is the truth; a backend only shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr int kScreenCols = 80;
constexpr int kScreenRows = 25;

// PC text colours 0..15.
enum PcColour : uint8_t {
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kMagenta = 5,
  kBrown = 6,
  kLightGrey = 7,
  kDarkGrey = 8,
  kWhite = 15,
};

// One screen cell: a code-page-437 character and a PC attribute (background << 4 | foreground).
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

inline uint8_t MakeAttr(uint8_t fg, uint8_t bg) {
  return static_cast<uint8_t>((bg & 15) << 4 | (fg & 15));
}

// A window description, field for field as the program's window table gives it.
struct WindowDef {
  uint16_t left = 0, top = 0, right = 79, bottom = 24;  // screen coordinates, edges included
  uint8_t fg = kWhite, bg = kBlack;                     // text colours
  uint8_t cursor = 0;                                   // show the text cursor while current
  uint8_t wrap = 1;                                     // text reaching the right edge wraps
  uint8_t hidden = 0;                                   // opened hidden (not shown, not current)
  uint8_t frame = 1;                                    // has a frame
  uint8_t frameChars[9] = {0xC9, 0xCD, 0xBB, 0xBA, 0xBA, 0xC8, 0xCD, 0xBC, 0};
  uint8_t frameFg = kBlue, frameBg = kLightGrey;
};

using WindowHandle = int;
constexpr WindowHandle kFullScreen = 0;  // the frameless layer that spans the whole screen

using ScreenCells = std::array<std::array<Cell, kScreenCols>, kScreenRows>;

class Screen {
 public:
  Screen();

  // Opens a window; unless its hidden flag is set it is shown, brought to the front and made
  // current. Returns its handle (never kFullScreen).
  WindowHandle Open(const WindowDef& def);
  void SetTitle(WindowHandle w, std::string_view title);
  // Makes w current and brings it to the front (shows it if hidden).
  void MakeCurrent(WindowHandle w);
  WindowHandle Current() const { return current_; }
  // Clears the current window's inner area; the cursor goes to column 1, row 1.
  void ClearWindow();
  // Moves the cursor of the current window; column and row count from 1 inside the frame.
  void GotoXY(int col, int row);
  // Prints CP437 text at the cursor of the current window. '\n' goes to column 1 of the next
  // row, '\r' to column 1, '\b' one column back; past the last row the inner area scrolls.
  void Print(std::string_view text);
  // Clears the full-screen layer.
  void ClearScreen();

  // Cursor of the current window, counted from 1.
  int CursorCol() const;
  int CursorRow() const;

  // Composes all visible windows, back to front. cursorVisible is set when the current window
  // shows a text cursor; cursorX/cursorY are then its screen position (from 0).
  void Compose(ScreenCells& out, bool& cursorVisible, int& cursorX, int& cursorY) const;

  // Read-back for tests and backends.
  std::string RowText(int row) const;                    // composed screen row, 0..24
  std::string WindowText(WindowHandle w) const;          // inner text, rows joined with '\n'
  std::string WindowRow(WindowHandle w, int row) const;  // inner row, counted from 1
  Cell CellAt(int col, int row) const;                   // composed cell, screen coordinates
  bool IsFront(WindowHandle w) const;
  int InnerWidth(WindowHandle w) const;
  int InnerHeight(WindowHandle w) const;
  const std::string& Title(WindowHandle w) const;
  // Bumped on every change, so a backend can tell whether to redraw.
  uint64_t Version() const { return version_; }

 private:
  struct Window {
    WindowDef def;
    std::string title;
    int innerLeft = 0, innerTop = 0, width = 0, height = 0;
    int cx = 0, cy = 0;  // cursor, from 0 inside the inner area
    bool visible = false;
    std::vector<Cell> cells;  // width * height
  };
  Window& Cur() { return windows_[current_]; }
  const Window& Cur() const { return windows_[current_]; }
  bool Valid(WindowHandle w) const { return w >= 0 && w < static_cast<int>(windows_.size()); }
  void Scroll(Window& win);
  void PutChar(Window& win, uint8_t ch);

  std::vector<Window> windows_;
  std::vector<WindowHandle> order_;  // back to front
  WindowHandle current_ = kFullScreen;
  uint64_t version_ = 0;
};

}  // namespace platform
