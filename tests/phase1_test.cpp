// Phase 1: the reader and the encoder, checked through the SONTRA.BIN and TEMPO.BIN they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "conversion_fixture.h"
#include "midi/midifile.h"
#include "midi/records.h"

namespace {

enum { kNone = 0, kGM = 1, kGS = 2, kXG = 3 };

struct Phase1Test : ::testing::Test, ConversionFixture {
  // Converts one format-0 track at division 96 and returns the records.
  std::vector<Record> Format0(const Track& t, int compliancy = kGM, int division = 96) {
    run->MidiCompliancy = static_cast<int16_t>(compliancy);
    EXPECT_EQ(Phase1(MidiFile(0, division, {t})), 1);
    bool ok = false;
    auto recs = Records(Read("SONTRA.BIN"), &ok);
    EXPECT_TRUE(ok);
    return recs;
  }
};

// The worked example of the record format: program change and note at tick 0, note off at 96.
Track ExampleTrack() {
  Track t;
  t.Event(0, {0xC0, 0x05}).Event(0, {0x90, 0x3C, 0x64}).Event(96, {0x90, 0x3C, 0x00}).End();
  return t;
}

TEST_F(Phase1Test, WorkedExampleWithGM) {
  auto recs = Format0(ExampleTrack(), kGM);
  EXPECT_EQ(recs, (std::vector<Record>{{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}}, {512, {0x3C, 0x00}}}));
  Bytes file = Read("SONTRA.BIN");
  EXPECT_EQ(file.size(), 47u);
  EXPECT_EQ(HeaderText(file), "00051200000000000000ZOLT STUDIOS");
  EXPECT_EQ(Read("TEMPO.BIN").size(), 0u);
}

TEST_F(Phase1Test, WorkedExampleWithNone) {
  auto recs = Format0(ExampleTrack(), kNone);
  EXPECT_EQ(recs,
            (std::vector<Record>{{0, {0xC0, 0x05, 0x90, 0x3C, 0x64}}, {512, {0x80, 0x3C, 0x40}}}));
}

TEST_F(Phase1Test, RunningStatusWithinAndAcrossRecords) {
  Track t;
  t.Event(0, {0x91, 60, 100}).Event(0, {0x91, 62, 90}).Event(10, {0x91, 64, 80}).End();
  auto gm = Format0(t, kGM);
  ASSERT_EQ(gm.size(), 2u);
  EXPECT_EQ(gm[0].data, (Bytes{0x91, 60, 100, 62, 90}));
  EXPECT_EQ(gm[1].data, (Bytes{64, 80}));
  auto none = Format0(t, kNone);
  EXPECT_EQ(none[0].data, (Bytes{0x91, 60, 100, 0x91, 62, 90}));
  EXPECT_EQ(none[1].data, (Bytes{0x91, 64, 80}));
}

TEST_F(Phase1Test, ControllersByCompliancy) {
  struct Case {
    int controller;
    // written with None, GM, GS, XG (-1: dropped, else the value written)
    int value[4];
  };
  const Case cases[] = {
      {0, {0, 0, 9, 9}},       {32, {0, 0, 9, 9}},    {1, {9, 9, 9, 9}},
      {7, {9, 9, 9, 9}},       {10, {9, 9, 9, 9}},    {11, {9, 9, 9, 9}},
      {64, {9, 9, 9, 9}},      {6, {-1, -1, 9, 9}},   {38, {-1, -1, 9, 9}},
      {91, {-1, -1, 9, 9}},    {93, {-1, -1, 9, 9}},  {84, {-1, -1, 9, 9}},
      {65, {-1, -1, 9, 9}},    {74, {-1, -1, -1, 9}}, {71, {-1, -1, -1, 9}},
      {94, {-1, -1, -1, 9}},   {98, {-1, -1, 9, 9}},  {99, {-1, -1, 9, 9}},
      {100, {-1, -1, 9, 9}},   {101, {-1, -1, 9, 9}}, {121, {-1, -1, -1, -1}},
      {123, {-1, -1, -1, -1}}, {2, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    for (int comp = 0; comp < 4; ++comp) {
      Track t;
      t.Event(0, {0xB2, c.controller, 9}).Event(0, {0xC2, 1}).End();
      auto recs = Format0(t, comp);
      ASSERT_EQ(recs.size(), 1u);
      Bytes want;
      if (c.value[comp] >= 0)
        want = {0xB2, static_cast<uint8_t>(c.controller), static_cast<uint8_t>(c.value[comp])};
      want.push_back(0xC2);
      want.push_back(1);
      EXPECT_EQ(recs[0].data, want) << "controller " << c.controller << " compliancy " << comp;
    }
  }
}

TEST_F(Phase1Test, RealTimeKeepsRunningStatusOtherSystemBytesEndIt) {
  Track t;
  t.Event(0, {0x90, 0x3C, 0x64}).Event(0, {0xF8}).Event(0, {0x90, 0x3E, 0x64}).End();
  EXPECT_EQ(Format0(t)[0].data, (Bytes{0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x64}));
  Track u;
  u.Event(0, {0x90, 0x3C, 0x64}).Event(0, {0xF6}).Event(0, {0x90, 0x3E, 0x64}).End();
  EXPECT_EQ(Format0(u)[0].data, (Bytes{0x90, 0x3C, 0x64, 0xF6, 0x90, 0x3E, 0x64}));
  Track w;  // system common with data, and the song position pointer
  w.Event(0, {0xF1, 0x11}).Event(0, {0xF2, 1, 2}).Event(0, {0xF3, 4}).End();
  EXPECT_EQ(Format0(w)[0].data, (Bytes{0xF1, 0x11, 0xF2, 1, 2, 0xF3, 4}));
}

TEST_F(Phase1Test, RunningStatusAfterAMetaEventIsCopiedThrough) {
  // delta, 90 3C 64; delta, set tempo; delta, 3C 00: the 3C is an "other" byte and 00 the
  // next delta time.
  Track t;
  t.Event(0, {0x90, 0x3C, 0x64})
      .Tempo(0, 500000)
      .Event(0, {0x3C})
      .Event(0, {0x90, 0x40, 0x50})
      .End();
  EXPECT_EQ(Format0(t)[0].data, (Bytes{0x90, 0x3C, 0x64, 0x3C, 0x90, 0x40, 0x50}));
  Track u;  // a real-time byte in the status position becomes the running status byte too
  u.Event(0, {0xF8}).Event(0, {0x3C}).Event(0, {0x90, 1, 2}).End();
  EXPECT_EQ(Format0(u)[0].data, (Bytes{0xF8, 0x3C, 0x90, 1, 2}));
  Track w;  // a first event that is a data byte is copied through
  w.Event(0, {0x3C}).Event(0, {0x90, 1, 2}).End();
  EXPECT_EQ(Format0(w)[0].data, (Bytes{0x3C, 0x90, 1, 2}));
}

TEST_F(Phase1Test, TempoChangeAppliesToLaterDeltas) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 1}).Tempo(0, 250000).Event(96, {0x90, 3, 1}).End();
  auto recs = Format0(t, kNone);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].time, 0u);
  EXPECT_EQ(recs[1].time, 512u);
  EXPECT_EQ(recs[2].time, 768u);
}

TEST_F(Phase1Test, SharedTicksShareARecordAndZeroUnitDeltasDoNot) {
  // At division 30000 and tempo 1000, one tick is far below a time unit.
  Track t;
  t.Tempo(0, 1000).Event(0, {0x90, 1, 1}).Event(0, {0x90, 2, 1}).Event(1, {0x90, 3, 1}).End();
  auto recs = Format0(t, kNone, 30000);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].data, (Bytes{0x90, 1, 1, 0x90, 2, 1}));
  EXPECT_EQ(recs[1].time, 0u);
}

TEST_F(Phase1Test, SongLength) {
  Track t;
  for (int i = 0; i <= 10; ++i) t.Event(i ? 96 : 0, {0x90, 60, 100});
  t.End();
  Format0(t);
  EXPECT_EQ(HeaderText(Read("SONTRA.BIN")).substr(0, 6), "005120");
}

TEST_F(Phase1Test, SongLengthIsExactOverManyOddTicks) {
  // Alternating conversions must not let the clock's carries land in the record times.
  Track t;
  for (int i = 0; i < 3000; ++i) t.Event(1, {0x90, 60, 100});
  t.End();
  auto recs = Format0(t, kNone);
  ASSERT_EQ(recs.size(), 3000u);
  // 3000 ticks at 5.333 units each: 16000 units exactly.
  EXPECT_EQ(recs.back().time, 16000u);
  EXPECT_EQ(HeaderText(Read("SONTRA.BIN")).substr(0, 6), "016000");
}

TEST_F(Phase1Test, SystemExclusiveFilterQuestion) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(0, {0xF0, 3, 0x7E, 0x7F, 0xF7}).Event(0, {0x90, 2, 1});
  t.Event(0, {0xF0, 2, 0x01, 0xF7}).Event(0, {0x90, 3, 1}).End();
  hc.keys.Key('Y');
  EXPECT_EQ(Format0(t)[0].data, (Bytes{0x90, 1, 1, 2, 1, 3, 1}));
  EXPECT_TRUE(hc.keys.Exhausted());  // asked once
  hc.keys.Key('n');                  // and asked again in the next conversion
  EXPECT_EQ(Format0(t)[0].data,
            (Bytes{0x90, 1, 1, 0xF0, 0x7E, 0x7F, 0xF7, 0x90, 2, 1, 0xF0, 0x01, 0xF7, 0x90, 3, 1}));
  EXPECT_TRUE(hc.keys.Exhausted());
}

TEST_F(Phase1Test, LongSystemExclusiveKeepsItsStartAndEndsWithF7) {
  Track t;
  Bytes sysex = {0xF0};
  Append(sysex, VarLen(300));
  for (int i = 0; i < 299; ++i) sysex.push_back(static_cast<uint8_t>(i & 0x7F));
  sysex.push_back(0xF7);
  t.Raw(VarLen(0)).Raw(sysex).Event(0, {0xF7, 2, 1, 2}).Event(1, {0x90, 1, 1}).End();
  hc.keys.Key('n');
  auto recs = Format0(t);
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_EQ(recs[0].data.size(), 253u);  // the F7 packet added nothing
  EXPECT_EQ(recs[0].data[0], 0xF0);
  EXPECT_EQ(recs[0].data[251], 250 & 0x7F);
  EXPECT_EQ(recs[0].data[252], 0xF7);
  // One that fits stays as it stands.
  Track u;
  Bytes fits = {0xF0};
  Append(fits, VarLen(252));
  for (int i = 0; i < 251; ++i) fits.push_back(0x11);
  fits.push_back(0xF7);
  u.Raw(VarLen(0)).Raw(fits).End();
  hc.keys.Key('n');
  auto r2 = Format0(u);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].data.size(), 253u);
  EXPECT_EQ(r2[0].data[251], 0x11);
}

TEST_F(Phase1Test, MoreThan255BytesAtOneTickSplitIntoRecordsOfTheSameTime) {
  Track t;
  for (int i = 0; i < 100; ++i) t.Event(0, {0x90, i, 100});  // 300 bytes without running status
  t.Event(0, {0xF0, 3, 1, 2, 0xF7});
  t.End();
  hc.keys.Key('n');
  auto recs = Format0(t, kNone);
  size_t total = 0;
  for (const Record& r : recs) {
    EXPECT_EQ(r.time, 0u);
    EXPECT_LE(r.data.size(), 255u);
    total += r.data.size();
  }
  EXPECT_EQ(total, 304u);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].data.size(), 255u);  // 85 whole messages
  EXPECT_EQ(recs[1].data[0], 0x90);      // no message is split
}

TEST_F(Phase1Test, ShortSetTempoIsIgnored) {
  Track t;
  t.Event(0, {0xFF, 0x51, 0x02, 0x03, 0xD0}).Event(96, {0x90, 1, 1}).End();
  auto recs = Format0(t, kNone);
  EXPECT_EQ(recs.back().time, 512u);
}

TEST_F(Phase1Test, HeaderLongerThanSixBytesIsSkipped) {
  Bytes midi = {'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 0, 0, 1, 0, 96, 0xAA, 0xBB};
  Track t;
  t.Event(0, {0x90, 1, 1}).End();
  Append(midi, Chunk(t));
  EXPECT_EQ(Phase1(midi), 1);
  EXPECT_EQ(Records(Read("SONTRA.BIN")).size(), 1u);
}

TEST_F(Phase1Test, OtherChunkTypeIsSkipped) {
  Track a, b;
  a.Event(0, {0x90, 1, 1}).End();
  b.Event(0, {0x90, 2, 2}).End();
  Bytes midi = Header(0, 2, 96);
  Append(midi, Chunk(a));
  Append(midi, {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0x90, 3});
  Append(midi, Chunk(b));
  EXPECT_EQ(Phase1(midi), 1);
  // Format 0: the second track runs on from the first, at the same tick.
  EXPECT_EQ(Records(Read("SONTRA.BIN")),
            (std::vector<Record>{{0, {0x90, 1, 1}}, {0, {0x90, 2, 2}}}));
}

TEST_F(Phase1Test, EmptyOrHeaderlessInputIsNoMidiFile) {
  for (const Bytes& midi : {Bytes{}, Bytes{'R', 'I', 'F', 'F', 0, 0}}) {
    EXPECT_EQ(Phase1(midi), 0);
    EXPECT_EQ(conv().p1.inputFault, midifile::InputFault::kNotMidi);
    EXPECT_FALSE(Exists("SONTRA.BIN"));
  }
}

TEST_F(Phase1Test, EndOfInputInsideAnEventDropsItAndEndsTheTrack) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(10, {0x90, 2, 2});
  Bytes full = MidiFile(0, 96, {t});
  // Cut inside the next delta time (a byte with the top bit set) and inside a sysex.
  for (const Bytes& tail : {Bytes{0x81}, Bytes{0x00, 0xF0, 0x05, 0x01}}) {
    Bytes midi = full;
    Append(midi, tail);
    // The chunk length announces more bytes than there are.
    midi[21] = static_cast<uint8_t>(midi[21] + 10);
    EXPECT_EQ(Phase1(midi), 1);
    auto recs = Records(Read("SONTRA.BIN"));
    ASSERT_EQ(recs.size(), 2u);  // everything before the cut, flushed at the track's end
    EXPECT_EQ(recs[1].data, (Bytes{2, 2}));
  }
}

TEST_F(Phase1Test, MetaLengthBeyondTheChunkReadsOn) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(0, {0xFF, 0x01, 0x7F});  // claims 127 bytes, chunk ends
  Bytes midi = MidiFile(0, 96, {t});
  Track u;
  u.Event(0, {0x90, 2, 2}).End();
  Append(midi, Chunk(u));
  EXPECT_EQ(Phase1(midi), 1);  // the next chunk became text; nothing hangs
  EXPECT_EQ(Records(Read("SONTRA.BIN")).size(), 1u);
}

TEST_F(Phase1Test, DivisionZeroAndSmpte) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(1000, {0x90, 2, 2}).End();
  auto zero = Format0(t, kNone, 0);
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[1].time, 0u);
  auto smpte = Format0(t, kNone, static_cast<int16_t>(0xE728));
  EXPECT_EQ(smpte[1].time, 1024u);
  EXPECT_EQ(conv().time.FrameRate, 25);
}

TEST_F(Phase1Test, NegativeFormatIsFormatZeroWithItsFinalFlush) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).End();
  EXPECT_EQ(Phase1(MidiFile(0x8000, 96, {t})), 1);
  auto recs = Records(Read("SONTRA.BIN"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].time, 512u);
  EXPECT_EQ(recs[1].data, (Bytes{2, 2}));  // running status: compliancy GM
}

TEST_F(Phase1Test, FormatOneTracksTicksAndTheTempoMap) {
  Track tempo, a, b;
  tempo.Tempo(0, 500000).Tempo(384, 500000).End();
  a.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).End();
  b.Event(48, {0xC0, 3}).End();
  EXPECT_EQ(Phase1(MidiFile(1, 96, {tempo, a, b})), 1);
  auto recs = Records(Read("SONTRA.BIN"));
  EXPECT_EQ(recs, (std::vector<Record>{{0, {0x90, 1, 1}}, {96, {0x90, 2, 2}}, {48, {0xC0, 3}}}));
  Bytes tempoMap = Read("TEMPO.BIN");
  std::string map(tempoMap.begin(), tempoMap.end());
  EXPECT_EQ(map, "00000000005000000003840000500000");
  EXPECT_EQ(conv().p1.trackEnds, (std::vector<int64_t>{32, 46, 52}));
  EXPECT_EQ(Main(32, 5), "Track 03/03");
}

TEST_F(Phase1Test, FormatOneTempoMapKeepsFileOrderAndLargeTicks) {
  Track a, b;
  a.Tempo(3840, 500000).End();
  b.Tempo(0, 600000).Tempo(2000000, 0xFFFFFF).End();
  EXPECT_EQ(Phase1(MidiFile(1, 96, {a, b})), 1);
  Bytes m = Read("TEMPO.BIN");
  EXPECT_EQ(std::string(m.begin(), m.end()),
            "0038400000500000"
            "0000000000600000"
            "X0000000020000000000000016777215");
}

TEST_F(Phase1Test, FormatOneTrackWithoutEndOfTrackAndEventsAfterIt) {
  Track a, b;
  a.Event(0, {0x90, 1, 1}).Event(5, {0x90, 2, 2});        // no End-of-Track
  b.Event(0, {0x90, 3, 3}).End().Event(0, {0x90, 4, 4});  // an event after it
  EXPECT_EQ(Phase1(MidiFile(1, 96, {a, b})), 1);
  auto recs = Records(Read("SONTRA.BIN"));
  EXPECT_EQ(recs, (std::vector<Record>{{0, {0x90, 1, 1}}, {5, {0x90, 2, 2}}, {0, {0x90, 3, 3}}}));
  EXPECT_EQ(conv().p1.trackEnds.size(), 2u);
}

TEST_F(Phase1Test, ThreeHundredTracksAllEnd) {
  Bytes midi = Header(1, 300, 96);
  for (int i = 0; i < 300; ++i) {
    Track t;
    t.Event(static_cast<uint32_t>(i), {0x90, i & 0x7F, 1}).End();
    Append(midi, Chunk(t));
  }
  EXPECT_EQ(Phase1(midi), 1);
  EXPECT_EQ(conv().p1.trackEnds.size(), 300u);
  EXPECT_EQ(Main(32, 5), "Track 300/300");
}

TEST_F(Phase1Test, ClockLine) {
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(960, {0x90, 2, 2}).End();
  Format0(t);
  EXPECT_EQ(Main(32, 3), "HH:MM:SS:FF");
  EXPECT_EQ(Main(32, 4), "00:00:05:03");  // 5120 units at 25 frames of 40 units
}

}  // namespace

namespace {

// Counts what reaches the host of the clock: the times the clock is shown.
struct ClockCounter : zolt::Host {
  std::vector<uint32_t> shown;  // as hours * 1e6 + minutes * 1e4 + seconds * 100 + frames
  bool ShowsClock() const override { return true; }
  void Clock(const zolt::ClockFields& f) override {
    shown.push_back(
        static_cast<uint32_t>(f.hours * 1000000 + f.minutes * 10000 + f.seconds * 100 + f.frames));
  }
};

// The earlier build rewrites the clock only after more than 300 ticks of the track: with
// events 100 ticks apart, a quarter as often as the current build (every event), and a cadence
// of 30 ticks would not tell the two apart.
TEST(Phase1ClockCadenceTest, TheEarlierBuildRefreshesTheClockOnlyAfterMoreThan300Ticks) {
  Track t;
  for (int i = 0; i < 6400; ++i) t.Event(100, {0x90, 60, i % 2 ? 0 : 100});
  t.End();
  const Bytes midi = MidiFile(0, 96, {t});
  auto clocksShown = [&](bool earlier) {
    ConversionFixture f;
    f.Write("TEST.MID", midi);
    ClockCounter host;
    midifile::Conversion c(host, f.run->work);
    c.clockEvery300Ticks = earlier;
    midifile::FileSource input;
    EXPECT_TRUE(input.Open((f.path + "/TEST.MID").c_str()));
    c.InputFile = &input;
    EXPECT_EQ(midifile::ConvertPhase1(c), 1);
    return host.shown;
  };
  std::vector<uint32_t> current = clocksShown(false), earlier = clocksShown(true);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(earlier.empty());
  // Every 64th refresh reaches the screen, and the last one at the end.
  EXPECT_NEAR(static_cast<double>(current.size()) / static_cast<double>(earlier.size()), 4.0, 0.3);
  // ... so the earlier build's last clock stands where its last refresh was, behind the end.
  EXPECT_LT(earlier.back(), current.back());
}

}  // namespace

namespace {

// Where no clock is shown, a format-1 track's usual events are read in runs, on the
// conversion's thread and in tracks read ahead. Random tracks of every kind of event (running
// status in and out of runs, deltas of one to three bytes, notes off as zero velocities, every
// controller class, system exclusives, meta and system bytes, a data byte with no status before
// it, more than a record holds at one tick, a track with no End-of-Track, a file cut short)
// under each compliancy: the work files, the song length, the count of records and the track
// table are those of reading event by event.
struct RunOutcome {
  int result = 0;
  Bytes sontra, tempo;
  uint32_t songLength = 0, flushCount = 0;
  std::vector<int64_t> trackEnds;
  bool startTempoUsed = false;
};

RunOutcome Phase1Hidden(const Bytes& midi, int compliancy, bool runs, unsigned threads = 1) {
  ConversionFixture f;
  f.Write("TEST.MID", midi);
  zolt::Host hidden;  // shows no clock, answers the question with "keep"
  midifile::Conversion c(hidden, f.run->work);
  c.MidiCompliancy = static_cast<int16_t>(compliancy);
  c.readRuns = runs;
  c.settings.threads = threads;
  c.threadsFrom = 0;  // small files on threads too
  midifile::FileSource input;
  EXPECT_TRUE(input.Open((f.path + "/TEST.MID").c_str()));
  c.InputFile = &input;
  RunOutcome o;
  o.result = midifile::ConvertPhase1(c);
  c.InputFile = nullptr;
  o.sontra = f.Read("SONTRA.BIN");
  o.tempo = f.Read("TEMPO.BIN");
  o.songLength = c.p1.songLength;
  o.flushCount = c.p1.flushCount;
  o.trackEnds = c.p1.trackEnds;
  o.startTempoUsed = c.p1.startTempoUsed;
  return o;
}

Track RandomTrack(std::mt19937& rng, int events) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Track t;
  int status = 0;  // the running status the generator stands on, 0 for none
  if (pick(8) == 0) t.Raw({0x00, 0x40, 0x40});  // a data byte with no status before it
  for (int i = 0; i < events; ++i) {
    const int shape = pick(20);
    uint32_t delta = shape < 8    ? 0
                     : shape < 16 ? static_cast<uint32_t>(pick(128))
                     : shape < 19 ? static_cast<uint32_t>(pick(16384))
                                  : static_cast<uint32_t>(pick(1 << 21));
    if (i > events / 2 && i < events / 2 + 200) delta = 0;  // more than a record holds
    const int kind = pick(40);
    if (kind < 24) {
      static constexpr int kStatus[] = {0x80, 0x90, 0x90, 0xA0, 0xB0, 0xB0, 0xC0, 0xD0, 0xE0};
      const int s = kStatus[pick(9)] | pick(16);
      static constexpr int kControllers[] = {0,  1,  6,  7,  10, 11, 32, 38,  64,  65, 66, 67,
                                             71, 74, 84, 91, 93, 94, 98, 101, 120, 5,  127};
      const int d1 = (s & 0xF0) == 0xB0 ? kControllers[pick(23)] : pick(128);
      const int d2 = pick(4) == 0 ? 0 : pick(128);
      const bool twoBytes = (s & 0xF0) == 0xC0 || (s & 0xF0) == 0xD0;
      if (s == status && pick(3) != 0) {  // running status
        if (twoBytes)
          t.Event(delta, {d1});
        else
          t.Event(delta, {d1, d2});
      } else if (twoBytes) {
        t.Event(delta, {s, d1});
      } else {
        t.Event(delta, {s, d1, d2});
      }
      status = s;
    } else if (kind < 27 && status != 0) {  // running status after other events
      t.Event(delta, {pick(128), pick(128)});
    } else if (kind == 27) {  // a byte from 80 on where data belong: taken as data
      t.Event(delta, {0xB0 | pick(16), 0x80 | pick(128), pick(128)}).Event(0, {0x90, 0xA0, 0});
      status = 0x90;
    } else if (kind < 29) {
      t.Tempo(delta, 200000 + static_cast<uint32_t>(pick(800000)));
      status = 0;
    } else if (kind < 31) {
      t.Event(delta, {0xFF, 0x01, 0x03, 'a', 'b', 'c'});
      status = 0;
    } else if (kind < 33) {
      t.Event(delta, {0xF0, 0x04, 0x41, 0x10, 0x42, 0xF7});
      status = 0;
    } else if (kind < 35) {
      t.Event(delta, {0xF8});  // real time keeps the running status
    } else if (kind < 37) {
      t.Event(delta, {0xF2, pick(128), pick(128)});
      status = 0;
    } else {
      t.Event(delta, {0xF3, pick(128)});
      status = 0;
    }
  }
  if (pick(6) != 0) t.End(static_cast<uint32_t>(pick(300)));
  if (pick(5) == 0) t.Event(1, {0x90, 1, 1});  // after the End-of-Track
  return t;
}

TEST(Phase1RunsTest, ReadAsEventByEvent) {
  std::mt19937 rng(23);
  for (int song = 0; song < 24; ++song) {
    const int tracks = 1 + song % 7;
    Bytes midi = Header(1, tracks, 96 + 24 * song);
    for (int k = 0; k < tracks; ++k)
      Append(midi, Chunk(RandomTrack(rng, std::uniform_int_distribution<int>(0, 600)(rng))));
    if (song % 5 == 4) midi.resize(midi.size() - midi.size() / 7);  // cut short
    for (int compliancy : {kNone, kGM, kGS, kXG}) {
      SCOPED_TRACE(testing::Message() << "song " << song << ", compliancy " << compliancy);
      const RunOutcome plain = Phase1Hidden(midi, compliancy, false);
      ASSERT_FALSE(plain.sontra.empty());
      // (on three threads, tracks read ahead read in runs too)
      const RunOutcome runs = Phase1Hidden(midi, compliancy, true, song % 2 ? 3 : 1);
      EXPECT_EQ(runs.result, plain.result);
      ASSERT_EQ(runs.sontra.size(), plain.sontra.size());
      const auto diff = std::mismatch(runs.sontra.begin(), runs.sontra.end(), plain.sontra.begin());
      EXPECT_EQ(diff.first - runs.sontra.begin(), runs.sontra.end() - runs.sontra.begin())
          << "SONTRA.BIN differs first at this offset";
      EXPECT_EQ(runs.tempo, plain.tempo);
      EXPECT_EQ(runs.songLength, plain.songLength);
      EXPECT_EQ(runs.flushCount, plain.flushCount);
      EXPECT_EQ(runs.trackEnds, plain.trackEnds);
      EXPECT_EQ(runs.startTempoUsed, plain.startTempoUsed);
    }
  }
}

}  // namespace
