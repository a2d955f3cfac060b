// Format-1 songs whose tracks pass 2^24 ticks: record heads keep the low 24 bits, the merge
// and the re-timing read them as running ticks. And the merge's progress clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "conversion_fixture.h"
#include "merge_model.h"
#include "midi/mf1to0.h"
#include "midi/records.h"

namespace {

constexpr uint32_t k24 = 1u << 24;

// A song as events at absolute ticks, track by track (each track in tick order; a tempo
// change is FF 51 03 and three bytes). It is written as a format-1 file and as the same music
// in one format-0 track, and gives the records a conversion should make, with exact times.
struct Song {
  struct Event {
    uint32_t tick;
    Bytes bytes;
  };
  const char* name;
  int division;
  std::vector<std::vector<Event>> tracks;

  static Bytes TrackBytes(const std::vector<Event>& events) {
    Track t;
    uint32_t last = 0;
    for (const Event& e : events) {
      t.Raw(VarLen(e.tick - last)).Raw(e.bytes);
      last = e.tick;
    }
    t.End();
    return Chunk(t);
  }
  // Every event in tick order, earlier tracks first at one tick.
  std::vector<Event> Merged() const {
    std::vector<Event> all;
    for (const auto& t : tracks) all.insert(all.end(), t.begin(), t.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
    return all;
  }
  Bytes Format1() const {
    Bytes b = Header(1, static_cast<int>(tracks.size()), division);
    for (const auto& t : tracks) Append(b, TrackBytes(t));
    return b;
  }
  Bytes Format0() const {
    Bytes b = Header(0, 1, division);
    Append(b, TrackBytes(Merged()));
    return b;
  }
  struct Expected {
    uint32_t tick;
    Bytes data;
    double units;  // exact
  };
  // One record per tick with notes; a tempo change governs the ticks after its own.
  std::vector<Expected> Expect() const {
    std::vector<Expected> out;
    double seconds = 0, tempo = 500000;
    uint32_t last = 0;
    for (const Event& e : Merged()) {
      seconds += (e.tick - last) * tempo / (division * 1e6);
      last = e.tick;
      if (e.bytes[0] == 0xFF) {
        tempo = e.bytes[3] << 16 | e.bytes[4] << 8 | e.bytes[5];
        continue;
      }
      if (out.empty() || out.back().tick != e.tick) out.push_back({e.tick, {}, seconds * 1024});
      Append(out.back().data, e.bytes);
    }
    return out;
  }
};

Song::Event Note(uint32_t tick, int channel = 0) {
  Song::Event e{tick, {}};
  Append(e.bytes, {0x90 | channel, static_cast<int>(tick % 127), 1 + static_cast<int>(tick % 99)});
  return e;
}
Song::Event TempoAt(uint32_t tick, uint32_t tempo) {
  return {tick,
          {0xFF, 0x51, 0x03, static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
           static_cast<uint8_t>(tempo)}};
}
// Notes from `from` to `to` every `step` ticks.
std::vector<Song::Event> Notes(uint32_t from, uint32_t to, uint32_t step, int channel) {
  std::vector<Song::Event> out;
  for (uint64_t t = from; t <= to; t += step)
    out.push_back(Note(static_cast<uint32_t>(t), channel));
  return out;
}
// Notes close together around a tick, steps of 1 to 3.
void Around(std::vector<Song::Event>& track, uint32_t tick, int channel, unsigned seed) {
  std::mt19937 rng(seed);
  for (uint32_t t = tick - 400; t < tick + 400; t += 1 + rng() % 3)
    track.push_back(Note(t, channel));
}

std::vector<Song> Songs() {
  std::vector<Song> songs;
  // Division 32767 passes 2^24 ticks after 4 minutes.
  songs.push_back({"one stream wraps, the others stay below",
                   32767,
                   {{Note(0)},
                    {Note(0, 1), Note(9000000, 1), Note(k24 - 1, 1), Note(k24, 1), Note(k24 + 1, 1),
                     Note(25000000, 1), Note(2 * k24 - 1, 1), Note(2 * k24, 1)},
                    {Note(100, 2), Note(8000000, 2), Note(16000000, 2)}}});
  // The first track takes part; every stream wraps, each at other records; two streams wrap
  // in the same windows of dense records.
  Song several{"several streams wrap, at different records", 32767, {}};
  several.tracks.push_back(Notes(0, 60000000, 5000000, 0));
  several.tracks.push_back(Notes(7, 60000000, 3000001, 1));
  several.tracks.push_back(Notes(k24 - 1, 60000000, k24 - 1, 2));
  for (int k = 0; k < 2; ++k) {
    std::vector<Song::Event> dense;
    for (uint32_t at : {k24, 2 * k24, 3 * k24}) Around(dense, at, 3 + k, at + k);
    several.tracks.push_back(dense);
  }
  songs.push_back(several);
  // Division 1920 passes 2^24 ticks after 72 minutes; tempo changes before, at and past the
  // wrap, in a track of their own and in a track with notes.
  Song tempo{"tempo changes past 2^24 ticks", 1920, {}};
  tempo.tracks.push_back({TempoAt(0, 600000), TempoAt(k24 - 216, 250000),
                          TempoAt(k24 + 1000, 1000000), TempoAt(30000000, 400000)});
  tempo.tracks.push_back({Note(0, 1), Note(k24 - 217, 1), Note(k24 - 216, 1), Note(k24 - 215, 1),
                          Note(k24, 1), Note(k24 + 1, 1), Note(k24 + 1000, 1), Note(k24 + 1084, 1),
                          Note(29999999, 1), Note(30000000, 1), Note(32000000, 1)});
  tempo.tracks.push_back({Note(10000000, 2), TempoAt(k24 + 500, 300000), Note(k24 + 500, 2),
                          Note(20000000, 2), Note(31000000, 2)});
  songs.push_back(tempo);
  return songs;
}

struct MergeWrapTest : ::testing::Test, ConversionFixture {
  std::vector<Record> Convert0(const Bytes& midi) {
    run->MidiCompliancy = 0;  // no running status in either format
    EXPECT_EQ(Convert(midi), 1);
    bool ok = false;
    auto recs = Records(Read("TEST.SNT"), &ok);
    EXPECT_TRUE(ok);
    return recs;
  }
};

TEST_F(MergeWrapTest, SongsPastTwoToThe24TicksConvertWhole) {
  for (const Song& song : Songs()) {
    SCOPED_TRACE(song.name);
    auto want = song.Expect();
    ASSERT_LT(want.back().units, k24);  // the output's own times do not wrap
    auto f1 = Convert0(song.Format1());
    auto f0 = Convert0(song.Format0());
    ASSERT_EQ(f1.size(), want.size());
    ASSERT_EQ(f0.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(want[i].tick));
      EXPECT_EQ(f1[i].data, want[i].data);
      EXPECT_EQ(f0[i].data, want[i].data);
      EXPECT_LE(std::abs(f1[i].time - want[i].units), 1.0);
      EXPECT_LE(std::abs(static_cast<int64_t>(f1[i].time) - static_cast<int64_t>(f0[i].time)), 1);
    }
  }
}

// The merge over work files written here: streams that wrap, against the model.
struct TrackMergeWrapTest : TrackMergeTest {};

TEST_F(TrackMergeWrapTest, WrappingStreamsThroughEveryWayOfTaking) {
  std::mt19937 rng(21);
  // Windows: many tracks with small steps across 2^24, each wrapping at another record; and
  // tracks with large steps that wrap again and again.
  WorkFile w;
  for (int k = 0; k < 30; ++k) {
    uint32_t t = k24 - 600 + static_cast<uint32_t>(rng() % 300);
    for (int i = 0; i < 300; ++i) {
      w.Record(t, RandomData(rng, k % 7 == 0 ? 120 : 6));
      t += std::uniform_int_distribution<uint32_t>(0, 4)(rng);
    }
    w.EndTrack();
  }
  for (uint32_t step : {k24 - 1, 5000000u, 3000001u}) {
    for (uint32_t t = step; t < 8 * k24; t += step) w.Record(t, RandomData(rng, 4));
    w.EndTrack();
  }
  ExpectModel(w);

  // A track alone across the wrap, and one that takes its turn only after it.
  WorkFile alone;
  for (int i = 0; i < 30000; ++i) alone.Record(k24 - 15000 + i, RandomData(rng, 4));
  alone.EndTrack();
  for (int i = 0; i < 300; ++i) alone.Record(k24 + 20000 + i, RandomData(rng, 4));
  alone.EndTrack();
  ExpectModel(alone);

  // More records at one tick past the wrap than a window holds.
  WorkFile crowded;
  for (int k = 0; k < 4; ++k) {
    crowded.Record(0xFFFFF0, {0x90});
    for (int i = 0; i < 12000; ++i) crowded.Record(18 + i / 2000, {static_cast<uint8_t>(k)});
    crowded.EndTrack();
  }
  ExpectModel(crowded, false);

  // So many tracks that records outgrow their buffers (read on their own), across the wrap.
  WorkFile many;
  for (int k = 0; k < 17000; ++k) {
    uint32_t t = k24 - 300 + static_cast<uint32_t>(rng() % 400);
    many.Record(t, {0x90, 60, 100});
    t += rng() % 30;
    many.Record(t, Bytes(250, static_cast<uint8_t>(k)));
    many.Record(t + rng() % 30, RandomData(rng, k % 5 == 0 ? 250 : 3));
    many.EndTrack();
  }
  ExpectModel(many, false);
}

TEST_F(MergeWrapTest, ProgressClockOfADenseMerge) {
  // 40,000 records over about 312 time units: less than a unit per record.
  Track a, b;
  for (int i = 0; i < 20000; ++i) {
    a.Event(1, {0x90, i & 0x7F, 1});
    b.Event(1, {0x91, i & 0x7F, 1});
  }
  a.End();
  b.End();
  ASSERT_EQ(Phase1(MidiFile(1, 32767, {a, b})), 1);
  Bytes work = Read("SONTRA.BIN");
  uint64_t records = Records(work).size();
  uint64_t length = std::stoul(HeaderText(work).substr(0, 6));
  uint64_t flushes = conv().p1.flushCount;
  ASSERT_GT(records, length);
  ASSERT_EQ(mf1to0::MergeTracks(conv()), 1);
  midifile::FlushClock(conv());
  uint64_t want = records * length / flushes;
  EXPECT_EQ(conv().clock.time, want);
  // 25 frames per second, 40 units a frame.
  char text[12];
  std::snprintf(text, sizeof text, "00:00:%02d:%02d", static_cast<int>(want / 1000),
                static_cast<int>(want / 40 % 25));
  EXPECT_EQ(Main(32, 4), text);
  EXPECT_NE(Main(32, 4), "00:00:00:00");
}

}  // namespace
