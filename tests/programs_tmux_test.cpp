// The real programs on a real terminal (tmux, 80x25), used as a user would: the settings
// dialog, choosing files with the arrow keys and by name, the DOS-name screen, the report, Tab,
// and Esc. Each output file must equal what `snt convert` writes for the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "midi_builder.h"
#include "tmux_support.h"

namespace {

using tmux_support::FileExists;
using tmux_support::Quote;
using tmux_support::ReadFile;
using tmux_support::Shell;
using tmux_support::WaitFor;

using tmux_support::WriteFile;

// A format-0 song; `notes` and `start` vary it.
Bytes Format0Song(int notes, int start) {
  Track t;
  t.Event(0, {0xC0, 5}).Event(0, {0xB0, 7, 100});
  for (int i = 0; i < notes; ++i)
    t.Event(i == 0 ? 0 : 30, {0x90, start + i % 12, 90}).Event(60, {0x80, start + i % 12, 0});
  t.End();
  return MidiFile(0, 96, {t});
}

// A format-1 song: a tempo track and two note tracks.
Bytes Format1Song() {
  Track tempo;
  tempo.Tempo(0, 600000).Tempo(384, 400000).End(0);
  Track melody, bass;
  for (int i = 0; i < 24; ++i) {
    melody.Event(i == 0 ? 0 : 48, {0x90, 60 + i % 7, 100}).Event(48, {0x80, 60 + i % 7, 0});
    bass.Event(i == 0 ? 0 : 24, {0x91, 36 + i % 5, 80}).Event(72, {0x81, 36 + i % 5, 0});
  }
  melody.End();
  bass.End();
  return MidiFile(1, 192, {tempo, melody, bass});
}

// One program in a private tmux session (see TmuxSession) on an 80x25 terminal; the program
// works in the scratch folder's `work/`.
class TmuxProgram : public tmux_support::TmuxSession {
 public:
  TmuxProgram() : TmuxSession("programs_tmux_test") {
    if (!Dir().empty()) Shell("mkdir " + Quote(Work()));
  }

  std::string Work() const { return Dir() + "/work"; }
  std::string WorkFile(const std::string& name) const { return Work() + "/" + name; }

  bool Start(const std::string& program) {
    return TmuxSession::Start(
        80, 25, program,
        "export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8; cd \"$2/work\" || exit 1;",
        " echo \"program exited $rc\";");
  }

  void SendText(const std::string& text) const { SendKeys("-l " + Quote(text)); }

  // What `snt convert` writes for a file of the work folder under the given settings.
  std::string Expected(const std::string& name, int compliancy, int compression,
                       bool earlier) const {
    std::string out = Dir() + "/expected.snt";
    std::string command = Quote(SNT_PATH) + " convert -q --compliancy " +
                          std::to_string(compliancy) + " --compression " +
                          (compression > 0 ? "on --keep standard" : "off") +
                          (earlier ? " --earlier" : "") + " - <" + Quote(WorkFile(name)) + " >" +
                          Quote(out) + " 2>/dev/null";
    if (Shell(command) != 0) return "(snt convert failed)";
    std::string bytes = ReadFile(out);
    Shell("rm -f " + Quote(out));
    return bytes;
  }
};

class ProgramsTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_support::TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }

  // Main-window inner positions are screen positions: the frame takes column 0 and row 0.
  // Settings-window inner row r is screen row 15 + r.
  static constexpr int kSettingsTop = 15;

  static void ExpectEnded(const TmuxProgram& p) {
    EXPECT_EQ(p.WaitForStatus(), 0);
    EXPECT_EQ(p.StderrText(), "");
    EXPECT_TRUE(p.ScreenShows("program exited 0")) << p.Screen();
    EXPECT_FALSE(p.SttyBefore().empty());
    EXPECT_EQ(p.SttyAfter(), p.SttyBefore());
    EXPECT_EQ(p.Format("#{alternate_on} #{cursor_flag}"), "0 1");
  }
  // Waits for the report, then checks its lines and the output against the batch converter.
  static void ExpectReport(const TmuxProgram& p, const std::string& midiName,
                           const std::string& outName, bool compressed) {
    ASSERT_TRUE(p.Shows(33, 5, "COMPLETE !")) << p.Screen();
    std::string midi = ReadFile(p.WorkFile(midiName));
    EXPECT_TRUE(p.Shows(23, 7, "Original MIDI file size......: " + std::to_string(midi.size())))
        << p.Screen();
    EXPECT_TRUE(p.Shows(23, 8, "Uncompressed SONTRA file size: ")) << p.Screen();
    EXPECT_EQ(p.Screen().find("Compressed SONTRA file size..: ") != std::string::npos, compressed)
        << p.Screen();
    EXPECT_TRUE(p.Shows(20, 11, "       Press any key to continue        ")) << p.Screen();
    EXPECT_TRUE(FileExists(p.WorkFile(outName))) << outName;
  }
  static void ExpectPrompt(const TmuxProgram& p) {
    ASSERT_TRUE(p.Shows(20, 11, "Press <ESC> to finish (TAB for Settings)")) << p.Screen();
    ASSERT_TRUE(p.Shows(2, 2, "Name of file to convert (.MID): ")) << p.Screen();
    EXPECT_TRUE(p.StopsShowing("COMPLETE !")) << p.Screen();
  }
};

TEST_F(ProgramsTmuxTest, Mid2sntAsAUserRunsIt) {
  TmuxProgram p;
  ASSERT_TRUE(WriteFile(p.WorkFile("Alpha.mid"), Format0Song(16, 60)));
  ASSERT_TRUE(WriteFile(p.WorkFile("Two Track Long Song Name.mid"), Format1Song()));
  ASSERT_TRUE(WriteFile(p.WorkFile("beta.MID"), Format0Song(40, 48)));
  ASSERT_TRUE(p.Start(MID2SNT_PATH));

  // The settings dialog at start, with no settings file.
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 6, "Change settings ? (Y = Yes/Any Key = No)"))
      << p.Screen();
  EXPECT_TRUE(p.Shows(21, 0, " MIDI to SONTRA File Converter V1.0g ")) << p.Screen();
  EXPECT_TRUE(p.Shows(26, kSettingsTop, " SONTRA Converter Settings ")) << p.Screen();
  EXPECT_TRUE(p.Shows(15, kSettingsTop + 2, "Midi Compliancy.: GM  ")) << p.Screen();
  EXPECT_TRUE(p.Shows(15, kSettingsTop + 3, "File Compression: Disabled           ")) << p.Screen();
  p.SendText("y");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "MIDI Compliancy = ")) << p.Screen();
  p.SendText("2");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "File Compression = ")) << p.Screen();
  p.SendText("0");
  ExpectPrompt(p);
  EXPECT_TRUE(p.Shows(15, kSettingsTop + 2, "Midi Compliancy.: GS")) << p.Screen();
  EXPECT_EQ(ReadFile(p.WorkFile("MID2SNT.CFG")), "MidiCompliancy=2\r\nFileCompression=0\r\n");

  // The first file with the arrow keys: Up from nothing selected is the last, Down wraps. The
  // names are in DOS order, without regard to case.
  p.SendKeys("Up");
  ASSERT_TRUE(p.Shows(34, 2, "Two Track Long Song Name.mid")) << p.Screen();
  p.SendKeys("Down");
  ASSERT_TRUE(p.Shows(34, 2, "Alpha.mid ")) << p.Screen();
  p.SendKeys("Enter");
  ExpectReport(p, "Alpha.mid", "Alpha.SNT", false);
  EXPECT_EQ(ReadFile(p.WorkFile("Alpha.SNT")), p.Expected("Alpha.mid", 2, 0, false));
  p.SendText("x");
  ExpectPrompt(p);

  // A long name: the DOS-name screen, the copy, and the copy gone afterwards.
  p.SendKeys("Up");
  ASSERT_TRUE(p.Shows(34, 2, "Two Track Long Song Name.mid")) << p.Screen();
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "Enter DOS compatible filename (8 characters)"))
      << p.Screen();
  EXPECT_TRUE(p.Shows(15, kSettingsTop + 3, "Two Track Long Song Name.MID")) << p.Screen();
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 5, "> ")) << p.Screen();
  p.SendText("TWOTRACK");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 5, ">TWOTRACK")) << p.Screen();
  p.SendKeys("Enter");
  ExpectReport(p, "Two Track Long Song Name.mid", "TWOTRACK.SNT", false);
  EXPECT_EQ(ReadFile(p.WorkFile("TWOTRACK.SNT")),
            p.Expected("Two Track Long Song Name.mid", 2, 0, false));
  p.SendText("x");
  ExpectPrompt(p);
  EXPECT_FALSE(FileExists(p.WorkFile("TWOTRACK.MID")));

  // Tab: compression on, then a typed name.
  p.SendKeys("Tab");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 6, "Change settings ? (Y = Yes/Any Key = No)"))
      << p.Screen();
  p.SendText("y");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "MIDI Compliancy = ")) << p.Screen();
  p.SendText("3");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "File Compression = ")) << p.Screen();
  p.SendText("1");
  ExpectPrompt(p);
  EXPECT_TRUE(p.Shows(15, kSettingsTop + 3, "File Compression: Enabled (Fixed)")) << p.Screen();
  p.SendText("beta");
  ASSERT_TRUE(p.Shows(34, 2, "beta")) << p.Screen();
  p.SendKeys("Enter");
  ExpectReport(p, "beta.MID", "beta.SNT", true);
  EXPECT_EQ(ReadFile(p.WorkFile("beta.SNT")), p.Expected("beta.MID", 3, 1, false));
  p.SendText("x");
  ExpectPrompt(p);

  p.SendKeys("Escape");
  ExpectEnded(p);
  for (const char* gone : {"SONTRA.BIN", "TEMPO.BIN", "MID.TXT", "MF1TO0.BIN", "TWOTRACK.MID"})
    EXPECT_FALSE(FileExists(p.WorkFile(gone))) << gone;
  for (const char* kept : {"Alpha.SNT", "TWOTRACK.SNT", "beta.SNT", "Alpha.mid", "beta.MID"})
    EXPECT_TRUE(FileExists(p.WorkFile(kept))) << kept;
  EXPECT_EQ(ReadFile(p.WorkFile("MID2SNT.CFG")), "MidiCompliancy=3\r\nFileCompression=1\r\n");
}

TEST_F(ProgramsTmuxTest, SontraAsAUserRunsIt) {
  TmuxProgram p;
  ASSERT_TRUE(WriteFile(p.WorkFile("Alpha.mid"), Format0Song(20, 64)));
  ASSERT_TRUE(WriteFile(p.WorkFile("ab-c_d.mid"), Format1Song()));
  ASSERT_TRUE(p.Start(SONTRA_PATH));

  ASSERT_TRUE(p.Shows(15, kSettingsTop + 6, "Change settings ? (Y = Yes/Any Key = No)"))
      << p.Screen();
  EXPECT_TRUE(p.Shows(21, 0, " MIDI to SONTRA File Converter V1.0d ")) << p.Screen();
  p.SendText("y");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "MIDI Compliancy = ")) << p.Screen();
  p.SendText("1");
  ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "File Compression = ")) << p.Screen();
  p.SendText("0");
  ExpectPrompt(p);
  EXPECT_EQ(ReadFile(p.WorkFile("SONTRA.CFG")), "MidiCompliancy=1\r\nFileCompression=0\r\n");
  EXPECT_FALSE(FileExists(p.WorkFile("MID2SNT.CFG")));

  // A typed name with a hyphen and an underscore.
  p.SendText("ab-c_d");
  ASSERT_TRUE(p.Shows(34, 2, "ab-c_d")) << p.Screen();
  p.SendKeys("Enter");
  ExpectReport(p, "ab-c_d.mid", "ab-c_d.SNT", false);
  EXPECT_EQ(ReadFile(p.WorkFile("ab-c_d.SNT")), p.Expected("ab-c_d.mid", 1, 0, true));
  p.SendText("x");
  ExpectPrompt(p);

  // The bare listing's last entry with Up (ab-c_d.mid sorts first).
  p.SendKeys("Up");
  ASSERT_TRUE(p.Shows(34, 2, "Alpha.mid ")) << p.Screen();
  p.SendKeys("Enter");
  ExpectReport(p, "Alpha.mid", "Alpha.SNT", false);
  EXPECT_EQ(ReadFile(p.WorkFile("Alpha.SNT")), p.Expected("Alpha.mid", 1, 0, true));
  p.SendText("x");
  ExpectPrompt(p);

  // A name of nine characters is refused.
  p.SendText("abcdefghi");
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(32, 4, "Invalid Filename")) << p.Screen();
  p.SendText("x");
  ExpectPrompt(p);

  p.SendKeys("Escape");
  ExpectEnded(p);
  EXPECT_TRUE(FileExists(p.WorkFile("TEMPO.BIN")));  // this build leaves it
  EXPECT_FALSE(FileExists(p.WorkFile("SONTRA.BIN")));
  EXPECT_FALSE(FileExists(p.WorkFile("MID.TXT")));
  EXPECT_TRUE(FileExists(p.WorkFile("Alpha.SNT")));
  EXPECT_TRUE(FileExists(p.WorkFile("ab-c_d.SNT")));
}

// A settings file that is no file is as a missing one: the program draws at once (a FIFO
// would keep it waiting for a writer, a device would be read without end), keeps the settings
// chosen in memory, and leaves the name as it found it.
TEST_F(ProgramsTmuxTest, ASettingsFileThatIsNoFileIsAsAMissingOne) {
  const struct {
    const char* program;
    const char* plant;  // shell code run in the work folder
    const char* cfg;
    const char* still;  // a test(1) option that holds afterwards
  } cases[] = {{MID2SNT_PATH, "mkfifo MID2SNT.CFG", "MID2SNT.CFG", "-p"},
               {SONTRA_PATH, "ln -s /dev/zero SONTRA.CFG", "SONTRA.CFG", "-L"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    TmuxProgram p;
    ASSERT_EQ(Shell("cd " + Quote(p.Work()) + " && " + c.plant), 0);
    ASSERT_TRUE(p.Start(c.program));
    ASSERT_TRUE(p.Shows(15, kSettingsTop + 6, "Change settings ? (Y = Yes/Any Key = No)"))
        << p.Screen();
    EXPECT_TRUE(p.Shows(15, kSettingsTop + 2, "Midi Compliancy.: GM  ")) << p.Screen();
    EXPECT_TRUE(p.Shows(15, kSettingsTop + 3, "File Compression: Disabled           "))
        << p.Screen();
    p.SendText("y");
    ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "MIDI Compliancy = ")) << p.Screen();
    p.SendText("3");
    ASSERT_TRUE(p.Shows(15, kSettingsTop + 2, "File Compression = ")) << p.Screen();
    p.SendText("1");
    ExpectPrompt(p);
    EXPECT_TRUE(p.Shows(15, kSettingsTop + 2, "Midi Compliancy.: XG")) << p.Screen();
    p.SendKeys("Escape");
    ExpectEnded(p);
    EXPECT_EQ(Shell("test " + std::string(c.still) + " " + Quote(p.WorkFile(c.cfg))), 0);
  }
}

}  // namespace
