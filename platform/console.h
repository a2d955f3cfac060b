// The text-window console and keyboard that the program talks to. The screen model is the
// truth; a backend (terminal or headless) supplies keys and shows the model.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/screen.h"

namespace platform {

// PC key codes. An extended key reaches the program as 0 followed by its scan code.
namespace key {
constexpr int kBackspace = 8;
constexpr int kTab = 9;
constexpr int kEnter = 13;
constexpr int kEsc = 27;
constexpr int kExtended = 0;
// Scan codes of extended keys.
constexpr int kF1 = 59;  // F2..F10 follow: 60..68
constexpr int kHome = 71;
constexpr int kUp = 72;
constexpr int kPgUp = 73;
constexpr int kLeft = 75;
constexpr int kRight = 77;
constexpr int kEnd = 79;
constexpr int kDown = 80;
constexpr int kPgDn = 81;
constexpr int kInsert = 82;
constexpr int kDelete = 83;
constexpr int kF11 = 133;
constexpr int kF12 = 134;
// A backend hands an extended key over as kExtendedFlag | scan code.
constexpr int kExtendedFlag = 0x100;
}  // namespace key

class Backend {
 public:
  virtual ~Backend() = default;
  // Waits for a key: a character code 0..255, or key::kExtendedFlag | scan code.
  virtual int WaitKey(const Screen& screen) = 0;
  // Whether a key is waiting; never blocks.
  virtual bool KeyReady(const Screen& screen) = 0;
  // The screen changed; a backend may show it now or a little later.
  virtual void Changed(const Screen& /*screen*/) {}
};

class Console {
 public:
  explicit Console(Backend& backend) : backend_(backend) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  WindowHandle OpenWindow(const WindowDef& def);
  void SetTitle(WindowHandle w, std::string_view title);
  void MakeCurrent(WindowHandle w);
  void ClearWindow();
  void GotoXY(int col, int row);
  void Print(std::string_view text);
  void ClearScreen();

  // Reads one key code without echo. An extended key gives 0 and keeps its scan code for the
  // next read.
  int ReadKey();
  // Reads one key code and echoes a printable character at the cursor.
  int ReadKeyEcho();
  // Whether a key code is waiting (the second code of an extended key counts).
  bool KeyWaiting() { return pendingScan_ >= 0 || backend_.KeyReady(screen_); }
  // Lets the backend show the screen during long work that prints nothing for a while.
  void Idle() { backend_.Changed(screen_); }

  const Screen& screen() const { return screen_; }

 private:
  void Changed() { backend_.Changed(screen_); }

  Backend& backend_;
  Screen screen_;
  int pendingScan_ = -1;  // second code of an extended key, kept for the next read
};

}  // namespace platform
