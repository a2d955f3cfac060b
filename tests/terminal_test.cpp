#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cp437.h"
#include "tmux_support.h"

namespace platform {
namespace {

// Curses key code values (they are part of the curses ABI; this side of the code does not see
// the curses header).
constexpr int kCursesDown = 0402;
constexpr int kCursesUp = 0403;
constexpr int kCursesLeft = 0404;
constexpr int kCursesRight = 0405;
constexpr int kCursesHome = 0406;
constexpr int kCursesBackspace = 0407;
constexpr int kCursesF0 = 0410;
constexpr int kCursesDelete = 0512;
constexpr int kCursesInsert = 0513;
constexpr int kCursesPageDown = 0522;
constexpr int kCursesPageUp = 0523;
constexpr int kCursesEnter = 0527;
constexpr int kCursesBackTab = 0541;
constexpr int kCursesEnd = 0550;
constexpr int kCursesMouse = 0631;
constexpr int kCursesResize = 0632;

constexpr int Ext(int scan) {
  return key::kExtendedFlag | scan;
}

struct KeyCase {
  const char* name;
  int ch;
  bool isKeyCode;
  int expected;
};

class KeyTableTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTableTest, MapsToPcCode) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(PcKeyFromCurses(c.ch, c.isKeyCode), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    testing::Values(
        KeyCase{"Up", kCursesUp, true, Ext(72)}, KeyCase{"Down", kCursesDown, true, Ext(80)},
        KeyCase{"Left", kCursesLeft, true, Ext(75)}, KeyCase{"Right", kCursesRight, true, Ext(77)},
        KeyCase{"Home", kCursesHome, true, Ext(71)}, KeyCase{"End", kCursesEnd, true, Ext(79)},
        KeyCase{"PgUp", kCursesPageUp, true, Ext(73)},
        KeyCase{"PgDn", kCursesPageDown, true, Ext(81)},
        KeyCase{"Insert", kCursesInsert, true, Ext(82)},
        KeyCase{"Delete", kCursesDelete, true, Ext(83)},
        KeyCase{"F1", kCursesF0 + 1, true, Ext(59)}, KeyCase{"F2", kCursesF0 + 2, true, Ext(60)},
        KeyCase{"F10", kCursesF0 + 10, true, Ext(68)},
        KeyCase{"F11", kCursesF0 + 11, true, Ext(133)},
        KeyCase{"F12", kCursesF0 + 12, true, Ext(134)},
        KeyCase{"Shift-Tab", kCursesBackTab, true, Ext(15)},
        KeyCase{"keypad Enter", kCursesEnter, true, 13},
        KeyCase{"Backspace key", kCursesBackspace, true, 8}, KeyCase{"CR", '\r', false, 13},
        KeyCase{"LF", '\n', false, 13}, KeyCase{"DEL", 127, false, 8}, KeyCase{"BS", 8, false, 8},
        KeyCase{"Esc", 27, false, 27}, KeyCase{"Tab", 9, false, 9},
        KeyCase{"Space", ' ', false, ' '}, KeyCase{"letter", 'a', false, 'a'},
        KeyCase{"digit", '7', false, '7'}, KeyCase{"tilde", '~', false, '~'},
        KeyCase{"Ctrl-C", 3, false, kInterruptKey},
        KeyCase{"NUL (Ctrl-Space)", 0, false, kIgnoredKey},
        KeyCase{"resize", kCursesResize, true, kIgnoredKey},
        KeyCase{"mouse", kCursesMouse, true, kIgnoredKey},
        KeyCase{"F30", kCursesF0 + 30, true, kIgnoredKey},
        // Key codes and characters are separate spaces: U+0103 is no arrow, and
        // a key code numbered like Enter is no Enter.
        KeyCase{"U+0103 as a character", kCursesUp, false, kIgnoredKey},
        KeyCase{"key code 13", 13, true, kIgnoredKey},
        KeyCase{"key code 'a'", 'a', true, kIgnoredKey}, KeyCase{"e acute", 0x00E9, false, 0x82},
        KeyCase{"u umlaut", 0x00FC, false, 0x81}, KeyCase{"pound", 0x00A3, false, 0x9C},
        KeyCase{"no-break space", 0x00A0, false, 0xFF},
        KeyCase{"euro (not in the code page)", 0x20AC, false, kIgnoredKey},
        KeyCase{"A grave (not in the code page)", 0x00C0, false, kIgnoredKey}),
    // The case's words as one name: "euro (not in the code page)" -> EuroNotInTheCodePage.
    [](const testing::TestParamInfo<KeyCase>& info) {
      std::string name;
      bool upper = true;
      for (const char* p = info.param.name; *p; ++p) {
        const char c = *p;
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
          upper = true;
          continue;
        }
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
      }
      return name;
    });

// PC colours on terminals of 16, 8 and no colours. PC blue (1) is curses blue (4) and PC red (4)
// is curses red (1); bright PC colours are 8-15 only where the terminal has them.
TEST(TerminalLookTest, PcAttributesByTheColoursATerminalHas) {
  constexpr uint8_t kWhiteOnBlack = 0x0F, kBlueOnGrey = 0x71, kWhiteOnRed = 0x4F,
                    kGreyOnBlack = 0x07, kRedOnGrey = 0x74;
  struct {
    uint8_t attr;
    int colours;
    TerminalLook look;
  } cases[] = {
      {kWhiteOnBlack, 256, {15, 0, false, false}}, {kBlueOnGrey, 16, {4, 7, false, false}},
      {kWhiteOnRed, 16, {15, 1, false, false}},    {kRedOnGrey, 16, {1, 7, false, false}},
      {kWhiteOnBlack, 8, {7, 0, true, false}},     {kBlueOnGrey, 8, {4, 7, false, false}},
      {kWhiteOnRed, 8, {7, 1, true, false}},       {kWhiteOnBlack, 0, {-1, -1, true, false}},
      {kGreyOnBlack, 0, {-1, -1, false, false}},   {kBlueOnGrey, 0, {-1, -1, false, true}},
      {kWhiteOnRed, 0, {-1, -1, true, true}},
  };
  for (const auto& c : cases) {
    TerminalLook got = LookFor(c.attr, c.colours);
    EXPECT_EQ(got, c.look) << "attribute " << int{c.attr} << " with " << c.colours
                           << " colours: fg " << got.fg << " bg " << got.bg << " bold " << got.bold
                           << " reverse " << got.reverse;
  }
}

TEST(Cp437Test, SpotChecks) {
  struct {
    uint8_t ch;
    char32_t expected;
  } cases[] = {
      {0xC9, 0x2554}, {0xCD, 0x2550}, {0xBB, 0x2557}, {0xBA, 0x2551}, {0xC8, 0x255A},
      {0xBC, 0x255D}, {0xB3, 0x2502}, {0xC4, 0x2500}, {0xDA, 0x250C}, {0xD9, 0x2518},
      {0xC5, 0x253C}, {0xB0, 0x2591}, {0xB2, 0x2593}, {0xDB, 0x2588}, {0xDF, 0x2580},
      {0x80, 0x00C7}, {0x82, 0x00E9}, {0x81, 0x00FC}, {0x9C, 0x00A3}, {0x9E, 0x20A7},
      {0xA8, 0x00BF}, {0xE1, 0x00DF}, {0xE3, 0x03C0}, {0xEA, 0x03A9}, {0xF1, 0x00B1},
      {0xF8, 0x00B0}, {0xFA, 0x00B7}, {0xFE, 0x25A0}, {0xFF, 0x00A0}, {0x01, 0x263A},
      {0x03, 0x2665}, {0x0F, 0x263C}, {0x10, 0x25BA}, {0x18, 0x2191}, {0x1B, 0x2190},
      {0x1F, 0x25BC}, {0x7F, 0x2302}, {0x00, U' '},   {0x20, U' '},   {0x41, U'A'},
      {0x7E, U'~'},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(cp437::ToUnicode(c.ch)), static_cast<uint32_t>(c.expected))
        << "byte 0x" << std::hex << int{c.ch};
}

TEST(Cp437Test, AsciiIsItself) {
  for (int b = 0x20; b < 0x7F; ++b)
    EXPECT_EQ(cp437::ToUnicode(static_cast<uint8_t>(b)), char32_t(b));
}

// A slip in the table (a repeated or mistyped entry) breaks the way back for some byte.
TEST(Cp437Test, UpperHalfMapsBackToItself) {
  for (int b = 0x80; b < 0x100; ++b) {
    char32_t cp = cp437::ToUnicode(static_cast<uint8_t>(b));
    EXPECT_GE(static_cast<uint32_t>(cp), 0xA0u) << "byte 0x" << std::hex << b;
    EXPECT_EQ(cp437::FromUnicode(cp), b) << "byte 0x" << std::hex << b;
  }
  EXPECT_EQ(cp437::FromUnicode(U'A'), -1);
  EXPECT_EQ(cp437::FromUnicode(0x263A), -1);  // control glyphs are not typed
  EXPECT_EQ(cp437::FromUnicode(0x20AC), -1);
}

// ---------------------------------------------------------------------------------------------
// The demo program on a real (tmux) terminal.

using tmux_support::DecodeUtf8;
using tmux_support::Quote;
using tmux_support::ReadFile;
using tmux_support::Shell;
using tmux_support::WaitFor;

// A terminal cell as tmux reports it: the character and its colours (ANSI numbers 0..15 or
// -1 for the terminal's default).
struct TermCell {
  char32_t ch = U' ';
  int fg = -1, bg = -1;
};

// A styled capture (capture-pane -e) as cells: tmux writes an SGR sequence only where the
// colours change, so the colours carry on from one row to the next.
std::vector<std::vector<TermCell>> ParseStyled(const std::vector<std::string>& lines) {
  std::vector<std::vector<TermCell>> rows;
  int fg = -1, bg = -1;
  for (const std::string& line : lines) {
    std::vector<TermCell>& cells = rows.emplace_back();
    std::u32string text = DecodeUtf8(line);
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      if (c == 0x1B && i + 1 < text.size() && text[i + 1] == U'[') {
        size_t end = i + 2;
        while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7E)) ++end;
        if (end < text.size() && text[end] == U'm') {
          std::vector<int> params{0};
          for (size_t k = i + 2; k < end; ++k) {
            if (text[k] == U';')
              params.push_back(0);
            else
              params.back() = params.back() * 10 + static_cast<int>(text[k] - U'0');
          }
          for (size_t k = 0; k < params.size(); ++k) {
            int p = params[k];
            if (p == 0) {
              fg = bg = -1;
            } else if (p >= 30 && p <= 37) {
              fg = p - 30;
            } else if (p >= 90 && p <= 97) {
              fg = p - 90 + 8;
            } else if (p == 39) {
              fg = -1;
            } else if (p >= 40 && p <= 47) {
              bg = p - 40;
            } else if (p >= 100 && p <= 107) {
              bg = p - 100 + 8;
            } else if (p == 49) {
              bg = -1;
            } else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
              (p == 38 ? fg : bg) = params[k + 2];
              k += 2;
            }
          }
        }
        i = end;
        continue;
      }
      if (c < 0x20) continue;  // shift-in/shift-out and the like
      cells.push_back(TermCell{c, fg, bg});
    }
  }
  return rows;
}

constexpr int kAnsiBlack = 0, kAnsiRed = 1, kAnsiBlue = 4, kAnsiWhite = 7, kAnsiBrightWhite = 15;

// The demo in a private tmux session (see TmuxSession), on a terminal of a given type and
// locale.
class TmuxDemo : public tmux_support::TmuxSession {
 public:
  TmuxDemo() : TmuxSession("terminal_test") {}

  bool Start(int cols, int rows, const std::string& term = "screen-256color",
             const std::string& locale = "C.UTF-8") {
    return TmuxSession::Start(
        cols, rows, TERMDEMO_PATH,
        "export TERM=" + term + " LANG=" + locale + " LC_ALL=" + locale + ";");
  }

  // Character at a screen position (from 0).
  char32_t At(int col, int row) const {
    std::vector<std::u32string> rows = Rows();
    if (row >= static_cast<int>(rows.size())) return U' ';
    return col < static_cast<int>(rows[row].size()) ? rows[row][col] : U' ';
  }
  // Waits for rows that read, inside the frame and without trailing blanks, these lines in
  // this order one after the other.
  bool ShowsLines(const std::vector<std::u32string>& lines) const {
    return WaitFor([&] {
      std::vector<std::u32string> inner;
      for (std::u32string text : Rows()) {
        text = text.size() > 1 ? text.substr(1, 78) : U"";
        while (!text.empty() && text.back() == U' ') text.pop_back();
        inner.push_back(text);
      }
      for (size_t start = 0; start + lines.size() <= inner.size(); ++start) {
        size_t k = 0;
        while (k < lines.size() && inner[start + k] == lines[k]) ++k;
        if (k == lines.size()) return true;
      }
      return false;
    });
  }
  // The demo's "working N" line, or empty.
  std::string WorkingLine() const {
    std::string screen = Screen();
    size_t at = screen.find("working ");
    return at == std::string::npos ? "" : screen.substr(at, screen.find(' ', at + 8) - at);
  }
  int DemoPid() const {
    std::string screen = Screen();
    size_t at = screen.find("pid ");
    return at == std::string::npos ? -1 : std::atoi(screen.c_str() + at + 4);
  }
};

class TerminalDemoTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_support::TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }

  static constexpr const char* kMainTitle = " MIDI to SONTRA File Converter V1.0g ";
  static constexpr const char* kSettingsTitle = " SONTRA Converter Settings ";

  // Starts the demo on an 80x25 terminal and waits for its first screen.
  void StartDemo(TmuxDemo& demo) {
    ASSERT_TRUE(demo.Start(80, 25));
    ASSERT_TRUE(demo.ScreenShows("Esc ends the demo")) << demo.Screen();
  }

  // The terminal is back as the demo found it: the same settings, the normal screen, a cursor.
  static void ExpectRestored(const TmuxDemo& demo) {
    EXPECT_FALSE(demo.SttyBefore().empty());
    EXPECT_EQ(demo.SttyAfter(), demo.SttyBefore());
    EXPECT_EQ(demo.Format("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}"), "0 1 0");
  }
};

void ExpectFrame(const std::vector<std::u32string>& rows, int left, int top, int right, int bottom,
                 const char* name) {
  auto at = [&](int x, int y) -> char32_t {
    return y < static_cast<int>(rows.size()) && x < static_cast<int>(rows[y].size()) ? rows[y][x]
                                                                                     : U' ';
  };
  SCOPED_TRACE(name);
  EXPECT_EQ(at(left, top), U'\u2554');
  EXPECT_EQ(at(right, top), U'\u2557');
  EXPECT_EQ(at(left, bottom), U'\u255A');
  EXPECT_EQ(at(right, bottom), U'\u255D');
  for (int x = left + 1; x < right; ++x) EXPECT_EQ(at(x, bottom), U'\u2550') << "column " << x;
  EXPECT_EQ(at(left + 1, top), U'\u2550');
  EXPECT_EQ(at(right - 1, top), U'\u2550');
  for (int y = top + 1; y < bottom; ++y) {
    EXPECT_EQ(at(left, y), U'\u2551') << "row " << y;
    EXPECT_EQ(at(right, y), U'\u2551') << "row " << y;
  }
}

// Column of a title centred in the top frame line of a window spanning left..right.
int TitleColumn(int left, int right, const std::string& title) {
  int span = right - left - 1;
  return left + 1 + (span - static_cast<int>(title.size())) / 2;
}

TEST_F(TerminalDemoTest, ShowsTheWindowsAndReadsKeys) {
  TmuxDemo demo;
  StartDemo(demo);

  std::vector<std::u32string> rows = demo.Rows();
  ASSERT_GE(rows.size(), 25u) << demo.Screen();
  ExpectFrame(rows, 0, 0, 79, 13, "main window");
  ExpectFrame(rows, 0, 15, 79, 24, "settings window");
  ExpectFrame(rows, 20, 6, 59, 12, "message window");
  EXPECT_EQ(rows[0].substr(TitleColumn(0, 79, kMainTitle), 37), DecodeUtf8(kMainTitle));
  EXPECT_EQ(rows[15].substr(TitleColumn(0, 79, kSettingsTitle), 27), DecodeUtf8(kSettingsTitle));
  EXPECT_NE(demo.Screen().find("CP437: éäöü ░▒▓█ £ß±"), std::string::npos) << demo.Screen();

  // Colours: PC blue and red are not the terminal's colours 1 and 4 but the other way round.
  std::vector<std::vector<TermCell>> styled = ParseStyled(demo.Capture(true));
  ASSERT_GE(styled.size(), 25u);
  auto cell = [&](int x, int y) {
    return x < static_cast<int>(styled[y].size()) ? styled[y][x] : TermCell{};
  };
  struct {
    int x, y, fg, bg;
    const char* what;
  } colours[] = {
      {0, 0, kAnsiBlue, kAnsiWhite, "main frame: blue on light grey"},
      {2, 2, kAnsiBrightWhite, kAnsiBlack, "main text: white on black"},
      {20, 6, kAnsiRed, kAnsiWhite, "message frame: red on light grey"},
      {22, 8, kAnsiBrightWhite, kAnsiRed, "message text: white on red"},
      {0, 24, kAnsiBlue, kAnsiWhite, "settings frame"},
      {10, 14, kAnsiWhite, kAnsiBlack, "row outside the windows: light grey on black"},
  };
  for (const auto& c : colours) {
    TermCell got = cell(c.x, c.y);
    EXPECT_EQ(got.fg, c.fg) << c.what;
    EXPECT_EQ(got.bg, c.bg) << c.what;
  }

  // An arrow key is 0 and then its scan code; typed UTF-8 comes back as code page 437.
  demo.SendKeys("Up");
  ASSERT_TRUE(demo.ShowsLines({U"key 0", U"key 72"})) << demo.Screen();
  demo.SendKeys("-l 'aé'");
  ASSERT_TRUE(demo.ShowsLines({U"key 0", U"key 72", U"key 97", U"key 130"})) << demo.Screen();

  // Work that only polls for keys: the counter keeps showing, and the key that stops it is
  // read afterwards, whole.
  demo.SendKeys("w");
  std::string first;
  ASSERT_TRUE(WaitFor([&] { return !(first = demo.WorkingLine()).empty(); })) << demo.Screen();
  EXPECT_TRUE(WaitFor([&] {
    std::string now = demo.WorkingLine();
    return !now.empty() && now != first;
  })) << "the screen stopped following the work at "
      << first;
  demo.SendKeys("Down");
  ASSERT_TRUE(demo.ShowsLines({U"key 0", U"key 80"})) << demo.Screen();
  // Work that asks for keys only every 100 ms sees one at its next question, not hundreds of
  // questions later.
  demo.SendKeys("s");
  ASSERT_TRUE(demo.ShowsLines({U"key 115"})) << demo.Screen();
  demo.SendKeys("Right");
  ASSERT_TRUE(demo.ShowsLines({U"key 0", U"key 77"})) << demo.Screen();

  demo.SendKeys("Escape");
  EXPECT_EQ(demo.WaitForStatus(), 0);
  EXPECT_EQ(demo.StderrText(), "");
  // The demo's last words, printed after it gave the terminal back, are on the normal screen.
  EXPECT_TRUE(demo.ScreenShows("termdemo keys: 0 72 97 130 119 0 80 115 0 77 27")) << demo.Screen();
  EXPECT_EQ(demo.Screen().find(kMainTitle), std::string::npos) << demo.Screen();
  ExpectRestored(demo);
}

// Without UTF-8 the frames come from the terminal's line-drawing set (tmux reports those
// cells by their VT100 letters) and other glyphs beyond ASCII as '?'.
TEST_F(TerminalDemoTest, FallsBackToLineDrawingWithoutUtf8) {
  TmuxDemo demo;
  ASSERT_TRUE(demo.Start(80, 25, "screen", "C"));
  ASSERT_TRUE(demo.ScreenShows("Esc ends the demo")) << demo.Screen();
  struct {
    int x, y;
    char32_t ch;
  } cells[] = {{0, 0, U'l'},  {79, 0, U'k'},  {0, 13, U'm'},  {79, 13, U'j'},
               {1, 0, U'q'},  {0, 5, U'x'},   {20, 6, U'l'},  {59, 12, U'j'},
               {0, 15, U'l'}, {79, 24, U'j'}, {40, 24, U'q'}, {79, 20, U'x'}};
  for (const auto& c : cells)
    EXPECT_EQ(demo.At(c.x, c.y), c.ch) << "column " << c.x << ", row " << c.y;
  EXPECT_NE(demo.Screen().find(kMainTitle), std::string::npos) << demo.Screen();
  EXPECT_NE(demo.Screen().find("CP437: ???? aaa0 ???"), std::string::npos) << demo.Screen();
  demo.SendKeys("Escape");
  EXPECT_EQ(demo.WaitForStatus(), 0);
  ExpectRestored(demo);
}

TEST_F(TerminalDemoTest, CtrlCRestoresTheTerminalAndEndsAsInterrupted) {
  TmuxDemo demo;
  StartDemo(demo);
  demo.SendKeys("C-c");
  EXPECT_EQ(demo.WaitForStatus(), 128 + SIGINT);
  ExpectRestored(demo);
}

TEST_F(TerminalDemoTest, TermSignalRestoresTheTerminal) {
  TmuxDemo demo;
  StartDemo(demo);
  int pid = demo.DemoPid();
  ASSERT_GT(pid, 0) << demo.Screen();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(demo.WaitForStatus(), 128 + SIGTERM);
  ExpectRestored(demo);
}

TEST_F(TerminalDemoTest, ShrinkingShowsANoticeAndGrowingRedraws) {
  TmuxDemo demo;
  StartDemo(demo);
  demo.Resize(60, 20);
  ASSERT_TRUE(demo.ScreenShows("too small")) << demo.Screen();
  EXPECT_EQ(demo.Screen().find(kMainTitle), std::string::npos);
  demo.Resize(80, 25);
  ASSERT_TRUE(demo.ScreenShows(kMainTitle)) << demo.Screen();
  EXPECT_EQ(demo.Screen().find("too small"), std::string::npos);
  EXPECT_EQ(demo.At(79, 24), U'\u255D');
  demo.SendKeys("Escape");
  EXPECT_EQ(demo.WaitForStatus(), 0);
}

TEST_F(TerminalDemoTest, RefusesATerminalSmallerThan80x24) {
  TmuxDemo demo;
  ASSERT_TRUE(demo.Start(60, 20));
  EXPECT_EQ(demo.WaitForStatus(), 1);
  std::string message = demo.StderrText();
  EXPECT_NE(message.find("60x20"), std::string::npos) << message;
  EXPECT_NE(message.find("80x24"), std::string::npos) << message;
  EXPECT_EQ(demo.SttyAfter(), demo.SttyBefore());
}

TEST(TerminalDemoNoTty, RefusesWhenNotATerminal) {
  char path[] = "/tmp/terminal_test_err.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string command = Quote(TERMDEMO_PATH) + " </dev/null >/dev/null 2>" + Quote(path);
  int status = Shell(command);
  std::string message = ReadFile(path);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(message.find("terminal"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform
