// The format-1 merge and re-timing, through whole conversions and their work files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "conversion_fixture.h"
#include "merge_model.h"
#include "midi/mf1to0.h"
#include "midi/records.h"

namespace {

struct MergeTest : ::testing::Test, ConversionFixture {
  // Converts without compression and returns the output's records.
  std::vector<Record> Convert1(const Bytes& midi, int compliancy = 0) {
    run->MidiCompliancy = static_cast<int16_t>(compliancy);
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
  EXPECT_EQ(total, 302u);                                        // every byte of tick 0, none lost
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
    evs.push_back(
        {t,
         0,
         {0xFF, 0x51, 0x03, static_cast<uint8_t>(tempos[i % 5] >> 16),
          static_cast<uint8_t>(tempos[i % 5] >> 8), static_cast<uint8_t>(tempos[i % 5])}});
  }
  for (int i = 0; i < 300; ++i)
    evs.push_back(
        {static_cast<uint32_t>(5 * (i + 1)), 1, {0x90, static_cast<uint8_t>(i & 0x7F), 1}});
  for (int i = 0; i < 200; ++i)
    evs.push_back(
        {static_cast<uint32_t>(7 * (i + 1)), 2, {0x91, static_cast<uint8_t>(i & 0x7F), 1}});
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

// A song of 2^32 units or more (one interval of 4,194,308 s here) gets the length field's
// largest value, as every song past 999,999 units does, plain and compressed.
TEST_F(MergeTest, ASongOfFortyEightDaysHoldsTheLengthField) {
  const Bytes midi = {'M',  'T', 'h',  'd',  0,   0,    0,    6,    0,    1,    0,   1,
                      0,    1,   'M',  'T',  'r', 'k',  0,    0,    0,    13,   0,   0xFF,
                      0x51, 3,   0x3D, 0x09, 0,   0xC0, 0x80, 0x01, 0x90, 0x3C, 0x64};
  for (int16_t compression : {0, 1}) {
    SCOPED_TRACE(compression);
    run->FileCompression = compression;
    hc.keys.Key('x');
    run->InputName = "TEST.MID";
    run->OutputName = "TEST.SNT";
    Write("TEST.MID", midi);
    ASSERT_EQ(shell::ConvertFile(*run), 1);
    Bytes out = Read("TEST.SNT");
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "999999");
  }
}

TEST_F(MergeTest, AbortWithEscOrTabLeavesWhatPhaseOneWroteAndTheRecordsMergedSoFar) {
  // 4,000 records: key tests before every 64th, about 63 in the merge. The re-timing and the
  // compression take the records as they are merged, so an abort at any of them is an abort
  // of the merge: nothing of the later phases stays.
  Track a, b;
  for (int i = 0; i < 2000; ++i) a.Event(3, {0x90, i & 0x7F, 1});
  a.End();
  for (int i = 0; i < 2000; ++i) b.Event(5, {0x91, i & 0x7F, 1});
  b.End();
  Bytes midi = MidiFile(1, 96, {a, b});
  ASSERT_EQ(Phase1(midi), 1);
  const Bytes phase1 = Read("SONTRA.BIN");
  struct Case {
    int key;
    long polls;  // how many key tests pass before the key is seen
    int compression;
    unsigned threads;
  };
  // With three threads the merge runs in ranges, with a key test before the first and after
  // each range handed on.
  for (const Case& c :
       {Case{27, 10, 0, 1}, Case{9, 10, 1, 1}, Case{27, 2, 1, 3}, Case{9, 30, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.polls << " polls, " << c.threads << " threads");
    run->FileCompression = static_cast<int16_t>(c.compression);
    run->threads = c.threads;
    conv().threadsFrom = 0;  // a small file on threads too
    Write("TEST.SNT", {'o', 'l', 'd'});
    hc.keys.Key(c.key);
    hc.keys.ReadyAfterPolls(c.polls);
    hc.keys.Key('x');  // for the message box
    EXPECT_EQ(Convert(midi, false), 0);
    EXPECT_EQ(Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
    EXPECT_TRUE(Exists("TEMPO.BIN"));
    EXPECT_EQ(Read("SONTRA.BIN"), phase1);
    for (const char* gone : {"SONTRA.TMP", "ZIPPER.TMP"}) EXPECT_FALSE(Exists(gone)) << gone;
    // The records merged so far stay: some, not all.
    size_t merged = Records(Read("MF1TO0.BIN")).size();
    EXPECT_GT(merged, 0u);
    EXPECT_LT(merged, 3900u);
    EXPECT_EQ(Main(32, 5), "");
    EXPECT_TRUE(hc.keys.Exhausted());
  }
}

TEST_F(MergeTest, TheOutputIsTheSameWithAnyNumberOfThreads) {
  // Enough records for many blocks between the stages, tempo changes, and both forms kept.
  std::mt19937 rng(5);
  Track tempo, t1, t2, t3, t4;
  tempo.Tempo(0, 400000).Tempo(5000, 650000).Tempo(90000, 300000).End();
  uint8_t channel = 0;
  for (Track* t : {&t1, &t2, &t3, &t4}) {
    ++channel;
    for (int i = 0; i < 9000; ++i)
      t->Event(std::uniform_int_distribution<uint32_t>(0, 20)(rng),
               {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(i & 0x7F), 1});
    t->End();
  }
  Bytes midi = MidiFile(1, 480, {tempo, t1, t2, t3, t4});
  for (int compression : {0, 1}) {
    run->FileCompression = static_cast<int16_t>(compression);
    Bytes first;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, compression " << compression);
      run->threads = threads;
      conv().threadsFrom = 0;
      ASSERT_EQ(Convert(midi), 1);
      Bytes out = Read("TEST.SNT");
      if (threads == 1) first = out;
      EXPECT_EQ(out, first);
      for (const char* gone : {"SONTRA.TMP", "ZIPPER.TMP", "MF1TO0.BIN", "TEMPO.BIN"})
        EXPECT_FALSE(Exists(gone)) << gone;
    }
    EXPECT_GT(first.size(), 100000u);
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
    EXPECT_EQ(recs[i].data,
              (Bytes{0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)}));
  EXPECT_EQ(recs.back().time, 160000u);
}

TEST_F(TrackMergeTest, InterleavedTracksEqualTimesAndLongGroups) {
  // Many tracks with small steps: many times shared by several tracks, some by all, and
  // groups of more than 255 bytes.
  std::mt19937 rng(11);
  WorkFile w;
  for (int k = 0; k < 40; ++k) {
    uint32_t t = std::uniform_int_distribution<uint32_t>(0, 5)(rng);
    for (int i = 0; i < 400; ++i) {
      w.Record(t, RandomData(rng, k % 7 == 0 ? 120 : 6));
      t += std::uniform_int_distribution<uint32_t>(0, 3)(rng);
    }
    w.EndTrack();
  }
  ExpectModel(w);
}

TEST_F(TrackMergeTest, TimesWithMoreRecordsThanAWindowHolds) {
  // 40 KB at one tick in one track, and tens of thousands of short records over a few ticks.
  std::mt19937 rng(12);
  WorkFile w;
  for (int i = 0; i < 20; ++i) w.Record(i, {0x90, 1, 2});
  for (int i = 0; i < 200; ++i) w.Record(20, RandomData(rng, 255));
  for (int i = 0; i < 20; ++i) w.Record(21 + i, {0x80});
  w.EndTrack();
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 12000; ++i) w.Record(18 + i / 2000, {static_cast<uint8_t>(k)});
    w.EndTrack();
  }
  ExpectModel(w);
}

TEST_F(TrackMergeTest, StreamsWrapWhereTimeGoesBackAndEndWhereARecordIsCutShort) {
  std::mt19937 rng(13);
  WorkFile w;
  // Goes back in time: a 24-bit wrap, the track goes on at 2^24 + 3, after every other track.
  w.Record(0xFFFFF0, {1});
  w.Record(0xFFFFFF, {2});
  w.Record(3, {3});
  w.Record(4, {4});
  w.EndTrack();
  // Records of no data, at times others use too.
  for (uint32_t t : {0u, 0u, 3u, 0xFFFFF0u}) w.Record(t, {});
  w.EndTrack();
  // An empty track, and one whose start lies beyond its end.
  w.EndTrack();
  w.ends.push_back(w.ends.back() - 2);
  for (int i = 0; i < 50; ++i) w.Record(static_cast<uint32_t>(i * 7), RandomData(rng, 9));
  w.EndTrack();
  // The last track ends inside a record (the file is shorter than the track table says).
  w.Record(5, {5, 5});
  w.Record(9, {9, 9, 9, 9});
  w.ends.push_back(static_cast<int64_t>(w.bytes.size()) + 10);
  w.bytes.resize(w.bytes.size() - 2);
  ExpectModel(w);
  // The first track's records follow each other: nothing of the tracks that stay below 2^24
  // comes between them.
  auto recs = Records(Merge(w));
  auto first = std::find(recs.begin(), recs.end(), Record{0xFFFFF0, {1}});
  ASSERT_LE(first + 4, recs.end());
  EXPECT_EQ(std::vector<Record>(first, first + 4),
            (std::vector<Record>{{0xFFFFF0, {1}}, {0xFFFFFF, {2}}, {3, {3}}, {4, {4}}}));

  // A track whose ticks pass 32 bits (256 wraps, beyond phase 1's track time) ends there.
  WorkFile longer;
  for (int i = 0; i < 600; ++i) longer.Record(i % 2 ? 1 : 0x800000, {static_cast<uint8_t>(i)});
  longer.EndTrack();
  longer.Record(0, {0xAA});
  longer.EndTrack();
  ExpectModel(longer, false);
  EXPECT_EQ(Records(Merge(longer)).size(), 1u + 511u);
}

TEST_F(TrackMergeTest, ArbitraryBytesAndTrackEnds) {
  // Whatever the work file holds, the merge does as the model does.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    WorkFile w;
    int tracks = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int k = 0; k < tracks; ++k) {
      uint32_t t = std::uniform_int_distribution<uint32_t>(0, 20)(rng);
      int records = std::uniform_int_distribution<int>(0, 60)(rng);
      for (int i = 0; i < records; ++i) {
        w.Record(t, RandomData(rng, seed % 3 == 0 ? 255 : 8));
        t += std::uniform_int_distribution<uint32_t>(0, 4)(rng);
      }
      w.EndTrack();
    }
    // Some garbage, and track ends moved into records.
    for (int i = 0; i < 30; ++i) w.bytes.push_back(static_cast<uint8_t>(rng()));
    for (int64_t& e : w.ends)
      if (rng() % 4 == 0) e += std::uniform_int_distribution<int>(-6, 6)(rng);
    SCOPED_TRACE(seed);
    ExpectModel(w, seed % 8 == 0);
  }
}

TEST_F(TrackMergeTest, OneTrackAloneAndTracksFarApart) {
  std::mt19937 rng(14);
  WorkFile w;
  for (int i = 0; i < 30000; ++i) w.Record(static_cast<uint32_t>(i / 3), RandomData(rng, 4));
  w.EndTrack();
  ExpectModel(w, false);
  WorkFile apart;
  for (uint32_t from : {5000u, 0u, 100000u}) {
    for (int i = 0; i < 3000; ++i) apart.Record(from + i, RandomData(rng, 4));
    apart.EndTrack();
  }
  apart.Record(2999, {7});  // meets the end of the second track
  apart.EndTrack();
  ExpectModel(apart);
}

TEST_F(TrackMergeTest, FromOneStreamToTheMostAHeaderCanCount) {
  // Few records a track over few ticks: many tracks at every tick, with more than 255 bytes
  // at most of them. Some tracks end inside their last record; the last one's end lies beyond
  // the file. 1,024 streams are merged at once, more in passes.
  for (int streams : {1, 2, 1024, 4096, 65535}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    std::mt19937 rng(static_cast<unsigned>(streams));
    WorkFile w;
    for (int k = 0; k < streams; ++k) {
      uint32_t t = rng() % 8;
      int records = streams > 4096 ? 3 : 12;
      for (int i = 0; i < records; ++i) {
        w.Record(t, RandomData(rng, k % 5 == 0 ? 200 : 6));
        t += rng() % 3;
      }
      w.EndTrack();
      if (k % 97 == 5) w.ends.back() -= 2;  // (the next track begins inside the record)
    }
    w.Record(3, {1, 2, 3, 4});
    w.ends.push_back(static_cast<int64_t>(w.bytes.size()) + 10);
    w.bytes.resize(w.bytes.size() - 2);
    ExpectModel(w);
  }
}

TEST_F(TrackMergeTest, SoManyTracksThatRecordsOutgrowTheirBuffers) {
  // 17,000 tracks of 270 bytes or more share the read buffers: a record of 250 bytes does not
  // fit into a track's buffer. In some tracks it follows another record at the same tick.
  std::mt19937 rng(15);
  WorkFile w;
  for (int k = 0; k < 17000; ++k) {
    uint32_t t = static_cast<uint32_t>(rng() % 400);
    w.Record(t, {0x90, 60, 100});
    if (k % 3 != 0) t += rng() % 30;
    w.Record(t, Bytes(250, static_cast<uint8_t>(k)));
    w.Record(t + rng() % 30, RandomData(rng, k % 5 == 0 ? 250 : 3));
    if (k % 7 == 0) w.Record(t + rng() % 30, RandomData(rng, 3));  // (sometimes earlier)
    w.EndTrack();
  }
  ExpectModel(w, false);
}

}  // namespace
