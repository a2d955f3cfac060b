// The main screen where the folder holds what the user did not expect: another converter at
// work, names that are not regular files, a DOS-name copy that cannot be written, a typed long
// name, and the work files a signal would delete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "conversion_fixture.h"
#include "file_support.h"
#include "platform/folderlock.h"
#include "platform/interrupt.h"
#include "scratch_folder.h"
#include "scripted_user.h"
#include "shell/workfolder.h"
#include "shell_fixture.h"

namespace {

struct FolderFaultsTest : ::testing::Test, ScriptedUser {
  std::string MessageBox() const { return At(run->z.MessageWindow, 5, 2); }
  bool MessageInFront() const { return con.screen().IsFront(run->z.MessageWindow); }
  void ThenMessage(const std::string& text) {
    Then([=, this] {
      EXPECT_TRUE(MessageInFront()) << text;
      EXPECT_EQ(MessageBox(), text);
    });
  }
};

TEST_F(FolderFaultsTest, TheCopysSourceIsTheFileTheUserChose) {
  const Bytes two = Song(3), waltz = Song(9);
  Write("Two Tracks Tempo.mid", two);
  Write("waltzwaltz.mid", waltz);
  Start();
  Down();
  Enter();
  Type("TT");
  Enter();
  Then([this] {
    EXPECT_EQ(Main(33, 5), "COMPLETE !");
    // The report names the file written, which is the DOS name's.
    EXPECT_EQ(Main(23, 10), "SONTRA file written..........: TT.SNT");
  });
  Key('k');
  // The selection stays, but the name typed is another file's.
  Type("waltzwaltz");
  Enter();
  Type("WW");
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  // A long name that no file answers is not found, and nothing is asked or copied.
  Type("nosuchlongname");
  Enter();
  Then([this] {
    EXPECT_TRUE(MainInFront());
    EXPECT_EQ(Main(32, 4), "File not found");
  });
  Key('k');
  Esc();
  RunProgram();
  EXPECT_EQ(HostBytes("TT.SNT"), ConvertedDirectly(two));
  EXPECT_EQ(HostBytes("WW.SNT"), ConvertedDirectly(waltz));
  EXPECT_FALSE(HostFileExists("TT.MID"));
  EXPECT_FALSE(HostFileExists("WW.MID"));
}

TEST_F(FolderFaultsTest, AnotherConverterAtWorkHereIsLeftAlone) {
  platform::FolderLock other(path);
  ASSERT_TRUE(other.TryLock());
  Write("song.mid", Song());
  Write("TEMPO.BIN", "theirs");
  // At start there is no listing to take.
  ThenMessage("Folder in use by another converter");
  Key('k');
  Start();
  Then([this] {
    EXPECT_TRUE(run->FileList.empty());
    EXPECT_FALSE(HostFileExists("MID.TXT"));
  });
  Type("song");
  Enter();
  ThenMessage("Folder in use by another converter");
  Key('k');
  Then([&, this] {
    EXPECT_TRUE(MainInFront());
    EXPECT_EQ(Main(2, 2), scripted_user::kPrompt);
    EXPECT_FALSE(HostFileExists("song.SNT"));
    EXPECT_EQ(Read("TEMPO.BIN"), "theirs");
    other.Unlock();
  });
  Enter();  // the same name, now that the folder is free
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Then([&, this] {
    EXPECT_FALSE(run->lock.Held());  // given back at the prompt
    ASSERT_TRUE(other.TryLock());
    Write("TEMPO.BIN", "theirs again");
  });
  Esc();
  RunProgram();
  EXPECT_EQ(HostBytes("song.SNT"), ConvertedDirectly(Song()));
  EXPECT_EQ(Read("TEMPO.BIN"), "theirs again");  // Esc leaves them to their owner
}

TEST_F(FolderFaultsTest, OnlyARegularFileIsConverted) {
  ASSERT_EQ(mkdir((path + "/ADIR.MID").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((path + "/PIPE.MID").c_str(), 0644), 0);  // opening it would wait
  ASSERT_EQ(symlink("/dev/zero", (path + "/ZERO.MID").c_str()), 0);
  for (const char* name : {"ADIR", "PIPE", "ZERO"}) Write(std::string(name) + ".SNT", "old");
  Start();
  for (const char* name : {"adir", "pipe", "zero"}) {
    Type(name);
    Enter();
    Then([=, this] { EXPECT_EQ(Main(32, 4), "File not found") << name; });
    Key('k');
  }
  Esc();
  RunProgram();
  for (const char* name : {"ADIR", "PIPE", "ZERO"})
    EXPECT_EQ(Read(std::string(name) + ".SNT"), "old") << name;
}

TEST_F(FolderFaultsTest, ACopyThatCannotBeWrittenSaysSo) {
  Write("Very Long Name.mid", Song());
  ASSERT_EQ(symlink("/dev/full", (path + "/FULL.MID").c_str()), 0);  // a full disk
  ASSERT_EQ(mkdir((path + "/DIRT.MID").c_str(), 0755), 0);
  Start();
  for (const char* target : {"FULL", "DIRT"}) {
    Ext(platform::key::kDown);  // (the selection wraps to the same entry)
    Enter();
    Type(target);
    Enter();
    ThenMessage(std::string("Cannot write ") + target + ".MID");
    Key('k');
    Then([this] {
      EXPECT_TRUE(MainInFront());
      EXPECT_EQ(Main(2, 2), scripted_user::kPrompt);
      EXPECT_FALSE(run->lock.Held());
    });
  }
  Esc();
  RunProgram();
  EXPECT_FALSE(HostFileExists("FULL.SNT"));
  EXPECT_FALSE(HostFileExists("DIRT.SNT"));
  EXPECT_EQ(HostBytes("Very Long Name.mid"), Song());
}

// A link planted under a work file's name is never written through: the conversion says it
// cannot make the file, and what the link points at stays as it was. The same for the listing,
// the settings file and any file the layer writes.
TEST(PlantedLinkTest, NoWorkFileIsWrittenThroughALink) {
  Track tempo, notes;
  tempo.Tempo(0, 400000).End();
  for (int i = 0; i < 50; ++i) notes.Event(i == 0 ? 0 : 24, {0x90, 60 + i % 12, 90});
  notes.End();
  const Bytes midi = MidiFile(1, 96, {tempo, notes});
  struct Case {
    const char* link;
    std::string message;
  } cases[] = {
      {"SONTRA.BIN", "Cannot create SONTRA.BIN"}, {"TEMPO.BIN", "Cannot create TEMPO.BIN"},
      {"MF1TO0.BIN", "Cannot create MF1TO0.BIN"}, {"SONTRA.TMP", "Cannot create SONTRA.BIN"},
      {"ZIPPER.TMP", "Cannot write TEST.SNT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ConversionFixture f;
    ScratchFolder outside{"planted"};
    const std::string target = (outside.Path() / "precious").string();
    f.Write("../" + outside.Path().filename().string() + "/precious", Bytes{'m', 'i', 'n', 'e'});
    ASSERT_EQ(symlink(target.c_str(), (f.path + "/" + c.link).c_str()), 0);
    f.run->FileCompression = 1;
    f.hc.keys.Type("xx");  // the message boxes (a failed merge adds its own)
    EXPECT_EQ(f.Convert(midi, false), 0);
    EXPECT_EQ(f.messages.empty() ? "" : f.messages.front(), c.message);
    EXPECT_EQ(file_support::ReadText(target), "mine");
  }
  // A hard link under a work file's name goes with the work file: the file it shares stays.
  for (const char* name : {"SONTRA.BIN", "TEMPO.BIN", "MF1TO0.BIN"}) {
    SCOPED_TRACE(name);
    ConversionFixture f;
    const std::string shared = f.path + "/../" + std::string(name) + ".shared";
    file_support::WriteBytes(shared, Bytes{'m', 'i', 'n', 'e'});
    ASSERT_EQ(link(shared.c_str(), (f.path + "/" + name).c_str()), 0);
    EXPECT_EQ(f.Convert(midi), 1);
    EXPECT_EQ(file_support::ReadText(shared), "mine");
    std::remove(shared.c_str());
  }
  ScratchFolder outside{"planted"};
  const std::string target = (outside.Path() / "precious").string();
  file_support::WriteBytes(target, Bytes{'m', 'i', 'n', 'e'});
  ScratchFolder folder{"planted"};
  for (const char* name : {"MID.TXT", "MID2SNT.CFG", "COPY.MID"}) {
    const std::string link = (folder.Path() / name).string();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const char* mode : {"wt+", "wb+", "wb", "ab"})
      EXPECT_FALSE(platform::File::OpenHost(link, mode).IsOpen()) << name << " " << mode;
  }
  EXPECT_EQ(file_support::ReadText(target), "mine");
  // A hard link under such a name goes with the file written anew: the file it shares stays.
  for (const char* name : {"MID.TXT", "MID2SNT.CFG", "COPY.MID"}) {
    const std::string path = (folder.Path() / name).string();
    for (const char* mode : {"wt+", "wb+", "wb"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      std::remove(path.c_str());
      ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
      platform::File out = platform::File::OpenHost(path, mode);
      ASSERT_TRUE(out.IsOpen());
      EXPECT_EQ(out.Write("new", 3), 3u);
      out.Close();
      EXPECT_EQ(file_support::ReadText(path), "new");
      EXPECT_EQ(file_support::ReadText(target), "mine");
    }
  }
}

TEST_F(FolderFaultsTest, NamesBeyondAsciiShowInThePcCharacterSetAndStillConvert) {
  const Bytes elise = Song(5), feet = Song(7);
  Write("F\xC3\xBCr Elise.mid", elise);  // "Für Elise.mid" in UTF-8
  Write(
      "F\xC3\xBC\xC3\x9F"
      "e.mid",
      feet);  // "Füße.mid"
  Start();
  Down();
  Then([this] { EXPECT_EQ(Main(34, 2), "F\x81r Elise.mid"); });  // ü is 0x81 on the PC
  Enter();
  Type("ELISE");
  Enter();
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Down();
  Then([this] {
    EXPECT_EQ(Main(34, 2),
              "F\x81\xE1"
              "e.mid");
  });
  Enter();  // four characters: converted under its own name
  Then([this] { EXPECT_EQ(Main(33, 5), "COMPLETE !"); });
  Key('k');
  Esc();
  RunProgram();
  EXPECT_EQ(HostBytes("ELISE.SNT"), ConvertedDirectly(elise));
  EXPECT_EQ(HostBytes("F\xC3\xBC\xC3\x9F"
                      "e.SNT"),
            ConvertedDirectly(feet));  // a UTF-8 name again
}

bool Names(const std::vector<std::string>& paths, const std::string& name) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0;
  });
}

// What takes a work file's place once the file was made (a link, a FIFO) is not opened when
// the work goes on with the file, nor delivered as the output in its stead.
TEST(PlantedLinkTest, AWorkFileReplacedAfterItWasMadeIsNotOpened) {
  ScratchFolder folder{"planted"}, outside{"planted"};
  const std::string precious = outside.File("precious");
  file_support::WriteBytes(precious, Bytes{'m', 'i', 'n', 'e'});
  platform::DosDir dir(folder.Path().string());
  shell::WorkFolder work(dir, "OUT.SNT");
  const std::function<int(const std::string&)> plants[] = {
      [&](const std::string& at) { return symlink(precious.c_str(), at.c_str()); },
      [](const std::string& at) { return mkfifo(at.c_str(), 0644); }};
  for (const auto& plant : plants) {
    for (midifile::Slot s :
         {midifile::Slot::kEvents, midifile::Slot::kTempo, midifile::Slot::kMerged,
          midifile::Slot::kRetimed, midifile::Slot::kCompressed}) {
      const std::string file = folder.File(std::string(work.Name(s)));
      SCOPED_TRACE(file);
      midifile::Store* made = work.Create(s);
      ASSERT_NE(made, nullptr);
      ASSERT_TRUE(made->Append("work", 4) && made->Finish());
      ASSERT_EQ(std::remove(file.c_str()), 0);
      ASSERT_EQ(plant(file), 0);
      midifile::Store* got = work.Get(s);
      EXPECT_EQ(got, nullptr);
      if (got != nullptr) got->Append("theirs", 6), got->Finish();
      EXPECT_FALSE(work.Deliver(s));
      struct stat st;
      EXPECT_NE(lstat(folder.File("OUT.SNT").c_str(), &st), 0);
      EXPECT_EQ(file_support::ReadText(precious), "mine");
      std::remove(file.c_str());
    }
  }
}

TEST_F(FolderFaultsTest, ASignalWouldDeleteWhatTheStoppedConversionMade) {
  Track t;
  t.Event(0, {0x90, 60, 100}).Event(96, {0xF0, 2, 1, 0xF7}).Event(96, {0x80, 60, 0}).End();
  Write("Very Long Name.mid", MidiFile(0, 96, {t}));
  Start();
  Then([] {
    std::vector<std::string> at = platform::interrupt::WorkFiles();
    for (const char* name : {"SONTRA.BIN", "TEMPO.BIN", "MID.TXT", "ZIPPER.TMP"})
      EXPECT_TRUE(Names(at, name)) << name;
    EXPECT_FALSE(Names(at, "MF1TO0.BIN"));  // an aborted merge's file stays, as Esc leaves it
  });
  Down();
  Enter();
  Type("COPY");
  Enter();
  // The sysex question stops phase 1 half way.
  Then([this] {
    std::vector<std::string> at = platform::interrupt::WorkFiles();
    for (const char* name :
         {"SONTRA.BIN", "TEMPO.BIN", "MF1TO0.BIN", "MID.TXT", "ZIPPER.TMP", "COPY.MID"})
      EXPECT_TRUE(Names(at, name)) << name;
    EXPECT_TRUE(run->lock.Held());
  });
  Key('n');
  Key('k');
  Then([] { EXPECT_FALSE(Names(platform::interrupt::WorkFiles(), "COPY.MID")); });
  Esc();
  RunProgram();
}

TEST(InterruptTest, WorkFilesGoOnlyWhenTheFolderIsOurs) {
  ScratchFolder scratch("interrupt-test");
  const std::string dir = scratch.Path().string();
  ASSERT_FALSE(dir.empty());
  std::string file = dir + "/SONTRA.BIN";
  auto make = [&] { std::fclose(std::fopen(file.c_str(), "wb")); };
  platform::FolderLock ours(dir), theirs(dir);
  platform::interrupt::SetFolderLock(ours.Descriptor());
  platform::interrupt::SetWorkFiles({file});

  make();
  ASSERT_TRUE(theirs.TryLock());
  platform::interrupt::DeleteWorkFiles();
  EXPECT_EQ(access(file.c_str(), F_OK), 0);  // another converter's
  theirs.Unlock();
  platform::interrupt::DeleteWorkFiles();
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  make();
  ASSERT_TRUE(ours.TryLock());
  EXPECT_FALSE(theirs.TryLock());
  platform::interrupt::DeleteWorkFiles();
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  platform::interrupt::SetFolderLock(-1);
  platform::interrupt::SetWorkFiles({});
}

}  // namespace
