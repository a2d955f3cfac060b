#include "midi/mf1to0.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "midi/pipeline.h"
#include "midi/records.h"
#include "midi/tempomap.h"

namespace mf1to0 {
namespace {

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

// Copies a record's n bytes in blocks of 16 (kCopySlack readable and writable beyond): most
// records are a few bytes, and a block loop beats a string move for the rest.
inline void CopyRecordBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  std::memcpy(to, from, 16);
  for (uint32_t i = 16; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

void ClearPhaseLabel(Conversion& c) {
  c.host.Phase(midifile::PhaseLabel::kCleared);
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

// A record listed in a sorted window: its tick from the window's first, and where it lies in
// the read arena.
struct Listed {
  uint32_t tick;
  uint32_t at;
};

// Records joined into an output block: the data of the records of one tick gather in one
// record, up to 255 bytes, and one input record's data is never split. The open record's head
// is written after each record it takes, so that closing it is only a step past it.
struct Gather {
  uint8_t* block;
  size_t done;  // bytes of finished records in the block
  uint32_t fill = 0;
  uint32_t current = kNoTime;

  // Without a branch on the tick: whether a record begins a new one is as good as random, and
  // a mispredicted branch per record cost a fifth of the merge.
  [[gnu::always_inline]] void Take(uint32_t t, const uint8_t* rec, Output& out) {
    const uint32_t n = rec[3];
    const uint32_t next = static_cast<uint32_t>(t != current) |
                          static_cast<uint32_t>(fill + n > midifile::kMaxRecordData);
    done += (midifile::kRecordHeadSize + fill) & (0u - (next & (fill != 0)));
    fill &= next - 1;
    current = t;
    if (done >= kOutputBlock) [[unlikely]] {
      out.done = done;
      out.Flush();
      done = 0;
    }
    CopyRecordBytes(block + done + midifile::kRecordHeadSize + fill,
                    rec + midifile::kRecordHeadSize, n);
    fill += n;
    sontrafile::PackHead(block + done, t, fill);
  }
  // Closes the open record (its head is in place).
  void Close() {
    if (fill > 0) done += midifile::kRecordHeadSize + fill;
    fill = 0;
  }
};

// Joins the sorted records of a window (ticks from lo): a function of its own, so that the
// gathering's state stays in registers.
[[gnu::noinline]] void JoinListed(Gather& into, Output& out, const Listed* sorted, size_t count,
                                  uint32_t lo, const uint8_t* arena) {
  Gather g = into;
  for (size_t i = 0; i < count; ++i) g.Take(lo + sorted[i].tick, arena + sorted[i].at, out);
  into = g;
}

// One merge of up to a group of streams: their cursors, the one read arena they share, and the
// tree that orders them.
class Group {
 public:
  Group(Conversion& c, Store& in, KeyPoll& poll) : c_(c), in_(in), poll_(poll) {}

  // Opens the streams first .. first + count - 1 of a level.
  void Open(const Level& level, size_t first, size_t count, size_t readBudget = kReadBudget) {
    parts_.resize(count);
    for (size_t k = 0; k < count; ++k) {
      Region r = level[first + k];
      parts_[k] = Part{r.start, r.end, 0};
    }
    Open(parts_, readBudget);
  }
  // Opens pieces of streams, in stream order, their read buffers together about readBudget.
  void Open(const std::vector<Part>& parts, size_t readBudget = kReadBudget) {
    const size_t count = parts.size();
    cursors_.assign(count, Cursor{});
    std::vector<int64_t> lengths(count);
    for (size_t k = 0; k < count; ++k) {
      cursors_[k].bufStart = parts[k].start;
      cursors_[k].end = parts[k].end;
      cursors_[k].last = parts[k].last;
      lengths[k] = std::max<int64_t>(parts[k].end - parts[k].start, 0);
    }
    size_t share =
        std::clamp(readBudget / std::max<size_t>(count, 1), kMinStreamBuffer, kMaxStreamBuffer);
    size_t total = 0;
    for (int64_t l : lengths) total += std::min(static_cast<size_t>(l), share);
    arena_.resize(total + kCopySlack);
    // Streams held whole that follow each other in the file follow each other in the arena
    // too, and are read at once: many short tracks cost few reads.
    size_t runFirst = 0, runBytes = 0;
    auto readRun = [&](size_t upto) {
      if (runBytes > 0) {
        Cursor& f = cursors_[runFirst];
        size_t got = in_.ReadAt(f.bufStart, f.buf, runBytes);
        poll_.AfterIo();
        for (size_t j = runFirst; j < upto; ++j) {
          Cursor& s = cursors_[j];
          size_t from = static_cast<size_t>(s.buf - f.buf);
          s.len = static_cast<uint32_t>(got > from ? std::min<size_t>(s.cap, got - from) : 0);
          if (s.len < s.cap) s.end = s.bufStart + s.len;  // the file holds less
        }
      }
      runFirst = upto;
      runBytes = 0;
    };
    for (size_t k = 0, at = 0; k < count; ++k) {
      Cursor& s = cursors_[k];
      s.buf = arena_.data() + at;
      s.cap = static_cast<uint32_t>(std::min(static_cast<size_t>(lengths[k]), share));
      at += s.cap;
      bool whole = s.cap > 0 && s.cap == lengths[k];
      if (!whole || runBytes == 0 ||
          s.bufStart != cursors_[runFirst].bufStart + static_cast<int64_t>(runBytes))
        readRun(k);
      if (whole) runBytes += s.cap;
    }
    readRun(count);
    std::vector<uint64_t> keys(count);
    for (size_t k = 0; k < count; ++k)
      keys[k] = cursors_[k].Key(in_, static_cast<uint32_t>(k), poll_);
    tree_.Build(keys);
  }

  // Merges the open streams into records of the output, the records of one tick joined in
  // stream order, and shows the progress clock; false when the user aborted. The record being
  // gathered then is dropped.
  bool Join(Output& out, uint32_t songLength, uint32_t flushes) {
    // The output's state in locals: the key test is a call that could change anything in
    // memory.
    uint8_t* block = out.block.get();
    size_t done = out.done;
    uint32_t fill = 0;           // data bytes gathered for the record after the finished ones
    uint32_t current = kNoTime;  // the full tick they carry, kNoTime before the first
    // The clock after `taken` records is the song length shared out over phase 1's flushes:
    // taken x songLength / flushes, its quotient and remainder kept up record by record (a
    // whole mean time per record would stand at 0 for files with more records than time
    // units). A flush count of 0 keeps the clock at 0.
    uint32_t progress = 0, remainder = 0;
    const uint32_t step = flushes == 0 ? 0 : songLength / flushes,
                   stepRemainder = flushes == 0 ? 0 : songLength % flushes,
                   divisor = flushes == 0 ? UINT32_MAX : flushes;
    auto finish = [&] { FinishRecord(out, done, fill, current); };
    // The time is complete.
    auto endTime = [&] {
      if (fill > 0) finish();
      midifile::ShowClock(c_, progress);
    };
    for (uint64_t key; (key = tree_.Top()) != kDone;) {
      uint32_t index = static_cast<uint32_t>(key), t = static_cast<uint32_t>(key >> 32);
      Cursor& s = cursors_[index];
      if (t != current) {
        if (current != kNoTime) endTime();
        current = t;
      }
      if (poll_.Stop()) {
        out.done = done;
        return false;
      }
      if (s.Cut()) {
        tree_.Replace(index, kDone);
        continue;
      }
      // A merged record never exceeds 255 data bytes, and one input record's data is never
      // split.
      const uint8_t* rec = s.buf + s.cur;
      uint32_t n = rec[3];
      progress += step;
      remainder += stepRemainder;
      if (remainder >= divisor) {
        remainder -= divisor;
        ++progress;
      }
      if (fill + n > midifile::kMaxRecordData) finish();
      CopyRecordBytes(block + done + midifile::kRecordHeadSize + fill,
                      rec + midifile::kRecordHeadSize, n);
      fill += n;
      s.Taken(t);
      tree_.Replace(index, s.Key(in_, index, poll_));
    }
    if (current != kNoTime) endTime();
    out.done = done;
    return true;
  }

  // Join a window of ticks at a time, for many records without a clock to show (the count of
  // the records taken goes to *taken, and nothing of the host is called but the key test): the
  // records of every stream below the window's end that its buffer holds are listed in stream
  // order, sorted by tick (stably: records of one tick stay in stream order, those of one
  // stream in their order) and joined as Join joins them, the same bytes for fewer steps a
  // record than the tree takes. The window grows or shrinks to keep a few thousand records in
  // it, so that what it lists, sorts and copies stays in the nearest caches (windows of tens of
  // thousands were a tenth slower); one that no record fits (a stream's buffer holds nothing
  // past its first tick) gives way to that tick alone, taken stream by stream.
  bool SortJoin(Output& out, uint64_t* taken) {
    Gather g{out.block.get(), out.done};
    uint64_t records = 0;
    const size_t count = cursors_.size();
    constexpr size_t kMostListed = 128u << 10;  // records in a window at most
    // (left uninitialized: a window touches only what it lists)
    const std::unique_ptr<Listed[]> listed(new Listed[kMostListed]),
        sorted(new Listed[kMostListed]);
    std::vector<size_t> firsts(count + 1);
    std::vector<uint32_t> counts;
    uint8_t* const arena = arena_.data();
    uint32_t width = 256;  // the window's ticks
    for (;;) {
      uint32_t lo = kNoTime;
      for (size_t k = 0; k < count; ++k) {
        uint64_t key = cursors_[k].Key(in_, static_cast<uint32_t>(k), poll_);
        if (key != kDone) lo = std::min(lo, static_cast<uint32_t>(key >> 32));
      }
      if (lo == kNoTime) break;
      const uint32_t windowEnd = lo + std::min(width, kNoTime - lo);
      uint32_t bound = windowEnd;
      // The records below the bound each buffer holds; the bound comes down to the first record
      // of a stream that its buffer does not hold whole. (The cursor's fields in locals: the
      // list's stores could otherwise change them for all the compiler knows.) A record's tick
      // is taken as its offset d from lo in 24 bits, which needs no chain from record to
      // record: a stream's first record lies less than 2^24 ticks past lo (its last record
      // taken is at lo or before), and a later one 2^24 ticks past lo or more has an offset
      // below the record's before it, so that one test, d from the last offset up to the
      // bound's, finds both the records in the window and the end of them.
      size_t n = 0;
      for (size_t k = 0; k < count; ++k) {
        Cursor& s = cursors_[k];
        firsts[k] = n;
        const uint8_t* const buf = s.buf;
        const uint32_t len = s.len;
        const auto base = static_cast<uint32_t>(buf - arena);
        // Below `whole`, a record is held whole, whatever its length.
        const uint32_t whole = len >= kMaxRecord ? len - kMaxRecord + 1 : 0;
        const uint32_t dBound = bound - lo;
        uint32_t at = s.cur, dLast = 0;
        for (;;) {
          if (at >= whole) [[unlikely]] {
            const uint32_t avail = len - at;
            if (avail < 4 || avail < 4u + buf[at + 3]) {
              const int64_t left = s.end - (s.bufStart + at);
              if (left < 3) break;  // the stream's end
              if (avail >= left) {  // cut short by the stream's end: it ends there
                s.end = s.bufStart + at;
                break;
              }
              // The buffer's end: this record's tick (or, unknown, the last one's) is not in
              // the window.
              const uint32_t last = at == s.cur ? s.last : lo + dLast;
              uint32_t t = avail >= 3 ? StreamTick(midifile::UnpackTime24(buf + at), last) : last;
              bound = std::min(bound, t);
              break;
            }
          }
          const uint32_t d = (midifile::UnpackTime24(buf + at) - lo) & kLowTickBits;
          // (past the bound, or 2^24 ticks on; a tick past 32 bits lies past the window, and
          // the stream's key ends the stream there)
          if (d - dLast >= dBound - dLast) break;
          if (n >= kMostListed) [[unlikely]] {  // the window ends before this tick
            bound = lo + d;
            break;
          }
          listed[n++] = Listed{d, base + at};
          dLast = d;
          at += 4u + buf[at + 3];
        }
      }
      firsts[count] = n;
      // What a later bound left out of each stream's records goes back (most windows end where
      // they were meant to: no buffer ran out in them).
      size_t kept = n;
      if (bound != windowEnd) {
        kept = 0;
        for (size_t k = 0; k < count; ++k) {
          size_t from = firsts[k];
          firsts[k] = kept;
          for (size_t i = from; i < firsts[k + 1] && listed[i].tick < bound - lo; ++i)
            listed[kept++] = listed[i];
        }
        firsts[count] = kept;
      }
      if (poll_.StopBefore(static_cast<uint32_t>(std::max<size_t>(kept, 1)))) {
        out.done = g.done;
        return false;
      }
      if (kept == 0) {
        // Not one record fits: the first tick alone, stream by stream, as the buffers refill.
        for (size_t k = 0; k < count; ++k) {
          Cursor& s = cursors_[k];
          for (uint64_t key; (key = s.Key(in_, static_cast<uint32_t>(k), poll_)) != kDone &&
                             static_cast<uint32_t>(key >> 32) == lo;) {
            if (s.Cut()) {
              s.end = s.bufStart + s.cur;
              break;
            }
            g.Take(lo, s.buf + s.cur, out);
            ++records;
            s.Taken(lo);
          }
        }
        width = std::max(width / 2, 1u);
        continue;
      }
      // Sorted by tick: counted where the window is narrow for its records, else merged.
      const uint32_t span = bound - lo;
      if (span <= 4 * kept + 256) {
        counts.assign(span + 1, 0);
        for (size_t i = 0; i < kept; ++i) ++counts[listed[i].tick + 1];
        for (uint32_t i = 1; i <= span; ++i) counts[i] += counts[i - 1];
        for (size_t i = 0; i < kept; ++i) sorted[counts[listed[i].tick]++] = listed[i];
      } else {
        std::copy(listed.get(), listed.get() + kept, sorted.get());
        std::stable_sort(sorted.get(), sorted.get() + kept,
                         [](const Listed& a, const Listed& b) { return a.tick < b.tick; });
      }
      JoinListed(g, out, sorted.get(), kept, lo, arena);
      records += kept;
      // Each stream moves on past its records in the window.
      for (size_t k = 0; k < count; ++k) {
        if (firsts[k] == firsts[k + 1]) continue;
        const Listed& r = listed[firsts[k + 1] - 1];
        Cursor& s = cursors_[k];
        s.cur = static_cast<uint32_t>(arena + r.at - s.buf) + 4u + arena[r.at + 3];
        s.last = lo + r.tick;
      }
      if (kept < (1u << 9) && width <= (1u << 15)) width *= 2;
      if (kept > (4u << 10)) width = std::max(width / 2, 1u);
    }
    g.Close();
    out.done = g.done;
    if (g.done >= kOutputBlock) out.Flush();
    if (taken != nullptr) *taken = records;
    return true;
  }

  // Merges the open streams into one stream of the same records, for a later pass: each
  // record as it is (its head keeps the low 24 bits of its full tick), none cut short. False
  // when the user aborted.
  bool Copy(Output& out) {
    uint8_t* block = out.block.get();
    for (uint64_t key; (key = tree_.Top()) != kDone;) {
      uint32_t index = static_cast<uint32_t>(key), t = static_cast<uint32_t>(key >> 32);
      Cursor& s = cursors_[index];
      if (poll_.Stop()) return false;
      if (s.Cut()) {
        tree_.Replace(index, kDone);
        continue;
      }
      uint32_t n = midifile::kRecordHeadSize + s.buf[s.cur + 3];
      CopyRecordBytes(block + out.done, s.buf + s.cur, n);
      out.done += n;
      if (out.done >= kOutputBlock) out.Flush();
      s.Taken(t);
      tree_.Replace(index, s.Key(in_, index, poll_));
    }
    return true;
  }

 private:
  Conversion& c_;
  Store& in_;
  KeyPoll& poll_;
  // Puts the head on the record gathered at `done` (`fill` data bytes, at tick `current`), and
  // sends the block on once full.
  void FinishRecord(Output& out, size_t& done, uint32_t& fill, uint32_t current) {
    midifile::PackRecordHead(c_.host, out.block.get() + done, current, static_cast<uint16_t>(fill));
    done += midifile::kRecordHeadSize + fill;
    fill = 0;
    if (done >= kOutputBlock) {
      out.done = done;
      out.Flush();
      done = 0;
    }
  }

  std::vector<Part> parts_;
  std::vector<Cursor> cursors_;
  std::vector<uint8_t> arena_;
  LoserTree tree_;
};

// Merges every level but the last into streams appended to the event store, group by group,
// until at most a group's worth is left; `merged` then holds them (untouched when the tracks
// are few enough). Returns 1, 0 when the user aborted, -1 when the store could not be written.
int MergeInPasses(Store& events, Group& group, KeyPoll& poll, Level& level,
                  std::vector<Region>& merged, size_t groupStreams) {
  int64_t at = level.fileSize;
  while (level.Count() > groupStreams) {
    Output out{&events, poll};
    std::vector<Region> next;
    for (size_t first = 0; first < level.Count(); first += groupStreams) {
      group.Open(level, first, std::min(groupStreams, level.Count() - first));
      int64_t start = at + out.written + static_cast<int64_t>(out.done);
      if (!group.Copy(out)) {
        events.Finish();
        return 0;
      }
      next.push_back(Region{start, at + out.written + static_cast<int64_t>(out.done)});
    }
    out.Flush();
    bool closed = events.Finish();
    if (out.failed || !closed) return -1;
    at += out.written;
    merged = std::move(next);
    level.merged = &merged;
  }
  return 1;
}

// Reads a store from front to back through a window, for the scans that step from record head
// to record head.
class Window {
 public:
  explicit Window(Store& in) : in_(in), buf_(kWindow) {}
  // The bytes from offset on, at least `need` of them unless the store ends sooner; *avail
  // their count.
  const uint8_t* At(int64_t offset, size_t need, size_t* avail) {
    if (offset < start_ || offset + static_cast<int64_t>(need) > start_ + len_) {
      start_ = offset;
      len_ = static_cast<int64_t>(in_.ReadAt(offset, buf_.data(), kWindow));
    }
    *avail = static_cast<size_t>(start_ + len_ - offset);
    return buf_.data() + (offset - start_);
  }

 private:
  static constexpr size_t kWindow = 256u << 10;
  Store& in_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0, len_ = 0;
};

// Steps through the records a stream of the merge takes: visit(offset, full tick, full tick of
// the record before) for each. Returns where the stream ends for the merge: its end, or the
// first record it does not take (cut short, or past 32 bits of ticks).
template <typename Visit>
int64_t ScanStream(Window& w, Region r, Visit&& visit) {
  int64_t at = r.start;
  uint32_t last = 0;
  while (r.end - at >= 4) {
    size_t avail = 0;
    const uint8_t* p = w.At(at, kMaxRecord, &avail);
    const int64_t n = avail >= 4 ? 4 + p[3] : INT64_MAX;
    if (n > r.end - at || static_cast<int64_t>(avail) < n) break;
    uint32_t t = StreamTick(midifile::UnpackTime24(p), last);
    if (t == kNoTime) break;
    visit(at, t, last);
    last = t;
    at += n;
  }
  return at;
}

// Runs work(0) .. work(n - 1) on threads of their own (on the calling thread where no thread is
// to be had) while the calling thread waits; given a conversion, it tests its keys meanwhile
// (every 10 ms), and on Esc or Tab sets `stop`, which the work's key tests read. Memory running
// out in any of them is thrown here, once all are done. False when the user aborted.
template <typename Work>
bool OnThreads(size_t n, std::atomic<bool>& stop, Work&& work, Conversion* keys = nullptr) {
  std::mutex mutex;
  std::condition_variable finished;
  size_t left = n;
  std::atomic<bool> outOfMemory{false};
  auto guarded = [&](size_t i) {
    try {
      work(i);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);
      stop.store(true);
    }
    std::lock_guard lock(mutex);
    if (--left == 0) finished.notify_one();
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads.push_back(pipeline::StartWorker([&guarded, i] { guarded(i); }));
    } catch (const std::system_error&) {
      guarded(i);
    }
  }
  bool aborted = false;
  {
    std::unique_lock lock(mutex);
    while (left > 0) {
      if (finished.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout &&
          keys != nullptr && !aborted) {
        lock.unlock();
        aborted = keys->host.AbortRequested();
        if (aborted) stop.store(true);
        lock.lock();
      }
    }
  }
  for (std::thread& t : threads) t.join();
  if (outOfMemory.load()) throw std::bad_alloc();
  return !aborted && !stop.load();
}

// The merge of a level's streams in time ranges, side by side. Ticks split the song into
// ranges of about equal bytes; a range holds, of every stream, its records from the first at
// or after its tick to the first at or after the next range's. Records of one tick fall into
// one range, so merging the ranges apart and putting them end to end gives the merge's records
// byte for byte, in one pass at any number of streams. The calling thread hands the ranges on
// in order, tests the keys and shows the clock; the others merge.
class RangeMerge {
 public:
  RangeMerge(Conversion& c, const Tuning& tuning, Store& in, const Level& level, size_t workers)
      : c_(c), tuning_(tuning), in_(in), level_(level), workers_(std::max<size_t>(workers, 1)) {}

  // Finds the ranges; false when there would be one only (the plain merge does it then).
  bool Plan() {
    const size_t streams = level_.Count();
    // Streams shared out among the threads by their bytes.
    std::vector<int64_t> upto(streams + 1, 0);
    for (size_t k = 0; k < streams; ++k) {
      Region r = level_[k];
      upto[k + 1] = upto[k] + std::max<int64_t>(r.end - r.start, 0);
    }
    const int64_t total = upto[streams];
    std::vector<size_t> firsts(workers_ + 1, streams);
    for (size_t w = 0; w < workers_; ++w)
      firsts[w] = static_cast<size_t>(
          std::lower_bound(upto.begin(), upto.end() - 1,
                           total / static_cast<int64_t>(workers_) * static_cast<int64_t>(w)) -
          upto.begin());
    firsts[0] = 0;

    // A sample every sampleBytes of each stream: its tick and the bytes from it to the next.
    struct Sample {
      uint32_t tick;
      int64_t bytes;
    };
    std::vector<std::vector<Sample>> found(workers_);
    const int64_t every = std::max<uint32_t>(tuning_.sampleBytes, 1);
    std::atomic<bool> unused{false};  // (the scans test no keys)
    OnThreads(workers_, unused, [&](size_t w) {
      Window win(in_);
      for (size_t k = firsts[w]; k < firsts[w + 1]; ++k) {
        std::vector<Sample>& out = found[w];
        const size_t first = out.size();
        int64_t from = 0;
        int64_t end = ScanStream(win, level_[k], [&](int64_t at, uint32_t t, uint32_t) {
          if (out.size() > first && at - from < every) return;
          if (out.size() > first) out.back().bytes = at - from;
          out.push_back(Sample{t, 0});
          from = at;
        });
        if (out.size() > first) out.back().bytes = end - from;
      }
    });
    std::vector<Sample> samples;
    for (auto& f : found) samples.insert(samples.end(), f.begin(), f.end());
    found.clear();
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.tick < b.tick; });
    int64_t weight = 0;
    for (const Sample& x : samples) weight += x.bytes;

    // As many ranges as give each about rangeBytes, and some for every thread, but no more than
    // a table of a few million places holds.
    const size_t most = std::max<size_t>((size_t{4} << 20) / std::max<size_t>(streams, 1), 1);
    const auto wanted = static_cast<size_t>(std::max<int64_t>(
        weight / std::max<int64_t>(tuning_.rangeBytes, 1) + 1, static_cast<int64_t>(4 * workers_)));
    const size_t ranges = std::min(wanted, most);
    bounds_.clear();
    int64_t sum = 0;
    size_t j = 1;
    for (const Sample& x : samples) {
      // The range j begins at the first sample past j shares of the bytes.
      while (j < ranges && sum >= weight / static_cast<int64_t>(ranges) * static_cast<int64_t>(j)) {
        if (x.tick > 0 && (bounds_.empty() || x.tick > bounds_.back())) bounds_.push_back(x.tick);
        ++j;
      }
      sum += x.bytes;
    }
    if (bounds_.empty()) return false;

    // Where each stream's piece of each range begins, and the tick before it.
    const size_t cuts = bounds_.size() + 2;  // the start, the bounds, the end
    starts_.assign(streams * cuts, 0);
    lasts_.assign(streams * cuts, 0);
    OnThreads(workers_, unused, [&](size_t w) {
      Window win(in_);
      for (size_t k = firsts[w]; k < firsts[w + 1]; ++k) {
        int64_t* at = &starts_[k * cuts];
        uint32_t* last = &lasts_[k * cuts];
        at[0] = level_[k].start;
        size_t b = 0;
        uint32_t lastTick = 0;
        int64_t end = ScanStream(win, level_[k], [&](int64_t pos, uint32_t t, uint32_t before) {
          for (; b < bounds_.size() && t >= bounds_[b]; ++b) {
            at[b + 1] = pos;
            last[b + 1] = before;
          }
          lastTick = t;
        });
        for (; b + 1 < cuts; ++b) {
          at[b + 1] = end;
          last[b + 1] = lastTick;
        }
      }
    });
    return true;
  }

  // Merges the ranges and hands their records to `out` (when kept) and `next`, in order.
  // Returns 1, 0 when the user aborted (the ranges handed on so far are in `out`), -1 when
  // `out` could not be written, -3 when no thread was to be had (nothing done then).
  int Run(Store* out, pipeline::Sink* next, uint32_t songLength, uint32_t flushes) {
    const size_t ranges = bounds_.size() + 1;
    results_.assign(ranges, Result{});
    const size_t ahead = workers_ + 2;  // ranges merged and not yet handed on, at most
    if (c_.host.AbortRequested()) return 0;
    std::vector<std::thread> threads;
    auto stopAll = [&] {
      {
        std::lock_guard lock(mutex_);
        stop_.store(true);
      }
      work_.notify_all();
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    };
    struct Guard {
      decltype(stopAll)& stop;
      ~Guard() { stop(); }
    } guard{stopAll};
    threads.reserve(workers_);
    for (size_t w = 0; w < workers_; ++w) {
      try {
        threads.push_back(pipeline::StartWorker([this, ahead] { Work(ahead); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) return -3;
    uint64_t taken = 0;
    bool failed = false;
    for (size_t r = 0; r < ranges; ++r) {
      Result done;
      {
        std::unique_lock lock(mutex_);
        while (!results_[r].ready && !failed_) {
          if (finished_.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout) {
            lock.unlock();
            bool abort = c_.host.AbortRequested();
            lock.lock();
            if (abort) {
              lock.unlock();
              return 0;
            }
          }
        }
        if (failed_) break;
        done = std::move(results_[r]);
        handed_ = r + 1;
      }
      work_.notify_all();
      size_t from = 0;
      for (size_t end : done.blockEnds) {
        if (out != nullptr && !out->Append(done.bytes.data() + from, end - from)) failed = true;
        if (next != nullptr) next->Put(done.bytes.data() + from, end - from);
        from = end;
      }
      taken += done.taken;
      midifile::ShowClock(c_, ClockAfter(taken, songLength, flushes));
      if (r + 1 < ranges && c_.host.AbortRequested()) return 0;
    }
    stopAll();
    // (a thread's merge ran out of memory: the conversion fails as anywhere else it does)
    if (failed_) throw std::bad_alloc();
    return failed ? -1 : 1;
  }

 private:
  // A range's records, in the blocks the merge made them in (whole records each).
  struct Result {
    std::vector<uint8_t> bytes;
    std::vector<size_t> blockEnds;
    uint64_t taken = 0;
    bool ready = false;
  };
  struct Collect final : pipeline::Sink {
    Result* into = nullptr;
    void Put(uint8_t* data, size_t n) override {
      into->bytes.insert(into->bytes.end(), data, data + n);
      into->blockEnds.push_back(into->bytes.size());
    }
  };

  void Work(size_t ahead) {
    try {
      KeyPoll poll(stop_, tuning_);
      Group group(c_, in_, poll);
      Collect collect;
      Output output{nullptr, poll};
      output.next = &collect;
      std::vector<Part> parts;
      const size_t streams = level_.Count(), cuts = bounds_.size() + 2;
      for (;;) {
        size_t r;
        {
          std::unique_lock lock(mutex_);
          work_.wait(lock, [&] {
            return stop_.load() || next_ >= results_.size() || next_ < handed_ + ahead;
          });
          if (stop_.load() || next_ >= results_.size()) return;
          r = next_++;
        }
        parts.clear();
        size_t bytes = 0;
        for (size_t k = 0; k < streams; ++k) {
          int64_t from = starts_[k * cuts + r], to = starts_[k * cuts + r + 1];
          if (to - from < 4) continue;
          parts.push_back(Part{from, to, lasts_[k * cuts + r]});
          bytes += static_cast<size_t>(to - from);
        }
        // (the merged records take no more room than the records they join)
        Result result;
        result.bytes.reserve(bytes);
        result.blockEnds.reserve(bytes / kOutputBlock + 1);
        collect.into = &result;
        group.Open(parts, kRangeReadBudget);
        if (!group.SortJoin(output, &result.taken)) return;
        output.Flush();
        result.ready = true;
        {
          std::lock_guard lock(mutex_);
          results_[r] = std::move(result);
        }
        finished_.notify_one();
      }
    } catch (const std::bad_alloc&) {
      {
        std::lock_guard lock(mutex_);
        failed_ = true;
        stop_.store(true);
      }
      finished_.notify_one();
    }
  }

  Conversion& c_;
  const Tuning& tuning_;
  Store& in_;
  const Level& level_;
  const size_t workers_;
  std::vector<uint32_t> bounds_;  // the first tick of each range but the first
  // For stream k, range r: its piece from starts_[k * cuts + r] to starts_[k * cuts + r + 1],
  // read after a record at tick lasts_[k * cuts + r].
  std::vector<int64_t> starts_;
  std::vector<uint32_t> lasts_;

  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::atomic<bool> stop_{false};
  std::vector<Result> results_;
  size_t next_ = 0;    // the next range to merge
  size_t handed_ = 0;  // ranges handed on
  bool failed_ = false;
};

// The merge in ranges where it pays: 1, 0 or -1 as MergeInPasses, and -3 when the plain merge
// is to do it.
int MergeInRanges(Conversion& c, const Tuning& tuning, Store& in, const Level& level, Store* out,
                  pipeline::Sink* next, uint32_t songLength, uint32_t flushes) {
  // The calling thread keeps the keys and the clock; the re-timing has one of the threads.
  if (c.activeThreads < 3 || level.Count() == 0) return -3;
  RangeMerge ranges(c, tuning, in, level, c.activeThreads - 1);
  if (!ranges.Plan()) return -3;
  return ranges.Run(out, next, songLength, flushes);
}

// The fewest streams a group of a pass on threads merges.
constexpr size_t kMinPassGroup = 64;

// MergeInPasses with the groups of a pass merged side by side, as many at once as there are
// threads, each into a store of its own (in memory, within a share of a budget), which the
// calling thread then appends to the event store in order: the same streams, byte for byte.
int MergeInPassesOnThreads(Conversion& c, const Tuning& tuning, Store& events, Level& level,
                           std::vector<Region>& merged, size_t groupStreams, size_t workers) {
  if (c.host.AbortRequested()) return 0;
  std::atomic<bool> stop{false};
  int64_t at = level.fileSize;
  while (level.Count() > groupStreams) {
    // Groups as small as keeps every thread busy, down to a floor: the streams fewer threads
    // would merge in big groups, each thread merges in a smaller one. (Streams merged in any
    // groups of neighbours give the same bytes.)
    const size_t perGroup =
        std::min(std::max((level.Count() + workers - 1) / workers, kMinPassGroup), groupStreams);
    const size_t groups = (level.Count() + perGroup - 1) / perGroup;
    // The read buffers of the groups merged at once share what four groups would have.
    const size_t readBudget = std::min(kReadBudget, 4 * kReadBudget / std::min(groups, workers));
    std::vector<Region> next;
    int64_t written = 0;  // bytes of this pass appended
    for (size_t g0 = 0; g0 < groups; g0 += workers) {
      const size_t n = std::min(workers, groups - g0);
      MemoryBudget budget(static_cast<int64_t>(n) * (4 << 20));
      std::vector<std::unique_ptr<Store>> stores;
      for (size_t i = 0; i < n; ++i) stores.push_back(std::make_unique<Store>(budget));
      std::atomic<bool> failed{false};
      bool done = OnThreads(
          n, stop,
          [&](size_t i) {
            KeyPoll keys(stop, tuning);
            Group group(c, events, keys);
            const size_t first = (g0 + i) * perGroup;
            group.Open(level, first, std::min(perGroup, level.Count() - first), readBudget);
            Output o{stores[i].get(), keys};
            if (!group.Copy(o)) return;
            o.Flush();
            if (o.failed || !stores[i]->Finish()) failed.store(true);
          },
          &c);
      if (!done) {
        events.Finish();
        return 0;
      }
      if (failed.load()) return -1;
      for (auto& store : stores) {
        const int64_t start = at + written;
        bool read = store->ForEachPiece([&](const uint8_t* data, size_t size) {
          if (!events.Append(data, size)) return false;
          written += static_cast<int64_t>(size);
          return true;
        });
        if (!read) return -1;
        next.push_back(Region{start, at + written});
        store.reset();
      }
      if (c.host.AbortRequested()) {
        events.Finish();
        return 0;
      }
    }
    bool closed = events.Finish();
    if (!closed) return -1;
    at += written;
    merged = std::move(next);
    level.merged = &merged;
  }
  return 1;
}

// The merge was stopped by the user: that is why the conversion fails.
int Stopped(Conversion& c, int result) {
  if (c.failure == midifile::Failure::kNone) c.failure = midifile::Failure::kStopped;
  return result;
}

// The end of the merge: 1, or 0 when the merged store failed (the host has been told).
int Finished(Conversion& c, midifile::Storage& work, Store* out, bool failed) {
  bool closed = out == nullptr || out->Finish();
  if (failed || !closed) {
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kMerged), out->Error());
    return 0;
  }
  return 1;
}

// Phase 2: merges the tracks into the merged store (where the storage keeps one), and hands the
// merged records to `next` as they are made (block by block, whole records only).
int Merge(Conversion& c, const Tuning& tuning, pipeline::Sink* next) {
  midifile::Phase1& p = c.p1;
  midifile::Storage& work = c.storage;
  Store* out = nullptr;
  if (work.Keeps(Slot::kMerged)) {
    out = work.Create(Slot::kMerged);
    if (out == nullptr) {
      midifile::FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kMerged), work.Error());
      return 0;
    }
  }
  Store* events = work.Get(Slot::kEvents);
  if (events == nullptr) {
    midifile::Fail(c, midifile::Failure::kCannotWrite, Notice::kCannotRead,
                   work.Name(Slot::kEvents));
    return 0;
  }
  Store& in = *events;
  int64_t size = in.Size();
  char lengthField[midifile::kLengthFieldSize] = {};
  in.ReadAt(0, lengthField, sizeof lengthField);
  uint32_t songLength =
      static_cast<uint32_t>(midifile::ReadDigits(lengthField, midifile::kLengthFieldSize));

  KeyPoll poll(c.host, tuning);
  Output merged{out, poll};
  Group group(c, in, poll);
  c.host.Phase(midifile::PhaseLabel::kMerge);
  midifile::ResetClockDisplay(c);
  bool failed = out != nullptr &&
                !out->Append(midifile::kHeaderTemplate.data(), midifile::kHeaderTemplate.size());
  midifile::ShowClock(c, 0);
  auto stop = [&] {
    ClearPhaseLabel(c);
    merged.next = nullptr;  // what is merged so far stays in its store, and goes no further
    merged.Flush();
    if (out != nullptr) out->Finish();
    return 0;
  };

  Level level{&p.trackEnds, nullptr, size};
  std::vector<Region> streams;
  const size_t groupStreams = std::max<size_t>(tuning.groupStreams, 2);
  int passes =
      c.activeThreads >= 3 && level.Count() > groupStreams
          ? MergeInPassesOnThreads(c, tuning, in, level, streams, groupStreams, c.activeThreads - 1)
          : MergeInPasses(in, group, poll, level, streams, groupStreams);
  if (passes == 0) return Stopped(c, stop());
  if (passes < 0) {
    stop();
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kEvents), in.Error());
    return 0;
  }
  switch (MergeInRanges(c, tuning, in, level, out, next, songLength, p.flushCount)) {
    case 1:
      return Finished(c, work, out, failed);
    case 0:
      return Stopped(c, stop());
    case -1:
      return Finished(c, work, out, true);
    default:
      break;
  }
  group.Open(level, 0, level.Count());
  merged.next = next;
  if (c.host.ShowsClock() && !tuning.sortedAlways) {
    if (!group.Join(merged, songLength, p.flushCount)) return Stopped(c, stop());
  } else {
    // Nothing shows the clock on the way: only the last one is counted.
    uint64_t taken = 0;
    if (!group.SortJoin(merged, &taken)) return Stopped(c, stop());
    midifile::ShowClock(c, ClockAfter(taken, songLength, p.flushCount));
  }
  merged.Flush();
  return Finished(c, work, out, failed || merged.failed);
}

// The tempo map in tick order. Each track's entries are in tick order already; where the tick
// falls, another track's entries begin. Those runs are merged, earlier runs first at equal
// ticks, so entries at one tick apply in file order and the last one wins.
class TempoMap {
 public:
  bool Open(Store& f) {
    file_ = &f;
    size_ = f.Size();
    // Find where the runs begin.
    int64_t pos = 0;
    uint32_t lastTick = 0;
    bool first = true;
    Entry e;
    while (ReadEntry(pos, e)) {
      if (first || e.tick < lastTick) runs_.push_back(Run{pos, 0});
      first = false;
      lastTick = e.tick;
      pos += e.size;
    }
    end_ = pos;  // a cut entry at the end is not read
    for (size_t i = 0; i < runs_.size(); ++i) {
      runs_[i].end = i + 1 < runs_.size() ? runs_[i + 1].pos : end_;
      Advance(i);
    }
    return true;
  }
  bool Empty() const { return heap_.empty(); }
  uint32_t NextTick() const { return heads_[Top()].tick; }
  // Takes the next entry in tick order.
  uint32_t Take() {
    size_t run = Top();
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.pop_back();
    uint32_t tempo = heads_[run].tempo;
    Advance(run);
    return tempo;
  }

 private:
  struct Entry {
    uint32_t tick = 0, tempo = 0;
    int size = 0;
  };
  struct Run {
    int64_t pos, end;
  };
  size_t Top() const { return static_cast<uint32_t>(heap_.front()); }

  bool ReadEntry(int64_t pos, Entry& e) {
    char text[midifile::kWideTempoEntrySize];
    if (pos + midifile::kTempoEntrySize > size_) return false;
    if (file_->ReadAt(pos, text, midifile::kTempoEntrySize) != midifile::kTempoEntrySize)
      return false;
    e.size = midifile::ParseTempoEntry(text, e.tick, e.tempo);
    if (e.size == midifile::kWideTempoEntrySize) {
      if (pos + e.size > size_ ||
          file_->ReadAt(pos, text, midifile::kWideTempoEntrySize) != midifile::kWideTempoEntrySize)
        return false;
      midifile::ParseWideTempoEntry(text, e.tick, e.tempo);
    }
    return true;
  }
  void Advance(size_t run) {
    Run& r = runs_[run];
    if (heads_.size() < runs_.size()) heads_.resize(runs_.size());
    Entry e;
    if (r.pos >= r.end || !ReadEntry(r.pos, e)) return;
    r.pos += e.size;
    heads_[run] = e;
    heap_.push_back(static_cast<uint64_t>(e.tick) << 32 | run);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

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
  void Start(Store& tempoFile) {
    map_.Open(tempoFile);
    while (!map_.Empty() && map_.NextTick() == 0) tempo_ = map_.Take();
    nextTempoTick_ = NextTempoTick();
    uint8_t header[midifile::kHeaderSize];
    std::memcpy(header, midifile::kHeaderTemplate.data(), sizeof header);
    Write(header, sizeof header);
  }

  void Put(uint8_t* data, size_t n) override {
    // The state in locals while the block's records are re-timed: the remainder carried from
    // record to record is the loop's chain, and a store to a member and a load back would make
    // it twice as long.
    double remainder = time_.TimeRemainder;
    uint32_t eventTime = static_cast<uint32_t>(time_.EventTime), tempo = tempo_;
    uint64_t total = total_, previous = previousTick_, nextTempo = nextTempoTick_;
    auto advance = [&](uint32_t ticks) {
      if (ticks == 0) return;
      int64_t units = miditime::TicksToUnits(time_, ticks, division_, tempo, remainder);
      eventTime += static_cast<uint32_t>(static_cast<uint64_t>(units));
      total += static_cast<uint64_t>(units);
    };
    for (size_t at = 0; at + midifile::kRecordHeadSize <= n;) {
      uint8_t* rec = data + at;
      uint64_t t = Unwrap(midifile::UnpackTime24(rec), previous);
      // Tempo changes take effect at their own tick: the interval (less than 2^24 ticks) is
      // converted piece by piece, each piece at the tempo in force over it.
      uint64_t from = previous;
      while (nextTempo <= t) [[unlikely]] {
          uint64_t at_tick = std::max<uint64_t>(nextTempo, from);
          advance(static_cast<uint32_t>(at_tick - from));
          from = at_tick;
          tempo = map_.Take();
          nextTempo = NextTempoTick();
        }
      advance(static_cast<uint32_t>(t - from));
      previous = t;
      midifile::PackTime24(rec, eventTime);
      at += midifile::kRecordHeadSize + rec[3];
    }
    time_.TimeRemainder = remainder;
    time_.EventTime = static_cast<int32_t>(eventTime);
    tempo_ = tempo;
    total_ = total;
    previousTick_ = previous;
    nextTempoTick_ = nextTempo;
    Write(data, n);
  }

  // Writes the song length into the header and closes the file; false when a write failed.
  bool Finish() {
    char field[midifile::kLengthFieldSize];
    midifile::FormatLengthField(SongLength(), field);
    if (!out_.WriteAt(0, field, sizeof field)) failed_ = true;
    return out_.Finish() && !failed_;
  }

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

// A merged block with its longest last record.
constexpr size_t kMaxBlock = kOutputBlock + kMaxRecord + kCopySlack;

}  // namespace

int MergeTracks(Conversion& c, const Tuning& tuning) {
  return Merge(c, tuning, nullptr);
}

int MergeFormat1(Conversion& c, pipeline::Sink* compressed, const Tuning& tuning) {
  midifile::Storage& work = c.storage;
  Store* tempoFile = work.Get(Slot::kTempo);
  if (tempoFile == nullptr) {
    midifile::Fail(c, midifile::Failure::kCannotWrite, Notice::kCannotRead,
                   work.Name(Slot::kTempo));
    return 0;
  }
  // The re-timed file takes the event file's place once complete: until then that holds what
  // phase 1 wrote, which the merge reads, and which an aborted merge leaves.
  Store* retimed = work.Create(Slot::kRetimed);
  if (retimed == nullptr) {
    midifile::FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kEvents), work.Error());
    return 0;
  }
  auto discard = [&] {
    work.Drop(Slot::kRetimed);
    return 0;
  };

  // The merge runs here (it shows the clock and tests the keys); with more threads the
  // re-timing and then the compression run on threads of their own.
  Retimer retimer(c, *retimed);
  const unsigned threads = std::max(c.activeThreads, 1u);
  std::optional<pipeline::Relay> toCompressor, toRetimer;
  if (compressed && threads >= 3) toCompressor.emplace(*compressed, kMaxBlock);
  retimer.HandTo(toCompressor ? &*toCompressor : compressed);
  retimer.Start(*tempoFile);
  if (threads >= 2) toRetimer.emplace(retimer, kMaxBlock);
  int merged = Merge(c, tuning, toRetimer ? static_cast<pipeline::Sink*>(&*toRetimer) : &retimer);
  // Every block handed on has been taken once these are gone.
  toRetimer.reset();
  toCompressor.reset();
  if (merged == 0) return discard();

  c.host.Phase(midifile::PhaseLabel::kRetime);
  midifile::ResetClockDisplay(c);
  bool written = retimer.Finish();
  const int error = retimed->Error();
  c.time = retimer.Time();
  c.songLength = retimer.SongLength();
  c.tempo = retimer.Tempo();
  midifile::ShowClock(c, static_cast<uint32_t>(c.time.EventTime));
  if (!written || !work.Move(Slot::kRetimed, Slot::kEvents)) {
    discard();
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kEvents),
                        written ? work.Error() : error);
    return 0;
  }
  work.Drop(Slot::kTempo);
  work.Drop(Slot::kMerged);
  ClearPhaseLabel(c);
  return 1;
}

}  // namespace mf1to0
