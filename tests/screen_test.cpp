/*
 * Tests the windowed text screen and the console's key reading, with scripted keys in place of a
 * keyboard. Text goes into the current window, and the checks then read either the composed
 * screen, where a front window hides what lies behind, or one window's own rows, which keep
 * covered text. Screen cells count from 0, while positions inside a window count from 1 within its
 * frame, so both kinds of number appear side by side.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include "console_fixture.h"

using platform::Cell;
using platform::MakeAttr;

TEST(Screen, FramesTitlesAndColoursOfTheThreeWindows) {
  HeadlessConsole hc;
  const auto& s = hc.screen();
  // Main window frame: double-line box, blue on light grey; title centred in the top line.
  EXPECT_EQ(s.CellAt(0, 0), (Cell{0xC9, MakeAttr(1, 7)}));
  EXPECT_EQ(s.CellAt(79, 0).ch, 0xBB);
  EXPECT_EQ(s.CellAt(0, 13).ch, 0xC8);
  EXPECT_EQ(s.CellAt(79, 13).ch, 0xBC);
  EXPECT_EQ(s.CellAt(0, 5).ch, 0xBA);
  EXPECT_EQ(s.CellAt(40, 13).ch, 0xCD);
  std::string top = s.RowText(0);
  size_t at = top.find(std::string(shell::kMainTitle));
  ASSERT_NE(at, std::string::npos);
  // The 1 steps over the corner cell; the integer division puts the spare cell of an odd remainder
  // on the right.
  EXPECT_EQ(at, 1 + (78 - shell::kMainTitle.size()) / 2);
  EXPECT_NE(s.RowText(15).find(std::string(shell::kSettingsTitle)), std::string::npos);
  // Row 14 belongs to no window.
  EXPECT_EQ(s.RowText(14), std::string(80, ' '));
  EXPECT_EQ(s.InnerWidth(hc.z.MainWindow), 78);
  EXPECT_EQ(s.InnerHeight(hc.z.MainWindow), 12);
  EXPECT_EQ(s.InnerHeight(hc.settings), 8);
  EXPECT_EQ(s.InnerWidth(hc.z.MessageWindow), 38);
  EXPECT_EQ(s.InnerHeight(hc.z.MessageWindow), 5);
  // Text is white on black inside the main window.
  hc.con.GotoXY(2, 2);
  hc.con.Print("Hi");
  EXPECT_EQ(s.CellAt(2, 2), (Cell{'H', MakeAttr(15, 0)}));
}

TEST(Screen, PrintWrapsLineFeedsAndScrolls) {
  HeadlessConsole hc;
  hc.con.MakeCurrent(hc.z.MessageWindow);  // 38 x 5
  hc.con.GotoXY(36, 1);
  // Columns 36, 37 and 38 take "abc", which fills the row, so "de" carries on at column 1 of row
  // 2.
  hc.con.Print("abcde");
  EXPECT_EQ(hc.At(hc.z.MessageWindow, 36, 1), "abc");
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 2), "de");
  hc.con.Print("\nx");
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 3), "x");
  // From row 3 the first two line feeds reach rows 4 and 5; the third scrolls, moving "de" from
  // row 2 to 1 and "x" from 3 to 2.
  hc.con.Print("\n\n\nlast");  // past row 5: the inner area scrolls by one
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 1), "de");
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 2), "x");
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 5), "last");
  hc.con.ClearWindow();
  EXPECT_EQ(hc.screen().CursorCol(), 1);
  EXPECT_EQ(hc.screen().CursorRow(), 1);
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 5), "");
}

TEST(Screen, WindowsKeepTheirContentsInFrontToBackOrder) {
  HeadlessConsole hc;
  // The same screen cell as the message window's inner (1, 1), whose frame starts at column 20,
  // row 6, so the two texts compete for it.
  hc.con.GotoXY(21, 7);
  hc.con.Print("main window text");
  hc.con.MakeCurrent(hc.z.MessageWindow);
  hc.con.GotoXY(1, 1);
  hc.con.Print("on top");
  // The message window (screen 20..59 x 6..12) now hides part of the main window.
  EXPECT_EQ(hc.screen().RowText(7).substr(21, 6), "on top");
  hc.con.MakeCurrent(hc.z.MainWindow);
  EXPECT_EQ(hc.screen().RowText(7).substr(21, 16), "main window text");
  EXPECT_EQ(hc.Row(hc.z.MessageWindow, 1), "on top");  // kept, just covered
}

TEST(Screen, ClippedWhenWrapIsOff) {
  platform::Screen s;
  platform::WindowDef d = shell::MessageWindowDef();
  d.wrap = 0;
  platform::WindowHandle w = s.Open(d);
  // Only columns 37 and 38 are left, so "z" is dropped rather than carried to row 2.
  s.GotoXY(37, 1);
  s.Print("xyz");
  EXPECT_EQ(s.WindowRow(w, 1).substr(36), "xy");
  EXPECT_EQ(s.WindowRow(w, 2), std::string(38, ' '));
}

TEST(Screen, CursorShownOnlyWhereTheFlagIsSet) {
  platform::Screen s;
  platform::WindowDef d = shell::MainWindowDef();
  s.Open(d);
  platform::ScreenCells cells;
  // Starts true so that the first check passes only if Compose itself clears it.
  bool vis = true;
  int x, y;
  s.Compose(cells, vis, x, y);
  EXPECT_FALSE(vis);
  d.cursor = 1;
  s.Open(d);
  s.GotoXY(34, 2);
  s.Compose(cells, vis, x, y);
  EXPECT_TRUE(vis);
  EXPECT_EQ(x, 34);
  EXPECT_EQ(y, 2);
}

TEST(Console, ExtendedKeysArriveAsZeroThenScanCode) {
  HeadlessConsole hc;
  hc.keys.Extended(platform::key::kUp);
  hc.keys.Key(27);
  EXPECT_FALSE(hc.con.KeyWaiting());  // scripted keys wait only when asked to
  EXPECT_EQ(hc.con.ReadKey(), 0);
  EXPECT_TRUE(hc.con.KeyWaiting());  // the second code stays for the next read
  EXPECT_EQ(hc.con.ReadKey(), 72);
  EXPECT_EQ(hc.con.ReadKey(), 27);
}

TEST(Console, ReadKeyEchoPrintsPrintableKeysOnly) {
  HeadlessConsole hc;
  hc.con.GotoXY(1, 1);
  hc.keys.Type("a");
  hc.keys.Key(13);
  hc.keys.Extended(80);
  EXPECT_EQ(hc.con.ReadKeyEcho(), 'a');
  EXPECT_EQ(hc.con.ReadKeyEcho(), 13);
  EXPECT_EQ(hc.con.ReadKeyEcho(), 0);
  // 80 is also the code of 'P', so the row staying "a" shows that the second half of an extended
  // key is not echoed.
  EXPECT_EQ(hc.con.ReadKeyEcho(), 80);
  EXPECT_EQ(hc.Row(hc.z.MainWindow, 1), "a");
}

TEST(Console, ExhaustedScriptFailsAndAnswersEsc) {
  int failures = 0;
  platform::HeadlessBackend keys([&] { ++failures; });
  platform::Console con(keys);
  EXPECT_EQ(con.ReadKey(), 27);
  EXPECT_EQ(failures, 1);
}
