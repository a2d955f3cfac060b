// The settings dialog and the settings file, driven through the program's start and Tab.
#include <gtest/gtest.h>

#include <string>

#include "scripted_user.h"

namespace {

constexpr const char* kCfg = "MID2SNT.CFG";

struct SettingsTest : ::testing::Test, ScriptedUser {
  // Ends the program at the main prompt.
  void Finish() {
    Then([this] { EXPECT_EQ(Main(2, 2), scripted_user::kPrompt); });
    Esc();
  }
};

struct AnswerCase {
  const char* name;
  int key;
};

class NoFileAnswerTest : public SettingsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(NoFileAnswerTest, ShowsTheDefaultsAndWritesNothing) {
  ThenQuestion("GM  ", "Disabled           ");
  Key(GetParam().key);
  Finish();
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_FALSE(HostFileExists(kCfg));
  EXPECT_EQ(run->MidiCompliancy, 1);
  EXPECT_EQ(run->FileCompression, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, NoFileAnswerTest,
                         ::testing::Values(AnswerCase{"n", 'n'}, AnswerCase{"N", 'N'},
                                           AnswerCase{"Esc", 27}, AnswerCase{"Enter", 13},
                                           AnswerCase{"digit", '1'}, AnswerCase{"Space", ' '}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, YesThreeTwoWritesTheThirtySevenByteFile) {
  Type("y");
  Then([this] {
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 2, 18), "MIDI Compliancy = ");
    EXPECT_EQ(Settings(15, 3), "0 - None");
    EXPECT_EQ(Settings(15, 4), "1 - GM");
    EXPECT_EQ(Settings(15, 5), "2 - GS");
    EXPECT_EQ(Settings(15, 6), "3 - XG");
    EXPECT_EQ(con.screen().CursorCol(), 33);  // after the prompt, where the key is echoed
  });
  Type("3");
  Then([this] {
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 2, 19), "File Compression = ");
    EXPECT_EQ(Settings(15, 3), "0 - Disabled");
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 4, 20), "1 - Enabled (Fixed) ");
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 5, 24), "2 - Enabled (Automatic) ");
    EXPECT_EQ(Settings(15, 6), "");
  });
  Type("2");
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: XG");
    EXPECT_EQ(Settings(15, 3), "File Compression: Enabled (Automatic)");
  });
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=3\r\nFileCompression=2\r\n");
  EXPECT_EQ(Read(kCfg).size(), 37u);
  EXPECT_EQ(run->MidiCompliancy, 3);
  EXPECT_EQ(run->FileCompression, 2);
}

TEST_F(SettingsTest, AnEmptyFileIsLikeAMissingOne) {
  Write(kCfg, "");
  ThenQuestion("GM  ", "Disabled           ");
  Type("y00");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=0\r\nFileCompression=0\r\n");
}

TEST_F(SettingsTest, AnExtendedKeyAsksAgainAndMenusShowThemselvesAgain) {
  Write(kCfg, "MidiCompliancy=2\r\nFileCompression=1\r\n");
  ThenQuestion("GS  ", "Enabled (Fixed)    ");
  Up();  // not an answer: the question comes again
  ThenQuestion("GS  ", "Enabled (Fixed)    ");
  Type("y");
  Down();  // in a menu: the menu comes again
  Then([this] { EXPECT_EQ(Settings(15, 6), "3 - XG"); });
  Type("1");
  Ext(platform::key::kRight);
  Then([this] { EXPECT_EQ(Cells(run->SettingsWindow, 15, 2, 19), "File Compression = "); });
  Type("0");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=1\r\nFileCompression=0\r\n");
}

TEST_F(SettingsTest, KeyNotOfferedInTheCompliancyMenuReturnsToTheQuestion) {
  const std::string file = "MidiCompliancy=2\r\nFileCompression=1\r\n";
  Write(kCfg, file);
  for (const char* key : {"4", "x", "-"}) {
    Type("y");
    Type(key);
    ThenQuestion("GS  ", "Enabled (Fixed)    ");
  }
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), file);
  EXPECT_EQ(run->MidiCompliancy, 2);
}

TEST_F(SettingsTest, EscInTheCompliancyMenuChangesNothing) {
  const std::string file = "MidiCompliancy=2\r\nFileCompression=1\r\n";
  Write(kCfg, file);
  Type("y");
  Esc();
  Then([this] { EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: GS"); });
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), file);
}

TEST_F(SettingsTest, EscInTheCompressionMenuKeepsTheCompliancyUntilTheNextTab) {
  const std::string file = "MidiCompliancy=2\r\nFileCompression=1\r\n";
  Write(kCfg, file);
  Type("y0");
  Esc();
  Then([this] {
    EXPECT_EQ(run->MidiCompliancy, 0);  // in force for the next conversion
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: None");
    EXPECT_EQ(Read(kCfg), "MidiCompliancy=2\r\nFileCompression=1\r\n");
  });
  Tab();
  ThenQuestion("GS  ", "Enabled (Fixed)    ");  // reloaded from the file
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), file);
  EXPECT_EQ(run->MidiCompliancy, 2);
}

TEST_F(SettingsTest, KeyNotOfferedInTheCompressionMenuKeepsTheNewCompliancy) {
  const std::string file = "MidiCompliancy=2\r\nFileCompression=1\r\n";
  Write(kCfg, file);
  Type("y3");
  Type("9");
  ThenQuestion("XG  ", "Enabled (Fixed)    ");
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), file);
  EXPECT_EQ(run->MidiCompliancy, 3);
}

TEST_F(SettingsTest, OtherLinesSurviveInPlaceWhereverTheyStand) {
  std::string before = "# first\r\n";
  std::string after;
  for (int i = 0; i < 60; ++i) after += "line " + std::to_string(i) + "\r\n";
  const std::string longLine = std::string(150, 'L') + "\r\n";  // read in pieces of 98
  Write(kCfg, before + "MidiCompliancy=2\r\n; between\r\nFileCompression=1\r\n" + after + longLine +
                  "\r\nno line feed");
  ThenQuestion("GS  ", "Enabled (Fixed)    ");
  Type("y10");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), before + "MidiCompliancy=1\r\n; between\r\nFileCompression=0\r\n" + after +
                            longLine + "\r\nno line feed");
}

TEST_F(SettingsTest, CompressionLineFirstStaysFirst) {
  Write(kCfg, "FileCompression=2\r\nMidiCompliancy=0\r\n");
  ThenQuestion("None", "Enabled (Automatic)");
  Type("y31");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "FileCompression=1\r\nMidiCompliancy=3\r\n");
}

// A rewrite changes the two values and nothing else the user wrote: line ends of any kind,
// comments that name a key, long lines, NUL bytes. A key with no line of its own gets one.
struct RewriteCase {
  const char* name;
  std::string file, answers, want;
};

class RewriteTest : public SettingsTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteTest, ChangesOnlyTheTwoValues) {
  Write(kCfg, GetParam().file);
  Type(GetParam().answers);
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), GetParam().want);
}

const std::string kLongLine(300, 'L');

INSTANTIATE_TEST_SUITE_P(
    Files, RewriteTest,
    ::testing::Values(
        RewriteCase{"UnixLineEnds", "MidiCompliancy=2\nFileCompression=1\nnote\n", "y20",
                    "MidiCompliancy=2\nFileCompression=0\nnote\n"},
        RewriteCase{"CarriageReturnsAlone", "MidiCompliancy=2\rFileCompression=1\r# my note\r",
                    "y00", "MidiCompliancy=0\rFileCompression=0\r# my note\r"},
        RewriteCase{"ACommentNamingAKey",
                    "# MidiCompliancy=3 is XG\r\nMidiCompliancy=1\r\nFileCompression=0\r\n", "y21",
                    "# MidiCompliancy=3 is XG\r\nMidiCompliancy=2\r\nFileCompression=1\r\n"},
        RewriteCase{"AKeyAfterALongLine",
                    kLongLine + "\r\nMidiCompliancy=1\r\nFileCompression=0\r\n", "y30",
                    kLongLine + "\r\nMidiCompliancy=3\r\nFileCompression=0\r\n"},
        RewriteCase{"ANulInALine",
                    std::string("ab\0cd\r\nMidiCompliancy=1\r\nFileCompression=0\r\n", 44), "y11",
                    std::string("ab\0cd\r\nMidiCompliancy=1\r\nFileCompression=1\r\n", 44)},
        RewriteCase{"OnlyComments", "; mine\r\n; also mine\r\n", "y22",
                    "MidiCompliancy=2\r\nFileCompression=2\r\n; mine\r\n; also mine\r\n"},
        RewriteCase{"ValuesOfTwoDigits", "MidiCompliancy=12\r\nFileCompression=7\r\n", "y01",
                    "MidiCompliancy=0\r\nFileCompression=1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadValueCase {
  const char* name;
  const char* file;
  const char* compliancy;   // shown at the question
  const char* compression;  // (1 and 1 at program start)
};

class BadValueTest : public SettingsTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadValueTest, LeavesTheSettingAsIfTheLineWereMissing) {
  Write(kCfg, GetParam().file);
  ThenQuestion(GetParam().compliancy, GetParam().compression);
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadValueTest,
    ::testing::Values(
        BadValueCase{"FourIsNoCompliancy", "MidiCompliancy=4\r\nFileCompression=2\r\n", "GM  ",
                     "Enabled (Automatic)"},
        BadValueCase{"ALetterIsNoDigit", "MidiCompliancy=x\r\nFileCompression=0\r\n", "GM  ",
                     "Disabled           "},
        BadValueCase{"NoDigitAfterTheKey", "MidiCompliancy=\r\nFileCompression=0\r\n", "GM  ",
                     "Disabled           "},
        BadValueCase{"AKeyAloneWithoutLineEnd", "MidiCompliancy=", "GM  ", "Enabled (Fixed)    "},
        BadValueCase{"ThreeIsNoCompression", "MidiCompliancy=3\r\nFileCompression=3\r\n", "XG  ",
                     "Enabled (Fixed)    "},
        BadValueCase{"ASlashIsNoDigit", "MidiCompliancy=0\r\nFileCompression=/\r\n", "None",
                     "Enabled (Fixed)    "},
        // The value is read where it stands when the key starts the line.
        BadValueCase{"AKeyNotAtTheLineStart", "  MidiCompliancy=2\r\nFileCompression=0\r\n", "GM  ",
                     "Disabled           "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, ABadValueIsRewrittenByACompleteDialog) {
  Write(kCfg, "MidiCompliancy=9\r\nFileCompression=7\r\n");
  Type("y21");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=2\r\nFileCompression=1\r\n");
}

TEST_F(SettingsTest, OnlyTheCompliancyLineKeepsThePreviousCompressionAndStaysOneLine) {
  Write(kCfg, "MidiCompliancy=2\r\n");
  ThenQuestion("GS  ", "Enabled (Fixed)    ");  // 1, as set at program start
  Type("y32");
  Then([this] { EXPECT_EQ(Settings(15, 3), "File Compression: Enabled (Automatic)"); });
  Tab();
  // The file names no compression: the value in force stays.
  ThenQuestion("XG  ", "Enabled (Automatic)");
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), "MidiCompliancy=3\r\n");
}

// A file without a FileCompression line but with another line holds both key lines afterwards,
// and a FileCompression line the file held is never dropped.
TEST_F(SettingsTest, KeyLinesWrittenForFilesMissingOne) {
  struct {
    const char* file;
    const char* written;
  } cases[] = {
      {"FileCompression=2\r\n", "MidiCompliancy=0\r\nFileCompression=1\r\n"},
      {"MidiCompliancy=2\r\nnote\r\n", "MidiCompliancy=0\r\nFileCompression=1\r\nnote\r\n"},
      {"note\r\n", "MidiCompliancy=0\r\nnote\r\n"},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    f.Write(kCfg, c.file);
    f.Type("y01");
    f.Esc();
    f.RunProgram();
    EXPECT_EQ(f.Read(kCfg), c.written) << c.file;
  }
}

}  // namespace
