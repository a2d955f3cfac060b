// Phase 1 of a format-1 file with its track chunks read ahead on other threads: whatever the
// thread count, the work files, the song length and the track table are those of reading the
// file on one thread, also where a read-ahead must be thrown away (a tempo the track did not
// expect, a system exclusive before the question, a chunk whose events reach past its
// length, another chunk type between the tracks, a file cut short).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "compress/coder.h"
#include "conversion_fixture.h"
#include "midi/converter.h"
#include "midi/pipeline.h"
#include "midi/storage.h"

namespace {

struct Phase1Outcome {
  int result = 0;
  Bytes sontra, tempo;
  uint32_t songLength = 0, flushCount = 0;
  std::vector<int64_t> trackEnds;
  bool asked = false, answer = false;
  bool operator==(const Phase1Outcome&) const = default;
};

Phase1Outcome Phase1With(const Bytes& midi, unsigned threads, char answer) {
  ConversionFixture f;
  f.run->threads = threads;
  f.conv().threadsFrom = 0;  // small files on threads too
  f.hc.keys.Key(answer);     // the system-exclusive question, when there is one
  Phase1Outcome o;
  o.result = f.Phase1(midi);
  o.sontra = f.Read("SONTRA.BIN");
  o.tempo = f.Read("TEMPO.BIN");
  const midifile::Phase1& p = f.conv().p1;
  o.songLength = p.songLength;
  o.flushCount = p.flushCount;
  o.trackEnds = p.trackEnds;
  o.asked = p.filterAsked;
  o.answer = p.filterAnswer;
  // Asked at most once: the answer's key is used up only by a question.
  EXPECT_EQ(f.hc.keys.Exhausted(), o.asked);
  return o;
}

void ExpectSameWithThreads(const Bytes& midi) {
  for (char answer : {'y', 'n'}) {
    Phase1Outcome one = Phase1With(midi, 1, answer);
    EXPECT_EQ(one.result, 1);
    for (unsigned threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, answer " << answer);
      EXPECT_EQ(Phase1With(midi, threads, answer), one);
    }
  }
}

Track Notes(int n, int step, int channel) {
  Track t;
  for (int i = 0; i < n; ++i) t.Event(step, {0x90 | channel, i & 0x7F, 1 + (i & 0x3F)});
  return t;
}

TEST(ReadAheadTest, ATempoChangeInALaterTrack) {
  Track conductor = Notes(50, 7, 0);
  conductor.Tempo(0, 600000).End();
  Track plain = Notes(300, 3, 1);
  plain.End();
  Track retempo = Notes(100, 5, 2);  // the tracks after it start from another tempo
  retempo.Tempo(10, 300000).Event(4, {0x91, 1, 1}).End();
  Track longest = Notes(900, 4, 3);  // the song's length is this track's, at that tempo
  longest.End();
  ExpectSameWithThreads(MidiFile(1, 96, {conductor, plain, retempo, plain, longest, plain}));
}

TEST(ReadAheadTest, SystemExclusivesAfterTheFirstTrack) {
  Track conductor = Notes(50, 7, 0);
  conductor.Tempo(0, 600000).End();
  Track plain = Notes(300, 3, 1);
  plain.End();
  Track sysex = Notes(80, 2, 3);
  sysex.Event(1, {0xF0, 0x03, 0x7E, 0x7F, 0xF7}).Event(9, {0x93, 5, 5}).End();
  Track late = Notes(200, 1, 4);
  late.Event(3, {0xF0, 0x02, 0x41, 0xF7}).End();
  ExpectSameWithThreads(MidiFile(1, 96, {conductor, plain, plain, sysex, plain, late, plain}));
}

TEST(ReadAheadTest, ChunksThatAreNotWhatTheirLengthsSay) {
  Track a = Notes(40, 4, 0);
  a.End();
  Track b = Notes(60, 2, 1);
  b.End();
  Bytes chunkB = Chunk(b);
  // The last event reaches 3 bytes past a length 3 short.
  Bytes shortB = chunkB;
  shortB[7] = static_cast<uint8_t>(shortB[7] - 3);
  Bytes other = {'X', 'F', 'I', 'H', 0, 0, 0, 4, 1, 2, 3, 4};
  Bytes midi = Header(1, 5, 120);
  for (const Bytes& c : {Chunk(a), shortB, Chunk(a), other, chunkB, Chunk(a)}) Append(midi, c);
  ExpectSameWithThreads(midi);
  // The same, cut short inside the last chunk.
  midi.resize(midi.size() - 30);
  ExpectSameWithThreads(midi);
}

TEST(ReadAheadTest, ManyTracksOfRandomEvents) {
  std::mt19937 rng(17);
  Bytes midi = Header(1, 40, 480);
  for (int k = 0; k < 40; ++k) {
    Track t;
    int n = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int i = 0; i < n; ++i) {
      uint32_t delta = std::uniform_int_distribution<uint32_t>(0, 30)(rng);
      if (k % 9 == 3 && i == n / 2) t.Tempo(delta, 250000 + 1000 * static_cast<uint32_t>(k));
      t.Event(delta, {0x90 | (k & 15), i & 0x7F, 64});
    }
    t.End();
    Append(midi, Chunk(t));
  }
  ExpectSameWithThreads(midi);
}

// A caller's copy of the re-timed file as the converter makes it (snt verify reads it so): the
// output's every byte but the length field, set once the song is done, whatever the threads;
// a format-0 song, whose event file is phase 1's own, hands none.
TEST(RetimedCopyTest, IsTheOutputAsItIsMade) {
  struct Copy : pipeline::Sink {
    Bytes bytes;
    void Put(uint8_t* data, size_t n) override { bytes.insert(bytes.end(), data, data + n); }
  };
  struct Output : midifile::OutputSink {
    Bytes bytes;
    bool Put(const uint8_t* data, size_t n) override {
      bytes.insert(bytes.end(), data, data + n);
      return true;
    }
  };
  std::mt19937 rng(23);
  for (int format : {1, 0}) {
    Bytes midi = Header(format, format == 1 ? 12 : 1, 96);
    for (int k = 0; k < (format == 1 ? 12 : 1); ++k) {
      Track t;
      if (k == 5) t.Tempo(40, 300000);
      for (int i = 0; i < 3000; ++i)
        t.Event(std::uniform_int_distribution<uint32_t>(0, 9)(rng), {0x90 | k, i & 0x7F, 64});
      t.End();
      Append(midi, Chunk(t));
    }
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << threads << " threads");
      Output out;
      Copy copy;
      midifile::Host host;
      midifile::MemoryStorage work(out);
      midifile::Conversion c(host, work);
      midifile::Settings settings;
      settings.threads = threads;
      c.threadsFrom = 0;
      auto zip = std::make_unique<zipper::Zipper>();
      midifile::BytesSource in(midi.data(), midi.size());
      ASSERT_EQ(midifile::ConvertInput(c, *zip, settings, in, "in", "out", &copy).status, 1);
      if (format == 0) {
        EXPECT_TRUE(copy.bytes.empty());
        continue;
      }
      ASSERT_EQ(copy.bytes.size(), out.bytes.size());
      ASSERT_GT(out.bytes.size(), 30000u);
      const size_t field = sontrafile::kLengthFieldSize;
      EXPECT_TRUE(
          std::equal(copy.bytes.begin() + field, copy.bytes.end(), out.bytes.begin() + field));
      EXPECT_NE(Bytes(copy.bytes.begin(), copy.bytes.begin() + field),
                Bytes(out.bytes.begin(), out.bytes.begin() + field));
    }
  }
}

// The one queue that hands work between threads: items come to a taker in the order they were
// claimed, however many threads make them; with several takers each item is taken once; the
// takers leaving frees a maker that waits for a slot.
TEST(HandoverTest, ManyMakersOneTakerInOrder) {
  constexpr size_t kItems = 5000;
  pipeline::Handover<std::vector<size_t>> h(3, kItems);
  std::vector<std::thread> makers;
  for (int m = 0; m < 4; ++m)
    makers.emplace_back([&h] {
      size_t number = 0;
      while (std::vector<size_t>* item = h.Claim(number)) {
        item->assign(number % 7 + 1, number);  // a size and a content of its own
        h.Hand(number);
      }
    });
  size_t number = 0, expected = 0;
  while (const std::vector<size_t>* item = h.Take(number)) {
    ASSERT_EQ(number, expected);
    EXPECT_EQ(*item, std::vector<size_t>(number % 7 + 1, number));
    h.GiveBack(number);
    ++expected;
  }
  EXPECT_EQ(expected, kItems);
  for (std::thread& t : makers) t.join();
}

TEST(HandoverTest, OneMakerManyTakersEachItemOnce) {
  constexpr size_t kItems = 5000;
  pipeline::Handover<size_t> h(4);
  std::vector<std::vector<size_t>> seen(3);
  std::vector<std::thread> takers;
  for (auto& mine : seen)
    takers.emplace_back([&h, &mine] {
      size_t number = 0;
      while (const size_t* item = h.Take(number)) {
        EXPECT_EQ(*item, number * 3);
        mine.push_back(number);
        h.GiveBack(number);
      }
    });
  for (size_t k = 0; k < kItems; ++k) {
    size_t number = 0;
    size_t* item = h.Claim(number);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(number, k);
    *item = k * 3;
    h.Hand(number);
  }
  h.End();
  for (std::thread& t : takers) t.join();
  std::vector<size_t> all;
  for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kItems);
  for (size_t k = 0; k < kItems; ++k) EXPECT_EQ(all[k], k);
}

TEST(HandoverTest, TakersLeavingFreeAWaitingMaker) {
  pipeline::Handover<int> h(2);
  size_t number = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_NE(h.Claim(number), nullptr);
    h.Hand(number);
  }
  std::thread maker([&h] {
    size_t n = 0;
    EXPECT_EQ(h.Claim(n), nullptr);  // waits for a slot until the takers leave
  });
  ASSERT_NE(h.Take(number), nullptr);  // taken, not given back: the slot stays in use
  h.Leave();
  maker.join();
}

}  // namespace
