// snt verify: every real song converts and verifies under every setting, and a damaged event
// file (a message lost, a time moved, a message the settings drop) is caught.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "file_support.h"
#include "scratch_folder.h"
#include "tests/midi_builder.h"

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadBytes;
using file_support::ReadText;
using file_support::WriteBytes;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome Snt(const std::string& args) {
  Outcome r;
  std::FILE* p = popen((Quote(SNT_PATH) + " " + args + " 2>/dev/null </dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(VerifyTest, EveryExampleAndOpenmsxSongVerifiesAsShippedAndAsFormatZero) {
  ScratchFolder s{"verify_test"};
  fs::path songs = s.Path() / "songs";
  fs::create_directory(songs);
  std::error_code ec;
  for (const fs::path& folder :
       {fs::path(EXAMPLES_DIR), fs::path("/usr/share/games/openttd/baseset/openmsx")})
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string ext = e.path().extension().string();
      if (ext == ".mid" || ext == ".MID") fs::copy_file(e.path(), songs / e.path().filename());
    }
  // python3-mido writes each format-1 song again as one merged track.
  std::ofstream(s.Path() / "format0.py")
      << "import mido,sys,os\n"
         "d=sys.argv[1]\n"
         "for n in sorted(os.listdir(d)):\n"
         "  m=mido.MidiFile(os.path.join(d,n))\n"
         "  if m.type!=1: continue\n"
         "  z=mido.MidiFile(type=0,ticks_per_beat=m.ticks_per_beat)\n"
         "  z.tracks.append(mido.merge_tracks(m.tracks))\n"
         "  z.save(os.path.join(d,'f0 '+n))\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Quote((s.Path() / "format0.py").string()) + " " +
                         Quote(songs.string()))
                            .c_str()),
            0);
  std::string files;
  size_t count = 0, formatZero = 0;
  for (const auto& e : fs::directory_iterator(songs)) {
    files += " " + Quote(e.path().string());
    ++count;
    formatZero += e.path().filename().string().starts_with("f0 ");
  }
  ASSERT_GE(count, 5u);
  ASSERT_GE(formatZero, 1u);
  for (const char* compliancy : {"none", "gm", "gs", "xg"}) {
    SCOPED_TRACE(compliancy);
    Outcome r = Snt(std::string("verify --json --compliancy ") + compliancy + files);
    EXPECT_EQ(r.status, 0);
    size_t reports = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line); ++reports) {
      nlohmann::json j = nlohmann::json::parse(line);
      EXPECT_TRUE(j["ok"].get<bool>()) << line;
      EXPECT_GT(j["expected"].get<size_t>(), 0u) << line;
      EXPECT_LE(std::abs(j["largest_deviation_units"].get<double>()), 1.0) << line;
    }
    EXPECT_EQ(reports, count);
  }
  // The check on threads, the song cut into ranges of a few messages, reports as one walk does.
  const std::string walk = Snt("verify --json --chunk 0" + files).out;
  EXPECT_EQ(Snt("verify --json --chunk 5" + files).out, walk);
}

// A small song and its event file under compliancy None, where every message carries its
// status byte: at 0 a program change and a note, then a note off every 512 units, ...
Bytes Song() {
  return MidiFile(0, 96,
                  {Track()
                       .Event(0, {0xC0, 0x05})
                       .Event(0, {0x90, 0x3C, 0x64})
                       .Event(96, {0x90, 0x3C, 0x00})
                       .Event(96, {0x90, 0x3E, 0x64})
                       .Event(0, {0xB0, 0x5B, 0x40})  // reverb: dropped below GS
                       .Event(96, {0x80, 0x3E, 0x40})
                       .End()});
}

Bytes EventFile(const std::vector<Record>& records) {
  Bytes out(32, '0');
  const std::string studio = "ZOLT STUDIOS";
  std::copy(studio.begin(), studio.end(), out.begin() + 20);
  for (const Record& r : records) {
    Append(out, Be(r.time, 3));
    out.push_back(static_cast<uint8_t>(r.data.size()));
    Append(out, r.data);
  }
  return out;
}

struct Damage {
  const char* name;
  void (*apply)(std::vector<Record>&);
  const char* reported;  // in the first mismatch; "" for a file that must pass
};

const Damage kDamages[] = {
    {"Untouched", [](std::vector<Record>&) {}, ""},
    {"ATimeOneUnitLate", [](std::vector<Record>& r) { r[1].time += 1; }, ""},
    {"ANoteRemoved", [](std::vector<Record>& r) { r.erase(r.begin() + 2); }, "missing note_on"},
    {"ATimeTwoUnitsLate", [](std::vector<Record>& r) { r[1].time += 2; }, "off by 2.000"},
    {"ATimeTwoUnitsEarly", [](std::vector<Record>& r) { r[3].time -= 2; }, "off by -2.000"},
    {"AnExtraControllerTheSettingsDrop",
     [](std::vector<Record>& r) {
       Append(r[2].data, {0xB0, 0x5B, 0x40});
     },
     "extra controller"},
    {"AVelocityChanged", [](std::vector<Record>& r) { r[0].data[4] = 0x65; }, "note_on 90 3C 64"},
    {"TheLastMessageLost", [](std::vector<Record>& r) { r.pop_back(); }, "missing note_off"},
};

class VerifyDamageTest : public testing::TestWithParam<Damage> {};

TEST_P(VerifyDamageTest, ReportsADamagedEventFileAndPassesASoundOne) {
  ScratchFolder s{"verify_test"};
  fs::path midi = s.Path() / "song.mid";
  WriteBytes(midi, Song());
  ASSERT_EQ(Snt("convert -q --compliancy none -o " + Quote(s.Path().string()) + " " +
                Quote(midi.string()))
                .status,
            0);
  bool whole = false;
  std::vector<Record> records = Records(ReadBytes(s.Path() / "song.snt"), &whole);
  ASSERT_TRUE(whole);
  ASSERT_EQ(records, (std::vector<Record>{{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}},
                                          {512, {0x80, 0x3C, 0x40}},
                                          {1024, {0x90, 0x3E, 0x64}},
                                          {1536, {0x80, 0x3E, 0x40}}}));
  GetParam().apply(records);
  fs::path snt = s.Path() / "damaged.snt";
  WriteBytes(snt, EventFile(records));
  Outcome r = Snt("verify --json --compliancy none --against " + Quote(snt.string()) + " " +
                  Quote(midi.string()));
  // The check on threads, in ranges of a message or two, reports as one walk does: a range
  // that cannot tell leaves it to the walk.
  for (const char* chunk : {"0", "1", "2"})
    EXPECT_EQ(Snt(std::string("verify --json --compliancy none --chunk ") + chunk + " --against " +
                  Quote(snt.string()) + " " + Quote(midi.string()))
                  .out,
              r.out)
        << chunk;
  nlohmann::json j = nlohmann::json::parse(r.out);
  if (std::string(GetParam().reported).empty()) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(j["ok"].get<bool>());
    EXPECT_EQ(j["matched"],
              nlohmann::json({{"note_off", 2}, {"note_on", 2}, {"program_change", 1}}));
  } else {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(j["ok"].get<bool>());
    ASSERT_FALSE(j["first_mismatches"].empty()) << r.out;
    EXPECT_NE(j["first_mismatches"][0].get<std::string>().find(GetParam().reported),
              std::string::npos)
        << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, VerifyDamageTest, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& i) { return i.param.name; });

// The found messages are cut out of an event file's records as the converter's own splitter
// cuts them, odd bytes and all: a running status, a message cut short by a status byte or by
// the record's end, a real-time byte inside a message, a system exclusive. Each case adds
// bytes to the third record of the sound file and lists every mismatch they make.
struct OddBytes {
  const char* name;
  Bytes added;
  std::vector<std::string> mismatches;
};

const OddBytes kOddBytes[] = {
    {"ARunningStatusNote", {0x3E, 0x00}, {"extra note_on 90 3E 00 at 1024 units"}},
    {"AControllerCutByTheRecordsEnd", {0xB0, 0x07}, {"extra controller B0 07 at 1024 units"}},
    {"AControllerCutByARealTimeByte",
     {0xB0, 0x07, 0xF8, 0x50},
     {"extra controller B0 07 at 1024 units", "extra other F8 at 1024 units",
      "extra controller B0 50 at 1024 units"}},
    {"ANoteCutByAStatus",
     {0x90, 0x40, 0xC0, 0x06},
     {"extra note_on 90 40 at 1024 units", "extra program_change C0 06 at 1024 units"}},
    {"AProgramChangeWithoutItsData", {0xC0}, {"extra program_change C0 at 1024 units"}},
    {"ASystemExclusive", {0xF0, 0x01, 0x02, 0xF7}, {"extra sysex F0 01 02 F7 at 1024 units"}},
};

class VerifyOddBytesTest : public testing::TestWithParam<OddBytes> {};

TEST_P(VerifyOddBytesTest, CutsTheFoundMessagesAsTheConverterDoes) {
  ScratchFolder s{"verify_test"};
  fs::path midi = s.Path() / "song.mid";
  WriteBytes(midi, Song());
  std::vector<Record> records = {{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}},
                                 {512, {0x80, 0x3C, 0x40}},
                                 {1024, {0x90, 0x3E, 0x64}},
                                 {1536, {0x80, 0x3E, 0x40}}};
  Append(records[2].data, GetParam().added);
  fs::path snt = s.Path() / "odd.snt";
  WriteBytes(snt, EventFile(records));
  Outcome r = Snt("verify --json --compliancy none --against " + Quote(snt.string()) + " " +
                  Quote(midi.string()));
  EXPECT_EQ(r.status, 1) << r.out;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["found"].get<size_t>(), 5 + GetParam().mismatches.size()) << r.out;
  EXPECT_EQ(j["first_mismatches"].get<std::vector<std::string>>(), GetParam().mismatches);
  // The messages around them are still paired.
  EXPECT_EQ(j["matched"], nlohmann::json({{"note_off", 2}, {"note_on", 2}, {"program_change", 1}}));
}

INSTANTIATE_TEST_SUITE_P(OddBytes, VerifyOddBytesTest, testing::ValuesIn(kOddBytes),
                         [](const testing::TestParamInfo<OddBytes>& i) { return i.param.name; });

// The largest deviation is the first of the largest size, with its sign: one as large later on
// leaves it, one larger replaces it.
TEST(VerifyTest, GivesTheFirstOfTheLargestDeviations) {
  ScratchFolder s{"verify_test"};
  fs::path midi = s.Path() / "song.mid";
  WriteBytes(midi, Song());
  struct Case {
    int64_t moved[4];  // units added to each record's time
    double largest;
  };
  for (const Case& c : {Case{{0, 1, 0, -1}, 1.0}, Case{{0, -1, 0, 1}, -1.0},
                        Case{{0, 0, 0, 0}, 0.0}, Case{{0, 1, -2, 3}, 3.0}}) {
    std::vector<Record> records = {{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}},
                                   {512, {0x80, 0x3C, 0x40}},
                                   {1024, {0x90, 0x3E, 0x64}},
                                   {1536, {0x80, 0x3E, 0x40}}};
    for (size_t k = 0; k < records.size(); ++k)
      records[k].time = static_cast<uint32_t>(records[k].time + c.moved[k]);
    fs::path snt = s.Path() / "moved.snt";
    WriteBytes(snt, EventFile(records));
    Outcome r = Snt("verify --json --compliancy none --against " + Quote(snt.string()) + " " +
                    Quote(midi.string()));
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["largest_deviation_units"].get<double>(), c.largest) << r.out;
  }
}

TEST(VerifyTest, CountsWhatGsKeepsAndRefusesWhatIsNoMidiFile) {
  ScratchFolder s{"verify_test"};
  fs::path midi = s.Path() / "song.mid";
  WriteBytes(midi, Song());
  Outcome gs = Snt("verify --json --compliancy gs " + Quote(midi.string()));
  EXPECT_EQ(gs.status, 0) << gs.out;
  nlohmann::json j = nlohmann::json::parse(gs.out);
  // GS keeps the reverb and the note on of velocity 0.
  EXPECT_EQ(
      j["matched"],
      nlohmann::json({{"controller", 1}, {"note_off", 1}, {"note_on", 3}, {"program_change", 1}}));
  fs::path text = s.Path() / "text.mid";
  WriteBytes(text, Bytes{'h', 'e', 'l', 'l', 'o'});
  // A file that cannot be checked is no verdict: 3, and 1 stays for a mismatch.
  EXPECT_EQ(Snt("verify " + Quote(text.string())).status, 3);
  EXPECT_EQ(Snt("verify --compliancy 9 " + Quote(midi.string())).status, 2);
}

// More track chunks than 16 bits count (the header can announce at most 65,535).
TEST(VerifyTest, ChecksAFileOfMoreTrackChunksThanSixteenBitsCount) {
  ScratchFolder s{"verify_test"};
  const Bytes track = {0, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40, 0, 0xFF, 0x2F, 0};
  Bytes midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0xFF, 0xFF, 0, 96};
  for (int k = 0; k < 65537; ++k) {
    midi.insert(midi.end(), {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(track.size())});
    midi.insert(midi.end(), track.begin(), track.end());
  }
  fs::path path = s.Path() / "many.mid";
  WriteBytes(path, midi);
  Outcome r = Snt("verify --json " + Quote(path.string()));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find(R"("note_on":65537)"), std::string::npos) << r.out.substr(0, 300);
}

// Many tracks, read in parts side by side and merged again: every tick is shared by all
// tracks, and tempo changes in late tracks time the notes of the early ones. The file verifies,
// and a time moved in its event file is found.
TEST(VerifyTest, ChecksAFileOfManyTracksMeetingAtEveryTick) {
  ScratchFolder s{"verify_test"};
  Bytes midi = Header(1, 100, 96);
  for (int t = 0; t < 100; ++t) {
    Track track;
    if (t == 70) track.Tempo(96, 250000);
    if (t == 99) track.Tempo(0, 750000).Tempo(288, 400000);
    const int key = 20 + t;
    for (int n = 0; n < 8; ++n)
      track.Event(n == 0 ? 0 : 48, {0x90 | t % 16, key, 64}).Event(48, {0x80 | t % 16, key, 64});
    Append(midi, Chunk(track.End()));
  }
  fs::path path = s.Path() / "many.mid";
  WriteBytes(path, midi);
  Outcome r = Snt("verify --json " + Quote(path.string()));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 600);
  EXPECT_NE(r.out.find(R"("matched":{"note_off":800,"note_on":800})"), std::string::npos)
      << r.out.substr(0, 600);

  ASSERT_EQ(Snt("convert -q -o " + Quote(s.Path().string()) + " " + Quote(path.string())).status,
            0);
  bool whole = false;
  std::vector<Record> records = Records(ReadBytes(s.Path() / "many.snt"), &whole);
  ASSERT_TRUE(whole);
  ASSERT_GT(records.size(), 10u);
  records[records.size() - 5].time += 3;  // 0.8 units early as converted: 2.2 late
  fs::path moved = s.Path() / "moved.snt";
  WriteBytes(moved, EventFile(records));
  Outcome m = Snt("verify --json --against " + Quote(moved.string()) + " " + Quote(path.string()));
  EXPECT_EQ(m.status, 1) << m.out.substr(0, 600);
  EXPECT_NE(m.out.find("off by 2.200"), std::string::npos) << m.out.substr(0, 600);
}

// Sixty-four tracks of 5,000 notes each, at ticks that interleave them: each part of the
// tracks hands its messages over in many blocks, the blocks used again and again (a thread
// checker sees the hand-overs race where a block is used after it was given back).
TEST(VerifyTest, ChecksALongFileOfManyTracksHandedOverInManyBlocks) {
  ScratchFolder s{"verify_test"};
  constexpr int kTracks = 64, kNotes = 5000;
  Bytes midi = Header(1, kTracks, 96);
  for (int t = 0; t < kTracks; ++t) {
    Track track;
    if (t == kTracks - 1) track.Tempo(96, 400000);
    for (int n = 0; n < kNotes; ++n) {
      const int key = 30 + (n * 7 + t) % 60;
      track.Event(n == 0 ? t % 5 : 1 + (n + t) % 3, {0x90 | t % 16, key, 1 + n % 100})
          .Event(1 + t % 2, {0x80 | t % 16, key, 64});
    }
    Append(midi, Chunk(track.End()));
  }
  fs::path path = s.Path() / "long.mid";
  WriteBytes(path, midi);
  Outcome r = Snt("verify --json " + Quote(path.string()));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 600);
  EXPECT_NE(r.out.find(R"("matched":{"note_off":320000,"note_on":320000})"), std::string::npos)
      << r.out.substr(0, 600);
}

// A data byte without a status of its own (here after a meta event) is copied through by the
// converter, where the event file reads it as running status: verify takes it as the byte it
// is, and still finds it changed.
TEST(VerifyTest, AStrayDataByteIsComparedAsTheConverterKeepsIt) {
  ScratchFolder s{"verify_test"};
  const Bytes track = {0,    0x90, 0x3C, 0x40, 0,    0xFF, 0x03, 0x01, 0x41, 0,
                       0x45, 0x10, 0x80, 0x3C, 0x40, 0,    0xFF, 0x2F, 0};
  Bytes midi = {'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
                1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(track.size())};
  midi.insert(midi.end(), track.begin(), track.end());
  fs::path path = s.Path() / "stray.mid";
  WriteBytes(path, midi);
  Outcome ok = Snt("verify --json " + Quote(path.string()));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find(R"("other":1)"), std::string::npos) << ok.out;

  ASSERT_EQ(Snt("convert -q -o " + Quote(s.Path().string()) + " " + Quote(path.string())).status,
            0);
  Bytes snt = ReadBytes(s.Path() / "stray.snt");
  auto at = std::find(snt.begin() + 32, snt.end(), 0x45);
  ASSERT_NE(at, snt.end());
  *at = 0x46;
  WriteBytes(s.Path() / "changed.snt", snt);
  Outcome changed = Snt("verify --against " + Quote((s.Path() / "changed.snt").string()) + " " +
                        Quote(path.string()));
  EXPECT_EQ(changed.status, 1) << changed.out;
}

// A folder gives the *.mid files snt convert takes from it (any case; with -r those below too),
// each with its verdict; the worst verdict is the status, a file that could not be checked
// (3) never counting as a mismatch (1).
TEST(VerifyTest, TakesFoldersAndGivesEachFileItsVerdict) {
  ScratchFolder s{"verify_test"};
  const fs::path d = s.Path();
  fs::create_directories(d / "songs/deeper");
  fs::create_directories(d / "broken");
  fs::create_directories(d / "empty");
  for (const char* name :
       {"songs/a.mid", "songs/B.MID", "songs/deeper/c.mid", "songs/x.midi", "broken/good.mid"})
    WriteBytes(d / name, Song());
  WriteBytes(d / "songs/notes.txt", Bytes{'x'});
  WriteBytes(d / "broken/text.mid", Bytes{'h', 'e', 'l', 'l', 'o'});
  // The verdict lines of stdout and stderr, in the order written.
  auto run = [&](const std::string& args) {
    Outcome r;
    std::FILE* p = popen(
        ("cd " + Quote(d.string()) + " && " + Quote(SNT_PATH) + " " + args + " 2>&1 </dev/null")
            .c_str(),
        "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::string verdicts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("  ")) verdicts += line + "\n";
    r.out = verdicts;
    return r;
  };
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"verify songs", 0,
       "songs/a.mid: ok\nsongs/B.MID: ok\n2 files: 2 ok, 0 with mismatches, 0 not checked\n"},
      {"verify -r songs", 0,
       "songs/a.mid: ok\nsongs/B.MID: ok\nsongs/deeper/c.mid: ok\n"
       "3 files: 3 ok, 0 with mismatches, 0 not checked\n"},
      {"verify broken songs/a.mid", 3,
       "broken/good.mid: ok\nsnt: broken/text.mid: not a MIDI file\nsongs/a.mid: ok\n"
       "3 files: 2 ok, 0 with mismatches, 1 not checked\n"},
      {"verify empty songs/a.mid", 3,
       "snt: empty: no *.mid files in the folder\nsongs/a.mid: ok\n"},
      {"verify nothing.mid", 3, "snt: nothing.mid: No such file or directory\n"},
      // Quiet: nothing for a file that is ok, no count; what could not be checked stays.
      {"verify -q -r songs", 0, ""},
      {"verify -q broken songs/a.mid", 3, "snt: broken/text.mid: not a MIDI file\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }

  // One JSON object a line, each with its verdict.
  Outcome json = Snt("verify --json -r " + Quote((d / "songs").string()) + " " +
                     Quote((d / "broken").string()));
  EXPECT_EQ(json.status, 3);
  std::string verdicts;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    verdicts += fs::path(j["file"].get<std::string>()).filename().string() + " " +
                j["verdict"].get<std::string>() + ";";
  }
  EXPECT_EQ(verdicts, "a.mid ok;B.MID ok;c.mid ok;good.mid ok;text.mid unchecked;");

  // A mismatch is the worse verdict; the event file checked against is one file's only.
  WriteBytes(d / "lost.snt", EventFile({{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}}}));
  const std::string against = "verify --against " + Quote((d / "lost.snt").string()) + " ";
  EXPECT_EQ(Snt(against + Quote((d / "songs/a.mid").string())).status, 1);
  EXPECT_EQ(Snt(against + Quote((d / "songs").string())).status, 2);
  // ... and quiet shows it all the same, with its details.
  Outcome loud = Snt(against + Quote((d / "songs/a.mid").string()));
  Outcome quiet = Snt(against + "-q " + Quote((d / "songs/a.mid").string()));
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, loud.out);
  EXPECT_NE(quiet.out.find(" mismatches\n  messages: "), std::string::npos) << quiet.out;
}

}  // namespace
