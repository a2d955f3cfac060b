/*
 * Applies window and text calls to the screen model before notifying the backend, and hands an
 * extended key to the program as two successive reads.
 */
#include "platform/console.h"

namespace platform {

WindowHandle Console::OpenWindow(const WindowDef& def) {
  WindowHandle h = screen_.Open(def);
  Changed();
  return h;
}

void Console::SetTitle(WindowHandle w, std::string_view title) {
  screen_.SetTitle(w, title);
  Changed();
}

void Console::MakeCurrent(WindowHandle w) {
  screen_.MakeCurrent(w);
  Changed();
}

void Console::ClearWindow() {
  screen_.ClearWindow();
  Changed();
}

void Console::GotoXY(int col, int row) {
  // Sends no notice; the backend gets the moved cursor with the next Changed or WaitKey.
  screen_.GotoXY(col, row);
}

void Console::Print(std::string_view text) {
  screen_.Print(text);
  Changed();
}

void Console::ClearScreen() {
  screen_.ClearScreen();
  Changed();
}

int Console::ReadKey() {
  if (pendingScan_ >= 0) {
    int scan = pendingScan_;
    pendingScan_ = -1;
    return scan;
  }
  int k = backend_.WaitKey(screen_);
  if (k & key::kExtendedFlag) {
    // F1 arrives as 0x100 | 59: this read returns 0, the next returns 59 without asking the
    // backend.
    pendingScan_ = k & 0xFF;
    return key::kExtended;
  }
  return k & 0xFF;
}

int Console::ReadKeyEcho() {
  // Must be sampled before ReadKey clears pendingScan_; otherwise Up, scan code 72, would echo as
  // H.
  bool scanCode = pendingScan_ >= 0;  // the second code of an extended key is not a character
  int k = ReadKey();
  if (!scanCode && k >= 32 && k != 127) {
    char c = static_cast<char>(k);
    Print(std::string_view(&c, 1));
  }
  return k;
}

}  // namespace platform
