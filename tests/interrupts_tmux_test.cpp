// The real program on a real terminal (tmux) when it is stopped from outside: Ctrl-C and the
// signals that end it, at the prompt and in the middle of a conversion; faults; a file-size
// limit; two programs in one folder; a terminal of 24 rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

// A folder of songs shared by the programs of a test.
class Folder {
 public:
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  bool Has(const std::string& name) const { return FileExists(File(name)); }

 private:
  ScratchFolder scratch_{"interrupts_tmux_test"};
  std::string dir_ = scratch_.Path().string();
};

// One program working in a folder, on a terminal of the given size; no core files.
class Program : public tmux_support::TmuxSession {
 public:
  Program() : TmuxSession("interrupts_tmux_test") {}
  bool Start(const char* program, const Folder& folder, int cols = 80, int rows = 25,
             const std::string& limits = "") {
    return TmuxSession::Start(
        cols, rows, program,
        "export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8; ulimit -c 0; " + limits + " cd " +
            Quote(folder.Dir()) + " || exit 1;");
  }
  void SendText(const std::string& text) const { SendKeys("-l " + Quote(text)); }
  bool Signal(int sig) const {
    int pid = ProgramPid();
    return pid > 0 && kill(pid, sig) == 0;
  }
  // The terminal is as the program found it.
  void ExpectRestored() const {
    EXPECT_FALSE(SttyBefore().empty());
    EXPECT_EQ(SttyAfter(), SttyBefore());
    EXPECT_EQ(Format("#{alternate_on} #{cursor_flag}"), "0 1");
  }
  bool AtPrompt() const { return Shows(2, 2, "Name of file to convert (.MID): "); }
  // The settings question at start, answered with "no".
  bool PastSettings() const {
    if (!Shows(15, 21, "Change settings ? (Y = Yes/Any Key = No)")) return false;
    SendText("n");
    return AtPrompt();
  }
};

// A format-1 song whose third track holds a system exclusive: phase 1 asks its question half
// way through the file.
Bytes SongWithSysex() {
  Track tempo, notes, sysex;
  tempo.Tempo(0, 400000).End(0);
  for (int i = 0; i < 32; ++i) notes.Event(24, {0x90, 60 + i % 12, 90}).Event(24, {0x80, 60, 0});
  notes.End();
  sysex.Event(96, {0xF0, 3, 0x7E, 1, 0xF7}).Event(96, {0x91, 40, 80}).End(96);
  return MidiFile(1, 96, {tempo, notes, sysex});
}

// A song large enough that its conversion takes a good part of a second.
Bytes LongSong(int format, int tracks, int eventsPerTrack) {
  std::vector<Track> t(static_cast<size_t>(tracks));
  for (int k = 0; k < tracks; ++k) {
    t[k].data.reserve(static_cast<size_t>(eventsPerTrack) * 4 + 8);
    for (int i = 0; i < eventsPerTrack; ++i)
      t[k].Event(1, {(i & 1) ? 0x80 + k % 16 : 0x90 + k % 16, 36 + (i >> 1) % 48, 80});
    t[k].End();
  }
  Bytes b = Header(format, tracks, 480);
  for (const Track& track : t) Append(b, Chunk(track));
  return b;
}

const char* const kWorkFiles[] = {"SONTRA.BIN", "TEMPO.BIN",  "MF1TO0.BIN",
                                  "MID.TXT",    "ZIPPER.TMP", "ZIPPER2.TMP"};

struct Stop {
  const char* name;
  int sig;  // SIGINT is sent as Ctrl-C from the keyboard
};
const Stop kStops[] = {{"CtrlC", SIGINT}, {"Term", SIGTERM}, {"Hangup", SIGHUP}, {"Quit", SIGQUIT}};

class InterruptsTmuxTest : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override {
    if (!tmux_support::TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }
  static void Send(const Program& p, int sig) {
    if (sig == SIGINT)
      p.SendKeys("C-c");
    else
      ASSERT_TRUE(p.Signal(sig));
  }
};

TEST_P(InterruptsTmuxTest, AtThePromptTheProgramEndsAsEscWouldAndByTheSignal) {
  Folder f;
  ASSERT_TRUE(WriteFile(f.File("song.mid"), SongWithSysex()));
  ASSERT_TRUE(WriteFile(f.File("SONTRA.BIN"), "left by a compression"));
  ASSERT_TRUE(WriteFile(f.File("MF1TO0.BIN"), "left by an aborted merge"));
  Program p;
  ASSERT_TRUE(p.Start(MID2SNT_PATH, f));
  ASSERT_TRUE(p.PastSettings()) << p.Screen();
  Send(p, GetParam().sig);
  EXPECT_EQ(p.WaitForStatus(), 128 + GetParam().sig);
  p.ExpectRestored();
  EXPECT_FALSE(f.Has("MID.TXT"));
  EXPECT_FALSE(f.Has("SONTRA.BIN"));
  EXPECT_TRUE(f.Has("MF1TO0.BIN"));
  EXPECT_TRUE(f.Has("song.mid"));
}

TEST_P(InterruptsTmuxTest, HalfWayThroughAConversionNothingOfItIsLeft) {
  Folder f;
  const Bytes song = SongWithSysex();
  ASSERT_TRUE(WriteFile(f.File("Long Song Name.mid"), song));
  ASSERT_TRUE(WriteFile(f.File("COPY.SNT"), "older output"));
  Program p;
  ASSERT_TRUE(p.Start(MID2SNT_PATH, f));
  ASSERT_TRUE(p.PastSettings()) << p.Screen();
  p.SendKeys("Down");
  ASSERT_TRUE(p.Shows(34, 2, "Long Song Name.mid")) << p.Screen();
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(15, 20, ">")) << p.Screen();
  p.SendText("COPY");
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(25, 8, "Filter System Exclusives ?")) << p.Screen();
  ASSERT_TRUE(f.Has("SONTRA.BIN") && f.Has("TEMPO.BIN") && f.Has("COPY.MID"));
  Send(p, GetParam().sig);
  EXPECT_EQ(p.WaitForStatus(), 128 + GetParam().sig);
  p.ExpectRestored();
  for (const char* name : kWorkFiles) EXPECT_FALSE(f.Has(name)) << name;
  EXPECT_FALSE(f.Has("COPY.MID"));  // the DOS-name copy
  EXPECT_EQ(ReadFile(f.File("COPY.SNT")), "older output");
  EXPECT_EQ(ReadFile(f.File("Long Song Name.mid")), std::string(song.begin(), song.end()));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptsTmuxTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

class BusyTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_support::TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }
  // Stops the program (SIGSTOP) as soon as the screen shows one of the texts, so that it is
  // caught at work; false when it never showed them.
  static bool CatchAtWork(const Program& p, const std::vector<std::string>& texts) {
    bool seen = WaitFor([&] {
      std::string screen = p.Screen();
      for (const std::string& t : texts)
        if (screen.find(t) != std::string::npos) return true;
      return false;
    });
    return seen && p.Signal(SIGSTOP);
  }
};

// A machine busy with other work may let a song run to its end before the program is caught at
// work: each of these tries again with a song three times as long, up to twice.
TEST_F(BusyTmuxTest, CtrlCInPhaseOneStopsAtOnce) {
  for (int events = 6000000, tries = 0;; events *= 3, ++tries) {
    Folder f;
    ASSERT_TRUE(WriteFile(f.File("big.mid"), LongSong(0, 1, events)));
    ASSERT_TRUE(WriteFile(f.File("big.SNT"), "older output"));
    Program p;
    ASSERT_TRUE(p.Start(MID2SNT_PATH, f));
    ASSERT_TRUE(p.PastSettings()) << p.Screen();
    p.SendText("big");
    p.SendKeys("Enter");
    ASSERT_TRUE(CatchAtWork(p, {"HH:MM:SS:FF"})) << p.Screen();
    if (!f.Has("SONTRA.BIN") || ReadFile(f.File("big.SNT")) != "older output") {
      ASSERT_LT(tries, 2) << "caught too late, even with " << events << " events";
      p.Signal(SIGCONT);  // to end as it ends, not stopped
      continue;
    }
    p.SendKeys("C-c");  // the terminal turns it into SIGINT while the program is stopped
    ASSERT_TRUE(p.Signal(SIGCONT));
    EXPECT_EQ(p.WaitForStatus(), 128 + SIGINT);
    p.ExpectRestored();
    for (const char* name : kWorkFiles) EXPECT_FALSE(f.Has(name)) << name;
    EXPECT_EQ(ReadFile(f.File("big.SNT")), "older output");
    return;
  }
}

TEST_F(BusyTmuxTest, TermDuringTheMergeOrTheCompressionStopsAtOnce) {
  for (int events = 1500000, tries = 0;; events *= 3, ++tries) {
    Folder f;
    ASSERT_TRUE(WriteFile(f.File("big.mid"), LongSong(1, 4, events)));
    ASSERT_TRUE(WriteFile(f.File("big.SNT"), "older output"));
    ASSERT_TRUE(WriteFile(f.File("MID2SNT.CFG"), "MidiCompliancy=1\r\nFileCompression=1\r\n"));
    Program p;
    ASSERT_TRUE(p.Start(MID2SNT_PATH, f));
    ASSERT_TRUE(p.PastSettings()) << p.Screen();
    p.SendText("big");
    p.SendKeys("Enter");
    ASSERT_TRUE(CatchAtWork(p, {"PHASE 2/3", "PHASE 3/3", "ZIPPING"})) << p.Screen();
    if (ReadFile(f.File("big.SNT")) != "older output") {
      ASSERT_LT(tries, 2) << "caught too late, even with " << events << " events a track";
      p.Signal(SIGCONT);  // to end as it ends, not stopped
      continue;
    }
    ASSERT_TRUE(p.Signal(SIGTERM));
    ASSERT_TRUE(p.Signal(SIGCONT));
    EXPECT_EQ(p.WaitForStatus(), 128 + SIGTERM);
    p.ExpectRestored();
    for (const char* name : kWorkFiles) EXPECT_FALSE(f.Has(name)) << name;
    EXPECT_EQ(ReadFile(f.File("big.SNT")), "older output");
    return;
  }
}

TEST_F(BusyTmuxTest, AFaultGivesTheTerminalBack) {
  for (int sig : {SIGSEGV, SIGABRT}) {
    Folder f;
    Program p;
    ASSERT_TRUE(p.Start(MID2SNT_PATH, f));
    ASSERT_TRUE(p.PastSettings()) << p.Screen();
    ASSERT_TRUE(p.Signal(sig));
    EXPECT_EQ(p.WaitForStatus(), 128 + sig) << sig;
    p.ExpectRestored();
  }
}

TEST_F(BusyTmuxTest, AFileSizeLimitIsAWriteThatFails) {
  Folder f;
  ASSERT_TRUE(WriteFile(f.File("song.mid"), LongSong(0, 1, 15000)));  // 60 KB, 105 KB out
  ASSERT_TRUE(WriteFile(f.File("song.SNT"), "older output"));
  Program p;
  ASSERT_TRUE(p.Start(MID2SNT_PATH, f, 80, 25, "ulimit -f 100;"));
  ASSERT_TRUE(p.PastSettings()) << p.Screen();
  p.SendText("song");
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(25, 8, "Cannot write SONTRA.BIN")) << p.Screen();
  p.SendText("k");
  ASSERT_TRUE(p.AtPrompt()) << p.Screen();
  p.SendKeys("Escape");
  EXPECT_EQ(p.WaitForStatus(), 0);
  p.ExpectRestored();
  EXPECT_EQ(ReadFile(f.File("song.SNT")), "older output");
}

TEST_F(BusyTmuxTest, TwoProgramsInOneFolderTakeTurns) {
  Folder f;
  ASSERT_TRUE(WriteFile(f.File("first.mid"), SongWithSysex()));
  ASSERT_TRUE(WriteFile(f.File("second.mid"), LongSong(0, 1, 2000)));
  Program a, b;
  ASSERT_TRUE(a.Start(MID2SNT_PATH, f));
  ASSERT_TRUE(a.PastSettings()) << a.Screen();
  a.SendText("first");
  a.SendKeys("Enter");
  ASSERT_TRUE(a.Shows(25, 8, "Filter System Exclusives ?")) << a.Screen();

  // The earlier build shares the folder's work files: it waits its turn too.
  ASSERT_TRUE(b.Start(SONTRA_PATH, f));
  ASSERT_TRUE(b.Shows(25, 8, "Folder in use by another converter")) << b.Screen();
  b.SendText("k");
  ASSERT_TRUE(b.PastSettings()) << b.Screen();
  b.SendText("second");
  b.SendKeys("Enter");
  ASSERT_TRUE(b.Shows(25, 8, "Folder in use by another converter")) << b.Screen();
  b.SendText("k");
  ASSERT_TRUE(b.AtPrompt()) << b.Screen();
  EXPECT_FALSE(f.Has("second.SNT"));

  a.SendText("n");
  ASSERT_TRUE(a.Shows(33, 5, "COMPLETE !")) << a.Screen();
  a.SendText("k");
  ASSERT_TRUE(a.AtPrompt()) << a.Screen();
  b.SendKeys("Enter");  // the name typed before, now that the folder is free
  ASSERT_TRUE(b.Shows(33, 5, "COMPLETE !")) << b.Screen();
  b.SendText("k");
  ASSERT_TRUE(b.AtPrompt()) << b.Screen();
  for (Program* p : {&a, &b}) {
    p->SendKeys("Escape");
    EXPECT_EQ(p->WaitForStatus(), 0);
    p->ExpectRestored();
  }
  EXPECT_TRUE(f.Has("first.SNT"));
  EXPECT_TRUE(f.Has("second.SNT"));
  EXPECT_FALSE(f.Has("MID.TXT"));
}

TEST_F(BusyTmuxTest, ATerminalOfTwentyFourRowsIsEnough) {
  Folder f;
  ASSERT_TRUE(WriteFile(f.File("song.mid"), LongSong(0, 1, 200)));
  Program p;
  ASSERT_TRUE(p.Start(MID2SNT_PATH, f, 80, 24));
  ASSERT_TRUE(p.PastSettings()) << p.Screen();
  // The settings window down to its last inner row; its lower frame line is the 25th row.
  EXPECT_TRUE(p.Shows(15, 17, "Midi Compliancy.: GM")) << p.Screen();
  EXPECT_EQ(p.Text(0, 23, 1), U"\u2551");
  p.SendText("song");
  p.SendKeys("Enter");
  ASSERT_TRUE(p.Shows(33, 5, "COMPLETE !")) << p.Screen();
  p.SendText("k");
  ASSERT_TRUE(p.AtPrompt()) << p.Screen();
  p.SendKeys("Escape");
  EXPECT_EQ(p.WaitForStatus(), 0);
  p.ExpectRestored();
  EXPECT_TRUE(f.Has("song.SNT"));

  Program small;
  ASSERT_TRUE(small.Start(MID2SNT_PATH, f, 80, 23));
  EXPECT_EQ(small.WaitForStatus(), 1);
  EXPECT_NE(small.StderrText().find("80x24"), std::string::npos) << small.StderrText();
}

}  // namespace
