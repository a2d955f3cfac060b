// The main screen of the current build: the prompt and its keys, the file list, the DOS-name
// copy, "File not found", the conversion of the chosen file and the clean-up at Esc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion_fixture.h"
#include "shell/window_table.h"
#include "shell_fixture.h"

namespace {

using platform::key::kDown;
using platform::key::kUp;

// 31 characters, printed from column 2 to column 32. After one blank the name field begins at
// column 34, which is why the tests read names at (34, 2). Positions are given as column, then
// row, both counted from 1.
constexpr const char* kPrompt = "Name of file to convert (.MID):";

// A test is a script: keys and checks are queued first, and they take effect in that order once
// RunProgram reads them. A check passed to Then sees the screen and the run as they stand after
// the keys queued before it. Files written outside a Then exist before the program starts.
struct MainScreenTest : ::testing::Test, ShellFixture {
  // Answers the settings question at start (no settings file: "GM", "Disabled").
  void Start() { Type("n"); }
  void ThenPrompt() {
    Then([this] {
      EXPECT_TRUE(MainInFront());
      EXPECT_EQ(Main(2, 2), kPrompt);
      EXPECT_EQ(Main(20, 11), "Press <ESC> to finish (TAB for Settings)");
    });
  }
  // Holds screen and state together: the name must be both echoed in the field and stored in
  // FileName, since some keys change one without the other.
  void ThenShows(const std::string& name) {
    // The name is captured by copy because the check runs long after this call has returned. A
    // captured reference would dangle by then.
    Then([=, this] {
      EXPECT_EQ(Main(34, 2), name);
      EXPECT_EQ(run->FileName, name);
    });
  }
  // What converting these MIDI bytes directly gives with the settings at start.
};

TEST_F(MainScreenTest, StartsWithTheWindowsTheListingAndThePrompt) {
  Write("song.mid", Song());
  // Queued before the answer to the settings question, so this sees the start-up screen while the
  // question waits. The listing file must already be written at that point.
  Then([this] {
    EXPECT_EQ(con.screen().Title(run->z.MainWindow), shell::kMainTitle);
    EXPECT_EQ(con.screen().Title(run->SettingsWindow), shell::kSettingsTitle);
    EXPECT_EQ(Settings(15, 6), "Change settings ? (Y = Yes/Any Key = No)");
    // The long listing: header lines first, the file's line with its long name at offset 44.
    std::string listing = Read("MID.TXT");
    EXPECT_EQ(listing.substr(0, 1), " ");
    EXPECT_NE(listing.find("SONG     MID"), std::string::npos) << listing;
    EXPECT_NE(listing.find(std::string(" song.mid\r\n")), std::string::npos) << listing;
  });
  Start();
  ThenPrompt();
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: GM");
    EXPECT_EQ(Settings(15, 3), "File Compression: Disabled");
    EXPECT_EQ(con.screen().CursorCol(), 34);
    EXPECT_EQ(con.screen().CursorRow(), 2);
    ASSERT_EQ(run->FileList.size(), 1u);
    EXPECT_EQ(run->FileList[0].ShortName, "SONG");
    EXPECT_EQ(run->FileList[0].LongName, "song.mid");
  });
  Esc();
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_FALSE(run->profile.earlierPhase1);
}

// One walk through a list of three files: the extended keys pressed and the name expected
// afterwards.
struct StepCase {
  const char* name;
  std::vector<int> scans;
  const char* shown;  // "" for nothing selected
};

class StepTest : public MainScreenTest, public ::testing::WithParamInterface<StepCase> {};

// The selection starts at -1. Down goes to entry 0 and Up goes to the last entry, so the first key
// needs its own cases besides the wraps at both ends. DownAround, for example, steps -1, 0, 1, 2,
// 0 and ends on a.mid.
TEST_P(StepTest, UpAndDownWrapAround) {
  for (const char* name : {"a.mid", "b.mid", "c.mid"}) Write(name, Song());
  Start();
  for (int scan : GetParam().scans) Ext(scan);
  ThenShows(GetParam().shown);
  Esc();
  RunProgram();
}

// The name of a case becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, StepTest,
                         ::testing::Values(StepCase{"DownFromStart", {kDown}, "a.mid"},
                                           StepCase{"UpFromStart", {kUp}, "c.mid"},
                                           StepCase{"DownOnLast", {kUp, kDown}, "a.mid"},
                                           StepCase{"UpOnFirst", {kDown, kUp}, "c.mid"},
                                           StepCase{"DownThrough", {kDown, kDown, kDown}, "c.mid"},
                                           StepCase{
                                               "DownAround", {kDown, kDown, kDown, kDown}, "a.mid"},
                                           StepCase{"OtherExtendedKeys", {75, 77, 71, 59}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// With an empty list there is no entry to wrap to: the selection must stay at -1, and Space has no
// name to copy into the field.
TEST_F(MainScreenTest, WithoutFilesUpAndDownDoNothing) {
  Start();
  Up();
  Down();
  Key(' ');
  Then([this] {
    EXPECT_TRUE(run->FileList.empty());
    EXPECT_EQ(run->selection, -1);
    EXPECT_EQ(Main(34, 2), "");
  });
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, TypingBackspaceAndPunctuation) {
  Start();
  Type("ab1");
  Then([this] {
    EXPECT_EQ(Main(34, 2), "ab1");
    EXPECT_EQ(run->FileName, "ab1");
    EXPECT_EQ(run->typingPos, 3u);
  });
  Backspace();
  Then([this] {
    EXPECT_EQ(Main(34, 2), "ab");  // the removed character is gone from the screen too
    EXPECT_EQ(run->FileName, "ab");
  });
  Type("Z");
  Then([this] { EXPECT_EQ(Main(34, 2), "abZ"); });
  // A refused key still ends the name at the typing position. Here that position is 3, the length
  // of the name, so the cut takes nothing away. The next two tests show where it does.
  Type("-_.!");  // refused: nothing echoed or stored
  Then([this] {
    EXPECT_EQ(Main(34, 2), "abZ");
    EXPECT_EQ(run->FileName, "abZ");
  });
  Key(' ');  // nothing selected: nothing happens
  Then([this] {
    EXPECT_EQ(Main(34, 2), "abZ");
    EXPECT_EQ(run->FileName, "abZ");
  });
  Backspace();
  Backspace();
  Backspace();
  Backspace();  // at typing position 0: nothing
  Then([this] {
    EXPECT_EQ(Main(34, 2), "");
    EXPECT_EQ(run->FileName, "");
    EXPECT_EQ(run->typingPos, 0u);
  });
  Esc();
  RunProgram();
}

// Selecting an entry copies its name but leaves the typing position at 0. The next key therefore
// works on the start of the copied name while the echo goes on behind it, so the stored name and
// the screen differ from here on.
TEST_F(MainScreenTest, TypingAfterASelectionCutsTheCopiedName) {
  Write("c.mid", Song());
  Start();
  Down();
  ThenShows("c.mid");
  Type("x");  // stored at typing position 0, echoed at the cursor
  Then([this] {
    EXPECT_EQ(run->FileName, "x");
    EXPECT_EQ(Main(34, 2), "c.midx");
  });
  // Space copies the selected name afresh and so brings field and FileName together again. The
  // typing position stays at 1, left there by the "x".
  Key(' ');  // the selected entry again
  ThenShows("c.mid");
  Type("_");  // refused, but the name ends at the typing position (1)
  Then([this] { EXPECT_EQ(run->FileName, "c"); });
  // With one file Down wraps onto the same entry and copies "c.mid" again. The refused "-" then
  // cuts it to "c" once more, which proves that the position is still 1.
  Down();  // the selection does not move the typing position
  Type("-");
  Then([this] { EXPECT_EQ(run->FileName, "c"); });
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, PunctuationEndsASelectedNameAtTypingPositionZero) {
  Write("c.mid", Song());
  Start();
  Down();
  Type("-");
  Then([this] {
    EXPECT_EQ(run->FileName, "");
    EXPECT_EQ(Main(34, 2), "c.mid");  // nothing echoed
  });
  Enter();  // an empty name: ".MID" is not found
  Then([this] { EXPECT_EQ(Main(32, 4), "File not found"); });
  // Any key dismisses the message. Without this one, the Esc below would be used up by it and the
  // program would go on waiting for a key.
  Key('k');
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, FileNameTakesFortyNineCharactersAndBackspaceFollowsTheWrap) {
  Start();
  // The field runs from column 34 to column 78, 45 characters, and the other 4 of the 49 go to row
  // 3. The three letters after them are dropped.
  Type(std::string(49, 'a') + "bcd");
  Then([this] {
    EXPECT_EQ(run->FileName, std::string(49, 'a'));
    EXPECT_EQ(Main(34, 2), std::string(45, 'a'));  // up to the right edge, then row 3
    EXPECT_EQ(Main(1, 3), std::string(4, 'a'));
  });
  // Four of these clear row 3 and the fifth must step back to column 78 of row 2, leaving 44
  // characters. The "Q" typed next lands in that column, which shows that the cursor followed.
  for (int i = 0; i < 5; ++i) Backspace();
  Then([this] {
    EXPECT_EQ(run->FileName, std::string(44, 'a'));
    EXPECT_EQ(Main(34, 2), std::string(44, 'a'));
    EXPECT_EQ(Main(1, 3), "");
  });
  Type("Q");
  Then([this] { EXPECT_EQ(Main(34, 2), std::string(44, 'a') + "Q"); });
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, ALongSelectedNameIsKeptWholeAndShownOverBlanks) {
  // 60 characters, more than the 49 that can be typed: the limit on typing does not apply to a
  // name copied from the list. 45 of them fit on row 2 and 15 go to row 3.
  const std::string name = "Long Name With Many Words In It For The Chooser Of Files.mid";
  Write(name, Song());
  Write("z.mid", Song());
  Start();
  Type("zzz");
  Down();
  Then([=, this] {
    EXPECT_EQ(run->FileName, name);
    EXPECT_EQ(Main(34, 2), name.substr(0, 45));
    EXPECT_EQ(Main(1, 3), name.substr(45));
  });
  Down();  // a shorter name: 47 blanks cover the rest of row 2 and wrap onto row 3
  Then([=, this] {
    EXPECT_EQ(run->FileName, "z.mid");
    EXPECT_EQ(Main(34, 2), "z.mid");
    // From column 34 on, 45 of the 47 blanks fill row 2 and the last two cover columns 1 and 2 of
    // row 3. Column 3 keeps what the long name left there, its character at index 45 + 2 = 47.
    EXPECT_EQ(Cells(run->z.MainWindow, 1, 3, 3), "  " + name.substr(47, 1));
  });
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, TabRunsTheSettingsAgain) {
  Start();
  Type("ab");
  Tab();
  Then([this] {
    EXPECT_EQ(Settings(15, 6), "Change settings ? (Y = Yes/Any Key = No)");
    EXPECT_EQ(Main(2, 2), "");  // the main window was cleared
    EXPECT_EQ(Main(34, 2), "");
  });
  // The "y" accepts the offer to change the settings and the two digits choose the new values,
  // checked below.
  Type("y21");
  ThenPrompt();
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: GS");
    EXPECT_EQ(Settings(15, 3), "File Compression: Enabled (Fixed)");
    EXPECT_EQ(run->FileName, "ab");  // kept; the typing position starts again at 0
    EXPECT_EQ(run->typingPos, 0u);
  });
  Esc();
  RunProgram();
}

TEST_F(MainScreenTest, ConvertsTheSelectedEntryUnderItsBaseName) {
  Bytes tune = Song(5);
  Write("Tune.Mid", tune);
  Write("other.mid", Song(3));
  Start();
  // Up from no selection takes the last entry, so this also tests the sort order: by plain
  // character codes "Tune.Mid" would come first and Up would give other.mid.
  Up();  // (names sort without regard to case: other.mid, Tune.Mid)
  ThenShows("Tune.Mid");
  Enter();
  // The extension in the list, ".Mid", is replaced by ".MID" for the input and ".SNT" for the
  // output, while the base name keeps its case.
  Then([this] {
    EXPECT_EQ(run->InputName, "Tune.MID");
    EXPECT_EQ(run->OutputName, "Tune.SNT");
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
    EXPECT_EQ(Main(23, 7),
              "Original MIDI file size......: " + std::to_string(Read("Tune.Mid").size()));
  });
  Key('k');
  // Back at the prompt, the name cleared and the selection kept.
  ThenPrompt();
  Then([this] {
    EXPECT_EQ(run->FileName, "");
    EXPECT_EQ(Main(33, 5), "");
    EXPECT_EQ(run->selection, 1);
  });
  // The kept selection is 1, the last of two entries, so Down wraps to entry 0.
  Down();
  ThenShows("other.mid");
  Esc();
  RunProgram();
  EXPECT_TRUE(HostFileExists("Tune.SNT"));
  // Compared after the program has ended, so the output must also have survived the clean-up at
  // Esc.
  EXPECT_EQ(HostBytes("Tune.SNT"), ConvertedDirectly(tune));
}

TEST_F(MainScreenTest, EightCharactersOpenDirectlyNineAskForADosName) {
  Write("eightchr.mid", Song());
  Write("ninechars.mid", Song());
  Start();
  Type("eightchr");
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Type("ninechars");
  Enter();
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Enter DOS compatible filename (8 characters)");
    EXPECT_EQ(Settings(15, 3), "ninechars.MID");
  });
  // The first Esc leaves the DOS-name screen for the prompt, the second ends the program.
  Esc();
  Esc();
  RunProgram();
  EXPECT_TRUE(HostFileExists("eightchr.SNT"));
  EXPECT_FALSE(dir.Exists("ninechars.SNT"));
}

TEST_F(MainScreenTest, DosNameScreen) {
  const Bytes longSong = Song(12);
  Write("SHORT.MID", Song(2));  // in the way of the DOS name chosen below
  Write("Very Long Name.mid", longSong);
  Start();
  Down();
  Down();
  ThenShows("Very Long Name.mid");
  Enter();
  Then([this] {
    EXPECT_TRUE(con.screen().IsFront(run->SettingsWindow));
    EXPECT_EQ(Settings(15, 2), "Enter DOS compatible filename (8 characters)");
    EXPECT_EQ(Settings(15, 3), "Very Long Name.MID");
    EXPECT_EQ(Settings(15, 5), ">");
  });
  Esc();  // back to the prompt
  ThenPrompt();
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: GM");
    EXPECT_EQ(run->FileName, "Very Long Name");
  });
  // The name is now stored without its extension, and Enter must lead to the same DOS-name screen
  // as before.
  Enter();  // the same name once more
  // One case for each kind of refusal: a dot, ten characters, a path separator, the parent
  // directory, a wildcard, a pipe, a quote, a control character and an empty entry. In "\x01z" the
  // escape ends before the "z" because that is no hex digit; a letter from a to f would become
  // part of it.
  for (const char* bad : {"bad.nm", "waytoolong", "a/b", "..", "a*", "x|y", "q\"", "\x01z", ""}) {
    Type(bad);
    Enter();
    Then([=, this] {
      EXPECT_EQ(Settings(15, 2), "Enter DOS compatible filename (8 characters)") << bad;
      EXPECT_EQ(Settings(15, 3), "Very Long Name.MID") << bad;
      EXPECT_EQ(Settings(15, 5), ">") << bad;
    });
  }
  // Another file of the entered name is the user's: it is neither replaced nor deleted.
  Type("short");
  Enter();
  // "short" meets SHORT.MID, so the test for an existing file has to disregard case.
  Then([this] {
    EXPECT_TRUE(con.screen().IsFront(run->z.MessageWindow));
    EXPECT_EQ(At(run->z.MessageWindow, 5, 2), "short.MID already exists");
  });
  Key('k');
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Enter DOS compatible filename (8 characters)");
    EXPECT_EQ(Settings(15, 5), ">");
  });
  Type("LONGCOPY");
  Enter();
  // While the result is on the screen the copy is still there and holds the whole song. Its
  // deletion can be checked after the run.
  Then([=, this] {
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
    EXPECT_EQ(Main(23, 7), "Original MIDI file size......: " + std::to_string(longSong.size()));
    EXPECT_TRUE(run->temporaryCopy);
    EXPECT_EQ(HostBytes("LONGCOPY.MID"), longSong);
  });
  Key('k');
  ThenPrompt();
  Esc();
  RunProgram();
  EXPECT_FALSE(HostFileExists("LONGCOPY.MID"));  // the copy is deleted after the conversion
  EXPECT_EQ(HostBytes("SHORT.MID"), Song(2));
  EXPECT_FALSE(HostFileExists("SHORT.SNT"));
  EXPECT_EQ(HostBytes("Very Long Name.mid"), longSong);
  EXPECT_EQ(HostBytes("LONGCOPY.SNT"), ConvertedDirectly(longSong));
}

TEST_F(MainScreenTest, ATypedLongNameIsCopiedWhenNothingIsSelected) {
  const Bytes song = Song(6);
  Write("LongTypedName.mid", song);
  Start();
  // Thirteen characters in another case than the file's. With no entry selected, the source of the
  // copy has to be found from the typed name alone.
  Type("longtypedname");
  Enter();
  Type("typed");
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Esc();
  RunProgram();
  EXPECT_FALSE(HostFileExists("typed.MID"));
  EXPECT_EQ(HostBytes("typed.SNT"), ConvertedDirectly(song));
  EXPECT_TRUE(HostFileExists("LongTypedName.mid"));
}

TEST_F(MainScreenTest, TheEntrysOwnShortNameIsNeitherCopiedNorDeleted) {
  const Bytes song = Song(4);
  Write("Very Long Name.mid", song);
  Start();
  Down();
  Enter();
  // This is the listing's short name for the selected file itself. Treating it as a temporary copy
  // would end with the user's own file being deleted, so temporaryCopy must stay false. The output
  // still takes the entered name.
  Type("VERYLO~1");
  Enter();
  Then([this] {
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
    EXPECT_FALSE(run->temporaryCopy);
  });
  Key('k');
  Esc();
  RunProgram();
  EXPECT_EQ(HostBytes("Very Long Name.mid"), song);
  EXPECT_EQ(HostBytes("VERYLO~1.SNT"), ConvertedDirectly(song));
}

TEST_F(MainScreenTest, FileNotFoundThenEnterTriesTheSameNameAgain) {
  const Bytes song = Song(3);
  Start();
  Type("nosuch");
  Enter();
  Then([this] {
    EXPECT_TRUE(MainInFront());
    EXPECT_EQ(Main(32, 4), "File not found");
    // Cells keeps the blanks. The message is padded to 40 characters, exactly the length of the
    // "Press <ESC> to finish" line it replaces, so nothing of that line shows at its sides.
    EXPECT_EQ(Cells(run->z.MainWindow, 20, 11, 40), "       Press any key to continue        ");
  });
  // If the second code stayed behind, the prompt would read it as a typed letter and the name
  // would no longer be "nosuch".
  Down();  // both codes of an extended key are read
  ThenPrompt();
  Then([=, this] {
    EXPECT_EQ(Main(32, 4), "");
    EXPECT_EQ(run->FileName, "nosuch");
    // Written from within the check, so the file appears between the two attempts: the first Enter
    // must miss it and the second must find it.
    Write("nosuch.mid", song);
  });
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Esc();
  RunProgram();
  EXPECT_EQ(HostBytes("nosuch.SNT"), ConvertedDirectly(song));
}

TEST_F(MainScreenTest, EscDeletesTheWorkFilesOnly) {
  for (const char* name :
       {"SONTRA.BIN", "TEMPO.BIN", "MF1TO0.BIN", "OLD.SNT", "ZIPPER.TMP", "ZIPPER2.TMP"})
    Write(name, "x");
  // Shows that the listing exists before the keys are read. Otherwise its absence at the end would
  // prove nothing about the clean-up.
  Then([this] { EXPECT_TRUE(HostFileExists("MID.TXT")); });
  Start();
  Esc();
  RunProgram();
  // What a stopped compression leaves goes with the others; the merge's file after an abort
  // stays.
  for (const char* name : {"SONTRA.BIN", "TEMPO.BIN", "MID.TXT", "ZIPPER.TMP", "ZIPPER2.TMP"})
    EXPECT_FALSE(HostFileExists(name)) << name;
  EXPECT_TRUE(HostFileExists("MF1TO0.BIN"));
  EXPECT_TRUE(HostFileExists("OLD.SNT"));
  // The screen is left clear.
  EXPECT_TRUE(con.screen().IsFront(platform::kFullScreen));
  // RowText counts rows from 0, unlike the window positions. It returns the full width, so a blank
  // row is compared with a string of blanks.
  for (int row = 0; row < platform::kScreenRows; ++row)
    EXPECT_EQ(con.screen().RowText(row), std::string(platform::kScreenCols, ' ')) << row;
}

TEST_F(MainScreenTest, TheListKeepsTheFirstSixtyOne) {
  for (int i = 0; i < 70; ++i) {
    char name[16];
    // Two digits with a leading zero make the order by name the same as the order by number. The
    // 61 entries kept are then f00 to f60, and Up from no selection shows the last of them.
    std::snprintf(name, sizeof name, "f%02d.mid", i);
    Write(name, Song(1));
  }
  Start();
  Up();
  ThenShows("f60.mid");
  Down();
  ThenShows("f00.mid");
  Then([this] { EXPECT_EQ(run->FileList.size(), 61u); });
  Esc();
  RunProgram();
}

// ---------------------------------------------------------------------------------------------
// The listing's lines, as the chooser reads them.

struct ListingTest : ::testing::Test, ShellFixture {
  // Pads the short name and extension with blanks to 44 characters, so that the long name starts
  // at offset 44. An empty long name leaves just the blanks and the line end.
  static std::string Line(const std::string& shortPart, const std::string& longName) {
    std::string line = shortPart;
    line.resize(44, ' ');
    return line + longName + "\r\n";
  }
};

TEST_F(ListingTest, ReadsTheLongLayout) {
  const std::string longName(120, 'n');
  // The headings, the blank line, "File Not Found" and the total must yield no entries, and the
  // one in the middle must not stop the reading. The rest of the overlong line must not turn up as
  // an entry either, which the count of four checks.
  Write("MID.TXT", " Volume in drive C has no label\r\n Directory of /x\r\n\r\n" +
                       Line("SONG     MID", "Song.mid") + "File Not Found\r\n" +
                       Line("AB       MID", "") + Line("LONGNA~1 MID", longName) +
                       Line("X1234567 MID", "tail") + "        1 file(s)\r\n");
  ReadFileList(*run);
  ASSERT_EQ(run->FileList.size(), 4u);
  EXPECT_EQ(run->FileList[0].ShortName, "SONG");
  EXPECT_EQ(run->FileList[0].LongName, "Song.mid");
  EXPECT_EQ(run->FileList[1].ShortName, "AB");
  EXPECT_EQ(run->FileList[1].LongName, "");  // a line of 45 characters
  EXPECT_EQ(run->FileList[2].ShortName, "LONGNA~1");
  EXPECT_EQ(run->FileList[2].LongName, longName.substr(0, 97));  // 142 characters of the line
  EXPECT_EQ(run->FileList[3].ShortName, "X1234567");
  EXPECT_EQ(run->FileList[3].LongName, "tail");
}

TEST_F(ListingTest, WithoutAListingTheListIsEmpty) {
  // An entry from an earlier reading: it has to go even though there is no MID.TXT to read.
  run->FileList.push_back({"OLD", "old.mid"});
  ReadFileList(*run);
  EXPECT_TRUE(run->FileList.empty());
}

// ---------------------------------------------------------------------------------------------
// The one-line input field, on the full screen.

struct EditLineTest : ::testing::Test, ShellFixture {
  std::string Field() const { return At(platform::kFullScreen, 15, 5); }
  // Runs the field over the queued keys and returns 1 for Enter or 0 for Esc. The text is
  // replaced, whatever it held before. Requiring all keys to be used lets a test queue a second
  // script and call this again.
  int Edit(std::string& text) {
    int result = shell::EditLine(*run, text, 15, 5);
    EXPECT_TRUE(keys.Exhausted());
    return result;
  }
};

TEST_F(EditLineTest, TypingBackspaceSpaceAndEnter) {
  Then([this] { EXPECT_EQ(Cells(platform::kFullScreen, 15, 5, 51), ">" + std::string(50, ' ')); });
  // The field takes a dot, which the main prompt refuses. Judging the finished DOS name is left to
  // the caller.
  Type("a.b");
  Then([this] { EXPECT_EQ(Field(), ">a.b"); });
  Backspace();
  Then([this] { EXPECT_EQ(Field(), ">a."); });
  Backspace();
  Backspace();
  Backspace();  // nothing left to remove
  Type("xy");
  // Space adds nothing to the text, which comes back as "xy".
  Key(' ');
  Then([this] { EXPECT_EQ(Field(), "xy"); });  // over the ">"
  Enter();
  std::string text = "old";
  EXPECT_EQ(Edit(text), 1);
  EXPECT_EQ(text, "xy");
}

TEST_F(EditLineTest, TabStartsAgainAndEscClears) {
  con.GotoXY(1, 1);
  con.Print("above");
  Type("abc");
  // Tab drops the text typed so far and clears the whole screen, including the line printed above
  // the field, before the field is shown anew.
  Tab();
  Then([this] {
    EXPECT_EQ(At(platform::kFullScreen, 1, 1), "");
    EXPECT_EQ(Field(), ">");
  });
  Type("d");
  Esc();
  std::string text;
  EXPECT_EQ(Edit(text), 0);
  // Read from column 1, so this covers all of the field's row, ">" included.
  EXPECT_EQ(At(platform::kFullScreen, 1, 5), "");
}

TEST_F(EditLineTest, StopsAtFortyNineAndKeepsBothCodesOfAnExtendedKey) {
  Type(std::string(55, 'q'));
  Enter();
  std::string text;
  EXPECT_EQ(Edit(text), 1);
  EXPECT_EQ(text, std::string(49, 'q'));
  EXPECT_EQ(Field(), ">" + std::string(49, 'q'));

  Type("a");
  Up();
  Enter();
  EXPECT_EQ(Edit(text), 1);
  // Up arrives as a zero followed by 72, the letter H, and both are stored as characters. The
  // explicit length 3 is needed because a string built from the literal alone would end at the
  // zero and hold just "a".
  EXPECT_EQ(text, std::string("a\0H", 3));
}

}  // namespace
