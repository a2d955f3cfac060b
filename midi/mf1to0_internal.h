// What the pieces of the format-1 merge share: mf1to0_merge.cpp (the track merge),
// mf1to0_threads.cpp (the merge on threads), mf1to0_retime.cpp (the re-timing) and mf1to0.cpp
// (the two phases' entries, which tie them together). Inside the module only: mf1to0.h is its
// interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "midi/conversion.h"
#include "midi/mf1to0.h"
#include "midi/miditime.h"
#include "midi/pipeline.h"
#include "midi/records.h"

namespace mf1to0::detail {

using midifile::Conversion;
using midifile::MemoryBudget;
using midifile::Notice;
using midifile::Slot;
using midifile::Store;

constexpr int kMaxRecord = midifile::kRecordHeadSize + midifile::kMaxRecordData;

// The read buffers of the streams merged at once, together. Each stream's buffer is a share of
// this, but no less than kMinStreamBuffer, so that a read brings hundreds of records: the
// group size keeps the shares from going below it.
constexpr size_t kReadBudget = 4u << 20;
constexpr size_t kMinStreamBuffer = 4u << 10;
// ... and those of a range's pieces, merged with others at once on other threads.
constexpr size_t kRangeReadBudget = 256u << 10;
constexpr size_t kMaxStreamBuffer = 64u << 10;
static_assert(kMinStreamBuffer >= kMaxRecord, "a buffer holds any record whole");
// Record heads hold the low 24 bits of a tick; the merge orders by full ticks, which stay
// below kNoTime.
constexpr uint32_t kNoTime = UINT32_MAX;
constexpr uint32_t kTickWrap = 1u << 24;
constexpr uint32_t kLowTickBits = kTickWrap - 1;
// The key of a stream with no record left: above every full tick.
constexpr uint64_t kDone = UINT64_MAX;
// Data is copied in blocks of 16 bytes, so what is copied from and to has this much room beyond.
constexpr uint32_t kCopySlack = 16;
constexpr size_t kOutputBlock = 64u << 10;

// The full tick of a record whose head holds the low 24 bits t, read after a record at full
// tick `last` of the same stream: a time lower than that one's low bits has wrapped. Records
// of one track are less than 2^24 ticks apart, so one wrap at most lies between them. (A
// merged stream keeps that: each of its records is less than 2^24 ticks after the record of
// its own track before it, which comes earlier in the merged stream.)
inline uint64_t Unwrap(uint32_t t, uint64_t last) {
  uint64_t low = last & kLowTickBits;
  return last - low + t + (t < low ? kTickWrap : 0);
}

// Unwrap within a stream of the merge. A tick that reaches kNoTime (a track longer than
// phase 1's 32-bit track time, outside the design) gives kNoTime: the stream ends before that
// record, so that its times never go down.
inline uint32_t StreamTick(uint32_t t, uint32_t last) {
  return static_cast<uint32_t>(std::min<uint64_t>(Unwrap(t, last), kNoTime));
}

// The merge's clock once `taken` records are merged: the song length shared out over phase 1's
// flushes, as the merge counts it record by record.
inline uint32_t ClockAfter(uint64_t taken, uint32_t songLength, uint32_t flushes) {
  return static_cast<uint32_t>(flushes == 0 ? 0 : taken * songLength / flushes);
}

// The key test of both phases: before the first record, then every pollRecords records, and
// before the next record once a read or write has made pollMicros pass since the last test
// (a slow disk must not keep Esc waiting). The host's test is a call into the screen: every
// record would cost more than the record.
class KeyPoll {
 public:
  KeyPoll(midifile::Host& host, const Tuning& t)
      : host_(&host), every_(std::max(t.pollRecords, 1u)), wait_(t.pollMicros) {}
  // On a thread of the merge in ranges: the test reads the flag the calling thread sets.
  KeyPoll(const std::atomic<bool>& stop, const Tuning& t)
      : stop_(&stop), every_(std::max(t.pollRecords, 1u)), wait_(t.pollMicros) {}

  // Before each record: true when the user wants the work to stop.
  bool Stop() { return --left_ == 0 && Test(); }
  // Before `records` records at once: true when the user wants the work to stop.
  bool StopBefore(uint32_t records) {
    if (left_ > records) {
      left_ -= records;
      return false;
    }
    return Test();
  }
  // After a read or a write.
  void AfterIo() {
    if (wait_.count() > 0 && left_ > 1 && Clock::now() - last_ >= wait_) left_ = 1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool Test() {
    left_ = every_;
    if (wait_.count() > 0) last_ = Clock::now();
    return stop_ != nullptr ? stop_->load(std::memory_order_relaxed) : host_->AbortRequested();
  }

  midifile::Host* host_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  uint32_t every_;
  uint32_t left_ = 1;
  std::chrono::microseconds wait_;
  Clock::time_point last_ = Clock::now();
};

// Where a stream's records lie in the event store.
struct Region {
  int64_t start, end;
};

// The streams of one level of the merge: the tracks as phase 1 ended them (the first track
// included; a track whose end lies beyond the file ends with the file, one that ends before it
// begins has no records), or the streams an earlier pass merged them into.
struct Level {
  const std::vector<int64_t>* trackEnds = nullptr;
  const std::vector<Region>* merged = nullptr;
  int64_t fileSize = 0;

  size_t Count() const { return merged ? merged->size() : trackEnds->size(); }
  Region operator[](size_t k) const {
    if (merged) return (*merged)[k];
    const std::vector<int64_t>& ends = *trackEnds;
    return Region{k == 0 ? midifile::kHeaderSize : ends[k - 1], std::min(ends[k], fileSize)};
  }
};

// A piece of a stream: its records from start to end, the first of them read after a record at
// full tick `last` (0 at the stream's start).
struct Part {
  int64_t start, end;
  uint32_t last;
};

// The track merge (mf1to0_merge.cpp).

// A stream of records read through a buffer of its own (a slice of the group's arena),
// refilled in blocks when the record at the cursor is not held whole, so that reading many
// interleaved streams costs a read per few hundred records, not one per record.
struct Cursor {
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  uint32_t cur = 0;      // buffer offset of the record at the cursor
  uint32_t len = 0;      // bytes held
  uint32_t last = 0;     // full tick of the last record taken, 0 before the first
  int64_t bufStart = 0;  // file offset of buf[0]
  int64_t end = 0;       // where the stream ends

  // Holds the record at the cursor whole, or the rest of the stream when that cuts it short,
  // and returns its key: its full tick above, the stream's index below, so that equal ticks
  // come in stream order. kDone when no record is left (less than a time's 3 bytes, or a tick
  // past 32 bits).
  [[gnu::always_inline]] uint64_t Key(Store& in, uint32_t index, KeyPoll& poll) {
    uint32_t avail = len - cur;
    if (avail < 4 || avail < 4u + buf[cur + 3]) [[unlikely]] {
      // Not held whole: the stream's end, or the buffer's.
      int64_t left = end - (bufStart + cur);
      if (left < 3) return kDone;
      if (avail < left && !Refill(in, poll)) return kDone;
    }
    uint32_t t = StreamTick(midifile::UnpackTime24(buf + cur), last);
    if (t == kNoTime) {
      end = bufStart + cur;
      return kDone;
    }
    return static_cast<uint64_t>(t) << 32 | index;
  }
  // Whether the record at the cursor is cut short by the end of the stream: it is tried (a
  // key test) but not taken, and the stream ends there.
  bool Cut() const {
    uint32_t avail = len - cur;
    return avail < 4 || avail < 4u + buf[cur + 3];
  }
  // Steps past the record at the cursor, taken at full tick t. The records a few hundred
  // bytes on are asked for already: with dozens of streams taking turns, each stream's next
  // records are not in the cache by the time it wins again, and the memory's own prefetch
  // does not follow so many streams.
  void Taken(uint32_t t) {
    cur += 4u + buf[cur + 3];
    last = t;
    __builtin_prefetch(buf + cur + 192);
  }
  // Moves the unread bytes to the front and fills the buffer from the file; false when less
  // than a time is left then (the file is shorter than it was).
  [[gnu::noinline]] bool Refill(Store& in, KeyPoll& poll) {
    uint32_t keep = len - cur;
    std::memmove(buf, buf + cur, keep);
    bufStart += cur;
    cur = 0;
    len = keep;
    size_t want = static_cast<size_t>(std::min<int64_t>(cap, end - bufStart)) - keep;
    size_t got = in.ReadAt(bufStart + keep, buf + keep, want);
    poll.AfterIo();
    len += static_cast<uint32_t>(got);
    if (got < want) end = bufStart + len;  // the file holds less than it did
    return len >= 3;
  }
};

// The order of the streams' next records: a tree of matches over their keys, each inner node
// keeping the loser, so that replacing the winner's key costs one match per level and no
// more.
class LoserTree {
 public:
  // Builds the tree over keys (one per stream, its index in the low bits).
  void Build(const std::vector<uint64_t>& keys) {
    n_ = keys.size();
    node_.assign(std::max<size_t>(n_, 1), kDone);
    if (n_ == 0) return;
    std::vector<uint64_t> win(2 * n_);
    std::copy(keys.begin(), keys.end(), win.begin() + static_cast<long>(n_));
    for (size_t i = n_ - 1; i >= 1; --i) {
      node_[i] = std::max(win[2 * i], win[2 * i + 1]);
      win[i] = std::min(win[2 * i], win[2 * i + 1]);
    }
    node_[0] = n_ == 1 ? keys[0] : win[1];
  }
  // The smallest key, kDone when every stream has ended.
  uint64_t Top() const { return node_[0]; }
  // Gives stream `index`, the winner, its next key, and finds the new winner.
  void Replace(uint32_t index, uint64_t key) {
    uint64_t* node = node_.data();
    // Without branches: which key wins a match is as good as random, and a branch on it
    // would be mispredicted at every other level.
    for (size_t i = (index + n_) / 2; i > 0; i /= 2) {
      uint64_t other = node[i];
      uint64_t swap = (other ^ key) & (0 - static_cast<uint64_t>(other < key));
      node[i] = other ^ swap;
      key ^= swap;
    }
    node[0] = key;
  }

 private:
  size_t n_ = 0;
  std::vector<uint64_t> node_;  // [0] the winner, [1, n) the losers of the matches
};

// Records going to a store (none: they go on only), assembled in a block that goes out when
// full.
struct Output {
  Store* out;
  KeyPoll& poll;
  // (written before it is read: left uninitialized, so that a short merge touches little)
  std::unique_ptr<uint8_t[]> block =
      std::unique_ptr<uint8_t[]>(new uint8_t[kOutputBlock + kMaxRecord + kCopySlack]);
  size_t done = 0;      // bytes of finished records in the block
  int64_t written = 0;  // bytes sent to the file
  bool failed = false;
  pipeline::Sink* next = nullptr;  // takes the records too, once they are in the file

  // Sends the finished records to the file (and on).
  void Flush() {
    if (out != nullptr && done > 0 && !out->Append(block.get(), done)) failed = true;
    if (next && done > 0) next->Put(block.get(), done);
    written += static_cast<int64_t>(done);
    done = 0;
    poll.AfterIo();
  }
};

// One merge of up to a group of streams: their cursors, the one read arena they share, and the
// tree that orders them.
class Group {
 public:
  Group(Conversion& c, Store& in, KeyPoll& poll) : c_(c), in_(in), poll_(poll) {}

  // Opens the streams first .. first + count - 1 of a level.
  void Open(const Level& level, size_t first, size_t count, size_t readBudget = kReadBudget);
  // Opens pieces of streams, in stream order, their read buffers together about readBudget.
  void Open(const std::vector<Part>& parts, size_t readBudget = kReadBudget);

  // Merges the open streams into records of the output, the records of one tick joined in
  // stream order, and shows the progress clock; false when the user aborted. The record being
  // gathered then is dropped.
  bool Join(Output& out, uint32_t songLength, uint32_t flushes);

  // Join a window of ticks at a time, for many records without a clock to show (the count of
  // the records taken goes to *taken, and nothing of the host is called but the key test): the
  // records of every stream below the window's end that its buffer holds are listed in stream
  // order, sorted by tick (stably: records of one tick stay in stream order, those of one
  // stream in their order) and joined as Join joins them, the same bytes for fewer steps a
  // record than the tree takes. The window grows or shrinks to keep a few thousand records in
  // it, so that what it lists, sorts and copies stays in the nearest caches (windows of tens of
  // thousands were a tenth slower); one that no record fits (a stream's buffer holds nothing
  // past its first tick) gives way to that tick alone, taken stream by stream.
  bool SortJoin(Output& out, uint64_t* taken);

  // Merges the open streams into one stream of the same records, for a later pass: each
  // record as it is (its head keeps the low 24 bits of its full tick), none cut short. False
  // when the user aborted.
  bool Copy(Output& out);

 private:
  Conversion& c_;
  Store& in_;
  KeyPoll& poll_;
  // Puts the head on the record gathered at `done` (`fill` data bytes, at tick `current`), and
  // sends the block on once full.
  void FinishRecord(Output& out, size_t& done, uint32_t& fill, uint32_t current);

  std::vector<Part> parts_;
  std::vector<Cursor> cursors_;
  std::vector<uint8_t> arena_;
  LoserTree tree_;
};

// Merges every level but the last into streams appended to the event store, group by group,
// until at most a group's worth is left; `merged` then holds them (untouched when the tracks
// are few enough). Returns 1, 0 when the user aborted, -1 when the store could not be written.
int MergeInPasses(Store& events, Group& group, KeyPoll& poll, Level& level,
                  std::vector<Region>& merged, size_t groupStreams);

// The merge on threads (mf1to0_threads.cpp).

// The merge in ranges where it pays: 1, 0 or -1 as MergeInPasses, and -3 when the plain merge
// is to do it.
int MergeInRanges(Conversion& c, const Tuning& tuning, Store& in, const Level& level, Store* out,
                  pipeline::Sink* next, uint32_t songLength, uint32_t flushes);

// MergeInPasses with the groups of a pass merged side by side, as many at once as there are
// threads, each into a store of its own (in memory, within a share of a budget), which the
// calling thread then appends to the event store in order: the same streams, byte for byte.
int MergeInPassesOnThreads(Conversion& c, const Tuning& tuning, Store& events, Level& level,
                           std::vector<Region>& merged, size_t groupStreams, size_t workers);

// The re-timing (mf1to0_retime.cpp).

// The tempo map in tick order. Each track's entries are in tick order already; where the tick
// falls, another track's entries begin. Those runs are merged, earlier runs first at equal
// ticks, so entries at one tick apply in file order and the last one wins.
class TempoMap {
 public:
  bool Open(Store& f);
  bool Empty() const { return heap_.empty(); }
  uint32_t NextTick() const { return heads_[Top()].tick; }
  // Takes the next entry in tick order.
  uint32_t Take();

 private:
  struct Entry {
    uint32_t tick = 0, tempo = 0;
    int size = 0;
  };
  struct Run {
    int64_t pos, end;
  };
  size_t Top() const { return static_cast<uint32_t>(heap_.front()); }

  bool ReadEntry(int64_t pos, Entry& e);
  void Advance(size_t run);

  Store* file_ = nullptr;
  int64_t size_ = 0, end_ = 0;
  std::vector<Run> runs_;
  std::vector<Entry> heads_;
  std::vector<uint64_t> heap_;
};

// Phase 3 as a stage of the merge's output: re-times each merged record in place, from its
// tick into time units under the tempo map, writes it to the new event file and hands the
// file's bytes on. It works on a time state of its own, so that it may run on another thread
// than the merge, which shows the clock.
class Retimer final : public pipeline::Sink {
 public:
  Retimer(const Conversion& c, Store& out) : time_(c.time), division_(c.division), out_(out) {
    time_.TimeRemainder = 0.0;
    time_.EventTime = 0;
  }
  void HandTo(pipeline::Sink* next) { next_ = next; }

  // Reads the tempo map and writes the header; entries at tick 0 are in force from the first
  // record on.
  void Start(Store& tempoFile);

  void Put(uint8_t* data, size_t n) override;

  // Writes the song length into the header and closes the file; false when a write failed.
  bool Finish();

  const miditime::MidiTime& Time() const { return time_; }
  // The song's length in units, held at 2^32 - 1 past it: the time in the records wraps at 24
  // bits and the time state at 32, a song of 48 days does not.
  uint32_t SongLength() const {
    return static_cast<uint32_t>(std::min<uint64_t>(total_, UINT32_MAX));
  }
  uint32_t Tempo() const { return tempo_; }

 private:
  // The tick of the next tempo entry, past every tick when none is left.
  uint64_t NextTempoTick() const { return map_.Empty() ? UINT64_MAX : map_.NextTick(); }
  void Write(uint8_t* data, size_t n) {
    if (!out_.Append(data, n)) failed_ = true;
    if (next_) next_->Put(data, n);
  }

  miditime::MidiTime time_;
  const int16_t division_;
  uint32_t tempo_ = 500000;
  uint64_t total_ = 0;         // every unit, unwrapped
  uint64_t previousTick_ = 0;  // full tick: the merged times never go down, so they unwrap
  TempoMap map_;
  uint64_t nextTempoTick_ = UINT64_MAX;  // NextTempoTick(), kept for every record
  Store& out_;
  pipeline::Sink* next_ = nullptr;
  bool failed_ = false;
};

}  // namespace mf1to0::detail
