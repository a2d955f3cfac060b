// What the terminal backend's sources share: the curses header, the ending and fault signals,
// and the backend's curses state. Only the terminal_*.cpp files include it.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <iterator>

// Wide-character curses, and real functions in place of the pseudo-function macros (clear,
// erase, move, ...) that would otherwise rewrite calls of C++ members of the same names.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncurses.h>

#include "platform/terminal.h"

namespace platform {

namespace terminal_detail {

// Signals that end the program at the user's wish: the work files go, the terminal is given
// back, and the process ends by the signal (exit status 128 + the signal).
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Faults: the terminal is given back so the user is not left in a raw, blank screen; the files
// stay for whoever looks into the fault.
inline constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// The handlers the backend found, put back when it ends.
struct PreviousHandlers {
  struct sigaction ending[std::size(kSignals)] = {};
  struct sigaction fault[std::size(kFaultSignals)] = {};
};

// Coarse is enough for a 50 ms cadence and costs no system call.
inline int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Puts the keyboard in the modes the backend reads it in; curses keeps them as its mode.
void SetKeyModes();

// Whether a backend holds the terminal (it is taken until that backend gives it back).
bool TerminalTaken();
// Readies the way back to `saved` (the settings as found) for the signal handlers and the exit
// hook, then installs the handlers, keeping the ones they replace in `previous`.
void ArmRestore(const termios& saved, PreviousHandlers& previous);

}  // namespace terminal_detail

struct TerminalBackend::Curses {
  SCREEN* screen = nullptr;
  terminal_detail::PreviousHandlers previous;
};

}  // namespace platform
