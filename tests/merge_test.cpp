// The format-1 merge and re-timing, through whole conversions and their work files.
#include <gtest/gtest.h>

#include <cmath>

#include "conversion_fixture.h"
#include "midi/mf1to0.h"
#include "midi/records.h"

namespace {

struct MergeTest : ::testing::Test, ConversionFixture {
  // Converts without compression and returns the output's records.
  std::vector<Record> Convert1(const Bytes& midi, int compliancy = 0) {
    conv().MidiCompliancy = static_cast<int16_t>(compliancy);
    EXPECT_EQ(Convert(midi), 1);
    bool ok = false;
    auto recs = Records(Read("TEST.SNT"), &ok);
    EXPECT_TRUE(ok);
    return recs;
  }
};

TEST_F(MergeTest, TracksMergeByTimeEarlierTrackFirst) {
  Track a, b, c;
  a.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).End();
  b.Event(96, {0x91, 3, 3}).Event(96, {0x91, 4, 4}).End();
  c.Event(0, {0xC2, 5}).Event(96, {0x92, 6, 6}).End();
  auto recs = Convert1(MidiFile(1, 96, {a, b, c}));
  EXPECT_EQ(recs, (std::vector<Record>{{0, {0x90, 1, 1, 0xC2, 5}},
                                       {512, {0x90, 2, 2, 0x91, 3, 3, 0x92, 6, 6}},
                                       {1024, {0x91, 4, 4}}}));
  Bytes out = Read("TEST.SNT");
  EXPECT_EQ(HeaderText(out), "00102400000000000000ZOLT STUDIOS");
  EXPECT_FALSE(Exists("TEMPO.BIN"));
  EXPECT_FALSE(Exists("MF1TO0.BIN"));
  EXPECT_FALSE(Exists("SONTRA.BIN"));
  EXPECT_EQ(Main(33, 5), "COMPLETE !");
}

TEST_F(MergeTest, SingleTrackAndEmptyFile) {
  Track a;
  a.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).End();
  EXPECT_EQ(Convert1(MidiFile(1, 96, {a})),
            (std::vector<Record>{{0, {0x90, 1, 1}}, {512, {0x90, 2, 2}}}));
  Track empty;
  empty.End();
  EXPECT_TRUE(Convert1(MidiFile(1, 96, {empty})).empty());
  EXPECT_EQ(HeaderText(Read("TEST.SNT")), std::string(midifile::kHeaderTemplate));
}

TEST_F(MergeTest, ConsecutiveRecordsOfOneTrackAtOneTickAreAllTaken) {
  // More than 255 bytes at one tick: phase 1 writes several records with the same tick.
  Track a, b;
  for (int i = 0; i < 100; ++i) a.Event(0, {0x90, i, 1});
  a.Event(10, {0x90, 0, 0}).End();
  b.Event(0, {0xC0, 7}).Event(10, {0xC0, 8}).End();
  auto recs = Convert1(MidiFile(1, 96, {a, b}));
  size_t total = 0;
  uint32_t lastTime = 0;
  for (const Record& r : recs) {
    EXPECT_LE(r.data.size(), 255u);
    EXPECT_GE(r.time, lastTime);
    lastTime = r.time;
    if (r.time == 0) total += r.data.size();
  }
  EXPECT_EQ(total, 302u);  // every byte of tick 0, none lost
  EXPECT_EQ(recs.back().data, (Bytes{0x80, 0, 0x40, 0xC0, 8}));  // compliancy None
}

TEST_F(MergeTest, TempoChangesTakeEffectAtTheirOwnTick) {
  // Records at 0, 96, 192; tempo entries at 48 and 60.
  Track tempo, notes;
  tempo.Tempo(48, 250000).Tempo(12, 1000000).End();
  notes.Event(0, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).Event(96, {0x90, 3, 3}).End();
  auto recs = Convert1(MidiFile(1, 96, {tempo, notes}));
  ASSERT_EQ(recs.size(), 3u);
  // 48 ticks at 500000 (256), 12 at 250000 (32), 36 at 1000000 (384): 672; then 96 at 1000000.
  EXPECT_EQ(recs[1].time, 672u);
  EXPECT_EQ(recs[2].time, 672u + 1024u);
}

TEST_F(MergeTest, TempoEntriesAtOneTickApplyInFileOrder) {
  Track a, b, notes;
  a.Tempo(96, 250000).End();
  b.Tempo(96, 1000000).End();  // same tick, later in the file: wins
  notes.Event(96, {0x90, 1, 1}).Event(96, {0x90, 2, 2}).End();
  auto recs = Convert1(MidiFile(1, 96, {a, b, notes}));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, 512u);
  EXPECT_EQ(recs[1].time, 512u + 1024u);
  // A later track's earlier tempo change is applied in tick order, not file order.
  Track c, d, n2;
  c.Tempo(3840, 500000).End();
  d.Tempo(0, 250000).End();
  n2.Event(96, {0x90, 1, 1}).End();
  auto r2 = Convert1(MidiFile(1, 96, {c, d, n2}));
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].time, 256u);
}

TEST_F(MergeTest, FormatOneAgreesWithFormatZeroAndTheExactTime) {
  // Many tempo changes in the tempo track, notes at odd ticks in two tracks.
  Track tempo, a, b, zero;
  const uint32_t tempos[] = {500000, 437500, 612345, 250000, 999999};
  for (int i = 0; i < 40; ++i) tempo.Tempo(i == 0 ? 0 : 37, tempos[i % 5]);
  tempo.End();
  for (int i = 0; i < 300; ++i) a.Event(5, {0x90, i & 0x7F, 1});
  a.End();
  for (int i = 0; i < 200; ++i) b.Event(7, {0x91, i & 0x7F, 1});
  b.End();
  auto f1 = Convert1(MidiFile(1, 120, {tempo, a, b}));
  // The same music as one track, and the exact times.
  struct Ev {
    uint32_t tick;
    int order;
    Bytes bytes;
  };
  std::vector<Ev> evs;
  for (int i = 0; i < 40; ++i) {
    uint32_t t = static_cast<uint32_t>(i == 0 ? 0 : 37 * i);
    evs.push_back({t, 0, {0xFF, 0x51, 0x03, static_cast<uint8_t>(tempos[i % 5] >> 16),
                          static_cast<uint8_t>(tempos[i % 5] >> 8), static_cast<uint8_t>(tempos[i % 5])}});
  }
  for (int i = 0; i < 300; ++i)
    evs.push_back({static_cast<uint32_t>(5 * (i + 1)), 1, {0x90, static_cast<uint8_t>(i & 0x7F), 1}});
  for (int i = 0; i < 200; ++i)
    evs.push_back({static_cast<uint32_t>(7 * (i + 1)), 2, {0x91, static_cast<uint8_t>(i & 0x7F), 1}});
  std::stable_sort(evs.begin(), evs.end(), [](const Ev& x, const Ev& y) {
    return x.tick != y.tick ? x.tick < y.tick : x.order < y.order;
  });
  uint32_t last = 0;
  std::vector<std::pair<uint32_t, double>> exact;  // tick -> seconds
  double seconds = 0, tempoNow = 500000;
  for (const Ev& e : evs) {
    seconds += (e.tick - last) * tempoNow / (120 * 1e6);
    zero.Raw(VarLen(e.tick - last)).Raw(e.bytes);
    last = e.tick;
    if (e.bytes[0] == 0xFF)
      tempoNow = e.bytes[3] << 16 | e.bytes[4] << 8 | e.bytes[5];
    else
      exact.push_back({e.tick, seconds});
  }
  zero.End();
  auto f0 = Convert1(MidiFile(0, 120, {zero}));
  // Both have one record per distinct tick with notes; compare them record by record.
  ASSERT_EQ(f0.size(), f1.size());
  size_t at = 0;
  for (size_t i = 0; i < f1.size(); ++i) {
    EXPECT_LE(std::abs(static_cast<int64_t>(f0[i].time) - static_cast<int64_t>(f1[i].time)), 1)
        << "record " << i;
    double want = exact[at].second * 1024;
    EXPECT_LE(std::abs(f1[i].time - want), 1.0) << "record " << i;
    uint32_t tick = exact[at].first;
    while (at < exact.size() && exact[at].first == tick) ++at;
  }
}

TEST_F(MergeTest, TempoMapTicksFromAMillionOn) {
  Track tempo, notes;
  tempo.Tempo(1500000, 250000).End();
  notes.Event(0, {0x90, 1, 1}).Event(1500000, {0x90, 2, 2}).Event(96, {0x90, 3, 3}).End();
  auto recs = Convert1(MidiFile(1, 9600, {tempo, notes}));
  ASSERT_EQ(recs.size(), 3u);
  // 1,500,000 ticks at 500000 and division 9600: 80,000 units; then 96 ticks at 250000.
  EXPECT_EQ(recs[1].time, 80000u);
  EXPECT_EQ(recs[2].time, 80000u + 2u);  // 2.56 units
}

TEST_F(MergeTest, AbortWithEscOrTabInEitherPhase) {
  Track a, b;
  for (int i = 0; i < 50; ++i) a.Event(3, {0x90, i, 1});
  a.End();
  for (int i = 0; i < 50; ++i) b.Event(5, {0x91, i, 1});
  b.End();
  Bytes midi = MidiFile(1, 96, {a, b});
  struct Case {
    int key;
    long polls;  // how many key tests pass before the key is seen
    bool mergeFileLeft;
  };
  for (const Case& c : {Case{27, 10, true}, Case{9, 10, true}, Case{27, 150, true}}) {
    Write("TEST.SNT", {'o', 'l', 'd'});
    hc.keys.Key(c.key);
    hc.keys.ReadyAfterPolls(c.polls);
    hc.keys.Key('x');  // for the message box
    EXPECT_EQ(Convert(midi, false), 0);
    EXPECT_EQ(Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
    EXPECT_TRUE(Exists("TEMPO.BIN"));
    EXPECT_EQ(Exists("MF1TO0.BIN"), c.mergeFileLeft);
    EXPECT_EQ(Main(32, 5), "");
    EXPECT_TRUE(hc.keys.Exhausted());
  }
}

TEST_F(MergeTest, OtherKeysDuringTheMergeAreDiscarded) {
  Track a, b;
  a.Event(0, {0x90, 1, 1}).Event(10, {0x90, 2, 2}).End();
  b.Event(5, {0x91, 1, 1}).End();
  hc.keys.Key('q');
  hc.keys.Extended(72);
  hc.keys.ReadyAfterPolls(0, 2);
  auto recs = Convert1(MidiFile(1, 96, {a, b}));
  EXPECT_EQ(recs.size(), 3u);
}

TEST_F(MergeTest, RecordsStraddlingReadBlocks) {
  Track a;
  for (int i = 0; i < 30000; ++i) a.Event(1, {0x90, i & 0x7F, (i >> 7) & 0x7F});
  a.End();
  auto recs = Convert1(MidiFile(1, 96, {a}), 1);
  ASSERT_EQ(recs.size(), 30000u);
  for (int i = 0; i < 30000; i += 997)
    EXPECT_EQ(recs[i].data, (Bytes{0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)}));
  EXPECT_EQ(recs.back().time, 160000u);
}

}  // namespace
