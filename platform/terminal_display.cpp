// The terminal backend's screen: taking the terminal over, colours, glyphs and drawing.
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include "platform/cp437.h"
#include "platform/terminal.h"
#include "platform/terminal_internal.h"

namespace platform {

namespace {

// Takes the terminal over through curses and paints the composed text screen on it. Start checks
// the terminal, opens curses, sets the key modes and arms the restore as its last step. Changed
// and Sync compare the screen's version with drawnVersion_ and end in Draw, which turns each
// cell's attribute into colours through LookFor and PairFor and its character into a glyph the
// locale can show. OnResize sets tooSmall_, which makes Draw put up a one-line notice in place of
// the screen.
constexpr int kMinCols = kScreenCols;
// Most terminal emulators open with 24 rows: the screen's last row holds only the settings
// window's lower frame line, which such a terminal goes without.
constexpr int kMinRows = kScreenRows - 1;
constexpr int64_t kRedrawIntervalMs = 50;

std::string TooSmallText(int cols, int rows) {
  return "terminal is " + std::to_string(cols) + "x" + std::to_string(rows) + "; at least " +
         std::to_string(kMinCols) + "x" + std::to_string(kMinRows) + " (columns x rows) is needed";
}

// PC colours 0..7 in curses numbering.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Line and block glyphs that the alternate character set can show when the locale cannot
// carry Unicode, as ranges of code points and the VT100 letter of their ACS glyph. Double and
// mixed lines fall back to single ones.
struct AcsRange {
  char32_t first, last;
  char acs;
};
constexpr AcsRange kAcsGlyphs[] = {
    {0x2500, 0x2500, 'q'}, {0x2550, 0x2550, 'q'}, {0x2502, 0x2502, 'x'}, {0x2551, 0x2551, 'x'},
    {0x250C, 0x250C, 'l'}, {0x2552, 0x2554, 'l'}, {0x2510, 0x2510, 'k'}, {0x2555, 0x2557, 'k'},
    {0x2514, 0x2514, 'm'}, {0x2558, 0x255A, 'm'}, {0x2518, 0x2518, 'j'}, {0x255B, 0x255D, 'j'},
    {0x251C, 0x251C, 't'}, {0x255E, 0x2560, 't'}, {0x2524, 0x2524, 'u'}, {0x2561, 0x2563, 'u'},
    {0x252C, 0x252C, 'w'}, {0x2564, 0x2566, 'w'}, {0x2534, 0x2534, 'v'}, {0x2567, 0x2569, 'v'},
    {0x253C, 0x253C, 'n'}, {0x256A, 0x256C, 'n'}, {0x2591, 0x2593, 'a'}, {0x2588, 0x2588, '0'}};

// The ACS character for a code point, or 0.
chtype AcsFor(char32_t cp) {
  // The ranges are inclusive: 0x2554 lies in 0x2552..0x2554 and gives 'l', the upper left corner.
  // NCURSES_ACS reads a table that curses fills when it starts, so this needs newterm to have run.
  for (const AcsRange& r : kAcsGlyphs)
    if (cp >= r.first && cp <= r.last) return NCURSES_ACS(r.acs);
  return 0;
}

}  // namespace

// Attribute 0x1E is foreground 14 on background 1. With 16 colours that is 3 + 8 = 11 on 4; with 8
// it is 3 on 4 and bold, and a bright background loses its bright bit; with fewer, both numbers
// stay -1 and the text is bold and reversed.
TerminalLook LookFor(uint8_t attr, int colours) {
  const int fgPc = attr & 15, bgPc = attr >> 4;
  TerminalLook look;
  if (colours >= 16) {
    look.fg = kPcToCurses[fgPc & 7] + (fgPc & 8);
    look.bg = kPcToCurses[bgPc & 7] + (bgPc & 8);
  } else if (colours >= 8) {
    look.fg = kPcToCurses[fgPc & 7];
    look.bg = kPcToCurses[bgPc & 7];
    look.bold = (fgPc & 8) != 0;
  } else {
    look.reverse = bgPc != kBlack;
    look.bold = (fgPc & 8) != 0;
  }
  return look;
}

std::unique_ptr<TerminalBackend> TerminalBackend::Start(std::string& error) {
  if (terminal_detail::TerminalTaken()) {
    error = "the terminal is already taken by this program";
    return nullptr;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    error = "standard input and output must be a terminal";
    return nullptr;
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    error = "TERM is not set, so the terminal type is unknown";
    return nullptr;
  }
  // Refuse a small terminal before curses switches screens, so the message lands where the
  // user looks.
  winsize ws{};
  // A failed call or a zero size means the size is unknown, not small: the check of COLS and LINES
  // after newterm decides then.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
      (ws.ws_col < kMinCols || ws.ws_row < kMinRows)) {
    error = TooSmallText(ws.ws_col, ws.ws_row);
    return nullptr;
  }
  // Read before newterm, which changes the modes; later, these would no longer be the settings as
  // found.
  termios saved{};
  if (tcgetattr(STDOUT_FILENO, &saved) != 0) {
    error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
    return nullptr;
  }

  // LC_ALL also sets LC_NUMERIC, so the reverse order would undo the "C" setting.
  std::setlocale(LC_ALL, "");
  // Curses needs the user's character set; numbers in the files written must not follow the
  // user's decimal separator.
  std::setlocale(LC_NUMERIC, "C");
  // Unlike initscr, newterm returns null on failure and leaves it to the caller to report the
  // error.
  SCREEN* sp = newterm(nullptr, stdout, stdin);
  if (sp == nullptr) {
    error = std::string("terminal type '") + term + "' is unknown or cannot be used";
    return nullptr;
  }
  // From here on a failure has to leave curses mode and free the screen, which a plain return
  // would not do.
  auto giveUp = [&](std::string message) {
    endwin();
    delscreen(sp);
    error = std::move(message);
    return nullptr;
  };
  const char* cup = tigetstr("cup");
  if (cup == nullptr || cup == reinterpret_cast<const char*>(-1))
    return giveUp(std::string("terminal type '") + term + "' cannot place the cursor");
  if (COLS < kMinCols || LINES < kMinRows) return giveUp(TooSmallText(COLS, LINES));

  terminal_detail::SetKeyModes();

  std::unique_ptr<TerminalBackend> backend(new TerminalBackend());
  backend->curses_ = std::make_unique<Curses>();
  backend->curses_->screen = sp;
  const char* codeset = nl_langinfo(CODESET);
  backend->utf8_ = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  // start_color sets COLORS and COLOR_PAIRS, so they are read after it. Without colours colours_
  // stays 0, and LookFor picks its monochrome branch.
  if (has_colors()) {
    start_color();
    backend->colours_ = COLORS;
    backend->pairLimit_ = COLOR_PAIRS < 32767 ? COLOR_PAIRS : 32767;
  }
  backend->pairs_.fill(-1);

  terminal_detail::ArmRestore(saved, backend->curses_->previous);
  return backend;
}

void TerminalBackend::Changed(const Screen& screen) {
  if (screen.Version() == drawnVersion_ && !redrawOwed_) return;
  // After a draw at 1000 ms, a call at 1030 returns and one at 1050 draws. The skipped change
  // stays due because drawnVersion_ is left as it was.
  int64_t now = terminal_detail::NowMs();
  if (now - lastDrawMs_ < kRedrawIntervalMs) return;
  Draw(screen);
}

void TerminalBackend::Sync(const Screen& screen) {
  if (screen.Version() != drawnVersion_ || redrawOwed_) Draw(screen);
}

// Both colours must be 0..15: 11 on 4 uses slot 180. The reference stores the result, so even a
// fallback to pair 0 is remembered and init_pair is not tried again for it.
short TerminalBackend::PairFor(int fg, int bg) {
  short& pair = pairs_[static_cast<size_t>(fg * 16 + bg)];
  if (pair < 0) {
    if (nextPair_ < pairLimit_ && init_pair(static_cast<short>(nextPair_), static_cast<short>(fg),
                                            static_cast<short>(bg)) == OK)
      pair = static_cast<short>(nextPair_++);
    else
      pair = 0;  // out of pairs: the terminal's own colours
  }
  return pair;
}

void TerminalBackend::Draw(const Screen& screen) {
  // Set ahead of the tooSmall_ branch, so the notice too counts as drawn and is throttled.
  drawnVersion_ = screen.Version();
  redrawOwed_ = false;
  lastDrawMs_ = terminal_detail::NowMs();
  if (tooSmall_) {
    DrawTooSmall();
    return;
  }
  ScreenCells cells;
  bool cursorVisible = false;
  int cursorX = 0, cursorY = 0;
  screen.Compose(cells, cursorVisible, cursorX, cursorY);

  cchar_t row[kScreenCols];
  const int rows = LINES < kScreenRows ? LINES : kScreenRows;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < kScreenCols; ++x) {
      const Cell& cell = cells[y][x];
      const TerminalLook look = LookFor(cell.attr, colours_);
      attr_t attrs = A_NORMAL;
      if (look.bold) attrs |= A_BOLD;
      if (look.reverse) attrs |= A_REVERSE;
      // A monochrome look has fg -1, which would index before the start of pairs_.
      short pair = look.fg >= 0 ? PairFor(look.fg, look.bg) : 0;
      char32_t cp = cp437::ToUnicode(cell.ch);
      wchar_t text[2] = {static_cast<wchar_t>(cp), L'\0'};
      if (!utf8_ && cp >= 0x80) {
        chtype acs = AcsFor(cp);
        if (acs != 0) {
          // An ACS value packs the character together with its alternate character set attribute;
          // setcchar takes the two apart.
          text[0] = static_cast<wchar_t>(acs & A_CHARTEXT);
          attrs |= acs & A_ATTRIBUTES;
        } else {
          text[0] = L'?';
        }
      }
      setcchar(&row[x], text, attrs, pair, nullptr);
    }
    mvwadd_wchnstr(stdscr, y, 0, row, kScreenCols);
  }
  wmove(stdscr, cursorY < rows ? cursorY : rows - 1, cursorX);
  int cursorState = cursorVisible ? 1 : 0;
  // Hidden before the refresh and shown after it, so the cursor is not seen jumping about during
  // the repaint. cursorState_ starts at -1, which makes the first draw call curs_set either way.
  if (cursorState == 0 && cursorState_ != 0) curs_set(0);
  wnoutrefresh(stdscr);
  doupdate();
  if (cursorState == 1 && cursorState_ != 1) curs_set(1);
  cursorState_ = cursorState;
}

void TerminalBackend::DrawTooSmall() {
  werase(stdscr);
  std::string text = "Terminal " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                     " is too small: enlarge it to " + std::to_string(kMinCols) + "x" +
                     std::to_string(kMinRows);
  mvwaddnstr(stdscr, 0, 0, text.c_str(), COLS);
  if (cursorState_ != 0) curs_set(0);
  cursorState_ = 0;
  wnoutrefresh(stdscr);
  doupdate();
}

void TerminalBackend::OnResize() {
  tooSmall_ = COLS < kMinCols || LINES < kMinRows;
  clearok(curscr, TRUE);  // repaint everything: the terminal may have mangled what was there
  werase(stdscr);
  // A resize leaves the screen's version alone, so without this Sync would find nothing to draw.
  redrawOwed_ = true;
}

}  // namespace platform
