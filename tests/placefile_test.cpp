// Putting a file in place, as every writer does it: the library's sontra_convert_file on many
// threads (the umask untouched), names as long as a folder takes, the permissions of a file
// replaced, and what a process that ends halfway leaves (nothing, where files without names
// exist); the named form that stands in elsewhere, with its temporary names noted for removal.
#include "lib/placefile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "midi_builder.h"
#include "sontra/sontra.h"

namespace {

namespace fs = std::filesystem;
using file_support::ReadText;
using file_support::WriteBytes;

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/placefile_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }
  // The names in the folder, sorted, hidden ones too.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path dir_;
};

Bytes Song(int notes) {
  Track t;
  for (int i = 0; i < notes; ++i) t.Event(i == 0 ? 0 : 12, {0x90, 40 + i % 40, 90});
  t.End();
  return MidiFile(0, 96, {t});
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for the scope, and gives back the one before.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(umask(mask)) {}
  ~Umask() { umask(before_); }

 private:
  mode_t before_;
};

mode_t CurrentUmask() {
  // (read by setting it: this test alone runs here)
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

TEST(PlaceFileTest, ThreadsConvertingAtOnceLeaveTheUmaskAsItWas) {
  Folder f;
  WriteBytes(f.Dir() / "song.mid", Song(200));
  const std::string in = (f.Dir() / "song.mid").string();
  Umask mask(077);
  constexpr int kThreads = 8, kEach = 100;
  std::vector<int> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Half of them new files, half replacing the one before.
        const std::string out = (f.Dir() / ("out" + std::to_string(t * kEach + k / 2))).string();
        failures[t] += sontra_convert_file(in.c_str(), out.c_str(), nullptr, nullptr) != SONTRA_OK;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CurrentUmask(), 077u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  size_t outputs = 0;
  for (const std::string& name : f.Names()) {
    if (name == "song.mid") continue;
    ++outputs;
    EXPECT_EQ(ModeOf(f.Dir() / name), 0600u) << name;
  }
  EXPECT_EQ(outputs, size_t{kThreads * kEach / 2});
}

// A name as long as a folder entry takes, new and replaced; a new file takes the umask's mode, a
// replaced one keeps its own: by the library and by both forms of the file itself.
TEST(PlaceFileTest, LongNamesAndTheModesOfNewAndReplacedFiles) {
  Folder f;
  WriteBytes(f.Dir() / "song.mid", Song(50));
  const std::string in = (f.Dir() / "song.mid").string();
  Umask mask(022);
  // 255 bytes, of characters of two bytes (a cut inside one would break it).
  std::string longName;
  while (longName.size() + 2 <= 251) longName += "\xC3\xA9";
  longName += "x.snt";
  ASSERT_EQ(longName.size(), 255u);
  const fs::path target = f.Dir() / longName;
  EXPECT_EQ(sontra_convert_file(in.c_str(), target.c_str(), nullptr, nullptr), SONTRA_OK);
  EXPECT_EQ(ModeOf(target), 0644u);
  chmod(target.c_str(), 0600);
  EXPECT_EQ(sontra_convert_file(in.c_str(), target.c_str(), nullptr, nullptr), SONTRA_OK);
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(f.Names(), Sorted({longName, "song.mid"}));

  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    for (const fs::path& p : {target, f.Dir() / "short"}) {
      fs::remove(p);
      for (int round = 0; round < 2; ++round) {
        placefile::PendingFile file({nullptr, unnamed});
        ASSERT_TRUE(file.Open(p.string())) << std::strerror(errno);
        EXPECT_EQ(file.TemporaryName().empty(), unnamed);
        if (!unnamed) {
          EXPECT_LE(fs::path(file.TemporaryName()).filename().string().size(), 255u);
        }
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(write(file.Descriptor(), text.data(), text.size()), ssize_t(text.size()));
        EXPECT_EQ(file.Place(true), placefile::Placed::kPlaced) << std::strerror(errno);
        EXPECT_EQ(ReadText(p), text);
        EXPECT_EQ(ModeOf(p), round == 0 ? 0644u : 0640u);
        chmod(p.c_str(), 0640);
      }
    }
    EXPECT_EQ(f.Names(), Sorted({longName, "short", "song.mid"}));
  }
  // The temporary name's part of the target is cut at a character, never inside one.
  const std::string temp = placefile::TemporaryNameFor(target.string(), 12345);
  const std::string base = fs::path(temp).filename();
  EXPECT_EQ(base.size(), 254u);  // ".", 246 bytes of the name, ".", six
  EXPECT_EQ(base.substr(0, 3), ".\xC3\xA9");
  EXPECT_EQ(base[247], '.');
}

// Without replacing, a file that appears while the new one is written stays, in both forms, and
// nothing of the new one is left.
TEST(PlaceFileTest, AFileThatAppearsMeanwhileStaysWhenNotReplacing) {
  Folder f;
  const fs::path target = f.Dir() / "out.snt";
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    fs::remove(target);
    placefile::PendingFile file({nullptr, unnamed});
    ASSERT_TRUE(file.Open(target.string()));
    ASSERT_EQ(write(file.Descriptor(), "new", 3), 3);
    WriteBytes(target, Bytes{'m', 'i', 'n', 'e'});
    EXPECT_EQ(file.Place(false), placefile::Placed::kExists);
    EXPECT_EQ(ReadText(target), "mine");
    EXPECT_EQ(f.Names(), std::vector<std::string>{"out.snt"});
  }
  // A file that fails is gone with its temporary, and an older one stays.
  {
    placefile::PendingFile file({nullptr, false});
    ASSERT_TRUE(file.Open(target.string()));
    EXPECT_EQ(f.Names().size(), 2u);
  }
  EXPECT_EQ(f.Names(), std::vector<std::string>{"out.snt"});
  EXPECT_EQ(ReadText(target), "mine");
  // A folder that is not there, or no folder: errno says why.
  placefile::PendingFile nowhere;
  EXPECT_FALSE(nowhere.Open((f.Dir() / "no" / "out.snt").string()));
  EXPECT_EQ(errno, ENOENT);
}

// The descriptors of process pid that are files without names in folder.
bool HoldsUnnamedFileIn(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string to = fs::read_symlink(e.path(), ec).string();
    if (!ec && to.rfind(folder.string() + "/#", 0) == 0) return true;
  }
  return false;
}

// A process that ends halfway through sontra_convert_file leaves nothing where files without
// names exist: killed by a signal it does not handle, or by the file-size limit (SIGXFSZ at
// its default), an older output staying as it was.
TEST(PlaceFileTest, AProcessThatEndsMidWriteLeavesNothing) {
  Folder f;
  WriteBytes(f.Dir() / "song.mid", Song(300000));
  WriteBytes(f.Dir() / "old.snt", Bytes{'o', 'l', 'd'});
  const std::string in = (f.Dir() / "song.mid").string();
  const std::string out = (f.Dir() / "old.snt").string();
  for (int sig : {SIGXFSZ, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_DFL);
      if (sig == SIGXFSZ) {
        rlimit limit{64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // Converted again and again until the signal comes.
      for (;;) sontra_convert_file(in.c_str(), out.c_str(), nullptr, nullptr);
    }
    if (sig != SIGXFSZ) {
      // Once the output is being written, without a name.
      bool seen = false;
      for (int i = 0; i < 10000 && !(seen = HoldsUnnamedFileIn(pid, f.Dir())); ++i) usleep(1000);
      EXPECT_TRUE(seen);
      kill(pid, sig);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(f.Names(), (std::vector<std::string>{"old.snt", "song.mid"}));
    if (sig == SIGXFSZ) {
      EXPECT_EQ(ReadText(f.Dir() / "old.snt"), "old");
    }
  }
}

// Where a temporary name is used, it is noted while it exists, and a program that ends on a
// signal removes it (RemoveAllAndHold, from the thread that takes the signals).
TEST(PlaceFileTest, TemporaryNamesAreNotedForRemovalWhileTheyExist) {
  Folder f;
  const fs::path target = f.Dir() / "out.snt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    placefile::Temporaries names;
    auto* file = new placefile::PendingFile({&names, false});
    bool made = file->Open(target.string()) && !file->TemporaryName().empty() &&
                fs::exists(file->TemporaryName());
    names.RemoveAllAndHold();
    _exit(made ? 0 : 1);  // (as the program ends: no destructor runs)
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(f.Names().empty());

  // Placed or dropped, a name is forgotten: nothing is left to remove.
  placefile::Temporaries names;
  {
    placefile::PendingFile placed({&names, false}), dropped({&names, false});
    ASSERT_TRUE(placed.Open(target.string()) && dropped.Open(target.string()));
    EXPECT_EQ(f.Names().size(), 2u);
    EXPECT_EQ(placed.Place(true), placefile::Placed::kPlaced);
  }
  EXPECT_EQ(f.Names(), std::vector<std::string>{"out.snt"});
  WriteBytes(f.Dir() / ".out.snt.kept", Bytes{'x'});
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    names.RemoveAllAndHold();
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{".out.snt.kept", "out.snt"}));
}

}  // namespace
