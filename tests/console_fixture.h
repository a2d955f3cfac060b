// A headless console with the program's three windows, for tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "console/host.h"
#include "console/zolt.h"
#include "platform/console.h"
#include "platform/headless.h"
#include "shell/window_table.h"

struct HeadlessConsole {
  platform::HeadlessBackend keys{[] { ADD_FAILURE() << "key script ran out"; }};
  platform::Console con{keys};
  zolt::Zolt z;
  zolt::ConsoleHost host{z};
  platform::WindowHandle settings = 0;

  HeadlessConsole() { OpenWindows(); }
  // For a key wait that is meant to find the script empty, as a message box waiting for its
  // key: `onEmptyWait` sees the screen as the user would then, and no failure is added.
  explicit HeadlessConsole(std::function<void(const platform::Screen&)> onEmptyWait)
      : keys{[this, onEmptyWait = std::move(onEmptyWait)] { onEmptyWait(con.screen()); }} {
    OpenWindows();
  }
  const platform::Screen& screen() const { return con.screen(); }
  // Inner row of a window, trailing blanks removed.
  std::string Row(platform::WindowHandle w, int row) const {
    std::string s = screen().WindowRow(w, row);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // Text of an inner row from a column (from 1), trailing blanks removed.
  std::string At(platform::WindowHandle w, int col, int row) const {
    std::string s = screen().WindowRow(w, row);
    s = col - 1 < static_cast<int>(s.size()) ? s.substr(col - 1) : std::string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

 private:
  void OpenWindows() {
    con.ClearScreen();
    z.con = &con;
    z.MessageWindow = con.OpenWindow(shell::MessageWindowDef());
    z.MainWindow = con.OpenWindow(shell::MainWindowDef());
    settings = con.OpenWindow(shell::SettingsWindowDef());
    con.SetTitle(z.MainWindow, shell::kMainTitle);
    con.SetTitle(settings, shell::kSettingsTitle);
    con.MakeCurrent(z.MainWindow);
  }
};
