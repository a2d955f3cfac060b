// Shows the program's three windows on the terminal and logs every key code read, until Esc;
// after "w" it works (printing a counter) until a key is waiting, after "s" too but asking for
// keys only every 100 ms.
// Used by hand to try the terminal backend and by the terminal test to drive it through tmux.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/terminal.h"
#include "shell/window_table.h"

int main() {
  std::string error;
  std::unique_ptr<platform::TerminalBackend> backend = platform::TerminalBackend::Start(error);
  if (!backend) {
    std::fprintf(stderr, "termdemo: %s\n", error.c_str());
    return 1;
  }
  std::vector<int> keys;
  {
    platform::Console con(*backend);
    con.ClearScreen();
    platform::WindowHandle message = con.OpenWindow(shell::MessageWindowDef());
    platform::WindowHandle main = con.OpenWindow(shell::MainWindowDef());
    platform::WindowHandle settings = con.OpenWindow(shell::SettingsWindowDef());
    con.SetTitle(main, shell::kMainTitle);
    con.SetTitle(settings, shell::kSettingsTitle);
    con.GotoXY(3, 2);
    con.Print("Settings window");

    con.MakeCurrent(main);
    con.GotoXY(2, 2);
    con.Print("pid " + std::to_string(getpid()));
    // A few glyphs from the upper half of the code page.
    con.GotoXY(2, 3);
    con.Print("CP437: \x82\x84\x94\x81 \xB0\xB1\xB2\xDB \x9C\xE1\xF1");
    con.GotoXY(40, 2);
    con.Print("w: work until a key is waiting");
    con.GotoXY(40, 3);
    con.Print("s: the same, asking every 100 ms");
    con.GotoXY(1, 5);

    con.MakeCurrent(message);
    con.GotoXY(5, 2);
    con.Print("Press keys; Esc ends the demo");

    for (;;) {
      int k = con.ReadKey();
      keys.push_back(k);
      if (con.screen().Current() != main) con.MakeCurrent(main);
      con.Print("key " + std::to_string(k) + "\n");
      if (k == platform::key::kEsc) break;
      if (k == 'w') {
        // Long work that only polls the keyboard: the screen must keep up without a key wait.
        for (long n = 0; !con.KeyWaiting(); ++n) con.Print("\rworking " + std::to_string(n));
        con.Print("\n");
      }
      if (k == 's') {
        // Work that asks seldom (as a thread that waits for others does): a key must still be
        // seen at the next question.
        for (long n = 0; !con.KeyWaiting(); ++n) {
          con.Print("\rworking " + std::to_string(n));
          usleep(100 * 1000);
        }
        con.Print("\n");
      }
    }
  }
  backend.reset();
  // Back on the normal screen: the log shows that the terminal was handed back.
  std::string log = "termdemo keys:";
  for (int k : keys) {
    log += ' ';  // (appended: g++ 12 -O3 misjudges " " + std::to_string(k) with -Wrestrict)
    log += std::to_string(k);
  }
  std::printf("%s\n", log.c_str());
  return 0;
}
