// The track merge on its own, over work files written here, against a plain model of it: the
// passes over the streams one record at a time, as the merge was first written, with the
// streams' times read as running ticks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "conversion_fixture.h"
#include "midi/mf1to0.h"
#include "midi/records.h"

struct MergeModel {
  Bytes out;            // MF1TO0.BIN
  long polls = 0;       // key tests
  uint32_t clocks = 0;  // progress clocks shown
  uint32_t taken = 0;   // records taken
};

inline MergeModel ModelMerge(const Bytes& file, const std::vector<int64_t>& ends,
                             long abortAtPoll = -1) {
  MergeModel m;
  m.out.assign(midifile::kHeaderTemplate.begin(), midifile::kHeaderTemplate.end());
  auto write = [&](uint64_t t, Bytes& data) {
    if (data.empty()) return;
    Append(m.out, {static_cast<int>(t >> 16 & 0xFF), static_cast<int>(t >> 8 & 0xFF),
                   static_cast<int>(t & 0xFF), static_cast<int>(data.size())});
    Append(m.out, data);
    data.clear();
  };
  struct Stream {
    int64_t pos, end;
    uint64_t next;  // full tick: 24-bit wraps counted
    bool live;
  };
  // The stream's next record, read after one at full tick `last`: a 24-bit time below that
  // one's has wrapped once more. A stream whose ticks pass 32 bits ends there.
  auto read = [&](Stream& s, uint64_t last) {
    s.live = s.pos + 3 <= s.end;
    if (!s.live) return;
    uint32_t t = static_cast<uint32_t>(file[s.pos] << 16 | file[s.pos + 1] << 8 | file[s.pos + 2]);
    uint64_t wraps = last / (1u << 24) + (t < last % (1u << 24) ? 1 : 0);
    s.next = wraps * (1u << 24) + t;
    if (s.next >= UINT32_MAX) s.live = false;
  };
  const int64_t size = static_cast<int64_t>(file.size());
  std::vector<Stream> streams;
  for (size_t k = 0; k < ends.size(); ++k) {
    Stream s{k == 0 ? midifile::kHeaderSize : ends[k - 1], std::min(ends[k], size), 0, false};
    read(s, 0);
    streams.push_back(s);
  }
  for (;;) {
    bool any = false;
    uint64_t current = 0;
    for (const Stream& s : streams)
      if (s.live && (!any || s.next < current)) current = s.next, any = true;
    if (!any) return m;
    Bytes data;
    for (Stream& s : streams) {
      while (s.live && s.next == current) {
        if (m.polls++ == abortAtPoll) return m;
        int64_t p = s.pos;
        if (p + 4 > s.end || p + 4 + file[p + 3] > s.end) {  // cut short: tried, not taken
          s.live = false;
          break;
        }
        ++m.taken;
        if (data.size() + file[p + 3] > 255) write(current, data);
        data.insert(data.end(), file.begin() + p + 4, file.begin() + p + 4 + file[p + 3]);
        s.pos = p + 4 + file[p + 3];
        read(s, current);
      }
    }
    write(current, data);
    ++m.clocks;
  }
}

// SONTRA.BIN as phase 1 leaves it for a format-1 file, built record by record.
struct WorkFile {
  static constexpr uint32_t kSongLength = 700;
  Bytes bytes = Bytes(midifile::kHeaderTemplate.begin(), midifile::kHeaderTemplate.end());
  std::vector<int64_t> ends;

  WorkFile() { std::copy_n("000700", 6, bytes.begin()); }
  // Keeps the low 24 bits of the time, as a record head does.
  void Record(uint32_t time, const Bytes& data) {
    Append(bytes, {static_cast<int>(time >> 16 & 0xFF), static_cast<int>(time >> 8 & 0xFF),
                   static_cast<int>(time & 0xFF), static_cast<int>(data.size())});
    Append(bytes, data);
  }
  void EndTrack() { ends.push_back(static_cast<int64_t>(bytes.size())); }
};

struct TrackMergeTest : ::testing::Test, ConversionFixture {
  static constexpr uint32_t kFlushes = 9;  // 700 / 9 is not a whole number
  static constexpr long kPollRecords = 64;

  // Runs the merge over the work file; returns MF1TO0.BIN.
  Bytes Merge(const WorkFile& w, int expectResult = 1) {
    Write("SONTRA.BIN", w.bytes);  // (passes append to it)
    conv().p1.trackEnds = w.ends;
    conv().p1.flushCount = kFlushes;
    uint32_t clocksBefore = conv().clock.calls;
    result = mf1to0::MergeTracks(conv(), tuning);
    if (expectResult >= 0) {
      EXPECT_EQ(result, expectResult);
    }
    clocks = conv().clock.calls - clocksBefore;
    return Read("MF1TO0.BIN");
  }
  // The merge agrees with the model, merging all streams at once and in passes (groups of 3,
  // so that several levels of passes, and groups of about the square root of the streams, two
  // levels): the file, the clocks shown and the last clock (records taken x song length /
  // flushes); and, aborted with Esc at a few key tests, the file as it is left.
  void ExpectModel(const WorkFile& w, bool aborts = true) {
    MergeModel want = ModelMerge(w.bytes, w.ends);
    const uint32_t all = mf1to0::Tuning{}.groupStreams;
    const auto twoLevels = static_cast<uint32_t>(std::ceil(std::sqrt(w.ends.size())));
    for (uint32_t group : {all, 3u, std::max(twoLevels, 2u)}) {
      SCOPED_TRACE("groups of " + std::to_string(group));
      tuning.groupStreams = group;
      bool passes = w.ends.size() > group;
      ASSERT_EQ(Merge(w), want.out) << want.polls << " records tried";
      // Passes do not show the times at which a record was only tried.
      if (!passes) {
        EXPECT_EQ(clocks, want.clocks + 1);  // and the first, 00:00:00:00
      }
      EXPECT_EQ(conv().clock.time, uint64_t{want.taken} * WorkFile::kSongLength / kFlushes);
      if (aborts && !passes) ExpectAbortsLikeTheModel(w);
      if (aborts && passes && group != 3) ExpectAbortsInPasses(w, want);
    }
    tuning.groupStreams = all;
    ExpectRangesLikeTheModel(w, want, aborts);
    ExpectSortedLikeTheModel(w, want, aborts);
  }
  // Merged a window of ticks at a time, sorted (as where no clock is shown): the same file and
  // last clock, all streams at once and in passes; aborted at the first key test, the header;
  // at a later one, a part of the whole file that ends with a whole record.
  void ExpectSortedLikeTheModel(const WorkFile& w, const MergeModel& want, bool aborts) {
    tuning.sortedAlways = true;
    for (uint32_t group : {mf1to0::Tuning{}.groupStreams, 3u}) {
      if (group == 3 && w.ends.size() > 4096) continue;  // (thousands of passes)
      SCOPED_TRACE("sorted, groups of " + std::to_string(group));
      tuning.groupStreams = group;
      ASSERT_EQ(Merge(w), want.out);
      EXPECT_EQ(conv().clock.time, uint64_t{want.taken} * WorkFile::kSongLength / kFlushes);
    }
    tuning.groupStreams = mf1to0::Tuning{}.groupStreams;
    if (aborts && want.polls > 0) ExpectAbortsLeaveAPart(w, want, 1);
    tuning.sortedAlways = false;
  }
  // Esc at the first key test leaves the header alone; at key test `later`, a part of the whole
  // file that ends with a whole record (or all of it, the merge done by then).
  void ExpectAbortsLeaveAPart(const WorkFile& w, const MergeModel& want, long later) {
    hc.keys.Key(27);
    hc.keys.ReadyAfterPolls(0);
    EXPECT_EQ(Merge(w, 0),
              Bytes(midifile::kHeaderTemplate.begin(), midifile::kHeaderTemplate.end()));
    EXPECT_TRUE(hc.keys.Exhausted());
    hc.keys.Key(27);
    hc.keys.ReadyAfterPolls(later);
    Bytes left = Merge(w, -1);
    if (result == 1) hc.keys.Clear();  // (done before that key test)
    ASSERT_LE(left.size(), want.out.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), want.out.begin()));
    bool whole = false;
    Records(left, &whole);
    EXPECT_TRUE(whole);
  }
  // On four threads the groups of a pass are merged side by side, and the last level in time
  // ranges: the same file and the same last clock, with many small ranges and with few, in
  // passes of large groups, of groups of 3, and of groups smaller than allowed so that every
  // thread has one (thousands of streams where 8192 may be merged at once). Aborted at the key test
  // before the first group or range, the file holds its header; at a later one, a part of the whole
  // file that ends with a whole record.
  void ExpectRangesLikeTheModel(const WorkFile& w, const MergeModel& want, bool aborts) {
    conv().activeThreads = 4;
    for (auto [sample, group] : {std::pair{16u, 3u}, {16u, 1024u}, {4096u, 1024u}, {16u, 8192u}}) {
      SCOPED_TRACE("on threads, samples every " + std::to_string(sample) + " bytes, groups of " +
                   std::to_string(group));
      if (group == 3 && w.ends.size() > 4096) continue;  // (thousands of passes)
      tuning.sampleBytes = sample;
      tuning.groupStreams = group;
      tuning.rangeBytes = 256;
      ASSERT_EQ(Merge(w), want.out);
      EXPECT_EQ(conv().clock.time, uint64_t{want.taken} * WorkFile::kSongLength / kFlushes);
      if (aborts && want.polls > 0) ExpectAbortsLeaveAPart(w, want, 2);
    }
    tuning = mf1to0::Tuning{.pollRecords = 64, .pollMicros = 0};
    conv().activeThreads = 1;
  }
  // A key test comes before every 64th record tried: Esc at the j-th leaves what the model
  // leaves when stopped before record 64 j.
  void ExpectAbortsLikeTheModel(const WorkFile& w) {
    long tried = ModelMerge(w.bytes, w.ends).polls;
    long last = (tried - 1) / kPollRecords;
    for (long j : {0L, 1L, last / 3, last}) {
      if (tried == 0 || j * kPollRecords >= tried) continue;
      hc.keys.Key(27);
      hc.keys.ReadyAfterPolls(j);
      EXPECT_EQ(Merge(w, 0), ModelMerge(w.bytes, w.ends, j * kPollRecords).out)
          << "aborted at key test " << j;
      EXPECT_TRUE(hc.keys.Exhausted());
    }
  }
  // Two levels: every record is tried in the first pass and taken again in the second. An
  // abort in the first leaves MF1TO0.BIN with its header alone; one in the second, with the
  // records merged so far: a part of the whole output, ending with a whole record.
  void ExpectAbortsInPasses(const WorkFile& w, const MergeModel& want) {
    if (want.polls == 0) return;
    const Bytes header(midifile::kHeaderTemplate.begin(), midifile::kHeaderTemplate.end());
    hc.keys.Key(27);
    hc.keys.ReadyAfterPolls(0);
    EXPECT_EQ(Merge(w, 0), header);
    EXPECT_TRUE(hc.keys.Exhausted());
    long lastTest = (want.polls + want.taken - 1) / kPollRecords;
    if (lastTest * kPollRecords < want.polls) return;  // (no test in the second pass)
    hc.keys.Key(27);
    hc.keys.ReadyAfterPolls(lastTest);
    Bytes left = Merge(w, 0);
    EXPECT_TRUE(hc.keys.Exhausted());
    ASSERT_LE(left.size(), want.out.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), want.out.begin()));
    bool whole = false;
    size_t records = Records(left, &whole).size();
    EXPECT_TRUE(whole);
    if (lastTest * kPollRecords - want.polls > 255) {
      EXPECT_GT(records, 0u);
    }
  }
  // Key tests every 64 records and never sooner, whatever the disk: each test knows the
  // record it comes before.
  mf1to0::Tuning tuning{.pollRecords = 64, .pollMicros = 0};
  uint32_t clocks = 0;
  int result = 0;  // of the last merge
};

inline Bytes RandomData(std::mt19937& rng, int most) {
  Bytes d(std::uniform_int_distribution<int>(0, most)(rng));
  for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
  return d;
}
