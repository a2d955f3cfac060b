// Terminal backend: shows the screen model on a curses terminal and reads its keys.
// The curses headers stay inside the terminal_*.cpp sources; this header is safe for any module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/console.h"

namespace platform {

// Results of PcKeyFromCurses besides a PC key code.
constexpr int kIgnoredKey = -1;    // not a key the program knows: dropped
constexpr int kInterruptKey = -2;  // Ctrl-C: the user wants the process to stop

// Maps what curses get_wch delivered to a PC key code: isKeyCode is true when get_wch returned
// KEY_CODE_YES (ch is then a curses KEY_* value), false for a character (ch is its Unicode code
// point). Extended keys come back as key::kExtendedFlag | scan code. Returns kIgnoredKey for
// anything without a PC equivalent and kInterruptKey for Ctrl-C.
int PcKeyFromCurses(int ch, bool isKeyCode);

// How a PC text attribute (foreground in bits 0-3, background in bits 4-7) shows on a terminal
// of `colours` colours: the curses colour numbers of its pair (-1 for none: a monochrome
// terminal shows the terminal's own colours) and whether it is bold or reversed. With 16
// colours the bright ones are colours 8-15; with 8, a bright foreground is bold; without
// colours, a coloured background is reversed video and a bright foreground bold.
struct TerminalLook {
  int fg = -1, bg = -1;
  bool bold = false, reverse = false;
  bool operator==(const TerminalLook&) const = default;
};
TerminalLook LookFor(uint8_t attr, int colours);

class TerminalBackend : public Backend {
 public:
  // Takes over the terminal. Returns null, with a message for the user in error, when stdin or
  // stdout is not a terminal, TERM names no usable terminal, the terminal is smaller than 80x24,
  // or another TerminalBackend is still alive.
  static std::unique_ptr<TerminalBackend> Start(std::string& error);
  // Gives the terminal back as it was found.
  ~TerminalBackend() override;
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  // WaitKey shows any screen change first; KeyReady, which long work calls often, shows them
  // on the cadence of Changed. In both, Ctrl-C restores the terminal and ends the process as
  // if interrupted (SIGINT); a resize redraws, below 80x24 as a one-line notice. A
  // terminal of 24 rows shows the screen's first 24.
  int WaitKey(const Screen& screen) override;
  bool KeyReady(const Screen& screen) override;
  // Shows the screen at most every 50 ms; cheap when nothing is due.
  void Changed(const Screen& screen) override;

 private:
  TerminalBackend() = default;

  // Draws when the screen changed since the last draw (or a redraw is owed).
  void Sync(const Screen& screen);
  void Draw(const Screen& screen);
  void DrawTooSmall();
  void OnResize();
  // Reads what the terminal has: a PC key code, kIgnoredKey for input without one, or
  // kNoInput when nothing arrived (only without blocking).
  int ReadOne(const Screen& screen, bool block);
  short PairFor(int fg, int bg);
  // The terminal is gone or the user interrupted: restore it and end the process by `sig`.
  [[noreturn]] void EndBySignal(int sig);

  struct Curses;  // curses and signal state, kept out of this header
  std::unique_ptr<Curses> curses_;
  bool utf8_ = false;
  int colours_ = 0;
  int pairLimit_ = 0;
  int nextPair_ = 1;
  // Colour pair per curses (fg * 16 + bg); -1 until first used.
  std::array<short, 256> pairs_{};
  bool tooSmall_ = false;
  bool redrawOwed_ = true;
  uint64_t drawnVersion_ = 0;
  int64_t lastDrawMs_ = 0;
  int64_t lastPollMs_ = -1;
  int cursorState_ = -1;          // what curs_set was last given
  int pendingKey_ = kIgnoredKey;  // a key KeyReady saw, for the next WaitKey
};

}  // namespace platform
