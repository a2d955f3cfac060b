// The earlier build: its banner, settings file and defaults, bare listing, keys, name rule and
// clean-up.
#include <gtest/gtest.h>

#include <string>

#include "conversion_fixture.h"
#include "shell/window_table.h"
#include "shell_fixture.h"

namespace {

constexpr const char* kCfg = "SONTRA.CFG";

// The tests are scripts: Type, Tab, Up, Enter, Esc and the like line up keys, and Then lines up a
// check at that point. RunProgram(true) plays them in order, so the script must be complete, with
// an Esc to leave the prompt, before it is called.
struct SontraTest : ::testing::Test, ShellFixture {
  // Both labels are 18 characters wide, so the size adds just the cells of the value. Callers pass
  // the padding too, as in "GM  ". The strings are captured by copy because the check runs after
  // this call has returned.
  void ThenQuestion(const std::string& compliancy, const std::string& compression) {
    Then([=, this] {
      EXPECT_EQ(Cells(run->SettingsWindow, 15, 2, 18 + compliancy.size()),
                "Midi Compliancy.: " + compliancy);
      EXPECT_EQ(Cells(run->SettingsWindow, 15, 3, 18 + compression.size()),
                "File Compression: " + compression);
      EXPECT_EQ(Settings(15, 6), "Change settings ? (Y = Yes/Any Key = No)");
    });
  }
  void ThenPrompt() {
    Then([this] {
      EXPECT_EQ(Main(2, 2), "Name of file to convert (.MID):");
      EXPECT_EQ(Main(20, 11), "Press <ESC> to finish (TAB for Settings)");
    });
  }
};

TEST_F(SontraTest, HasItsOwnBannerAndSettingsFile) {
  // Both values differ from the defaults, which the dialog below shows as GM and Disabled, so
  // reading the wrong file would be seen.
  const std::string current = "MidiCompliancy=3\r\nFileCompression=2\r\n";
  Write("MID2SNT.CFG", current);
  Then([this] {
    EXPECT_EQ(con.screen().Title(run->z.MainWindow), shell::kEarlierMainTitle);
    EXPECT_EQ(con.screen().Title(run->z.MainWindow), " MIDI to SONTRA File Converter V1.0d ");
    EXPECT_EQ(con.screen().Title(run->SettingsWindow), shell::kSettingsTitle);
  });
  ThenQuestion("GM  ", "Disabled           ");  // the current build's file is not read
  // y agrees to the change, 1 answers the compliancy and 2 the compression; the file must hold the
  // same two digits after the run.
  Type("y12");
  ThenPrompt();
  Esc();
  EXPECT_EQ(RunProgram(true), 0);
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=1\r\nFileCompression=2\r\n");
  EXPECT_EQ(Read("MID2SNT.CFG"), current);
  EXPECT_TRUE(run->profile.earlierPhase1);
}

TEST_F(SontraTest, AMissingKeyLineTakesTheDefaultEveryTime) {
  Write(kCfg, "FileCompression=2\r\n");
  ThenQuestion("GM  ", "Enabled (Automatic)");
  Type("y3");
  Esc();  // compliancy 3 in force until the next dialog
  Then([this] { EXPECT_EQ(run->MidiCompliancy, 3); });
  Tab();
  ThenQuestion("GM  ", "Enabled (Automatic)");  // back to the default, not the value in force
  Type("n");
  // The file is swapped between two dialogs of one run: now the compression line is the missing
  // one, and its 2 from before must not linger.
  Then([this] { Write(kCfg, "MidiCompliancy=2\r\n"); });
  Tab();
  ThenQuestion("GS  ", "Disabled           ");
  Type("n");
  Esc();
  RunProgram(true);
}

TEST_F(SontraTest, CarriedOverLinesAreWrittenBackAsRead) {
  // Lines that are not settings, with CR LF, a bare LF, an empty line and a last line with no
  // ending. The first is 8 characters long, so the cut at 8 puts the compression line right after
  // the note.
  const std::string others = "# note\r\nunix line\n\r\nlast";
  auto file = [&](int compliancy, int compression) {
    return "MidiCompliancy=" + std::to_string(compliancy) + "\r\n" + others.substr(0, 8) +
           "FileCompression=" + std::to_string(compression) + "\r\n" + others.substr(8);
  };
  Write(kCfg, file(2, 1));
  ThenQuestion("GS  ", "Enabled (Fixed)    ");
  Type("y30");
  // Checked during the run: the answers are on disk once the dialog is done, not only at exit.
  Then([=, this] { EXPECT_EQ(Read(kCfg), file(3, 0)); });
  Tab();
  Type("y21");
  Esc();
  RunProgram(true);
  EXPECT_EQ(Read(kCfg), file(2, 1));
}

TEST_F(SontraTest, NoFileGetsBothKeyLines) {
  Type("y02");
  Esc();
  RunProgram(true);
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=0\r\nFileCompression=2\r\n");
}

TEST_F(SontraTest, TheBareListingGivesEntriesWithTheirLineFeed) {
  const Bytes song = Song(4);
  Write("b.mid", Song(2));
  Write("A.MID", song);
  Write("c d e f g.mid", Song(3));
  Then([this] { EXPECT_EQ(Read("MID.TXT"), "A.MID\r\nb.mid\r\nc d e f g.mid\r\n"); });
  Type("n");
  Up();
  Then([this] {
    EXPECT_EQ(run->FileName, "c d e f g.mid\n");
    EXPECT_EQ(Main(34, 2), "c d e f g.mid");
    EXPECT_EQ(con.screen().CursorCol(), 1);  // the line feed moved the cursor
    EXPECT_EQ(con.screen().CursorRow(), 3);
  });
  Up();
  Then([this] {
    EXPECT_EQ(run->FileName, "b.mid\n");
    EXPECT_EQ(Main(34, 2), "b.mid");  // 15 blanks covered the longer name
  });
  Up();
  Enter();
  Then([this] {
    // The line feed kept in FileName is gone from the input name, and the output name trades .MID
    // for .SNT.
    EXPECT_EQ(run->InputName, "A.MID");
    EXPECT_EQ(run->OutputName, "A.SNT");
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
  });
  Key('k');
  ThenPrompt();
  Then([this] { EXPECT_EQ(run->FileName, ""); });
  Esc();
  RunProgram(true);
  EXPECT_EQ(HostBytes("A.SNT"), ConvertedDirectly(song));
}

// Of f000 to f109 the list ends at f100. Up reaches that last entry and Down wraps from it to
// f000, so the nine names past the limit cannot be selected.
TEST_F(SontraTest, TheListKeepsTheFirstHundredAndOne) {
  for (int i = 0; i < 110; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.mid", i);
    Write(name, Song(1));
  }
  Type("n");
  Up();
  Then([this] {
    EXPECT_EQ(run->FileList.size(), 101u);
    EXPECT_EQ(run->FileName, "f100.mid\n");
  });
  Down();
  Then([this] { EXPECT_EQ(run->FileName, "f000.mid\n"); });
  Esc();
  RunProgram(true);
}

TEST_F(SontraTest, ListingLinesLongerThanNineteenKeepTheirFirstNineteen) {
  // ReadFileList is called directly here, with no RunProgram to choose the profile, so the test
  // sets it first.
  run->profile = shell::EarlierBuild();
  const std::string fits = "abcdefghijklmn.mid";     // 18, with its line feed 19
  const std::string noRoom = "abcdefghijklmno.mid";  // 19: the line feed is cut off
  const std::string tooLong = "a_very_long_file_name.mid";
  Write("MID.TXT", fits + "\r\n" + noRoom + "\r\n" + tooLong + "\r\nz.mid\r\n");
  shell::ReadFileList(*run);
  ASSERT_EQ(run->FileList.size(), 4u);
  EXPECT_EQ(run->FileList[0].LongName, fits + "\n");
  EXPECT_EQ(run->FileList[1].LongName, noRoom);
  // The rest of the 25-character name is dropped, not read as an entry of its own; otherwise the
  // list would hold more than four.
  EXPECT_EQ(run->FileList[2].LongName, tooLong.substr(0, 19));
  EXPECT_EQ(run->FileList[3].LongName, "z.mid\n");
  for (const auto& e : run->FileList) EXPECT_EQ(e.ShortName, "");
}

TEST_F(SontraTest, EveryKeyIsTakenOnThePrompt) {
  const Bytes song = Song(5);
  Write("ab-c_d.mid", song);
  Type("n");
  Type("ab-c_d");
  Then([this] {
    EXPECT_EQ(Main(34, 2), "ab-c_d");
    EXPECT_EQ(run->FileName, "ab-c_d");
  });
  // Were the ! ignored, Backspace would take the d and leave "ab-c_".
  Type("!");
  Backspace();
  Then([this] {
    EXPECT_EQ(Main(34, 2), "ab-c_d");
    EXPECT_EQ(run->FileName, "ab-c_d");
  });
  Enter();
  Then([this] {
    EXPECT_EQ(run->OutputName, "ab-c_d.SNT");
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
  });
  Key('k');
  Esc();
  RunProgram(true);
  EXPECT_EQ(HostBytes("ab-c_d.SNT"), ConvertedDirectly(song));
}

TEST_F(SontraTest, NineCharactersAreAnInvalidFilename) {
  Write("abcdefghi.mid", Song());
  Type("n");
  Type("abcdefghi");
  Enter();
  Then([this] {
    EXPECT_EQ(Main(32, 4), "Invalid Filename");
    EXPECT_EQ(Cells(run->z.MainWindow, 20, 11, 40), "       Press any key to continue        ");
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: GM");  // no DOS-name screen
  });
  Down();  // both codes are read
  ThenPrompt();
  Then([this] { EXPECT_EQ(run->FileName, "abcdefghi"); });
  Down();  // the selected entry too
  Enter();
  Then([this] { EXPECT_EQ(Main(32, 4), "Invalid Filename"); });
  Key('k');
  Esc();
  RunProgram(true);
  EXPECT_FALSE(dir.Exists("abcdefghi.SNT"));
}

TEST_F(SontraTest, FileNotFoundKeepsTheInputNameForTheNextEnter) {
  const Bytes song = Song(2);
  Type("n");
  Type("gone");
  Enter();
  Then([this] { EXPECT_EQ(Main(32, 4), "File not found"); });
  Key('k');
  Then([=, this] {
    // The extension is added to the typed name and stays there, so the second Enter must not add
    // it again, and gone.MID must match the file gone.mid despite the case.
    EXPECT_EQ(run->FileName, "gone.MID");
    Write("gone.mid", song);
  });
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Esc();
  RunProgram(true);
  EXPECT_EQ(HostBytes("gone.SNT"), ConvertedDirectly(song));
}

TEST_F(SontraTest, EscLeavesTempoBin) {
  Write("song.mid", Song());
  Type("n");
  Type("song");
  Enter();
  Then([this] { EXPECT_TRUE(HostFileExists("TEMPO.BIN")); });
  Key('k');
  // Planted after the conversion and just before Esc, so that their absence below is the work of
  // the clean-up at exit.
  Then([this] {
    Write("SONTRA.BIN", "x");
    Write("ZIPPER.TMP", "x");
  });
  Esc();
  RunProgram(true);
  EXPECT_TRUE(HostFileExists("TEMPO.BIN"));
  EXPECT_FALSE(HostFileExists("SONTRA.BIN"));
  EXPECT_FALSE(HostFileExists("ZIPPER.TMP"));
  EXPECT_FALSE(HostFileExists("MID.TXT"));
  EXPECT_TRUE(HostFileExists("song.SNT"));
}

}  // namespace
