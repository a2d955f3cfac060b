// The reader at the edges of a file: chunks of other types, RIFF (RMID) files, input that is no
// MIDI file, read errors, and the corners of delta times and End-of-Track.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "conversion_fixture.h"
#include "midi/midifile.h"

namespace {

using midifile::InputFault;

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Little32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A chunk as a MIDI file holds it: four type bytes, a big-endian length, the data.
Bytes MidiChunk(const std::string& type, const Bytes& data, uint32_t length) {
  Bytes b = Text(type);
  Append(b, Be(length, 4));
  Append(b, data);
  return b;
}
Bytes MidiChunk(const std::string& type, const Bytes& data) {
  return MidiChunk(type, data, static_cast<uint32_t>(data.size()));
}

// A RIFF file of form RMID from its chunks: id, little-endian size, data padded to even.
Bytes Rmid(const std::vector<std::pair<std::string, Bytes>>& chunks, std::string form = "RMID") {
  Bytes body = Text(form);
  for (const auto& [id, data] : chunks) {
    Append(body, Text(id));
    Append(body, Little32(static_cast<uint32_t>(data.size())));
    Append(body, data);
    if (data.size() % 2) body.push_back(0);
  }
  Bytes b = Text("RIFF");
  Append(b, Little32(static_cast<uint32_t>(body.size())));
  Append(b, body);
  return b;
}

Track Note(int key) {
  Track t;
  t.Event(0, {0x90, key, key}).End();
  return t;
}

struct ReaderTest : ::testing::Test, ConversionFixture {
  std::vector<Record> Output() {
    bool ok = false;
    auto recs = Records(Read("SONTRA.BIN"), &ok);
    EXPECT_TRUE(ok);
    return recs;
  }
};

TEST_F(ReaderTest, ChunksOfOtherTypesAreSkippedByTheirLength) {
  const Bytes a = Chunk(Note(1)), b = Chunk(Note(2));
  auto file = [&](std::initializer_list<Bytes> parts) {
    Bytes out = Header(1, 2, 96);
    for (const Bytes& p : parts) Append(out, p);
    return out;
  };
  const std::vector<Record> both = {{0, {0x90, 1, 1}}, {0, {0x90, 2, 2}}};
  const std::vector<Record> first = {{0, {0x90, 1, 1}}};
  struct Case {
    const char* name;
    Bytes midi;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"before the tracks", file({MidiChunk("XFIH", {1, 2, 3, 4, 5}), a, b}), both},
      {"between the tracks", file({a, MidiChunk("Xtra", {}), b}), both},
      {"a type that starts like MTrk", file({a, MidiChunk("MXrk", Text("MTrk")), b}), both},
      {"a second header chunk", file({a, Header(0, 1, 48), b}), both},
      {"two in a row", file({a, MidiChunk("AAAA", {9}), MidiChunk("BBBB", {9, 9}), b}), both},
      {"a length past the end", file({a, MidiChunk("XFIH", {0x90, 3, 3}, 1000), b}), first},
      {"the largest length", file({a, MidiChunk("XFIH", {0x90, 3, 3}, 0xFFFFFFFF), b}), first},
      {"a length to the very end", file({a, MidiChunk("XFIH", b)}), first},
      {"cut inside its length", file({a, Text("XFIH"), Bytes{0, 0}}), first},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Phase1(c.midi), 1) << c.name;
    EXPECT_EQ(Output(), c.records) << c.name;
    EXPECT_EQ(conv().p1.trackEnds.size(), c.records.size()) << c.name;
  }
}

TEST_F(ReaderTest, RmidIsReadFromItsDataChunk) {
  Track t;
  t.Event(0, {0xC0, 5}).Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 0}).End();
  const Bytes midi = MidiFile(0, 96, {t});
  ASSERT_EQ(midi.size() % 2, 1u);  // so that the data chunk is padded
  const std::vector<Record> want = {{0, {0xC0, 5, 0x90, 60, 100}}, {512, {0x80, 60, 0}}};
  const Bytes info = Text("INFOINAM");
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"data alone", Rmid({{"data", midi}})},
      {"a LIST chunk first", Rmid({{"LIST", info}, {"data", midi}})},
      {"an odd-sized chunk first", Rmid({{"JUNK", {1, 2, 3}}, {"data", midi}})},
      {"chunks after the data", Rmid({{"data", midi}, {"LIST", info}, {"DISP", {1}}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Phase1(c.file), 1) << c.name;
    EXPECT_EQ(Output(), want) << c.name;
    EXPECT_EQ(conv().p1.MidiFileSize, c.file.size()) << c.name;
  }
}

TEST_F(ReaderTest, TheDataChunkEndsTheInput) {
  // The track announces more bytes than the data chunk holds: the bytes of the chunk after it
  // must not be taken as events.
  Bytes midi = Header(0, 1, 96);
  Append(midi, MidiChunk("MTrk", {0x00, 0x90, 0x3C, 0x64}, 100));
  EXPECT_EQ(Phase1(Rmid({{"data", midi}, {"LIST", Text("INFO")}})), 1);
  EXPECT_EQ(Output(), (std::vector<Record>{{0, {0x90, 0x3C, 0x64}}}));
  // And a meta event whose length runs past it takes the bytes up to its end, no further.
  Track u;
  u.Event(0, {0x90, 1, 1}).Event(0, {0xFF, 0x51, 0x7F});
  EXPECT_EQ(Phase1(Rmid({{"data", MidiFile(0, 96, {u})}, {"LIST", Text("INFOINAM")}})), 1);
  EXPECT_EQ(Output(), (std::vector<Record>{{0, {0x90, 1, 1}}}));
}

TEST_F(ReaderTest, InputThatIsNoMidiFileGivesNothing) {
  const Bytes header = Header(0, 1, 96);
  const Bytes song = MidiFile(0, 96, {Note(1)});
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"13 bytes of a header", Bytes(header.begin(), header.end() - 1)},
      {"text", Text("This is a text file, not a song.\r\n")},
      {"MThd alone", Text("MThd")},
      {"a track without a header", Chunk(Note(1))},
      {"RIFF that is not RMID", Rmid({{"data", song}}, "WAVE")},
      {"RMID without data", Rmid({{"LIST", Text("INFOINAM")}})},
      {"RMID whose data is no MIDI file", Rmid({{"data", Text("MTrk and so on")}})},
      {"RMID whose data holds MThd alone", Rmid({{"data", Text("MThd")}, {"LIST", song}})},
      {"RIFF cut in its first chunk",
       Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'd'}},
  };
  for (const Case& c : cases) {
    conv().p1.inputFault = InputFault::kNone;
    EXPECT_EQ(Phase1(c.input), 0) << c.name;
    EXPECT_EQ(conv().p1.inputFault, InputFault::kNotMidi) << c.name;
    EXPECT_FALSE(Exists("SONTRA.BIN")) << c.name;
    EXPECT_FALSE(Exists("TEMPO.BIN")) << c.name;
    EXPECT_TRUE(messages.empty()) << c.name;
  }
  // The fault is the last conversion's only.
  EXPECT_EQ(Phase1(song), 1);
  EXPECT_EQ(conv().p1.inputFault, InputFault::kNone);
}

TEST_F(ReaderTest, NoMidiFileIsToldAndTheOlderOutputStays) {
  Write("TEST.SNT", {'o', 'l', 'd'});
  hc.keys.Key('x');
  EXPECT_EQ(Convert(Text("hello\n"), false), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"TEST.MID is not a MIDI file"}));
  EXPECT_EQ(Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(Exists("SONTRA.BIN"));
  EXPECT_EQ(Main(33, 5), "");  // no report
  EXPECT_TRUE(hc.keys.Exhausted());

  // A long name is cut to the 34 characters of the message box.
  messages.clear();
  Write("Songs of the season.MID", {});
  run->InputName = "Songs of the season.MID";
  run->OutputName = "SONGSO~1.SNT";
  hc.keys.Key('x');
  EXPECT_EQ(shell::ConvertFile(*run), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"Songs of the season.MID is not a M"}));
}

TEST_F(ReaderTest, AReadErrorFailsTheConversion) {
  // An input whose every read fails.
  struct Failing final : midifile::Source {
    int64_t Size() const override { return 100; }
    long ReadAt(int64_t, void*, size_t) const override { return -1; }
  } input;
  conv().InputFile = &input;
  EXPECT_EQ(midifile::ConvertPhase1(conv()), 0);
  EXPECT_EQ(conv().p1.inputFault, InputFault::kReadFailed);
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(Exists("SONTRA.BIN"));

  Write("TEST.SNT", {'o', 'l', 'd'});
  run->InputName = "TEST.MID";
  run->OutputName = "TEST.SNT";
  hc.keys.Key('x');
  EXPECT_EQ(shell::ConvertFile(*run), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"Cannot read TEST.MID"}));
  EXPECT_EQ(Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
}

TEST_F(ReaderTest, DeltasFromTwoToTheThirtyFirstAddNoTime) {
  struct Case {
    uint32_t delta;
    bool advances;
  };
  const Case cases[] = {{0x7FFFFFFF, true}, {0x80000000, false}, {0xFFFFFFFF, false}};
  for (int format : {0, 1}) {
    for (const Case& c : cases) {
      Track t;
      t.Event(0, {0x90, 1, 1}).Event(c.delta, {0x90, 2, 2}).End();
      EXPECT_EQ(Phase1(MidiFile(format, 96, {t})), 1);
      auto recs = Output();
      if (c.advances) {
        EXPECT_EQ(recs.size(), 2u) << format << " " << c.delta;
      } else {
        // Both notes at tick 0 in one record (the status repeats for a format-1 track).
        EXPECT_EQ(recs.size(), 1u) << format << " " << c.delta;
        EXPECT_EQ(recs[0].time, 0u) << format << " " << c.delta;
        EXPECT_EQ(HeaderText(Read("SONTRA.BIN")).substr(0, 6), "000000") << format;
      }
    }
  }
}

TEST_F(ReaderTest, EventsAfterEndOfTrackAreReadWholePastAWrongChunkEnd) {
  // Format 1: after End-of-Track the chunk's length falls short of its last event by three
  // bytes. The event is read whole and ignored, and the next track is found after it.
  struct Case {
    const char* name;
    Bytes event;
  };
  const Case cases[] = {
      {"a text event", {0x00, 0xFF, 0x01, 0x04, 'a', 'b', 'c', 'd'}},
      {"a set-tempo event", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
      {"a system exclusive", {0x00, 0xF0, 0x04, 0x7E, 0x7F, 0x09, 0xF7}},
      {"a note", {0x00, 0x90, 0x40, 0x40}},
  };
  for (const Case& c : cases) {
    Track a = Note(1);
    a.Raw(c.event);
    Bytes midi = Header(1, 2, 96);
    Append(midi, MidiChunk("MTrk", a.data, static_cast<uint32_t>(a.data.size() - 3)));
    Append(midi, Chunk(Note(2)));
    EXPECT_EQ(Phase1(midi), 1) << c.name;
    EXPECT_EQ(Output(), (std::vector<Record>{{0, {0x90, 1, 1}}, {0, {0x90, 2, 2}}})) << c.name;
    EXPECT_EQ(conv().p1.trackEnds.size(), 2u) << c.name;
    EXPECT_EQ(Read("TEMPO.BIN").size(), 0u) << c.name;
  }
  EXPECT_TRUE(messages.empty());  // no question for the ignored system exclusive
}

}  // namespace
