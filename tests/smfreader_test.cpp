// The verification reader: events with their tracks, ticks and bytes, the damaged forms the
// converter also accepts, exact times under tempo maps and divisions, and the song read in
// pieces in the order it plays.
#include "snt/smfreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/midi_builder.h"

namespace {

using smfreader::EventKind;
using Song = smfreader::MidiFile;

Song Read(const Bytes& b) {
  Song f;
  std::string reason;
  EXPECT_TRUE(smfreader::ReadMidiFile(b, f, reason)) << reason;
  return f;
}

struct Seen {
  uint32_t track;
  uint64_t tick;
  EventKind kind;
  Bytes bytes;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Events(const Song& f) {
  std::vector<Seen> out;
  for (const smfreader::Event& e : f.events) out.push_back({e.track, e.tick, e.kind, e.bytes});
  return out;
}

TEST(SmfReaderTest, ReadsEveryKindOfEventWithItsTrackTickAndBytes) {
  Bytes file = Header(1, 2, 96);
  file[7] = 8;  // a header of 8 bytes: two more to skip
  Append(file, {0, 0});
  Append(file, {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB});  // a chunk of another type
  Append(file, Chunk(Track()
                         .Event(0, {0x90, 0x3C, 0x64})
                         .Raw({0x60, 0x3E, 0x64})  // running status, delta 96
                         .Tempo(0x81, 250000)
                         .Raw({0x00, 0x3C})  // data byte after a meta: no channel message
                         .Event(0, {0xF0, 0x03, 0x41, 0x10, 0xF7})
                         .Event(1, {0xF7, 0x01, 0x42})
                         .Event(0, {0xF2, 0x01, 0x02})
                         .Event(0, {0xF8})
                         .End()));
  Append(file, Chunk(Track().Event(0x81 << 7, {0xB1, 0x07, 0x64}).End().Event(0, {0xC1, 1})));
  Song f = Read(file);
  EXPECT_EQ(f.format, 1);
  EXPECT_EQ(f.trackCount, 2);
  EXPECT_EQ(f.division, 96);
  EXPECT_EQ(f.trackChunks, 2);
  EXPECT_FALSE(f.cutShort);
  std::vector<Seen> want = {
      {0, 0, EventKind::kChannel, {0x90, 0x3C, 0x64}},
      {0, 96, EventKind::kChannel, {0x90, 0x3E, 0x64}},
      {0, 225, EventKind::kMeta, {0x03, 0xD0, 0x90}},
      {0, 225, EventKind::kOther, {0x3C}},
      {0, 225, EventKind::kSysex, {0xF0, 0x41, 0x10, 0xF7}},
      {0, 226, EventKind::kEscape, {0x42}},
      {0, 226, EventKind::kCommon, {0xF2, 0x01, 0x02}},
      {0, 226, EventKind::kRealTime, {0xF8}},
      {0, 226, EventKind::kMeta, {}},
      {1, 16512, EventKind::kChannel, {0xB1, 0x07, 0x64}},
      {1, 16512, EventKind::kMeta, {}},
      {1, 16512, EventKind::kChannel, {0xC1, 0x01}},
  };
  EXPECT_EQ(Events(f), want);
  EXPECT_EQ(f.events[2].metaType, 0x51);
  EXPECT_EQ(f.events[8].metaType, 0x2F);
  // Only what follows a format-1 End-of-Track is marked.
  EXPECT_FALSE(f.events[10].afterEndOfTrack);
  EXPECT_TRUE(f.events[11].afterEndOfTrack);
}

TEST(SmfReaderTest, DropsTheEventCutShortByTheEndOfTheData) {
  Bytes file = MidiFile(0, 96, {Track().Event(0, {0x90, 0x3C, 0x64}).Event(10, {0x80, 0x3C})});
  Song f = Read(file);
  EXPECT_TRUE(f.cutShort);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].bytes, (Bytes{0x90, 0x3C, 0x64}));
}

TEST(SmfReaderTest, ReadsTheDataChunkOfARiffFile) {
  Bytes midi = MidiFile(0, 96, {Track().Event(5, {0xC0, 0x07}).End()});
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D'};
  Append(riff, {'L', 'I', 'S', 'T', 3, 0, 0, 0, 1, 2, 3, 0});  // odd: padded to even
  Append(riff, {'d', 'a', 't', 'a', static_cast<int>(midi.size()), 0, 0, 0});
  Append(riff, midi);
  Song f = Read(riff);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].tick, 5u);
  EXPECT_EQ(f.events[0].bytes, (Bytes{0xC0, 0x07}));
}

TEST(SmfReaderTest, RefusesBytesThatAreNoMidiFile) {
  Song f;
  std::string reason;
  for (const Bytes& b : {Bytes{}, Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6}, Bytes(20, 'x')})
    EXPECT_FALSE(smfreader::ReadMidiFile(b, f, reason));
  EXPECT_EQ(reason, "not a MIDI file");
}

// ---------------------------------------------------------------------------------------------
// Exact times

double UnitsAt(smfreader::Timeline& t, uint64_t tick) {
  return t.At(tick).Units();
}

TEST(SmfReaderTest, TimesTicksExactlyWithEveryTempoChangeAtItsOwnTick) {
  smfreader::Timeline t(96);
  t.AddTempo(96, 250000);
  t.AddTempo(192, 1000000);
  t.AddTempo(192, 500000);  // of two at one tick the last wins
  EXPECT_DOUBLE_EQ(UnitsAt(t, 0), 0);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 96), 512);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 192), 768);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 288), 1280);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 144), 640);  // asked out of order
  // One tick is 16/3 units: exact, not rounded.
  smfreader::ExactTime one = smfreader::Timeline(96).At(1);
  EXPECT_TRUE(smfreader::Within(5, one, 1));
  EXPECT_TRUE(smfreader::Within(6, one, 1));
  EXPECT_FALSE(smfreader::Within(7, one, 1));
  EXPECT_FALSE(smfreader::Within(4, one, 1));
  EXPECT_NEAR(smfreader::Deviation(5, one), -1.0 / 3, 1e-12);
}

TEST(SmfReaderTest, TimesSmpteDivisionsByFramesAndZeroDivisionsAsZero) {
  smfreader::Timeline e728(static_cast<int16_t>(0xE728));  // 25 fps, 40 ticks per frame
  e728.AddTempo(0, 1000000);                               // has no effect
  EXPECT_DOUBLE_EQ(UnitsAt(e728, 1000), 1024);
  smfreader::Timeline e804(static_cast<int16_t>(0xE804));  // 24 fps, 4 ticks per frame
  EXPECT_DOUBLE_EQ(UnitsAt(e804, 96), 1024);
  smfreader::Timeline zero(0), noTicks(static_cast<int16_t>(0xE700));
  EXPECT_DOUBLE_EQ(UnitsAt(zero, 500), 0);
  EXPECT_DOUBLE_EQ(UnitsAt(noTicks, 500), 0);
}

TEST(SmfReaderTest, MergesTheTempoMapOfAllTracksOfAFormatOneFile) {
  // The tempo stands in the second track; the first track's note at tick 192 follows it. A
  // set-tempo event too short to hold a tempo is no change.
  Song f =
      Read(MidiFile(1, 96,
                    {Track().Event(192, {0x90, 0x3C, 0x64}).End(),
                     Track().Tempo(96, 250000).Raw({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}).End()}));
  smfreader::Timeline t = smfreader::TimelineOf(f);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 192), 768);
}

TEST(SmfReaderTest, RunsTheTrackChunksOfAFormatZeroFileOneAfterTheOther) {
  Song f = Read(MidiFile(0, 96,
                         {Track().Tempo(0, 250000).Event(96, {0x90, 0x3C, 0x64}).End(),
                          Track().Event(96, {0x80, 0x3C, 0x40}).End()}));
  ASSERT_EQ(f.trackStart.size(), 2u);
  EXPECT_EQ(f.trackStart[1], 96u);
  const smfreader::Event& off = f.events[3];
  ASSERT_EQ(off.bytes[0], 0x80);
  EXPECT_EQ(smfreader::SongTick(f, off), 192u);
  smfreader::Timeline t = smfreader::TimelineOf(f);
  EXPECT_DOUBLE_EQ(UnitsAt(t, 192), 512);
}

// ---------------------------------------------------------------------------------------------
// Reading in pieces

// A source that hands out copies only, so that the readers go through their buffers (bytes in
// memory are read in place).
class Copies : public smfreader::Source {
 public:
  explicit Copies(const Bytes& b) : b_(b) {}
  uint64_t Size() const override { return b_.size(); }
  long ReadAt(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= b_.size()) return 0;
    n = std::min<size_t>(n, b_.size() - offset);
    std::memcpy(buf, b_.data() + offset, n);
    return static_cast<long>(n);
  }

 private:
  const Bytes& b_;
};

struct Heard {
  uint32_t track;
  uint64_t tick;  // on the song's time line
  EventKind kind;
  Bytes bytes;
  bool cut;
  bool operator==(const Heard&) const = default;
};

// Four tracks whose events meet at equal ticks: tempo changes in the first and the third, a
// system exclusive longer than is kept, a delta of four bytes and running status; the third
// goes on after its End-of-Track, and the last chunk's length falls short of its last event.
Bytes TracksThatMeet(int format) {
  Bytes sysex = {0xF0, 0x81, 0x00};  // 128 data bytes
  for (int i = 0; i < 127; ++i) sysex.push_back(static_cast<uint8_t>(i));
  sysex.push_back(0xF7);
  Bytes file =
      MidiFile(format, 96,
               {Track()
                    .Tempo(0, 400000)
                    .Event(0, {0x90, 60, 100})
                    .Event(96, {0x80, 60, 64})
                    .Tempo(0, 250000),
                Track()
                    .Event(0, {0xC1, 5})
                    .Raw({0x00})
                    .Raw(sysex)
                    .Event(96, {0x91, 62, 90})
                    .Raw({0x00, 64, 90, 0x81, 0x80, 0x80, 0x00, 62, 0})
                    .End(),
                Track().Tempo(96, 600000).Event(0, {0x92, 65, 1}).End().Event(5, {0x92, 66, 1})});
  Append(file, {'M', 'T', 'r', 'k', 0, 0, 0, 6, 0x00, 0x93, 67, 2, 0x60, 0x83});
  Append(file, {67, 0});  // the event reaching past the chunk's end, read whole
  return file;
}

// What the song reader gives, read through buffers of `buffers` bytes in all.
std::vector<Heard> Played(smfreader::Source& in, const smfreader::Outline& o, size_t buffers,
                          uint32_t first = 0, uint32_t end = UINT32_MAX) {
  smfreader::SongReader song(in, o, buffers, 8, first, end);
  std::vector<Heard> out;
  while (const smfreader::Event* e = song.Next())
    out.push_back({e->track, song.Tick(), e->kind, e->bytes, e->cut});
  return out;
}

// Format 1 merges the tracks by tick, equal ticks in track order, without what follows an
// End-of-Track; other formats play the chunks one after the other: the order a stable sort by
// song tick gives every event the whole file holds. The song reader must give it whatever its
// buffers, and in parts merged again; the clock it feeds must time it as the timeline does.
TEST(SmfReaderTest, ReadsTheSongInPiecesInTheOrderItPlays) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    const Bytes file = TracksThatMeet(format);
    Song whole = Read(file);
    ASSERT_EQ(whole.trackChunks, 4u);
    std::vector<Heard> want;
    for (const smfreader::Event& e : whole.events) {
      if (format == 1 && e.afterEndOfTrack) continue;
      Bytes kept(e.bytes.begin(), e.bytes.begin() + std::min<size_t>(e.bytes.size(), 8));
      want.push_back({e.track, smfreader::SongTick(whole, e), e.kind, kept, e.bytes.size() > 8});
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const Heard& a, const Heard& b) { return a.tick < b.tick; });
    ASSERT_GT(std::count_if(want.begin(), want.end(), [](const Heard& h) { return h.cut; }), 0);

    Copies in(file);
    smfreader::Outline o;
    std::string reason;
    ASSERT_TRUE(smfreader::ReadOutline(in, o, reason)) << reason;
    for (size_t buffers : {size_t{0}, size_t{100}, size_t{1} << 20}) {
      SCOPED_TRACE(buffers);
      EXPECT_EQ(Played(in, o, buffers), want);
    }
    smfreader::MemorySource memory(file);
    EXPECT_EQ(Played(memory, o, 0), want);
    if (format == 1) {
      std::vector<Heard> parts = Played(in, o, 100, 0, 2), rest = Played(in, o, 100, 2, 4);
      parts.insert(parts.end(), rest.begin(), rest.end());
      std::stable_sort(parts.begin(), parts.end(), [](const Heard& a, const Heard& b) {
        return a.tick < b.tick || (a.tick == b.tick && a.track < b.track);
      });
      EXPECT_EQ(parts, want);
    }

    smfreader::Timeline timeline = smfreader::TimelineOf(whole);
    smfreader::Clock clock(whole.division);
    smfreader::SongReader song(in, o, 100, 8);
    while (const smfreader::Event* e = song.Next()) {
      if (uint32_t tempo = 0; smfreader::TempoOf(*e, tempo)) clock.AddTempo(song.Tick(), tempo);
      const smfreader::ExactTime a = clock.At(song.Tick()), b = timeline.At(song.Tick());
      EXPECT_TRUE(a.num == b.num && a.den == b.den) << "tick " << song.Tick();
    }
  }
}

// Read side by side, the outline is the one read in turn: where a chunk's length tells where
// it ends, and where it does not (an event reaching past its chunk, a length past the end of
// the data, a length taken as negative, chunks of other types, the data cut short).
TEST(SmfReaderTest, OutlinesAFileOnThreadsAsInTurn) {
  const Track plain = Track().Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 64}).End();
  auto withChunk = [&](std::initializer_list<int> chunk) {
    Bytes b = MidiFile(1, 96, {plain, plain});
    Append(b, chunk);
    Append(b, Chunk(plain));
    return b;
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"lengths all right", MidiFile(1, 96, {plain, plain, plain})},
      {"format 0", MidiFile(0, 96, {plain, plain})},
      {"an event past its chunk", TracksThatMeet(1)},
      {"an event past a middle chunk", withChunk({'M', 'T', 'r', 'k', 0, 0, 0, 2, 0, 0x90, 61, 1})},
      {"a chunk of another type", withChunk({'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 1, 2})},
      {"a negative length", withChunk({'M', 'T', 'r', 'k', 0x80, 0, 0, 0})},
      {"a length past the end", withChunk({'M', 'T', 'r', 'k', 0, 0, 1, 0, 0, 0x90, 61, 1})},
      {"a header of another chunk cut", withChunk({'M', 'T', 'r'})},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    Copies in(file);
    smfreader::Outline turn, sides;
    std::string reason;
    ASSERT_TRUE(smfreader::ReadOutline(in, turn, reason)) << reason;
    for (unsigned threads : {2u, 4u}) {
      ASSERT_TRUE(smfreader::ReadOutline(in, sides, reason, threads, 0)) << reason;
      EXPECT_EQ(sides.chunks, turn.chunks);
      EXPECT_EQ(sides.cutShort, turn.cutShort);
      EXPECT_EQ(sides.format, turn.format);
      EXPECT_EQ(sides.dataEnd, turn.dataEnd);
    }
  }
}

}  // namespace
