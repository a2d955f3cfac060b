#include "platform/terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <utility>

// Wide-character curses, and real functions in place of the pseudo-function macros (clear,
// erase, move, ...) that would otherwise rewrite calls of C++ members of the same names.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncurses.h>

#include "platform/cp437.h"
#include "platform/interrupt.h"

namespace platform {

namespace {

struct KeyMapping {
  int curses;
  int pc;
};

constexpr int Ext(int scan) {
  return key::kExtendedFlag | scan;
}

// Curses key codes and the PC keys they stand for. The keypad keys (A1..C3) and Find/Select
// are what some terminals send for Home, PgUp, End and PgDn; F13..F24 are the shifted F keys.
constexpr KeyMapping kKeyCodes[] = {
    {KEY_UP, Ext(key::kUp)},
    {KEY_DOWN, Ext(key::kDown)},
    {KEY_LEFT, Ext(key::kLeft)},
    {KEY_RIGHT, Ext(key::kRight)},
    {KEY_HOME, Ext(key::kHome)},
    {KEY_END, Ext(key::kEnd)},
    {KEY_PPAGE, Ext(key::kPgUp)},
    {KEY_NPAGE, Ext(key::kPgDn)},
    {KEY_IC, Ext(key::kInsert)},
    {KEY_DC, Ext(key::kDelete)},
    {KEY_A1, Ext(key::kHome)},
    {KEY_A3, Ext(key::kPgUp)},
    {KEY_B2, Ext(76)},
    {KEY_C1, Ext(key::kEnd)},
    {KEY_C3, Ext(key::kPgDn)},
    {KEY_FIND, Ext(key::kHome)},
    {KEY_SELECT, Ext(key::kEnd)},
    {KEY_BTAB, Ext(15)},
    {KEY_F(1), Ext(key::kF1)},
    {KEY_F(2), Ext(key::kF1 + 1)},
    {KEY_F(3), Ext(key::kF1 + 2)},
    {KEY_F(4), Ext(key::kF1 + 3)},
    {KEY_F(5), Ext(key::kF1 + 4)},
    {KEY_F(6), Ext(key::kF1 + 5)},
    {KEY_F(7), Ext(key::kF1 + 6)},
    {KEY_F(8), Ext(key::kF1 + 7)},
    {KEY_F(9), Ext(key::kF1 + 8)},
    {KEY_F(10), Ext(key::kF1 + 9)},
    {KEY_F(11), Ext(key::kF11)},
    {KEY_F(12), Ext(key::kF12)},
    {KEY_F(13), Ext(84)},  // Shift-F1; Shift-F2..F10 follow
    {KEY_F(14), Ext(85)},
    {KEY_F(15), Ext(86)},
    {KEY_F(16), Ext(87)},
    {KEY_F(17), Ext(88)},
    {KEY_F(18), Ext(89)},
    {KEY_F(19), Ext(90)},
    {KEY_F(20), Ext(91)},
    {KEY_F(21), Ext(92)},
    {KEY_F(22), Ext(93)},
    {KEY_F(23), Ext(135)},  // Shift-F11
    {KEY_F(24), Ext(136)},  // Shift-F12
    {KEY_ENTER, key::kEnter},
    {KEY_BACKSPACE, key::kBackspace},
};

constexpr int kCtrlC = 3;
constexpr int kNoInput = -3;  // ReadOne: nothing arrived
constexpr int kMinCols = kScreenCols;
// Most terminal emulators open with 24 rows: the screen's last row holds only the settings
// window's lower frame line, which such a terminal goes without.
constexpr int kMinRows = kScreenRows - 1;
constexpr int64_t kRedrawIntervalMs = 50;

// A signal handler and an atexit hook get no argument, so what they need to put the terminal
// back has to sit in a file static. Start fills it in before it installs the handlers and it is
// not written while they are installed; `live` tells the exit hook whether there is anything to
// restore and keeps a second backend from taking the terminal.
struct RestoreData {
  char bytes[512];  // terminfo strings that undo the curses terminal modes
  size_t length;
  termios saved;  // terminal settings as found
  int fd;
  bool live;
};
RestoreData gRestore{};

// Signals that end the program at the user's wish: the work files go, the terminal is given
// back, and the process ends by the signal (exit status 128 + the signal).
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Faults: the terminal is given back so the user is not left in a raw, blank screen; the files
// stay for whoever looks into the fault.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// Only async-signal-safe calls here.
void RestoreTerminalRaw() {
  if (gRestore.length > 0) {
    ssize_t n = write(gRestore.fd, gRestore.bytes, gRestore.length);
    (void)n;
  }
  tcsetattr(gRestore.fd, TCSANOW, &gRestore.saved);
}

extern "C" void RestoreAndReraise(int sig) {
  interrupt::DeleteWorkFiles();
  RestoreTerminalRaw();
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void RestoreAfterFault(int sig) {
  RestoreTerminalRaw();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once the handler returns
}

extern "C" void RestoreAtExit() {
  // exit() skips the destructors of objects on the stack, the backend among them.
  if (!gRestore.live) return;
  gRestore.live = false;
  endwin();
}

// Appends a terminfo string without its padding ("$<5>"): the restore path writes raw bytes.
void AppendCap(RestoreData& r, const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
  for (; *s != '\0'; ++s) {
    if (s[0] == '$' && s[1] == '<') {
      const char* end = std::strchr(s, '>');
      if (end != nullptr) {
        s = end;
        continue;
      }
    }
    if (r.length + 1 >= sizeof r.bytes) return;
    r.bytes[r.length++] = *s;
  }
}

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
  for (const AcsRange& r : kAcsGlyphs)
    if (cp >= r.first && cp <= r.last) return NCURSES_ACS(r.acs);
  return 0;
}

// Coarse is enough for a 50 ms cadence and costs no system call.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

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

int PcKeyFromCurses(int ch, bool isKeyCode) {
  if (isKeyCode) {
    for (const KeyMapping& m : kKeyCodes)
      if (m.curses == ch) return m.pc;
    return kIgnoredKey;
  }
  switch (ch) {
    case kCtrlC:
      return kInterruptKey;
    case '\r':
    case '\n':
      return key::kEnter;
    case 8:
    case 127:
      return key::kBackspace;
    case 0:  // would read as the lead-in of an extended key
      return kIgnoredKey;
    default:
      break;
  }
  if (ch > 0 && ch < 127) return ch;
  int pc = cp437::FromUnicode(static_cast<char32_t>(ch));
  return pc >= 0 ? pc : kIgnoredKey;
}

struct TerminalBackend::Curses {
  SCREEN* screen = nullptr;
  struct sigaction previous[std::size(kSignals)] = {};
  struct sigaction previousFault[std::size(kFaultSignals)] = {};
};

std::unique_ptr<TerminalBackend> TerminalBackend::Start(std::string& error) {
  if (gRestore.live) {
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
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
      (ws.ws_col < kMinCols || ws.ws_row < kMinRows)) {
    error = TooSmallText(ws.ws_col, ws.ws_row);
    return nullptr;
  }
  termios saved{};
  if (tcgetattr(STDOUT_FILENO, &saved) != 0) {
    error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
    return nullptr;
  }

  std::setlocale(LC_ALL, "");
  // Curses needs the user's character set; numbers in the files written must not follow the
  // user's decimal separator.
  std::setlocale(LC_NUMERIC, "C");
  SCREEN* sp = newterm(nullptr, stdout, stdin);
  if (sp == nullptr) {
    error = std::string("terminal type '") + term + "' is unknown or cannot be used";
    return nullptr;
  }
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

  raw();
  // Keys keep their meaning, but Ctrl-C and Ctrl-\ stay signals: the work stops at once
  // wherever it is, not when it next looks at the keyboard. Curses keeps this as its mode.
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    mode.c_lflag |= ISIG;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    def_prog_mode();
  }
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  set_escdelay(25);

  std::unique_ptr<TerminalBackend> backend(new TerminalBackend());
  backend->curses_ = std::make_unique<Curses>();
  backend->curses_->screen = sp;
  const char* codeset = nl_langinfo(CODESET);
  backend->utf8_ = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  if (has_colors()) {
    start_color();
    backend->colours_ = COLORS;
    backend->pairLimit_ = COLOR_PAIRS < 32767 ? COLOR_PAIRS : 32767;
  }
  backend->pairs_.fill(-1);

  RestoreData& r = gRestore;
  r.length = 0;
  for (const char* cap : {"sgr0", "op", "cnorm", "rmkx", "rmcup"}) AppendCap(r, cap);
  r.saved = saved;
  r.fd = STDOUT_FILENO;
  r.live = true;
  static const bool atExitHooked = std::atexit(RestoreAtExit) == 0;
  (void)atExitHooked;

  struct sigaction action {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &action, &backend->curses_->previous[i]);
  struct sigaction fault {};
  fault.sa_handler = RestoreAfterFault;
  sigemptyset(&fault.sa_mask);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    sigaction(kFaultSignals[i], &fault, &backend->curses_->previousFault[i]);
  return backend;
}

TerminalBackend::~TerminalBackend() {
  if (!curses_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &curses_->previous[i], nullptr);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    sigaction(kFaultSignals[i], &curses_->previousFault[i], nullptr);
  if (gRestore.live) {
    gRestore.live = false;
    endwin();
  }
  delscreen(curses_->screen);
}

void TerminalBackend::EndBySignal(int sig) {
  for (int s : kSignals) signal(s, SIG_DFL);
  interrupt::DeleteWorkFiles();
  signal(sig, SIG_DFL);
  if (gRestore.live) {
    gRestore.live = false;
    endwin();
  }
  std::fflush(stdout);
  raise(sig);
  // Only reached while the signal is blocked.
  std::exit(128 + sig);
}

void TerminalBackend::Changed(const Screen& screen) {
  if (screen.Version() == drawnVersion_ && !redrawOwed_) return;
  int64_t now = NowMs();
  if (now - lastDrawMs_ < kRedrawIntervalMs) return;
  Draw(screen);
}

void TerminalBackend::Sync(const Screen& screen) {
  if (screen.Version() != drawnVersion_ || redrawOwed_) Draw(screen);
}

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
  drawnVersion_ = screen.Version();
  redrawOwed_ = false;
  lastDrawMs_ = NowMs();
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
      short pair = look.fg >= 0 ? PairFor(look.fg, look.bg) : 0;
      char32_t cp = cp437::ToUnicode(cell.ch);
      wchar_t text[2] = {static_cast<wchar_t>(cp), L'\0'};
      if (!utf8_ && cp >= 0x80) {
        chtype acs = AcsFor(cp);
        if (acs != 0) {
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
  redrawOwed_ = true;
}

int TerminalBackend::ReadOne(const Screen& screen, bool block) {
  wtimeout(stdscr, block ? -1 : 0);
  wint_t ch = 0;
  errno = 0;
  int kind = wget_wch(stdscr, &ch);
  if (kind == ERR) {
    if (!block) return kNoInput;
    if (errno == EINTR) return kIgnoredKey;
    // A blocking read that fails for no signal: the terminal is gone (end of input).
    EndBySignal(SIGHUP);
  }
  if (kind == KEY_CODE_YES && ch == KEY_RESIZE) {
    OnResize();
    Sync(screen);
    return kIgnoredKey;
  }
  int pc = PcKeyFromCurses(static_cast<int>(ch), kind == KEY_CODE_YES);
  if (pc == kInterruptKey) EndBySignal(SIGINT);
  return pc;
}

int TerminalBackend::WaitKey(const Screen& screen) {
  Sync(screen);
  if (pendingKey_ >= 0) return std::exchange(pendingKey_, kIgnoredKey);
  for (;;) {
    int k = ReadOne(screen, true);
    if (k >= 0) return k;
  }
}

bool TerminalBackend::KeyReady(const Screen& screen) {
  if (pendingKey_ >= 0) return true;
  // Long work polls between every record: even reading the clock each time would cost more
  // than the record, so only every 256th poll looks further. Asking the terminal costs a
  // system call: it is asked at most once per millisecond (a key still answers at once to
  // the eye).
  if ((++pollCalls_ & 255) != 0) return false;
  Changed(screen);  // throttled like every other change, or each poll would repaint
  int64_t now = NowMs();
  if (now == lastPollMs_) return false;
  lastPollMs_ = now;
  // Input without a PC key (an unknown key, a resize) is dropped; a bounded number per call
  // keeps the poll from ever blocking the work for long.
  for (int i = 0; i < 16; ++i) {
    int k = ReadOne(screen, false);
    if (k == kNoInput) return false;
    if (k >= 0) {
      pendingKey_ = k;
      return true;
    }
  }
  return false;
}

}  // namespace platform
