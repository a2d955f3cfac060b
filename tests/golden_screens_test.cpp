// Whole screens as the user sees them, compared with pictures: the settings dialog and its two
// menus, the prompt (empty and with a file chosen), the question in phase 1, the merge of phase
// 2, the report, the DOS-name screen, "File not found", a message box, and the earlier build's
// prompt. A text at
// the wrong column or row, or a window drawn wrong, shows here.
//
// In the pictures the double-line frame is drawn with ASCII: corners '+', edges '=' and '|'.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace {

// The composed screen, 25 rows, trailing blanks cut, the frame drawn in ASCII.
std::string Picture(const platform::Screen& s) {
  std::string out;
  for (int row = 0; row < platform::kScreenRows; ++row) {
    std::string line = s.RowText(row);
    for (char& c : line) {
      switch (static_cast<unsigned char>(c)) {
        case 0xC9:
        case 0xBB:
        case 0xC8:
        case 0xBC:
          c = '+';
          break;
        case 0xCD:
          c = '=';
          break;
        case 0xBA:
          c = '|';
          break;
        default:
          break;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

struct GoldenScreensTest : ::testing::Test, ShellFixture {
  std::map<std::string, std::string> pictures;
  void Snap(const std::string& name) {
    Then([this, name] { pictures[name] = Picture(con.screen()); });
  }
  static Bytes SongWithSysex() {
    Track t;
    t.Event(0, {0x90, 60, 100}).Event(96, {0xF0, 2, 1, 0xF7}).Event(96, {0x80, 60, 0}).End();
    return MidiFile(0, 96, {t});
  }
  // Two tracks of 2,000 notes: the merge tests for a key some 60 times on its way. The work
  // files fit the merge's buffers, so no slow read or write brings a test sooner and the
  // clock at each test is always the same.
  static Bytes FormatOneSong() {
    Track a, b;
    for (int i = 0; i < 2000; ++i) a.Event(3, {0x90, i & 0x7F, 1});
    a.End();
    for (int i = 0; i < 2000; ++i) b.Event(5, {0x91, i & 0x7F, 1});
    b.End();
    return MidiFile(1, 96, {a, b});
  }
};

// The expected pictures, one file per screen, in tests/golden/; GOLDEN_WRITE=1 writes them anew
// (to be read and checked by eye before they are committed).
std::string GoldenPath(const std::string& name) {
  return std::string(GOLDEN_DIR) + "/" + name + ".txt";
}
void ExpectPicture(const std::string& name, const std::string& picture) {
  if (std::getenv("GOLDEN_WRITE") != nullptr) {
    std::FILE* f = std::fopen(GoldenPath(name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    std::fwrite(picture.data(), 1, picture.size(), f);
    std::fclose(f);
    return;
  }
  std::string expected;
  if (std::FILE* f = std::fopen(GoldenPath(name).c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) expected.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(picture, expected) << name << ": the screen is\n" << picture;
}

TEST_F(GoldenScreensTest, TheCurrentBuildsScreens) {
  Write("Alpha.mid", SongWithSysex());
  Write("Long Name Song.mid", Song(3));
  Snap("settings-question");
  Type("y");
  Snap("compliancy-menu");
  Type("1");
  Snap("compression-menu");
  Type("0");
  Snap("prompt");
  Down();
  Snap("prompt-with-a-file");
  Enter();
  Snap("sysex-question");
  Type("n");
  Snap("report");
  Key('k');
  Down();
  Enter();
  Snap("dos-name-screen");
  Esc();
  Type("nosuch");
  Enter();
  Snap("file-not-found");
  Key('k');
  Write("WORK.BIN", "x");
  Type("song");
  Then([this] { Write("song.mid", Bytes{'n', 'o'}); });
  Enter();
  Snap("message-box");
  Key('k');
  Esc();
  RunProgram();
  for (const char* name :
       {"settings-question", "compliancy-menu", "compression-menu", "prompt", "prompt-with-a-file",
        "sysex-question", "report", "dos-name-screen", "file-not-found", "message-box"})
    ExpectPicture(name, pictures[name]);
}

// Phase 2 as the user sees it halfway: the label, the clock and the track line. A key pressed
// then is seen once 30 of the merge's key tests have passed, and the screen is taken as it is
// read; any key but Esc and Tab lets the merge go on.
TEST_F(GoldenScreensTest, TheMergeOfAFormatOneFile) {
  Write("twotrack.mid", FormatOneSong());
  Type("n");
  Down();
  Enter();
  Snap("phase-2-merge");
  Key('x');
  keys.ReadyAfterPolls(30);
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Esc();
  RunProgram();
  ExpectPicture("phase-2-merge", pictures["phase-2-merge"]);
}

TEST_F(GoldenScreensTest, TheEarlierBuildsPrompt) {
  Write("Alpha.mid", Song(2));
  Type("n");
  Down();
  Snap("earlier-prompt-with-a-file");
  Esc();
  RunProgram(true);
  ExpectPicture("earlier-prompt-with-a-file", pictures["earlier-prompt-with-a-file"]);
}

}  // namespace
