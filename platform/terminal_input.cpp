// The terminal backend's keyboard: curses keys as PC keys, blocking and polled reads.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cwchar>
#include <utility>

#include "platform/cp437.h"
#include "platform/terminal.h"
#include "platform/terminal_internal.h"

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

}  // namespace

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

void terminal_detail::SetKeyModes() {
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
  // Long work polls every few dozen records (the merge) or every few milliseconds (the merge on
  // several threads, whose calling thread waits for the others): a poll reads the clock, and
  // asking the terminal costs a system call, so it is asked at most once per millisecond (a
  // key still answers at once to the eye).
  Changed(screen);  // throttled like every other change, or each poll would repaint
  int64_t now = terminal_detail::NowMs();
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
