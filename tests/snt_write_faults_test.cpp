// Every snt subcommand that writes, against a file-size limit and a reader that goes away: a
// write that fails with its reason on one line, status 1, and nothing temporary left behind,
// beside the output or in TMPDIR.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_support.h"
#include "midi_builder.h"

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadText;
using file_support::WriteBytes;

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs a bash command line in dir with TMPDIR=dir/tmp; the status is the first command's.
Outcome Bash(const fs::path& dir, const std::string& line) {
  const fs::path err = dir / "err.txt";
  std::string command = "exec 2>" + Quote(err.string()) + "; cd " + Quote(dir.string()) +
                        " && export TMPDIR=" + Quote((dir / "tmp").string()) + " && " + line +
                        "; exit ${PIPESTATUS[0]}";
  int raw = std::system(("bash -c " + Quote(command)).c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.err = ReadText(err);
  fs::remove(err);
  return r;
}

// Names in dir that a failed command may not leave: hidden temporaries, and anything in tmp.
std::string Leftovers(const fs::path& dir) {
  std::string left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name[0] == '.' || e.path().parent_path().filename() == "tmp") left += name + " ";
  }
  return left;
}

TEST(SntWriteFaultsTest, AFailedWriteIsAReasonAndLeavesNothing) {
  char pattern[] = "/tmp/snt_write_faults.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path d = pattern;
  fs::create_directories(d / "tmp");
  Track t;
  for (int i = 0; i < 20000; ++i) t.Event(i == 0 ? 0 : 12, {0x90, 40 + i % 40, 90});
  t.End();
  WriteBytes(d / "song.mid", MidiFile(0, 96, {t}));
  const std::string snt = Quote(SNT_PATH);
  ASSERT_EQ(Bash(d, snt + " convert -q song.mid && " + snt +
                        " convert -q --compression on --keep compressed -o tmp song.mid && mv "
                        "tmp/song.snt packed.snt")
                .status,
            0);

  struct Case {
    const char* what;
    std::string line;
    std::string reason;
  } cases[] = {
      {"convert", snt + " convert -q -o out song.mid", "File too large"},
      {"convert to a pipe", snt + " convert -q - < song.mid | head -c 10 >/dev/null",
       "Broken pipe"},
      {"pack", snt + " pack song.snt out/p.snt", "File too large"},
      {"unpack", snt + " unpack packed.snt out/u.snt", "File too large"},
      {"unpack to a pipe", snt + " unpack packed.snt - | head -c 10 >/dev/null", "Broken pipe"},
      {"midi", snt + " midi song.snt out/m.mid", "File too large"},
      {"midi to a pipe", snt + " midi song.snt - | head -c 10 >/dev/null", "Broken pipe"},
      {"dump to a full disk", snt + " dump song.snt >/dev/full", "No space left on device"},
      {"render a MIDI file", snt + " render song.mid out/r.wav", "File too large"},
      {"roll", snt + " roll song.snt out/r.png", "File too large"},
  };
  for (const Case& c : cases) {
    fs::create_directories(d / "out");
    // (a pipe's reader gives up without a size limit)
    bool pipe = c.reason == "Broken pipe";
    Outcome r = Bash(d, (pipe ? "" : "ulimit -f 4; ") + c.line);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(Leftovers(d), "") << c.what;
    fs::remove_all(d / "out");
  }
  fs::remove_all(d);
}

// Text on standard output ends as cat ends when its reader goes away: at the first write that
// fails, by SIGPIPE (141 to the shell) and without a word; any other failure is one line and
// status 1. A conversion run stops there too, its outputs under way gone.
TEST(SntWriteFaultsTest, TextOutputStopsAtTheFirstFailedWrite) {
  char pattern[] = "/tmp/snt_write_faults.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path d = pattern;
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "in");
  Track t;
  for (int i = 0; i < 20000; ++i) t.Event(i == 0 ? 0 : 12, {0x90, 40 + i % 40, 90});
  t.End();
  const Bytes song = MidiFile(0, 96, {t});
  constexpr int kSongs = 200;
  for (int i = 0; i < kSongs; ++i) WriteBytes(d / "in" / ("s" + std::to_string(i) + ".mid"), song);
  const std::string snt = Quote(SNT_PATH);
  ASSERT_EQ(Bash(d, snt + " convert -q -o . in/s0.mid").status, 0);
  std::string many;  // (an info text longer than a pipe holds)
  for (int i = 0; i < 400; ++i) many += " s0.snt";
  auto outputs = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(d / "out")) n += e.path().extension() == ".snt";
    return n;
  };

  struct Case {
    const char* what;
    std::string line;
    int status;
    std::string err;  // all that stderr holds
  } cases[] = {
      {"dump", snt + " dump s0.snt | head -c 10 >/dev/null", 141, ""},
      {"dump --json", snt + " dump --json s0.snt | head -c 10 >/dev/null", 141, ""},
      {"info", snt + " info" + many + " | head -c 10 >/dev/null", 141, ""},
      {"verify --json", snt + " verify --json in | head -c 10 >/dev/null", 141, ""},
      {"convert --json", snt + " convert -q --json -j 2 -o out in | head -c 10 >/dev/null", 141,
       ""},
      {"convert --json to a full disk", snt + " convert -q --json -j 2 -o out in >/dev/full", 1,
       "snt: standard output: cannot write: No space left on device\n"},
      {"info to a full disk", snt + " info" + many + " >/dev/full", 1,
       "snt: standard output: cannot write: No space left on device\n"},
  };
  for (const Case& c : cases) {
    fs::create_directories(d / "out");
    Outcome r = Bash(d, c.line);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(Leftovers(d), "") << c.what;
    if (c.line.find("convert") != std::string::npos) {
      EXPECT_LT(outputs(), size_t{kSongs}) << c.what << ": the run went on to its end";
    }
    fs::remove_all(d / "out");
  }
  fs::remove_all(d);
}

}  // namespace
