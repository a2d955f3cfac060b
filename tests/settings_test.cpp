// The settings dialog and the settings file, driven through the program's start and Tab.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "file_support.h"
#include "scratch_folder.h"
#include "scripted_user.h"

namespace {

// Plays key scripts against the whole program and checks what the settings dialog shows, what ends
// up in run->conv, and which bytes the settings file holds. Tests queue keys and checks first;
// RunProgram then plays them, and a check sees the screen as it stands when the program waits for
// the key queued next. The dialog takes single keys: y opens the compliancy menu, a digit there
// leads to the compression menu, and a digit there completes the dialog and writes the file.
// Leaving earlier keeps the file as it was.
constexpr const char* kCfg = "MID2SNT.CFG";

struct SettingsTest : ::testing::Test, ScriptedUser {
  // Ends the program at the main prompt.
  void Finish() {
    // Queued ahead of the Esc, so it runs while the program still waits at the prompt. RunProgram
    // reports unread keys, so nothing may be queued after this Esc.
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

// An extended key repeats the current step. An ordinary key that is not offered acts differently:
// at the question it counts as no, and in a menu it leads back to the question.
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
  // The digits follow the order of the menus, not of the file: 3 is the compliancy and goes to the
  // second line, 1 is the compression and goes to the first.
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

// The NUL case passes its length because a plain C string would end at the NUL: 7 bytes for the
// first line, then 18 and 19 for the key lines, 44 in all. MidiCompliancy=12 must become 0 and not
// 02, so the whole old value is replaced. With comments only, both key lines go in at the top.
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

// The answer n writes nothing, so even the bad text must come back unchanged. A setting without a
// usable line keeps its start value, 1 for either one.
TEST_P(BadValueTest, LeavesTheSettingAsIfTheLineWereMissing) {
  Write(kCfg, GetParam().file);
  ThenQuestion(GetParam().compliancy, GetParam().compression);
  Type("n");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg), GetParam().file);
}

// Several values sit just outside the ranges: 4 after 0 to 3, 3 after 0 to 2, and the slash, which
// comes right before 0 in ASCII. Each line is judged alone: MidiCompliancy=4 does not stop
// FileCompression=2 from showing Automatic.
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
  // The 2 comes into force, but this one-line file gets no compression line to hold it. Tab
  // therefore reads 3 from the file and leaves the 2 in memory alone.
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
  // The first file gains a compliancy line above its own. The second, with two lines, gains a
  // compression line right after the compliancy line. The one-line note file gains just the
  // compliancy line, so the 1 typed for compression is not stored there.
  struct {
    const char* file;
    const char* written;
  } cases[] = {
      {"FileCompression=2\r\n", "MidiCompliancy=0\r\nFileCompression=1\r\n"},
      {"MidiCompliancy=2\r\nnote\r\n", "MidiCompliancy=0\r\nFileCompression=1\r\nnote\r\n"},
      {"note\r\n", "MidiCompliancy=0\r\nnote\r\n"},
  };
  for (const auto& c : cases) {
    // A fixture's script plays to one program end, so each case needs a fresh one, which also
    // brings its own scratch directory.
    ShellFixture f;
    f.Write(kCfg, c.file);
    f.Type("y01");
    f.Esc();
    f.RunProgram();
    EXPECT_EQ(f.Read(kCfg), c.written) << c.file;
  }
}

// What the settings file's name holds when it is no file that can be read whole: how it is
// made, and what it is to be afterwards.
struct NoFileCase {
  const char* name;
  // Plants it at path, given a folder of its own outside the program's folder.
  std::function<void(const std::string& path, const ScratchFolder& outside)> plant;
  // True when path (and what lies outside) is still as planted.
  std::function<bool(const std::string& path, const ScratchFolder& outside)> unchanged;
};

const std::string kXgAutomatic = "MidiCompliancy=3\r\nFileCompression=2\r\n";
// The file bound: the settings of kXgAutomatic followed by comment lines, `size` bytes in all.
std::string PaddedTo(size_t size) {
  std::string file = kXgAutomatic;
  while (file.size() + 100 <= size) file += "; " + std::string(96, '-') + "\r\n";
  return file + std::string(size - file.size(), ';');
}
constexpr size_t kBound = 64 << 10;

bool Is(const std::string& path, mode_t type) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

class NoFileTest : public SettingsTest, public ::testing::WithParamInterface<NoFileCase> {};

// Such a name is as a missing settings file, at once (nothing waits for a writer or reads on
// without end), and is never written over: a complete dialog keeps its choice in memory only.
TEST_P(NoFileTest, IsAsAMissingFileAndStaysAsItWas) {
  ScratchFolder outside("settings-outside");
  const std::string cfg = path + "/" + kCfg;
  GetParam().plant(cfg, outside);
  ThenQuestion("GM  ", "Disabled           ");
  Type("y32");
  Then([this] {
    EXPECT_EQ(Settings(15, 2), "Midi Compliancy.: XG");
    EXPECT_EQ(Settings(15, 3), "File Compression: Enabled (Automatic)");
  });
  Tab();  // read afresh, and again as missing
  ThenQuestion("GM  ", "Disabled           ");
  Type("y10");
  Finish();
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(run->MidiCompliancy, 1);
  EXPECT_EQ(run->FileCompression, 0);
  EXPECT_TRUE(GetParam().unchanged(cfg, outside));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NoFileTest,
    ::testing::Values(
        NoFileCase{"APipe",
                   [](const std::string& p, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                   [](const std::string& p, auto&) { return Is(p, S_IFIFO); }},
        NoFileCase{
            "ALinkToADevice",
            [](const std::string& p, auto&) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
            [](const std::string& p, auto&) { return Is(p, S_IFLNK); }},
        // A link is not followed, not even to a settings file.
        NoFileCase{"ALinkToASettingsFile",
                   [](const std::string& p, const ScratchFolder& o) {
                     file_support::WriteBytes(o.File("theirs"),
                                              Bytes(kXgAutomatic.begin(), kXgAutomatic.end()));
                     ASSERT_EQ(symlink(o.File("theirs").c_str(), p.c_str()), 0);
                   },
                   [](const std::string& p, const ScratchFolder& o) {
                     return Is(p, S_IFLNK) &&
                            file_support::ReadText(o.File("theirs")) == kXgAutomatic;
                   }},
        NoFileCase{"AFolder",
                   [](const std::string& p, auto&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
                   [](const std::string& p, auto&) { return Is(p, S_IFDIR); }},
        NoFileCase{"AFilePastTheBound",
                   [](const std::string& p, auto&) {
                     const std::string file = PaddedTo(kBound + 1);
                     file_support::WriteBytes(p, Bytes(file.begin(), file.end()));
                   },
                   [](const std::string& p, auto&) {
                     return file_support::ReadText(p) == PaddedTo(kBound + 1);
                   }},
        // Four gigabytes, sparse: read, it would take them in memory.
        NoFileCase{"ASparseFileOfGigabytes",
                   [](const std::string& p, auto&) {
                     int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                     ASSERT_GE(fd, 0);
                     EXPECT_EQ(write(fd, kXgAutomatic.data(), kXgAutomatic.size()),
                               static_cast<ssize_t>(kXgAutomatic.size()));
                     EXPECT_EQ(ftruncate(fd, off_t{4} << 30), 0);
                     close(fd);
                   },
                   [](const std::string& p, auto&) {
                     struct stat st;
                     return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_size == off_t{4} << 30;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of the bound's size is read whole, and rewritten with the values changed.
TEST_F(SettingsTest, AFileOfTheBoundsSizeIsRead) {
  const std::string file = PaddedTo(kBound);
  Write(kCfg, file);
  ThenQuestion("XG  ", "Enabled (Automatic)");
  Type("y01");
  Finish();
  RunProgram();
  EXPECT_EQ(Read(kCfg),
            "MidiCompliancy=0\r\nFileCompression=1\r\n" + file.substr(kXgAutomatic.size()));
}

// What takes the file's place while the dialog runs is not written through or into: a link,
// a FIFO (which would wait for a reader), a folder.
TEST_F(SettingsTest, WhatTakesTheFilesPlaceMeanwhileIsNotWritten) {
  ScratchFolder outside("settings-outside");
  const std::string cfg = path + "/" + kCfg;
  const std::string theirs = outside.File("theirs");
  file_support::WriteBytes(theirs, Bytes{'m', 'i', 'n', 'e'});
  const struct {
    std::function<int()> plant;
    mode_t type;
  } places[] = {{[&] { return symlink(theirs.c_str(), cfg.c_str()); }, S_IFLNK},
                {[&] { return mkfifo(cfg.c_str(), 0644); }, S_IFIFO},
                {[&] { return mkdir(cfg.c_str(), 0755); }, S_IFDIR}};
  Write(kCfg, kXgAutomatic);
  for (size_t k = 0; k < std::size(places); ++k) {
    const auto& place = places[k];
    if (k > 0) {
      Then([&] {
        std::filesystem::remove(cfg);
        Write(kCfg, kXgAutomatic);
      });
      Tab();
    }
    ThenQuestion("XG  ", "Enabled (Automatic)");
    Then([&] {
      std::filesystem::remove(cfg);
      ASSERT_EQ(place.plant(), 0);
    });
    Type("y01");
    Then([&] {
      EXPECT_TRUE(Is(cfg, place.type)) << place.type;
      EXPECT_EQ(file_support::ReadText(theirs), "mine");
    });
  }
  Finish();
  RunProgram();
}

}  // namespace
