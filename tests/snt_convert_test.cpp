// snt convert as a user and a build would run it: the same bytes as the interactive program
// for every setting, whole folders, the bad inputs and faults it must survive with one clear
// line each, and a batch stopped by a signal leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_support.h"
#include "midi_builder.h"
#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/dosnames.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadBytes;
using file_support::ReadText;
using file_support::WriteBytes;

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs snt with shell-quoted arguments (and optional shell code before it); stderr is kept,
// stdout goes to a file and stdin comes from one when they are named.
Outcome Snt(const fs::path& dir, const std::string& args, const std::string& before = "",
            const std::string& out = "/dev/null", const std::string& in = "/dev/null") {
  fs::path err = dir / "stderr.txt";
  std::string command = "cd " + Quote(dir.string()) + " && " + before + " " + Quote(SNT_PATH) +
                        " " + args + " <" + Quote(in) + " >" + Quote(out) + " 2>" +
                        Quote(err.string());
  int raw = std::system(("sh -c " + Quote(command)).c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.err = ReadText(err);
  fs::remove(err);
  return r;
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/snt_convert_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

Bytes Song(int notes, int start = 60) {
  Track t;
  t.Event(0, {0xC0, 5});
  for (int i = 0; i < notes; ++i)
    t.Event(i == 0 ? 0 : 24, {0x90, start + i % 12, 90}).Event(24, {0x80, start + i % 12, 0});
  t.End();
  return MidiFile(0, 96, {t});
}

// Plays the interactive program as a user would, by what the screen shows: it answers the
// settings question with "n", converts every listed file in turn (Down, Enter, a DOS name when
// one is asked for), answers the sysex question, takes every message box and report, and ends
// with Esc. The DOS names are Q0001, Q0002, ... in the order they are asked for.
class User : public platform::Backend {
 public:
  User(size_t files, bool filter) : files_(files), filter_(filter) {}

  int WaitKey(const platform::Screen& s) override {
    if (!pending_.empty()) {
      int k = pending_.front();
      pending_.erase(pending_.begin());
      return k;
    }
    if (s.IsFront(message_)) {
      std::string line = s.WindowRow(message_, 2);
      if (line.find("Filter System Exclusives ?") != std::string::npos) return filter_ ? 'y' : 'n';
      messages.push_back(line);
      return 'k';
    }
    if (s.WindowRow(settings_, 6).find("Change settings ?") != std::string::npos) return 'n';
    if (s.WindowRow(settings_, 2).find("Enter DOS compatible filename") != std::string::npos) {
      char name[16];
      std::snprintf(name, sizeof name, "Q%04zu", ++dosNames_);
      for (const char* p = name; *p; ++p) pending_.push_back(*p);
      pending_.push_back(platform::key::kEnter);
      return WaitKey(s);
    }
    if (s.WindowRow(main_, 5).find("COMPLETE !") != std::string::npos) return 'k';
    if (converted_ < files_) {
      ++converted_;
      pending_ = {platform::key::kEnter};
      return platform::key::kExtendedFlag | platform::key::kDown;
    }
    return platform::key::kEsc;
  }
  bool KeyReady(const platform::Screen&) override { return false; }

  void Windows(const shell::Run& run) {
    main_ = run.z.MainWindow;
    message_ = run.z.MessageWindow;
    settings_ = run.SettingsWindow;
  }

  std::vector<std::string> messages;

 private:
  size_t files_;
  bool filter_;
  size_t converted_ = 0, dosNames_ = 0;
  std::vector<int> pending_;
  platform::WindowHandle main_ = 0, message_ = 0, settings_ = 0;
};

// Watches the screen through a backend that only knows its windows once they are open.
class UserSeesWindows : public platform::Backend {
 public:
  UserSeesWindows(User& user, const shell::Run*& run) : user_(user), run_(run) {}
  int WaitKey(const platform::Screen& s) override {
    user_.Windows(*run_);
    return user_.WaitKey(s);
  }
  bool KeyReady(const platform::Screen& s) override { return user_.KeyReady(s); }

 private:
  User& user_;
  const shell::Run*& run_;
};

struct Setting {
  int compliancy;
  bool compression, filter;
};

// What mid2snt writes for every *.mid file of folder under a setting: file name -> bytes.
std::map<std::string, std::string> Mid2snt(const fs::path& folder, const Setting& s) {
  std::ofstream(folder / "MID2SNT.CFG")
      << "MidiCompliancy=" << s.compliancy << "\r\nFileCompression=" << (s.compression ? 1 : 0)
      << "\r\n";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (platform::MatchesPattern("*.mid", e.path().filename().string()))
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end(), platform::DosNameLess);

  User user(names.size(), s.filter);
  const shell::Run* runPtr = nullptr;
  UserSeesWindows backend(user, runPtr);
  platform::Console con(backend);
  platform::DosDir dir(folder.string());
  auto run = std::make_unique<shell::Run>(con, dir);
  runPtr = run.get();
  shell::MainProcedure(*run);

  std::map<std::string, std::string> out;
  size_t nextDos = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string base = names[i].substr(0, names[i].find('.'));
    std::string snt = base + ".SNT";
    if (base.size() > 8) {
      char dosName[16];
      std::snprintf(dosName, sizeof dosName, "Q%04zu.SNT", ++nextDos);
      snt = dosName;
    }
    fs::path p = folder / snt;
    if (fs::exists(p)) {
      out[names[i]] = ReadText(p);
      fs::remove(p);
    }
  }
  fs::remove(folder / "MID2SNT.CFG");
  return out;
}

// The examples, the openttd-openmsx songs, and the songs rewritten as format 0 by python3-mido;
// in folders of at most 60, since the program lists 61 files at most.
std::vector<fs::path> SongFolders(const fs::path& scratch) {
  fs::path songs = scratch / "songs";
  fs::create_directory(songs);
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR))
    if (platform::MatchesPattern("*.mid", e.path().filename().string()))
      fs::copy_file(e.path(), songs / e.path().filename());
  const fs::path openmsx = "/usr/share/games/openttd/baseset/openmsx";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(openmsx, ec))
    if (platform::MatchesPattern("*.mid", e.path().filename().string()))
      fs::copy_file(e.path(), songs / e.path().filename());
  std::string script =
      "import mido,sys,os\n"
      "d=sys.argv[1]\n"
      "for n in sorted(os.listdir(d)):\n"
      "  if not n.lower().endswith('.mid'): continue\n"
      "  try:\n"
      "    m=mido.MidiFile(os.path.join(d,n))\n"
      "    if m.type!=1: continue\n"
      "    z=mido.MidiFile(type=0,ticks_per_beat=m.ticks_per_beat)\n"
      "    z.tracks.append(mido.merge_tracks(m.tracks))\n"
      "    z.save(os.path.join(d,'f0 '+n))\n"
      "  except Exception: pass\n";
  std::ofstream(scratch / "format0.py") << script;
  std::system(("/usr/bin/python3 " + Quote((scratch / "format0.py").string()) + " " +
               Quote(songs.string()) + " >/dev/null 2>&1")
                  .c_str());
  std::vector<fs::path> all;
  for (const auto& e : fs::directory_iterator(songs)) all.push_back(e.path());
  std::vector<fs::path> folders;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 60 == 0) {
      folders.push_back(scratch / ("songs" + std::to_string(i / 60)));
      fs::create_directory(folders.back());
    }
    fs::rename(all[i], folders.back() / all[i].filename());
  }
  return folders;
}

TEST(SntConvertTest, WritesTheBytesTheInteractiveProgramWritesForEverySetting) {
  Scratch s;
  std::vector<fs::path> folders = SongFolders(s.Dir());
  size_t total = 0;
  for (const fs::path& songs : folders)
    for (const auto& e : fs::directory_iterator(songs)) total += e.is_regular_file();
  ASSERT_GE(total, 5u);
  for (const fs::path& songs : folders) {
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(songs)) count += e.is_regular_file();
    for (int compliancy = 0; compliancy < 4; ++compliancy) {
      for (bool compression : {false, true}) {
        for (bool filter : {false, true}) {
          Setting setting{compliancy, compression, filter};
          SCOPED_TRACE("compliancy " + std::to_string(compliancy) + " compression " +
                       std::to_string(compression) + " filter " + std::to_string(filter));
          std::map<std::string, std::string> expected = Mid2snt(songs, setting);
          EXPECT_EQ(expected.size(), count);
          fs::path out = s.Dir() / "out";
          fs::remove_all(out);
          fs::create_directory(out);
          std::string args = "convert -q -o " + Quote(out.string()) + " --compliancy " +
                             std::to_string(compliancy) + " --compression " +
                             (compression ? "on" : "off") + " --sysex " +
                             (filter ? "filter" : "keep") + " --keep standard " +
                             Quote(songs.string());
          Outcome r = Snt(s.Dir(), args);
          EXPECT_EQ(r.status, 0) << r.err;
          for (const auto& [name, bytes] : expected) {
            fs::path p = out / (fs::path(name).stem().string() + ".snt");
            EXPECT_EQ(ReadText(p), bytes) << name;
          }
        }
      }
    }
  }
}

TEST(SntConvertTest, WritesTheSameBytesWithOneTwoOrEightThreads) {
  Scratch s;
  std::vector<fs::path> folders = SongFolders(s.Dir());
  for (const char* compression : {"off", "on"}) {
    std::map<std::string, std::string> first;
    for (const char* threads : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string(threads) + " threads, compression " + compression);
      fs::path out = s.Dir() / ("t" + std::string(threads) + compression);
      fs::create_directory(out);
      std::map<std::string, std::string> outputs;
      for (const fs::path& songs : folders) {
        // One job at a time, so that each conversion has the threads.
        Outcome r = Snt(s.Dir(), "convert -q -j1 --threads " + std::string(threads) +
                                     " --compression " + compression + " -o " +
                                     Quote(out.string()) + " " + Quote(songs.string()));
        EXPECT_EQ(r.status, 0) << r.err;
      }
      for (const auto& e : fs::directory_iterator(out))
        outputs[e.path().filename().string()] = ReadText(e.path());
      if (first.empty()) first = outputs;
      EXPECT_GE(outputs.size(), 5u);
      EXPECT_EQ(outputs, first);
    }
  }
}

// The bytes of an event file by time: records of one time joined (a merged format-1 record
// and a format-0 one may split a crowded moment at other places).
std::vector<std::pair<uint32_t, Bytes>> ByTime(const std::string& file) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (const Record& r : Records(Bytes(file.begin(), file.end()))) {
    if (out.empty() || out.back().first != r.time) out.emplace_back(r.time, Bytes());
    Append(out.back().second, r.data);
  }
  return out;
}

TEST(SntConvertTest, AnExportedMidiFileConvertsBackToTheSameEvents) {
  Scratch s;
  std::vector<fs::path> folders = SongFolders(s.Dir());
  fs::create_directories(s.Dir() / "a");
  fs::create_directories(s.Dir() / "m");
  fs::create_directories(s.Dir() / "b");
  for (const fs::path& songs : folders)
    ASSERT_EQ(Snt(s.Dir(), "convert -q --compliancy none -o a " + Quote(songs.string())).status, 0);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(s.Dir() / "a")) {
    std::string stem = e.path().stem().string();
    Outcome r =
        Snt(s.Dir(), "midi " + Quote("a/" + stem + ".snt") + " " + Quote("m/" + stem + ".mid"));
    ASSERT_EQ(r.status, 0) << stem << ": " << r.err;
    ++files;
  }
  ASSERT_EQ(Snt(s.Dir(), "convert -q --compliancy none -o b m").status, 0);
  for (const auto& e : fs::directory_iterator(s.Dir() / "a")) {
    std::string name = e.path().filename().string();
    std::string before = ReadText(e.path()), after = ReadText(s.Dir() / "b" / name);
    EXPECT_EQ(before.substr(0, 32), after.substr(0, 32)) << name;  // the length too
    EXPECT_EQ(ByTime(before), ByTime(after)) << name;
  }
  EXPECT_GE(files, 5u);
}

TEST(SntConvertTest, BadInputsAndFaultsGiveOneLineAndTheRightStatus) {
  Scratch s;
  const fs::path d = s.Dir();
  WriteBytes(d / "good.mid", Song(8));
  WriteBytes(d / "old.snt", Bytes{'o', 'l', 'd'});
  WriteBytes(d / "text.mid", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  WriteBytes(d / "empty.mid", Bytes{});
  {
    Track t;
    t.Event(0, {0x90, 60, 1}).End();
    WriteBytes(d / "format2.mid", MidiFile(2, 96, {t}));
    Bytes cut = Song(40);
    cut.resize(cut.size() / 2);
    WriteBytes(d / "cut.mid", cut);
  }
  ASSERT_EQ(mkfifo((d / "pipe.mid").c_str(), 0644), 0);
  fs::create_directory(d / "nomidi");
  fs::create_directory(d / "asdir.snt");
  WriteBytes(d / "asdir.mid", Song(2));
  fs::create_directory(d / "a");
  fs::create_directory(d / "b");
  WriteBytes(d / "a" / "same.mid", Song(3));
  WriteBytes(d / "b" / "same.mid", Song(4));
  fs::create_directory(d / "out");

  struct Case {
    const char* what;
    std::string args;
    int status;
    std::string line;  // what stderr must hold ("" : nothing but the summary)
  } cases[] = {
      {"missing file", "convert -q nosuch.mid", 1, "snt: nosuch.mid: No such file or directory"},
      {"fifo, never waited on", "convert -q pipe.mid", 1, "snt: pipe.mid: not a regular file"},
      {"not MIDI", "convert -q text.mid", 1, "snt: text.mid: not a MIDI file"},
      {"empty", "convert -q empty.mid", 1, "snt: empty.mid: not a MIDI file"},
      {"format 2", "convert -q format2.mid", 1, "snt: format2.mid: MIDI format not supported"},
      {"truncated file converts what it holds", "convert -q cut.mid", 0, ""},
      {"folder without MIDI files", "convert -q nomidi", 0, ""},
      {"output folder a file", "convert -q -o old.snt good.mid", 1,
       "snt: old.snt: not a folder (the outputs go into -o DIR)"},
      {"output is a directory", "convert -q asdir.mid", 1,
       "snt: asdir.mid: its output asdir.snt is a directory"},
      {"one output twice", "convert -q -o out a/same.mid b/same.mid", 1,
       "snt: b/same.mid: its output out/same.snt is also written for a/same.mid"},
      {"bad compliancy", "convert --compliancy abc good.mid", 2, "--compliancy"},
      {"bad compression", "convert --compression 9 good.mid", 2, "--compression"},
      {"no input", "convert", 2, "inputs"},
  };
  for (const Case& c : cases) {
    Outcome r = Snt(d, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (!c.line.empty()) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << ": " << r.err;
    }
  }
  EXPECT_TRUE(fs::exists(d / "cut.snt"));
  EXPECT_FALSE(fs::exists(d / "text.snt"));

  // A disk that fills (a file-size limit): the older output stays, the reason names the file.
  WriteBytes(d / "old.mid", Song(2000));
  Outcome full = Snt(d, "convert -q old.mid", "ulimit -f 20;");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("snt: old.mid: cannot write old.snt: File too large"), std::string::npos)
      << full.err;
  EXPECT_EQ(ReadText(d / "old.snt"), "old");

  // --no-clobber skips; without it the older output is replaced.
  EXPECT_EQ(Snt(d, "convert -q --no-clobber old.mid").status, 0);
  EXPECT_EQ(ReadText(d / "old.snt"), "old");
  EXPECT_EQ(Snt(d, "convert -q old.mid").status, 0);
  EXPECT_NE(ReadText(d / "old.snt"), "old");

  // What root may do anyway is tried as an unprivileged user.
  if (geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0) {
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    fs::permissions(d, fs::perms::all);
    WriteBytes(d / "secret.mid", Song(2));
    fs::permissions(d / "secret.mid", fs::perms::owner_read);
    Outcome unreadable = Snt(d, "convert -q secret.mid", nobody);
    EXPECT_EQ(unreadable.status, 1) << unreadable.err;
    EXPECT_NE(unreadable.err.find("snt: secret.mid: Permission denied"), std::string::npos)
        << unreadable.err;
    fs::create_directory(d / "ro");
    fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(d / "good.mid", fs::perms::all);
    Outcome readOnly = Snt(d, "convert -q -o ro good.mid", nobody);
    EXPECT_EQ(readOnly.status, 1) << readOnly.err;
    EXPECT_NE(readOnly.err.find("snt: good.mid: cannot write ro/good.snt"), std::string::npos)
        << readOnly.err;
  }
}

TEST(SntConvertTest, FoldersAreSearchedCaseInsensitivelyAndMirroredWithRecursion) {
  Scratch s;
  const fs::path d = s.Dir();
  fs::create_directories(d / "in" / "sub");
  WriteBytes(d / "in" / "one.MID", Song(3));
  WriteBytes(d / "in" / "notes.txt", Bytes{'x'});
  WriteBytes(d / "in" / "sub" / "two.mid", Song(4));
  EXPECT_EQ(Snt(d, "convert -q in").status, 0);
  EXPECT_TRUE(fs::exists(d / "in" / "one.snt"));
  EXPECT_FALSE(fs::exists(d / "in" / "sub" / "two.snt"));
  // An output folder that is not there is made, with its parents and the mirrored tree.
  EXPECT_EQ(Snt(d, "convert -q -r -o new/out in").status, 0);
  EXPECT_TRUE(fs::exists(d / "new" / "out" / "one.snt"));
  EXPECT_TRUE(fs::exists(d / "new" / "out" / "sub" / "two.snt"));
  EXPECT_EQ(ReadText(d / "new" / "out" / "one.snt"), ReadText(d / "in" / "one.snt"));
  Outcome r = Snt(d, "convert -q -o made/here/too in/sub/two.mid");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(d / "made" / "here" / "too" / "two.snt"));
  // One that cannot be made is one line.
  WriteBytes(d / "afile", Bytes{'x'});
  r = Snt(d, "convert -q -o afile/out in");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("snt: afile/out: cannot create the output folder: Not a directory"),
            std::string::npos)
      << r.err;
}

// Every output, convert's and Output's (pack here), gets 0666 less the umask when new and keeps
// its permissions when replaced; a name as long as a folder entry takes is written and replaced.
TEST(SntConvertTest, OutputsTakeTheUmaskOrKeepTheModeOfTheFileReplaced) {
  Scratch s;
  const fs::path d = s.Dir();
  WriteBytes(d / "song.mid", Song(30));
  auto mode = [&](const char* name) {
    struct stat st;
    return stat((d / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(
      Snt(d, "convert -q song.mid && " + Quote(SNT_PATH) + " pack song.snt p.snt", "umask 077 &&")
          .status,
      0);
  EXPECT_EQ(mode("song.snt"), 0600u);
  EXPECT_EQ(mode("p.snt"), 0600u);
  chmod((d / "song.snt").c_str(), 0640);
  chmod((d / "p.snt").c_str(), 0604);
  EXPECT_EQ(
      Snt(d, "convert -q song.mid && " + Quote(SNT_PATH) + " pack song.snt p.snt", "umask 022 &&")
          .status,
      0);
  EXPECT_EQ(mode("song.snt"), 0640u);
  EXPECT_EQ(mode("p.snt"), 0604u);
  fs::remove(d / "song.snt");
  EXPECT_EQ(Snt(d, "convert -q song.mid", "umask 022 &&").status, 0);
  EXPECT_EQ(mode("song.snt"), 0644u);

  const std::string stem(251, 'n');
  WriteBytes(d / (stem + ".mid"), Song(30));
  for (int round = 0; round < 2; ++round) {
    Outcome r = Snt(d, "convert -q " + stem + ".mid && " + Quote(SNT_PATH) + " pack " + stem +
                           ".snt p.snt && " + Quote(SNT_PATH) + " unpack p.snt " + stem + ".snt");
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    EXPECT_EQ(ReadBytes(d / (stem + ".snt")), ReadBytes(d / "song.snt"));
  }
  for (const auto& e : fs::directory_iterator(d))
    EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
}

// Starts snt on a big batch, stops it with a signal once some outputs are there.
// A format-1 song of two tracks with a note every tick in each: large and slow to convert.
Bytes TwoTracks(int notes) {
  Track a, b;
  for (int i = 0; i < notes; ++i) {
    a.Event(1, {0x90, 60 + i % 12, 90});
    b.Event(1, {0x91, 48 + i % 12, 90});
  }
  a.End();
  b.End();
  return MidiFile(1, 96, {a, b});
}

// A conversion creates one file, its output's temporary beside it, and nothing in TMPDIR, for
// songs small and large (past the work kept in memory) and with compression.
TEST(SntConvertTest, AConversionWritesOnlyItsOutput) {
  Scratch s;
  const fs::path d = s.Dir();
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "out");
  WriteBytes(d / "large.mid", TwoTracks(600000));
  WriteBytes(d / "small.mid", Song(20));
  for (const char* args : {"small.mid large.mid", "--compression on small.mid large.mid"}) {
    Outcome r =
        Snt(d, std::string("convert -q -o out ") + args, "TMPDIR=" + Quote((d / "tmp").string()));
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    EXPECT_TRUE(fs::is_empty(d / "tmp")) << args;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d / "out")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"large.snt", "small.snt"})) << args;
  }
}

// --no-clobber holds for a file that appears while the conversion runs, too.
TEST(SntConvertTest, NoClobberKeepsAnOutputThatAppearsMeanwhile) {
  Scratch s;
  const fs::path d = s.Dir();
  WriteBytes(d / "big.mid", TwoTracks(1000000));
  // (the cd before snt goes to the background with it: the file is named in full)
  Outcome r = Snt(d, "convert -q --no-clobber big.mid & sleep 0.05; echo mine > " +
                         Quote((d / "big.snt").string()) + "; wait");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadText(d / "big.snt") == "mine\n") << "the output that appeared was replaced";
  for (const auto& e : fs::directory_iterator(d))
    EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
}

// With compression, snt keeps the smaller form unless told to keep the programs' rule, and says
// which it kept.
TEST(SntConvertTest, CompressionKeepsTheSmallerFormByDefault) {
  Scratch s;
  const fs::path d = s.Dir();
  // (smaller compressed than plain, and than the MIDI file)
  fs::copy_file(fs::path(EXAMPLES_DIR) / "waltz.mid", d / "song.mid");
  std::string json = (d / "out.json").string();
  struct Case {
    const char* keep;
    const char* kept;
  } cases[] = {
      {"", "compressed"}, {"--keep smaller", "compressed"}, {"--keep standard", "uncompressed"}};
  for (const Case& c : cases) {
    Outcome r =
        Snt(d, std::string("convert -q --json --compression on ") + c.keep + " song.mid", "", json);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadText(json).find(std::string(R"("kept":")") + c.kept + "\""), std::string::npos)
        << c.keep << ": " << ReadText(json);
  }
  Outcome summary = Snt(d, "convert --compression on song.mid");
  EXPECT_NE(summary.err.find("(1 kept compressed)"), std::string::npos) << summary.err;
}

// snt convert with its standard output (and error) on a terminal, standard input from a file;
// the status and what the terminal showed.
Outcome SntOnATerminal(const std::string& args, const fs::path& input, int columns = 80,
                       const fs::path& dir = ".") {
  Outcome r;
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    std::string command = "cd " + Quote(dir.string()) + " && " + Quote(SNT_PATH) + " " + args;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return r;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(n));
  int raw = 0;
  waitpid(pid, &raw, 0);
  close(master);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// An event file is not written to a terminal unless forced.
TEST(SntConvertTest, RefusesToWriteToATerminalUnlessForced) {
  Scratch s;
  WriteBytes(s.Dir() / "song.mid", Song(4));
  Outcome refused = SntOnATerminal("convert -q -", s.Dir() / "song.mid");
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("snt: standard output: is a terminal"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("ZOLT"), std::string::npos) << "the event file reached the terminal";
  Outcome forced = SntOnATerminal("convert -q -f -", s.Dir() / "song.mid");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.err.find("ZOLT STUDIOS"), std::string::npos);
}

// A song past what the length field can say (16:16.562) is converted with the field at its
// largest, and convert and info say so with the real length.
TEST(SntConvertTest, ALengthFieldThatCannotHoldTheSongIsToldOf) {
  Scratch s;
  const fs::path d = s.Dir();
  Track t;
  t.Event(0, {0x90, 60, 90}).Event(192000, {0x80, 60, 0}).End();  // 1,000 s at 120 bpm
  WriteBytes(d / "long.mid", MidiFile(0, 96, {t}));
  std::string json = (d / "out.json").string();
  Outcome r = Snt(d, "convert --json long.mid", "", json);
  EXPECT_EQ(r.status, 0) << r.err;
  // A warning, in the form every warning has: the file converted all the same.
  EXPECT_EQ(r.err.substr(0, r.err.find("snt: converted")),
            "snt: warning: long.mid: the song lasts 0:16:40.000; the length field is capped at "
            "0:16:16.562\n");
  EXPECT_NE(r.err.find("snt: converted 1 (0 kept compressed), failed 0"), std::string::npos)
      << r.err;
  EXPECT_NE(ReadText(json).find(R"("length_field_capped":true)"), std::string::npos);
  EXPECT_EQ(ReadText(d / "long.snt").substr(0, 6), "999999");
  r = Snt(d, "info long.snt", "", json);
  EXPECT_NE(ReadText(json).find("999999 units (0:16:16.562), capped: the song lasts 0:16:40.000"),
            std::string::npos)
      << ReadText(json);
  // Quiet is quiet.
  EXPECT_EQ(Snt(d, "convert -q long.mid").err, "");
}

// A damaged file converts as it always did, with a warning for each kind of damage (its first
// place and its count); -q hides them, --json lists them, and --strict fails the file: no
// output, an older one left as it was, exit 1.
TEST(SntConvertTest, DiagnosticsAreWarnedOfAndFailAFileUnderStrict) {
  Scratch s;
  const fs::path d = s.Dir();
  Track t;
  for (int i = 0; i < 4; ++i) t.Event(24, {0x90, 60 + i, 90}).Event(24, {0x80, 60 + i, 0});
  t.End();
  Bytes cut = Header(1, 2, 96);  // two tracks announced, one there, cut inside its last note
  Append(cut, Chunk(t));
  cut.resize(cut.size() - 6);
  Bytes strays = MidiFile(0, 96, {Track().Raw({0, 60}).Raw({0, 61}).Raw({5, 62})});
  WriteBytes(d / "cut.mid", cut);
  WriteBytes(d / "strays.mid", strays);
  Outcome r = Snt(d, "convert cut.mid strays.mid");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find("snt: converted")),
            "snt: warning: cut.mid: track 1, byte 14: the track chunk's length reaches 6 bytes "
            "past the end of the file; the track ends with the file\n"
            "snt: warning: cut.mid: track 1, byte 50: the file ends inside an event; the rest of "
            "the track is lost\n"
            "snt: warning: cut.mid: byte 52: the header announces 2 tracks; the file has 1\n"
            "snt: warning: strays.mid: track 1, byte 23: a data byte comes before any status in "
            "its track; it is copied through as it stands (3 times)\n");
  const Bytes converted = ReadBytes(d / "cut.snt");
  EXPECT_EQ(Snt(d, "convert -q cut.mid strays.mid").err, "");
  EXPECT_EQ(ReadBytes(d / "cut.snt"), converted);

  const std::string json = (d / "out.json").string();
  r = Snt(d, "convert -q --json strays.mid", "", json);
  EXPECT_NE(ReadText(json).find(R"("warnings":[{"count":3,"kind":"no_running_status",)"
                                R"("message":"a data byte comes before any status in its track; )"
                                R"(it is copied through as it stands","offset":23,"tick":0,)"
                                R"("track":1}])"),
            std::string::npos)
      << ReadText(json);

  WriteBytes(d / "cut.snt", {'o', 'l', 'd'});
  r = Snt(d, "convert --strict --json cut.mid", "", json);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("snt: cut.mid: not converted: 3 warnings under --strict\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadBytes(d / "cut.snt"), (Bytes{'o', 'l', 'd'}));
  EXPECT_NE(ReadText(json).find(R"("reason":"strict")"), std::string::npos) << ReadText(json);
  // To standard output nothing either; a sound file goes through.
  r = Snt(d, "convert -q --strict -", "", (d / "stdout.snt").string(), (d / "cut.mid").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadBytes(d / "stdout.snt"), Bytes{});
  Bytes sound = MidiFile(0, 96, {t});
  WriteBytes(d / "sound.mid", sound);
  r = Snt(d, "convert -q --strict -", "", (d / "stdout.snt").string(), (d / "sound.mid").string());
  EXPECT_EQ(r.status, 0) << r.err;
  r = Snt(d, "convert -q sound.mid");
  EXPECT_EQ(ReadBytes(d / "stdout.snt"), ReadBytes(d / "sound.snt"));
}

// snt check writes nothing and tells each finding on a line of its own, a count at the end:
// the reading's of a MIDI file, then the musical check's of the song it makes; an event file
// gets the musical check alone. 0 for nothing found, 1 for findings, 3 for a file it could
// not check (unless something was found), 2 for a usage error.
TEST(SntConvertTest, CheckTellsEachFindingAndWritesNothing) {
  Scratch s;
  const fs::path d = s.Dir();
  fs::create_directories(d / "songs" / "more");
  Track clean;
  clean.Event(0, {0x90, 60, 90}).Event(24, {0x80, 60, 0}).End();
  Track held;  // struck twice, released once
  held.Event(0, {0x90, 60, 90}).Event(24, {0x90, 60, 90}).Event(24, {0x80, 60, 0}).End();
  Bytes cut = MidiFile(0, 96, {clean});
  cut.resize(cut.size() - 6);  // inside the note off
  WriteBytes(d / "songs" / "clean.mid", MidiFile(0, 96, {clean}));
  WriteBytes(d / "songs" / "held.mid", MidiFile(0, 96, {held}));
  WriteBytes(d / "songs" / "more" / "cut.mid", cut);
  EXPECT_EQ(Snt(d, "convert -q songs/held.mid").status, 0);
  fs::rename(d / "songs" / "held.snt", d / "songs" / "more" / "held.snt");
  const std::string out = (d / "out.txt").string();

  Outcome r = Snt(d, "check -r songs", "", out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReadText(out),
            "songs/held.mid: note_held: channel 1, key C4 (60), at 0:00:00.000: a note still "
            "sounds at the end of the song\n"
            "songs/held.mid: struck_again: channel 1, key C4 (60), at 0:00:00.125: a key is "
            "struck again while it sounds\n"
            "songs/more/cut.mid: chunk_past_end: track 1, byte 14: the track chunk's length "
            "reaches 6 bytes past the end of the file; the track ends with the file\n"
            "songs/more/cut.mid: ends_in_event: track 1, byte 26: the file ends inside an event; "
            "the rest of the track is lost\n"
            "songs/more/cut.mid: note_held: channel 1, key C4 (60), at 0:00:00.000: a note still "
            "sounds at the end of the song\n"
            "songs/more/held.snt: note_held: channel 1, key C4 (60), at 0:00:00.000: a note still "
            "sounds at the end of the song\n"
            "songs/more/held.snt: struck_again: channel 1, key C4 (60), at 0:00:00.125: a key is "
            "struck again while it sounds\n"
            "7 findings in 3 of 4 files\n");
  EXPECT_EQ(r.err, "");
  // Nothing written beside them.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(d / "songs")) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);

  r = Snt(d, "check songs/clean.mid", "", out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(out), "0 findings in 0 of 1 file\n");
  WriteBytes(d / "junk.snt", {'n', 'o', 't', ' ', 'o', 'n', 'e'});
  r = Snt(d, "check songs/clean.mid junk.snt", "", out);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("snt: junk.snt: "), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(out), "0 findings in 0 of 2 files, 1 not checked\n");
  r = Snt(d, "check junk.snt songs/held.mid", "", out);
  EXPECT_EQ(r.status, 1);  // a finding stands above a file left unchecked
  EXPECT_EQ(Snt(d, "check").status, 2);

  r = Snt(d, "check --json songs/more/cut.mid", "", out);
  const std::string json = ReadText(out);
  EXPECT_NE(json.find(R"("input":"songs/more/cut.mid","status":"findings")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"channel":1,"count":1,"key":60,"kind":"note_held",)"), std::string::npos)
      << json;
}

// A track whose ticks pass what the format can time loses its tail in the conversion, as it
// must: verify's mismatches then say so, and where they do not come from the file they are
// told without it.
TEST(SntConvertTest, VerifySaysWhenMismatchesComeFromTheFile) {
  Scratch s;
  const fs::path d = s.Dir();
  Track conductor;
  conductor.Tempo(0, 500000).End();
  Track t;
  for (uint32_t i = 0; i < 32768 + 20; ++i) t.Event(1u << 17, {0x90, 60, 100});
  t.End();
  WriteBytes(d / "ticks.mid", MidiFile(1, 96, {conductor, t}));
  const std::string out = (d / "out.txt").string();
  Outcome r = Snt(d, "verify ticks.mid", "", out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(ReadText(out).find(
                "\n  expected: the file's ticks pass what the format can time (track 2, byte 33: "
                "the track's ticks pass 4,294,967,294, what the format can time; its last 21 "
                "records (258 bytes of events) after tick 4,286,447,616 are dropped)\n"),
            std::string::npos)
      << ReadText(out);
  r = Snt(d, "verify --json ticks.mid", "", out);
  EXPECT_NE(ReadText(out).find(R"("explanations":["expected: the file's ticks pass)"),
            std::string::npos)
      << ReadText(out);
  Track clean;
  clean.Event(0, {0x90, 60, 90}).Event(24, {0x80, 60, 0}).End();
  WriteBytes(d / "clean.mid", MidiFile(0, 96, {clean}));
  r = Snt(d, "verify clean.mid", "", out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadText(out).find("expected:"), std::string::npos);
}

// The progress line fits the terminal: redrawn in place, never wrapped, cleared at the end.
TEST(SntConvertTest, TheProgressLineFitsTheTerminal) {
  Scratch s;
  fs::create_directories(s.Dir() / "in");
  for (int i = 0; i < 300; ++i) WriteBytes(s.Dir() / "in" / (std::to_string(i) + ".mid"), Song(50));
  for (int columns : {80, 40, 20}) {
    SCOPED_TRACE(columns);
    fs::remove_all(s.Dir() / "out");
    fs::create_directories(s.Dir() / "out");
    Outcome r = SntOnATerminal("convert -j 2 -o out in", "/dev/null", columns, s.Dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("] 300/300"), std::string::npos) << r.err;
    // One line ends: the summary's, after the bar is cleared.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::string text = r.err;
    for (size_t at; (at = text.find("\x1b[K")) != std::string::npos;) text.erase(at, 3);
    size_t widest = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
        if (text.compare(start, 5, "snt: ") != 0) widest = std::max(widest, i - start);
        start = i + 1;
      }
    }
    EXPECT_LT(widest, static_cast<size_t>(columns)) << r.err;
  }
}

// A full disk says so, in the line and as the JSON kind; so does every other failure.
TEST(SntConvertTest, AFullDiskIsNamedAndJsonGivesTheKind) {
  Scratch s;
  const fs::path d = s.Dir();
  WriteBytes(d / "text.mid", Bytes{'h', 'e', 'l', 'l', 'o'});
  Bytes format2 = Song(2);
  format2[9] = 2;
  WriteBytes(d / "format2.mid", format2);
  std::string json = (d / "out.json").string();
  Outcome r = Snt(d, "convert -q --json text.mid format2.mid", "", json);
  EXPECT_EQ(r.status, 1);
  std::string lines = ReadText(json);
  EXPECT_NE(lines.find(R"("reason":"not_midi")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("reason":"format_unsupported")"), std::string::npos) << lines;

  // Names that are not UTF-8 are escaped reversibly, in convert's and verify's lines; a header
  // of 65,535 tracks counts them unsigned.
  WriteBytes(d / "bad\xff\xfe.mid", Song(3));
  Bytes many = Song(3);
  many[10] = many[11] = 0xFF;
  WriteBytes(d / "many.mid", many);
  r = Snt(d, "convert -q --json bad\xff\xfe.mid many.mid", "", json);
  EXPECT_EQ(r.status, 0) << r.err;
  lines = ReadText(json);
  EXPECT_NE(lines.find(R"("input":"bad\udcff\udcfe.mid")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("tracks":65535)"), std::string::npos) << lines;
  r = Snt(d, "verify --json bad\xff\xfe.mid", "", json);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadText(json).find(R"("file":"bad\udcff\udcfe.mid")"), std::string::npos);

  // With the output on standard output, the report goes to standard error.
  r = Snt(d, "convert -q --json -", "", (d / "stdout.snt").string(), (d / "many.mid").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(d / "stdout.snt"), ReadBytes(d / "many.snt"));
  EXPECT_NE(r.err.find(R"("status":"converted")"), std::string::npos) << r.err;

  fs::create_directories(d / "small");
  if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=1m tmpfs " +
                                     Quote((d / "small").string()) + " 2>/dev/null")
                                        .c_str()) != 0) {
    // CI runs as root: there the full disk must be tried.
    if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0')
      FAIL() << "CI is set, but no 1 MiB tmpfs could be mounted (that needs root): the full "
                "disk would go untested";
    GTEST_SKIP() << "no tmpfs to fill";
  }
  WriteBytes(d / "big.mid", Song(200000));
  r = Snt(d, "convert -q --json -o small big.mid", "", json);
  const std::string bigJson = ReadText(json);
  // A large output is written in place, in the output's own file, as the work goes on (the
  // re-timed file of a format-1 song larger than the work kept in memory): a full disk there is
  // the output's, whatever room the work's TMPDIR has.
  fs::create_directories(d / "tmp");
  WriteBytes(d / "huge.mid", TwoTracks(2200000));
  Outcome huge = Snt(d, "convert -q --json -o small huge.mid", "TMPDIR=tmp", json);
  const std::string hugeJson = ReadText(json);
  fs::remove(d / "huge.mid");
  // The work past its memory goes to TMPDIR: a full one is named as the work's.
  WriteBytes(d / "large.mid", TwoTracks(1500000));
  Outcome work = Snt(d, "convert -q -o . large.mid", "TMPDIR=small");
  const bool nothingLeft = fs::is_empty(d / "small");
  std::system(("umount " + Quote((d / "small").string())).c_str());
  EXPECT_TRUE(nothingLeft);
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("snt: huge.mid: cannot write small/huge.snt: No space left on device"),
            std::string::npos)
      << huge.err;
  EXPECT_NE(hugeJson.find(R"("reason":"no_space")"), std::string::npos) << hugeJson;
  EXPECT_EQ(work.status, 1);
  EXPECT_NE(work.err.find("snt: large.mid: cannot keep the conversion's work in small: No space "
                          "left on device"),
            std::string::npos)
      << work.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("snt: big.mid: cannot write small/big.snt: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_NE(bigJson.find(R"("reason":"no_space")"), std::string::npos) << bigJson;
}

TEST(SntConvertTest, ASignalStopsTheBatchAndLeavesNothingHalfDone) {
  for (int sig : {SIGINT, SIGTERM}) {
    Scratch s;
    const fs::path d = s.Dir();
    fs::create_directories(d / "in");
    fs::create_directories(d / "out");
    fs::create_directories(d / "tmp");
    const Bytes song = Song(20000);
    for (int i = 0; i < 200; ++i)
      WriteBytes(d / "in" / ("song" + std::to_string(i) + ".mid"), song);
    std::string tmp = "TMPDIR=" + (d / "tmp").string();
    std::vector<std::string> args = {SNT_PATH, "convert", "-q", "-j", "2", "-o", "out", "in"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(tmp.data());
    envp.push_back(nullptr);
    fs::path cwd = fs::current_path();
    fs::current_path(d);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, SNT_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
    fs::current_path(cwd);
    auto outputs = [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(d / "out")) n += e.path().extension() == ".snt";
      return n;
    };
    for (int i = 0; i < 400 && outputs() < 3; ++i) usleep(10 * 1000);
    ASSERT_GE(outputs(), 3u);
    kill(pid, sig);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 128 + sig);
    EXPECT_LT(outputs(), 200u) << "the batch ran to its end";
    EXPECT_TRUE(fs::is_empty(d / "tmp")) << "work folders left";
    std::string reference;
    for (const auto& e : fs::directory_iterator(d / "out")) {
      std::string name = e.path().filename().string();
      EXPECT_NE(name[0], '.') << "temporary output left: " << name;
      if (reference.empty()) reference = ReadText(e.path());
      EXPECT_EQ(ReadText(e.path()), reference) << name;  // every output there is whole
    }
  }
}

}  // namespace
