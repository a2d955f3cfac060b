// The terminal backend's way out: the ending and fault signals' handlers, the exit hook, and
// giving the terminal back as it was found.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "platform/terminal_internal.h"

namespace platform {

namespace {

using terminal_detail::kFaultSignals;
using terminal_detail::kSignals;

// A signal handler and an atexit hook get no argument, so what they need to put the terminal
// back has to sit in a file static. Start fills it in (through ArmRestore) before it installs
// the handlers and it is not written while they are installed; `live` tells the exit hook
// whether there is anything to restore and keeps a second backend from taking the terminal.
struct RestoreData {
  char bytes[512];  // terminfo strings that undo the curses terminal modes
  size_t length;
  termios saved;  // terminal settings as found
  int fd;
  bool live;
};
RestoreData gRestore{};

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

}  // namespace

bool terminal_detail::TerminalTaken() {
  return gRestore.live;
}

void terminal_detail::ArmRestore(const termios& saved, PreviousHandlers& previous) {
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
    sigaction(kSignals[i], &action, &previous.ending[i]);
  struct sigaction fault {};
  fault.sa_handler = RestoreAfterFault;
  sigemptyset(&fault.sa_mask);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    sigaction(kFaultSignals[i], &fault, &previous.fault[i]);
}

TerminalBackend::~TerminalBackend() {
  if (!curses_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &curses_->previous.ending[i], nullptr);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    sigaction(kFaultSignals[i], &curses_->previous.fault[i], nullptr);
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

}  // namespace platform
