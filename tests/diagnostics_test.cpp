// What a conversion tells of a damaged MIDI file: one small file for each kind the reader
// finds, with the diagnostics it gives (kind, track, offset, count) and the output it makes,
// pinned by a hash to the bytes the converter wrote before it told anything. The same
// diagnostics, in the same order, on one thread and on several, with the tracks read ahead and
// event by event, from memory and from a file; a host that discards them gets the same bytes.
#include "lib/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compress/coder.h"
#include "midi/conversion.h"
#include "midi/converter.h"
#include "midi/storage.h"
#include "midi_builder.h"
#include "sontra/sontra.h"

namespace {

using midifile::Diagnostic;
using K = midifile::DiagnosticKind;

class Collecting final : public midifile::Host {
 public:
  void Diagnose(const Diagnostic& d) override { got.push_back(d); }
  std::vector<Diagnostic> got;
};

class BytesSink final : public midifile::OutputSink {
 public:
  bool Put(const uint8_t* data, size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  Bytes bytes;
};

struct Outcome {
  Bytes out;
  std::vector<Diagnostic> diagnostics;
  uint32_t told = 0;  // as the result counts them
};

struct Way {
  unsigned threads;
  bool runs;      // the usual events of a track read in runs
  bool fromFile;  // the input read block by block, not where it lies in memory
  bool collect;   // a host that keeps the diagnostics (else one that hears none)
};

Outcome Convert(const Bytes& midi, const Way& way) {
  Collecting collecting;
  midifile::Host quiet;
  midifile::Host& host = way.collect ? static_cast<midifile::Host&>(collecting) : quiet;
  BytesSink sink;
  midifile::MemoryStorage work(sink);
  zipper::Zipper zip;
  midifile::Conversion c(host, work);
  c.threadsFrom = 0;  // small files on threads too
  c.readRuns = way.runs;
  midifile::Settings s;
  s.threads = way.threads;
  midifile::ConversionResult r;
  if (way.fromFile) {
    char path[] = "/tmp/diagnostics_test.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, midi.data(), midi.size()), static_cast<ssize_t>(midi.size()));
    close(fd);
    midifile::FileSource in;
    EXPECT_TRUE(in.Open(path));
    r = midifile::ConvertInput(c, zip, s, in, "in", "out");
    unlink(path);
  } else {
    midifile::BytesSource in(midi.data(), midi.size());
    r = midifile::ConvertInput(c, zip, s, in, "in", "out");
  }
  EXPECT_EQ(r.status, 1);
  return Outcome{sink.bytes, collecting.got, r.diagnostics};
}

// FNV-1a, 64 bits: the output pinned without holding it.
uint64_t Hash(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}

struct Expected {
  K kind;
  int32_t track;
  int64_t offset;
  uint64_t count;
};

std::string Show(const std::vector<Diagnostic>& list) {
  std::string s;
  for (const Diagnostic& d : list)
    s += std::string(sontra::InfoOf(d.kind).name) + " track " + std::to_string(d.track) +
         " offset " + std::to_string(d.offset) + " count " + std::to_string(d.count) + ": " +
         sontra::DiagnosticText(d) + "\n";
  return s;
}

Track Notes(int n, uint32_t step = 48) {
  Track t;
  for (int i = 0; i < n; ++i)
    t.Event(i == 0 ? 0 : step, {0x90, 60 + i, 100}).Event(step / 2, {0x80, 60 + i, 0});
  return t;
}

Bytes Cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

Bytes WithChunkLength(Bytes b, size_t chunkAt, uint32_t length) {
  for (int i = 0; i < 4; ++i) b[chunkAt + 4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return b;
}

// A format-1 file whose second track's ticks pass 2^32 - 2 by `over` events of `step` ticks,
// its deltas a run's (two bytes) or the reader's own (three).
Bytes TicksPast(uint32_t step, int over) {
  Track conductor;
  conductor.Tempo(0, 500000).End();
  Track t;
  const int events = static_cast<int>(0xFFFFFFFFull / step) + over;
  for (int i = 0; i < events; ++i) t.Event(step, {0x90, 60, 100});
  t.End();
  return MidiFile(1, 96, {conductor, t});
}

struct Case {
  const char* name;
  Bytes midi;
  std::vector<Expected> expected;
  uint64_t hash;  // of the output, as the converter wrote it before it told anything
};

std::vector<Case> Cases() {
  Track two = Notes(4);
  two.End();
  Track conductor;
  conductor.Tempo(0, 400000).End();
  const Bytes good = MidiFile(1, 96, {conductor, two});
  const size_t second = 14 + Chunk(conductor).size();  // the second track chunk's head
  std::vector<Case> cases;
  cases.push_back({"nothing wrong", good, {}, 0xb3d8f3c72fc5286aull});
  // Two tracks announced, the file cut inside the second's last note: its length passes the
  // end, the note is lost.
  cases.push_back({"cut inside an event",
                   Cut(good, 6),
                   {{K::kChunkPastEnd, 2, static_cast<int64_t>(second), 1},
                    {K::kEndsInEvent, 2, static_cast<int64_t>(good.size() - 8), 1}},
                   0xf15f10f303517109ull});
  cases.push_back({"cut between events",
                   Cut(good, 4),
                   {{K::kChunkPastEnd, 2, static_cast<int64_t>(second), 1}},
                   0xb3d8f3c72fc5286aull});
  cases.push_back({"fewer tracks than announced",
                   Cut(good, Chunk(two).size()),
                   {{K::kMissingTracks, 0, static_cast<int64_t>(second), 1}},
                   0x89096a80f7ebe93bull});
  {
    Bytes more = good;
    Append(more, Chunk(two));
    cases.push_back({"more tracks than announced",
                     more,
                     {{K::kExtraTracks, 0, static_cast<int64_t>(more.size()), 1}},
                     0x70e621873625267aull});
  }
  {
    Bytes head = good;
    Append(head, {'M', 'T', 'r'});
    cases.push_back({"cut inside a chunk's head",
                     head,
                     {{K::kEndsInChunkHead, 0, static_cast<int64_t>(good.size()), 1}},
                     0xb3d8f3c72fc5286aull});
  }
  {
    Bytes skipped = Header(1, 2, 96);
    Append(skipped, Chunk(conductor));
    Append(skipped, {'X', 'F', 'I', 'H', 0, 0, 0, 3, 1, 2, 3});
    Append(skipped, Chunk(two));
    Append(skipped, {'J', 'U', 'N', 'K', 0, 0, 0, 9, 1});  // past the end: the reading ends
    cases.push_back({"chunks of other types",
                     skipped,
                     {{K::kSkippedChunk, 0, static_cast<int64_t>(second), 2},
                      {K::kChunkPastEnd, 0, static_cast<int64_t>(skipped.size() - 9), 1}},
                     0xb3d8f3c72fc5286aull});
  }
  {
    // The chunk's length ends 2 bytes into the End-of-Track.
    Bytes past = WithChunkLength(good, second, static_cast<uint32_t>(two.data.size() - 2));
    cases.push_back({"an event past its chunk's end",
                     past,
                     {{K::kEventPastChunk, 2, static_cast<int64_t>(past.size() - 2), 1}},
                     0xb3d8f3c72fc5286aull});
  }
  {
    Track t;
    t.Raw({0, 60}).Event(0, {0x90, 62, 100}).Raw({10, 62, 0}).End();
    cases.push_back({"running status with none before it",
                     MidiFile(0, 96, {t}),
                     {{K::kNoRunningStatus, 1, 14 + 8 + 1, 1}},
                     0x899297fe5414901cull});
  }
  {
    Track t;
    t.Tempo(0, 500000).Raw({0, 60}).Event(10, {0x90, 60, 100}).End();
    cases.push_back({"a data byte where a status was expected",
                     MidiFile(0, 96, {t}),
                     {{K::kStrayDataByte, 1, 14 + 8 + 7 + 1, 1}},
                     0x8d4ed58c1823e9c0ull});
  }
  {
    Track t;
    t.Raw({0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 100}).Event(10, {0x80, 60, 0}).End();
    cases.push_back({"a number of 5 bytes",
                     MidiFile(0, 96, {t}),
                     {{K::kLongNumber, 1, 14 + 8, 1}},
                     0x3d167761f4e213e2ull});
  }
  {
    Track t;
    t.Event(0, {0xFF, 0x51, 2, 0x07, 0xA1})
        .Event(0, {0x90, 60, 100})
        .Event(10, {0x80, 60, 0})
        .Event(0, {0xFF, 0x58, 3, 4, 2, 24})
        .End();
    cases.push_back({"meta events of wrong lengths",
                     MidiFile(0, 96, {t}),
                     {{K::kMetaLength, 1, 14 + 8 + 1, 2}},
                     0x3d167761f4e213e2ull});
  }
  {
    Track t = Notes(2);
    t.End().Event(0, {0x90, 70, 100}).Event(5, {0x80, 70, 0});
    const Bytes after = MidiFile(1, 96, {t});
    cases.push_back({"events after End-of-Track",
                     after,
                     {{K::kAfterEndOfTrack, 1, static_cast<int64_t>(after.size() - 8), 2}},
                     0xc52cea943c7a1f50ull});
  }
  {
    Track t = Notes(2);
    t.End().Event(0, {0x90, 70, 100}).Event(5, {0x80, 70, 0});
    const Bytes after = MidiFile(0, 96, {t});
    cases.push_back({"events after End-of-Track, kept in format 0",
                     after,
                     {{K::kAfterEndOfTrack, 1, static_cast<int64_t>(after.size() - 8), 1}},
                     0x9e8a9d7f8d59adeaull});
  }
  cases.push_back({"ticks past 2^32 - 2, read by the reader",
                   TicksPast(1u << 17, 20),
                   {{K::kTicksOverflow, 2, 14 + 19, 1}, {K::kLengthCapped, 0, -1, 1}},
                   0xa78bc6d1a4ebcdceull});
  cases.push_back({"ticks past 2^32 - 2, read in runs",
                   TicksPast(0x3FFF, 20),
                   {{K::kTicksOverflow, 2, 14 + 19, 1}, {K::kLengthCapped, 0, -1, 1}},
                   0x513d6b9f207fe8efull});
  {
    Track t;
    t.Event(0, {0x90, 60, 100}).Event(0x0FFFFFF, {0x80, 60, 0}).End();
    cases.push_back({"a song longer than the length field holds",
                     MidiFile(0, 96, {t}),
                     {{K::kLengthCapped, 0, -1, 1}},
                     0xcf83ad3f27d8cd49ull});
  }
  return cases;
}

class DiagnosticsTest : public testing::TestWithParam<size_t> {};

TEST_P(DiagnosticsTest, EachKindIsToldWhereItIsMetAndTheBytesStay) {
  const Case c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  const Outcome one = Convert(c.midi, {1, false, false, true});
  std::vector<Expected> got;
  for (const Diagnostic& d : one.diagnostics) got.push_back({d.kind, d.track, d.offset, d.count});
  auto same = [](const Expected& a, const Expected& b) {
    return a.kind == b.kind && a.track == b.track && a.offset == b.offset && a.count == b.count;
  };
  EXPECT_TRUE(got.size() == c.expected.size() &&
              std::equal(got.begin(), got.end(), c.expected.begin(), same))
      << Show(one.diagnostics);
  EXPECT_EQ(one.told, one.diagnostics.size());
  if (const char* dump = std::getenv("DIAGNOSTICS_DUMP")) {  // the cases as files, to pin
    if (std::FILE* f = std::fopen(
            (std::string(dump) + "/" + std::to_string(GetParam()) + ".mid").c_str(), "wb")) {
      std::fwrite(c.midi.data(), 1, c.midi.size(), f);
      std::fclose(f);
    }
  }
  EXPECT_EQ(Hash(one.out), c.hash);
  // Every way of reading tells the same, and a host that hears none gets the same bytes.
  for (const Way& way :
       {Way{4, false, false, true}, Way{1, true, false, true}, Way{4, true, false, true},
        Way{8, true, true, true}, Way{1, false, true, true}, Way{4, true, false, false}}) {
    SCOPED_TRACE(testing::Message() << way.threads << " threads, runs " << way.runs
                                    << ", from a file " << way.fromFile);
    const Outcome other = Convert(c.midi, way);
    EXPECT_EQ(other.out, one.out);
    if (way.collect) {
      EXPECT_EQ(Show(other.diagnostics), Show(one.diagnostics));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiagnosticsTest, testing::Range<size_t>(0, Cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = Cases()[info.param].name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace

namespace {

// Every finding of the examples and of Debian's openttd-openmsx songs, through the C API's
// check (the reading's diagnostics, then the musical check of the converted song under GM):
// the file, the kind, the place, the count, and why it is right. The counts were held against
// tests/oracle/check_notes.py, which works them out with python3-mido from the MIDI files
// alone. None of these songs has a fault of the reading: they are well-formed files.
struct Finding {
  const char* file;
  const char* kind;
  const char* place;
  unsigned long long count;
  const char* why;
};

const Finding kFindings[] = {
    {"waltz.mid", "after_last_note", "channel 3, at 0:00:14.387", 1,
     "the sustain pedal of channel 3 moves 25 ms after the last note, with nothing left to "
     "hold"},
    {"be_sharp_bw_redfarn.mid", "struck_again", "channel 10, key B1 (35), at 0:02:15.735", 3,
     "the bass drum is struck again before the note off of the stroke before it"},
    {"boogi_marabi_redfarn.mid", "struck_again", "channel 10, key C4 (60), at 0:00:48.888", 2,
     "a drum (Hi Bongo) struck twice without a release between"},
    {"busy_schedule.mid", "struck_again", "channel 2, key B3 (59), at 0:00:10.746", 56,
     "overlapping notes of one key on channel 2: each new note on comes before the old note's "
     "off"},
    {"busy_schedule.mid", "after_last_note", "channel 3, at 0:02:10.746", 1,
     "volume, pan and a program for all 16 channels come after the last note: the set-up of a "
     "song that does not follow"},
    {"careless_perc_redfarn.mid", "struck_again", "channel 4, key D#3 (51), at 0:00:14.992", 8,
     "a key of channel 4 struck again while it still sounds"},
    {"chemistry_lab.mid", "after_last_note", "channel 9, at 0:02:09.075", 1,
     "volume changes on 2 channels, a fade that begins with the last note and goes on after it"},
    {"chuggachugga.mid", "note_held", "channel 14, key C#5 (73), at 0:01:01.333", 1,
     "a C#5 is struck and never released: its note off is written for C5, the off below"},
    {"chuggachugga.mid", "unmatched_note_off", "channel 14, key C5 (72), at 0:01:03.916", 1,
     "the note off meant for the C#5 above, on a key that is not sounding"},
    {"chuggachugga.mid", "struck_again", "channel 14, key G4 (67), at 0:00:24.999", 5,
     "notes of channel 14 overlap on the same key"},
    {"keep_on_rolling.mid", "unmatched_note_off", "channel 7, key E4 (64), at 0:00:00.000", 4,
     "the song opens with note offs of keys never struck: three on channel 7, one on channel 9"},
    {"keep_on_rolling.mid", "struck_again", "channel 5, key G4 (67), at 0:00:10.288", 16,
     "notes of channel 5 overlap on the same key"},
    {"linns_basket.mid", "after_last_note", "channel 3, at 0:04:00.000", 1,
     "a volume change on each of 11 channels at 4:00, after the last note at that time"},
    {"modern_motion.mid", "struck_again", "channel 1, key A3 (57), at 0:01:38.000", 6,
     "notes of channel 1 overlap on the same key"},
    {"modern_motion.mid", "after_last_note", "channel 1, at 0:02:34.000", 1,
     "volume, pan and programs for 8 channels, 2 s after the last note"},
    {"moo_redfarn.mid", "struck_again", "channel 10, key B1 (35), at 0:02:24.500", 2,
     "the bass drum struck again before its note off"},
    {"mosey_along_redfarn.mid", "struck_again", "channel 10, key B1 (35), at 0:00:14.143", 4,
     "the bass drum struck again before its note off"},
    {"no_work_song_redfarn.mid", "struck_again", "channel 10, key B1 (35), at 0:00:10.908", 80,
     "the bass drum's strokes are longer than the time between them"},
    {"say_what_redfarn.mid", "struck_again", "channel 10, key D2 (38), at 0:00:27.272", 5,
     "the snare struck again before its note off"},
    {"slow_neasy_redfarn.mid", "struck_again", "channel 10, key D2 (38), at 0:00:03.258", 93,
     "the snare's strokes are longer than the time between them"},
    {"the_fast_route.mid", "struck_again", "channel 10, key C2 (36), at 0:01:35.273", 13,
     "the bass drum struck again before its note off"},
    {"the_hobo_redfarn.mid", "struck_again", "channel 10, key E3 (52), at 0:02:15.714", 1,
     "a cymbal (Chinese Cymbal) struck again before its note off"},
    {"tttheme2.mid", "struck_again", "channel 6, key G3 (55), at 0:00:02.409", 150,
     "notes of channel 6 overlap on the same key"},
};

struct Found {
  std::string kind, place;
  unsigned long long count;
};

void Gather(void* user, const sontra_diagnostic* d) {
  static_cast<std::vector<Found>*>(user)->push_back({d->kind, d->place, d->count});
}

std::vector<std::string> Songs(const std::string& folder) {
  std::vector<std::string> songs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ext == ".mid" || ext == ".MID") songs.push_back(e.path().string());
  }
  std::sort(songs.begin(), songs.end());
  return songs;
}

TEST(RealSongsTest, EveryFindingIsListedWithWhyItIsRight) {
  std::vector<std::string> songs = Songs(EXAMPLES_DIR);
  const std::vector<std::string> openmsx = Songs("/usr/share/games/openttd/baseset/openmsx");
  if (openmsx.size() != 31) GTEST_SKIP() << "openttd-openmsx's 31 songs are not installed";
  songs.insert(songs.end(), openmsx.begin(), openmsx.end());
  size_t listed = 0;
  for (const std::string& path : songs) {
    const std::string file = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(file);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
    std::vector<Found> found;
    size_t n = 0;
    EXPECT_EQ(sontra_check(data.data(), data.size(), nullptr, Gather, &found, &n), SONTRA_OK);
    EXPECT_EQ(n, found.size());
    std::vector<Found> expected;
    for (const Finding& f : kFindings)
      if (file == f.file) expected.push_back({f.kind, f.place, f.count});
    listed += expected.size();
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, expected[i].kind);
      EXPECT_EQ(found[i].place, expected[i].place);
      EXPECT_EQ(found[i].count, expected[i].count) << found[i].kind;
    }
  }
  EXPECT_EQ(listed, std::size(kFindings));  // no entry for a song that is not there
}

}  // namespace

namespace {

// The manual lists every kind, by the library's name, with an example of what it says.
TEST(RealSongsTest, TheManualListsEveryKindWithAnExample) {
  std::ifstream in(MAN_PAGE);
  const std::string page((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(page.empty());
  int kinds = 0;
  for (const char* name; (name = sontra_diagnostic_kind(kinds, nullptr)) != nullptr; ++kinds) {
    const std::string head = ".TP\n.B " + std::string(name) + "\n";
    const size_t at = page.find(head);
    ASSERT_NE(at, std::string::npos) << name;
    // Its entry, up to the next one, quotes what it says.
    const std::string entry =
        page.substr(at + head.size(), page.find("\n.", at + head.size()) - at - head.size());
    EXPECT_NE(entry.find(": \""), std::string::npos) << name << ": " << entry;
  }
  EXPECT_EQ(kinds, midifile::kDiagnosticKinds);
}

}  // namespace
