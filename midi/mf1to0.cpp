#include "midi/mf1to0.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "midi/records.h"
#include "midi/tempomap.h"

namespace mf1to0 {
namespace {

using midifile::Conversion;
using platform::File;

constexpr int kMaxRecord = midifile::kRecordHeadSize + midifile::kMaxRecordData;

// Read buffers of all streams together; a stream shorter than its share gets only its length,
// and what it leaves goes to the longer ones.
constexpr size_t kStreamArena = 4u << 20;
constexpr size_t kMaxStreamBuffer = 64u << 10;
constexpr size_t kMinStreamBuffer = 64;
// A buffer this large is filled again once half read (few reads, wide windows); a smaller one
// only when its next record is not held (few reads).
constexpr uint32_t kEagerRefill = 4u << 10;
// Records larger than their stream's buffer (only with very many streams) are read into an
// area of their own.
constexpr uint32_t kLargeRecordArea = 64u << 10;

// The merge sorts the records of a window of times at once: a counting sort on the time within
// the window, one bucket per tick, so a window spans at most this many ticks...
constexpr uint32_t kMaxWindow = 1u << 16;
// ... and holds at most this many records, which keeps a window's records, their order and
// its buckets in the core's own cache.
constexpr uint32_t kWindowRecords = 1u << 15;
constexpr uint32_t kFirstWindow = 1u << 12;
// Below this many streams in a window they are put in order by sorting, above it through a
// bit per stream.
constexpr size_t kFewStreams = 64;
// Record heads hold the low 24 bits of a tick; the merge orders by full ticks, which stay
// below kNoTime.
constexpr uint32_t kNoTime = UINT32_MAX;
constexpr uint32_t kTickWrap = 1u << 24;
constexpr uint32_t kLowTickBits = kTickWrap - 1;
// Data is copied in blocks of 16 bytes, so what is copied from and to has this much room beyond.
constexpr uint32_t kCopySlack = 16;
constexpr size_t kOutputBlock = 64u << 10;

// The full tick of a record whose head holds the low 24 bits t, read after a record at full
// tick `last` of the same stream: a time lower than that one's low bits has wrapped. Records
// of one track are less than 2^24 ticks apart, so one wrap at most lies between them.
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

// Bytes 0..3 of a record head as one number: the time in the upper 24 bits, the count below.
inline uint32_t RecordHead(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One track's records, read through a buffer of its own (a slice of an arena), so that
// reading many interleaved streams costs no seek per record.
struct Stream {
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  uint32_t cur = 0;       // buffer offset of the next record
  uint32_t len = 0;       // bytes held
  int64_t bufStart = 0;   // file offset of buf[0]
  int64_t end = 0;        // where the stream ends
  uint32_t lastTime = 0;  // full tick of the last record taken
  uint32_t nextTime = 0;  // full tick of the record at the cursor

  // Whether the buffer holds the rest of the stream.
  bool Whole() const { return bufStart + len >= end; }
  // The stream ends at buffer offset p.
  void EndAt(uint32_t p) {
    len = p;
    end = bufStart + p;
  }
  // Moves the unread bytes to the front and fills the buffer from the file.
  void Refill(File& in) {
    uint32_t keep = len - cur;
    std::memmove(buf, buf + cur, keep);
    bufStart += cur;
    cur = 0;
    len = keep;
    size_t want = static_cast<size_t>(std::min<int64_t>(cap, end - bufStart)) - keep;
    if (want == 0) return;
    size_t got = in.ReadAt(static_cast<long>(bufStart + keep), buf + keep, want);
    len += static_cast<uint32_t>(got);
    if (got < want) end = bufStart + len;  // the file holds less than the track table says
  }
  // Steps over n bytes, which may reach beyond the buffer (a record larger than it).
  void Skip(uint32_t n) {
    cur += n;
    if (cur > len) {
      bufStart += cur;
      cur = len = 0;
    }
  }
  // Whether the record at the cursor is held whole, or cannot be (it is larger than the
  // buffer).
  bool RecordHeld() const {
    uint32_t avail = len - cur;
    if (avail < 4) return false;
    uint32_t n = 4u + buf[cur + 3];
    return avail >= n || n > cap;
  }
  // Holds the record at the cursor as far as it can, and a large buffer at least half full
  // (the rest of the stream if less), and notes the time of the next record; false when the
  // stream has no more.
  bool Ready(File& in) {
    if (bufStart + cur >= end) return false;
    if (!Whole() && ((cap >= kEagerRefill && len - cur < cap / 2) || !RecordHeld())) Refill(in);
    if (len - cur < 3) return false;  // the buffer holds the rest of the stream then
    uint32_t t = StreamTick(midifile::UnpackTime24(buf + cur), lastTime);
    if (t == kNoTime) {
      EndAt(cur);
      return false;
    }
    nextTime = t;
    return true;
  }
};

// The largest share of the arena such that every stream gets its length or the share,
// whichever is less, within the arena.
size_t StreamShare(const std::vector<int64_t>& lengths) {
  auto need = [&](size_t share) {
    size_t sum = 0;
    for (int64_t l : lengths) sum += std::min(static_cast<size_t>(std::max<int64_t>(l, 0)), share);
    return sum;
  };
  size_t lo = kMinStreamBuffer, hi = kMaxStreamBuffer;
  if (need(hi) <= kStreamArena) return hi;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (need(mid) <= kStreamArena)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Whether the user wants the merge to stop (Esc or Tab in the interactive programs).
[[gnu::always_inline]] inline bool AbortRequested(Conversion& c) {
  return c.host.AbortRequested();
}

void ClearPhaseLabel(Conversion& c) {
  c.host.Phase(zolt::PhaseLabel::kCleared);
}

// The merged records, assembled in a block that goes to the file when full.
struct MergeOutput {
  File& out;
  // (written before it is read: left uninitialized, so that a short merge touches little)
  std::unique_ptr<uint8_t[]> block =
      std::make_unique_for_overwrite<uint8_t[]>(kOutputBlock + kMaxRecord + kCopySlack);
  size_t done = 0;  // bytes of finished records in the block
  bool failed = false;

  // Sends the finished records to the file.
  void Flush() {
    if (done > 0 && out.Write(block.get(), done) != done) failed = true;
    done = 0;
  }
};

// The streams of the merge and the state of its windows.
class Merge {
 public:
  Merge(Conversion& c, File& in, MergeOutput& out, uint32_t songLength, uint32_t flushes)
      : c_(c), in_(in), out_(out), songLength_(songLength), flushes_(flushes) {}

  // One stream per track that phase 1 ended, the first track included.
  void Open(int64_t size) {
    const std::vector<int64_t>& ends = c_.p1.trackEnds;
    size_t n = ends.size();
    std::vector<int64_t> lengths(n);
    size_t records = 0;  // at most: a record has 4 bytes or more, and one can be cut short
    for (size_t k = 0; k < n; ++k) {
      int64_t start = k == 0 ? midifile::kHeaderSize : ends[k - 1];
      lengths[k] = std::min<int64_t>(ends[k], size) - start;
      if (lengths[k] > 0) records += static_cast<size_t>(lengths[k]) / 4 + 1;
    }
    size_t share = StreamShare(lengths);
    size_t total = 0;
    for (int64_t l : lengths)
      total += std::min(static_cast<size_t>(std::max<int64_t>(l, 0)), share);
    largeBase_ = static_cast<uint32_t>(total);
    largeCap_ = share < static_cast<size_t>(kMaxRecord) ? kLargeRecordArea : 0;
    arena_.assign(total + largeCap_ + kCopySlack, 0);
    streams_.resize(n);
    streamBits_.assign((n + 63) / 64, 0);
    // Streams held whole that follow each other in the file follow each other in the arena
    // too: they are read at once (many short tracks cost few reads).
    size_t runFirst = 0, runBytes = 0;
    auto readRun = [&](size_t upto) {
      if (runBytes > 0) {
        const uint8_t* first = streams_[runFirst].buf;
        size_t got = in_.ReadAt(static_cast<long>(streams_[runFirst].bufStart),
                                streams_[runFirst].buf, runBytes);
        for (size_t j = runFirst; j < upto; ++j) {
          Stream& s = streams_[j];
          size_t from = static_cast<size_t>(s.buf - first);
          s.len = static_cast<uint32_t>(got > from ? std::min<size_t>(s.cap, got - from) : 0);
          if (s.len < s.cap) s.end = s.bufStart + s.len;  // the file holds less
        }
      }
      for (size_t j = runFirst; j < upto; ++j)
        if (streams_[j].Ready(in_)) Push(j);
      runFirst = upto;
      runBytes = 0;
    };
    for (size_t k = 0, at = 0; k < n; ++k) {
      Stream& s = streams_[k];
      s.buf = arena_.data() + at;
      s.cap = static_cast<uint32_t>(
          std::min(static_cast<size_t>(std::max<int64_t>(lengths[k], 0)), share));
      at += s.cap;
      s.bufStart = k == 0 ? midifile::kHeaderSize : ends[k - 1];
      s.end = s.bufStart + lengths[k];
      bool whole = s.cap > 0 && s.cap == lengths[k];
      if (!whole || runBytes == 0 ||
          s.bufStart != streams_[runFirst].bufStart + static_cast<int64_t>(runBytes))
        readRun(k);
      if (whole) runBytes += s.cap;
    }
    readRun(n);
    capacity_ = static_cast<uint32_t>(std::min<size_t>(kWindowRecords, records));
    at_ = std::make_unique_for_overwrite<uint32_t[]>(capacity_);
    delta_ = std::make_unique_for_overwrite<uint16_t[]>(capacity_);
    order_ = std::make_unique_for_overwrite<uint32_t[]>(capacity_);
  }

  // Merges everything; false when the user aborted.
  bool Run() {
    while (!heap_.empty()) {
      uint32_t t0 = static_cast<uint32_t>(heap_.front() >> 32);
      uint32_t t1 =
          static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(t0) + window_, kNoTime));
      TakeGroup(t1);
      bool ok = true;
      if (group_.size() == 1) {
        // One stream alone: its records up to the next of another stream, as they come.
        Taking k = Begin();
        ok = Drain(streams_[group_[0].stream], heap_.empty() ? kNoTime : Top(), k);
        if (ok) End(k);
        window_ = std::min(2 * window_, kMaxWindow);  // (the others may come closer)
      } else {
        if (buckets_.size() < window_)
          buckets_.resize(std::max<size_t>(window_, 2 * buckets_.size()));
        gathered_ = 0;
        largeFill_ = 0;
        cuts_.clear();
        for (Member& m : group_) {
          if (t1 > t0) {
            t1 = Gather(m, t0, t1);
          } else {  // t0 on its own: the rest need not gather
            m.first = gathered_;
            m.lastTime = streams_[m.stream].lastTime;
          }
        }
        uint32_t width = t1 - t0;
        ok = width > 0 ? Window(t0, width) : Alone(t0);
        std::fill_n(buckets_.begin(), window_, 0u);
        // The next window: about half as many records as fit, and when this one ended early
        // (a buffer ran out), not much wider than it.
        uint64_t w = static_cast<uint64_t>(width) * (capacity_ / 2) / std::max(taking_, 1u);
        if (width < window_) w = std::min<uint64_t>(w, 2 * static_cast<uint64_t>(width));
        window_ = static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, kMaxWindow));
      }
      if (!ok) return false;
      for (const Member& m : group_)
        if (streams_[m.stream].Ready(in_)) Push(m.stream);
    }
    return true;
  }

 private:
  struct Member {
    uint32_t stream;
    uint32_t first = 0;     // its first gathered record
    uint32_t lastTime = 0;  // the stream's before the window
    int64_t largeAt = -1;   // where a record gathered into the large-record area (its only
                            // one) lies in the file
  };
  // The state of the output while records are taken, kept in locals: the key test is a call
  // that could change anything in memory.
  struct Taking {
    uint8_t* block;
    size_t done;
    uint32_t fill;     // data bytes gathered for the record after the finished ones
    uint32_t taken;    // records taken
    uint32_t current;  // the full tick they carry, kNoTime before the first
  };

  // The progress clock after `taken` records: the song length shared out over phase 1's
  // flushes. A whole mean time per record would stand at 0 for files with more records than
  // time units; the product is formed first, in 64 bits.
  uint32_t Progress(uint32_t taken) const {
    if (flushes_ == 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(taken) * songLength_ / flushes_);
  }
  uint32_t Top() const { return static_cast<uint32_t>(heap_.front() >> 32); }
  void Push(size_t k) {
    heap_.push_back(static_cast<uint64_t>(streams_[k].nextTime) << 32 | k);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  // The streams whose next record comes before t1, in stream order.
  void TakeGroup(uint32_t t1) {
    ids_.clear();
    while (!heap_.empty() && Top() < t1) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      ids_.push_back(static_cast<uint32_t>(heap_.back()));
      heap_.pop_back();
    }
    group_.clear();
    if (ids_.size() < kFewStreams) {
      std::sort(ids_.begin(), ids_.end());
      for (uint32_t k : ids_) group_.push_back(Member{k});
      return;
    }
    for (uint32_t k : ids_) streamBits_[k >> 6] |= uint64_t{1} << (k & 63);
    for (size_t w = 0; w < streamBits_.size(); ++w) {
      for (uint64_t bits = streamBits_[w]; bits != 0; bits &= bits - 1)
        group_.push_back(Member{static_cast<uint32_t>(w * 64 + std::countr_zero(bits))});
      streamBits_[w] = 0;
    }
  }

  Taking Begin() const { return Taking{out_.block.get(), out_.done, 0, taken_, kNoTime}; }
  // Writes the record gathered for the current time.
  void Finish(Taking& k) {
    midifile::PackRecordHead(c_.host, k.block + k.done, k.current, static_cast<uint16_t>(k.fill));
    k.done += midifile::kRecordHeadSize + k.fill;
    k.fill = 0;
    if (k.done >= kOutputBlock) {
      out_.done = k.done;
      out_.Flush();
      k.done = 0;
    }
  }
  // The current time is complete.
  void EndTime(Taking& k) {
    if (k.fill > 0) Finish(k);
    midifile::ShowClock(c_, Progress(k.taken));
  }
  void Time(Taking& k, uint32_t t) {
    if (t == k.current) return;
    if (k.current != kNoTime) EndTime(k);
    k.current = t;
  }
  // Takes one record's data (kCopySlack bytes readable beyond it): a merged record never
  // exceeds 255 data bytes, and one input record's data is never split.
  void Take(Taking& k, const uint8_t* data, uint32_t n) {
    ++k.taken;
    if (k.fill + n > midifile::kMaxRecordData) Finish(k);
    uint8_t* to = k.block + k.done + midifile::kRecordHeadSize + k.fill;
    // In blocks of 16 bytes: most data is a few bytes, and a block loop beats a string move
    // for the rest.
    std::memcpy(to, data, 16);
    for (uint32_t i = 16; i < n; i += 16) std::memcpy(to + i, data + i, 16);
    k.fill += n;
  }
  void End(Taking& k) {
    if (k.current != kNoTime) EndTime(k);
    Stop(k);
  }
  // Keeps what is finished (also when the user aborts: the record being gathered is dropped).
  void Stop(const Taking& k) {
    out_.done = k.done;
    taken_ = k.taken;
  }

  // Takes the stream's records before t1 as they come.
  bool Drain(Stream& s, uint32_t t1, Taking& k) {
    while (s.bufStart + s.cur < s.end) {
      if (!s.Whole() && !s.RecordHeld()) s.Refill(in_);
      uint32_t avail = s.len - s.cur;
      if (avail < 3) break;
      const uint8_t* rec = s.buf + s.cur;
      uint32_t t = StreamTick(midifile::UnpackTime24(rec), s.lastTime);
      if (t == kNoTime) {
        s.EndAt(s.cur);
        break;
      }
      if (t >= t1) break;
      Time(k, t);
      if (AbortRequested(c_)) {
        Stop(k);
        return false;
      }
      uint32_t n = avail >= 4 ? 4u + rec[3] : 5u;
      if (avail < n) {
        // Cut short by the end of the stream: tried, but not taken; or larger than the
        // buffer: read on its own.
        if (s.Whole() || s.bufStart + s.cur + n > s.end ||
            in_.ReadAt(static_cast<long>(s.bufStart + s.cur), scratch_, n) != n) {
          s.EndAt(s.cur);
          break;
        }
        rec = scratch_;
      }
      Take(k, rec + midifile::kRecordHeadSize, n - midifile::kRecordHeadSize);
      s.lastTime = t;
      s.Skip(n);
    }
    return true;
  }

  // Gathers the records before t1 of a member of the window (arena offset, time from t0) and
  // counts them into the buckets; moves the cursor past them. Returns t1, lowered to the time
  // of the first record that the buffer does not hold whole or that finds the gathering full.
  uint32_t Gather(Member& m, uint32_t t0, uint32_t t1) {
    Stream& s = streams_[m.stream];
    m.first = gathered_;
    m.lastTime = s.lastTime;
    const uint8_t* b = s.buf;
    const uint32_t held = s.len, base = static_cast<uint32_t>(s.buf - arena_.data()),
                   cap = capacity_;
    uint32_t* at = at_.get();
    uint16_t* delta = delta_.get();
    uint32_t* buckets = buckets_.data();
    uint32_t p = s.cur, last = s.lastTime, g = gathered_;
    bool edge = false;  // stopped at a record not held whole
    for (;;) {
      uint32_t avail = held - p;
      if (avail < 4) {
        edge = true;
        break;
      }
      uint32_t h = RecordHead(b + p), n = 4 + (h & 0xFF);
      if (avail < n) {
        edge = true;
        break;
      }
      uint32_t t = StreamTick(h >> 8, last);
      if (t == kNoTime) {
        s.EndAt(p);
        break;
      }
      if (t >= t1) break;
      if (g == cap) {
        t1 = t;
        break;
      }
      at[g] = base + p;
      delta[g] = static_cast<uint16_t>(t - t0);
      ++g;
      ++buckets[t - t0];
      last = t;
      p += n;
    }
    s.cur = p;
    s.lastTime = last;
    gathered_ = g;
    return edge ? Edge(m, s, t0, t1) : t1;
  }

  // The record at the member's cursor, which the buffer does not hold whole: the window ends
  // before it (returns t1 lowered), or it is gathered: a record cut short by the end of the
  // stream (it is tried, a key test, but not taken), or (at the cursor of the window, where
  // the buffer holds what it can) one larger than the buffer, read into the large-record area.
  uint32_t Edge(Member& m, Stream& s, uint32_t t0, uint32_t t1) {
    uint32_t p = s.cur, avail = s.len - p;
    bool whole = s.Whole();
    if (avail < 3) {
      // Less than a time left, and not the stream's end: only after records of this window
      // (at the window's cursor the buffer holds a record head), and the next time is at
      // least theirs.
      return whole ? t1 : std::min(t1, std::max(s.lastTime, t0));
    }
    uint32_t t = StreamTick(midifile::UnpackTime24(s.buf + p), s.lastTime);
    if (t == kNoTime) {
      s.EndAt(p);
      return t1;
    }
    if (t >= t1) return t1;
    if ((!whole && gathered_ > m.first) || gathered_ == capacity_) return t;  // no room
    uint32_t n = avail >= 4 ? 4u + s.buf[p + 3] : 5u;
    bool cut = whole || s.bufStart + p + n > s.end;
    uint32_t place = static_cast<uint32_t>(s.buf - arena_.data()) + p;
    if (!cut) {
      if (largeFill_ + n > largeCap_) return t;
      place = largeBase_ + largeFill_;
      if (in_.ReadAt(static_cast<long>(s.bufStart + p), arena_.data() + place, n) != n) {
        place = static_cast<uint32_t>(s.buf - arena_.data()) + p;
        cut = true;  // as if the stream ended inside it
      }
    }
    at_[gathered_] = place;
    delta_[gathered_] = static_cast<uint16_t>(t - t0);
    ++buckets_[t - t0];
    s.lastTime = t;
    if (cut) {
      cuts_.push_back(gathered_++);
      s.EndAt(s.len);
      s.cur = s.len;
      return t1;
    }
    ++gathered_;
    // The buffer goes on after the large record; the next record's time bounds the window
    // like that of a record not held whole.
    largeFill_ += n;
    m.largeAt = s.bufStart + p;
    s.bufStart += p + n;
    s.cur = s.len = 0;
    s.Refill(in_);
    if (s.len < 3) return t1;  // (the stream's end)
    uint32_t next = StreamTick(midifile::UnpackTime24(s.buf), t);
    if (next != kNoTime) return std::min(t1, next);
    s.EndAt(0);
    return t1;
  }

  // Puts the cursor back at a file offset, the buffer to be filled again.
  static void Rewind(Stream& s, int64_t at) {
    s.bufStart = at;
    s.cur = s.len = 0;
  }
  // Where a member's gathered records end.
  uint32_t EndOf(size_t j) const { return j + 1 < group_.size() ? group_[j + 1].first : gathered_; }

  // The gathered records before t0 + width sorted by time, stably (streams in order, each in
  // file order), then taken.
  bool Window(uint32_t t0, uint32_t width) {
    const uint32_t* at = at_.get();
    const uint16_t* delta = delta_.get();
    uint32_t* next = buckets_.data();
    uint32_t* order = order_.get();
    // Records gathered before the window was cut shorter stay for the next one.
    for (size_t j = 0; j < group_.size(); ++j) {
      const Member& m = group_[j];
      Stream& s = streams_[m.stream];
      uint32_t end = EndOf(j), g = end;
      while (g > m.first && delta[g - 1] >= width) --g;
      if (g == end) continue;
      if (m.largeAt >= 0)
        Rewind(s, m.largeAt);
      else
        s.cur = at[g] - static_cast<uint32_t>(s.buf - arena_.data());
      s.lastTime = g > m.first ? t0 + delta[g - 1] : m.lastTime;
    }
    // The buckets become the first places of their times.
    uint32_t total = 0;
    for (uint32_t d = 0; d < width; ++d) {
      uint32_t count = next[d];
      next[d] = total;
      total += count;
    }
    taking_ = total;
    cutPlaces_.clear();
    for (uint32_t g = 0, ci = 0;;) {
      uint32_t stop = ci < cuts_.size() ? cuts_[ci] : gathered_;
      for (; g < stop; ++g) {
        uint32_t d = delta[g];
        if (d < width) order[next[d]++] = at[g];
      }
      if (g == gathered_) break;
      if (delta[g] < width) {
        uint32_t place = next[delta[g]]++;
        order[place] = at[g];
        cutPlaces_.push_back(place);
      }
      ++g;
      ++ci;
    }
    std::sort(cutPlaces_.begin(), cutPlaces_.end());

    size_t nextCut = cutPlaces_.empty() ? SIZE_MAX : cutPlaces_[0], cutIndex = 0;
    const uint8_t* arena = arena_.data();
    Taking k = Begin();
    for (uint32_t i = 0; i < total; ++i) {
      const uint8_t* rec = arena + order[i];
      uint32_t h = RecordHead(rec);
      // The window spans less than 2^24 ticks: the low bits tell the full tick.
      Time(k, t0 + (((h >> 8) - t0) & kLowTickBits));
      if (AbortRequested(c_)) {
        Stop(k);
        return false;
      }
      if (i == nextCut) {  // tried, but there is no whole record to take
        nextCut = ++cutIndex < cutPlaces_.size() ? cutPlaces_[cutIndex] : SIZE_MAX;
        continue;
      }
      Take(k, rec + midifile::kRecordHeadSize, h & 0xFF);
    }
    End(k);
    return true;
  }

  // Time t0 on its own, for when its records are more than a window holds: each stream's
  // records at t0 in turn, read as they come.
  bool Alone(uint32_t t0) {
    // Nothing gathered is taken here: the cursors go back.
    for (size_t j = 0; j < group_.size(); ++j) {
      const Member& m = group_[j];
      Stream& s = streams_[m.stream];
      s.lastTime = m.lastTime;
      uint32_t end = EndOf(j);
      if (m.largeAt >= 0)
        Rewind(s, m.largeAt);
      else if (end > m.first)
        s.cur = at_[m.first] - static_cast<uint32_t>(s.buf - arena_.data());
    }
    Taking k = Begin();
    k.current = t0;
    for (const Member& m : group_) {
      Stream& s = streams_[m.stream];
      if (s.nextTime == t0 && !Drain(s, t0 + 1, k)) return false;
    }
    End(k);
    return true;
  }

  Conversion& c_;
  File& in_;
  MergeOutput& out_;
  uint32_t songLength_;
  uint32_t flushes_;
  uint32_t taken_ = 0;
  uint32_t window_ = kFirstWindow;
  uint32_t capacity_ = 0;  // records in one window
  uint32_t taking_ = 0;    // records of the last window
  std::vector<uint8_t> arena_;
  std::vector<Stream> streams_;
  uint32_t largeBase_ = 0, largeCap_ = 0, largeFill_ = 0;
  std::vector<uint64_t> heap_;  // next time << 32 | stream, the smallest on top
  std::vector<uint32_t> ids_;
  std::vector<uint64_t> streamBits_;
  std::vector<Member> group_;  // the streams of the window, in order
  // The window's records as gathered: arena offset and time from the window's start. These
  // and the order are written before they are read: left uninitialized.
  std::unique_ptr<uint32_t[]> at_;
  std::unique_ptr<uint16_t[]> delta_;
  uint32_t gathered_ = 0;
  std::vector<uint32_t> cuts_;         // gathered records cut short
  std::vector<uint32_t> buckets_;      // per tick of the window: records, then next places
  std::unique_ptr<uint32_t[]> order_;  // arena offsets of the window's records, merged
  std::vector<uint32_t> cutPlaces_;    // places in order_ of records cut short
  uint8_t scratch_[kMaxRecord + kCopySlack] = {};
};

}  // namespace

int MergeTracks(Conversion& c) {
  midifile::Phase1& p = c.p1;
  File out = c.dir.Open(midifile::kMergeBin, "wb+");
  if (!out.IsOpen()) {
    midifile::ReportFileFailure(c, "Cannot create", midifile::kMergeBin);
    return 0;
  }
  File in = c.dir.Open(midifile::kSontraBin, "rb");
  if (!in.IsOpen()) {
    out.Close();
    midifile::ReportFileFailure(c, "Cannot read", midifile::kSontraBin);
    return 0;
  }
  in.Seek(0, platform::Whence::kEnd);
  int64_t size = in.Tell();
  in.Seek(0, platform::Whence::kSet);
  char lengthField[midifile::kLengthFieldSize] = {};
  in.Read(lengthField, sizeof lengthField);
  uint32_t songLength =
      static_cast<uint32_t>(midifile::ReadDigits(lengthField, midifile::kLengthFieldSize));

  MergeOutput gathered{out};
  Merge merge(c, in, gathered, songLength, p.flushCount);
  merge.Open(size);

  c.host.Phase(zolt::PhaseLabel::kMerge);
  ResetClockDisplay(c);
  bool failed = !out.Write(midifile::kHeaderTemplate);
  midifile::ShowClock(c, 0);
  if (!merge.Run()) {
    ClearPhaseLabel(c);
    gathered.Flush();
    out.Close();
    in.Close();
    return 0;
  }
  gathered.Flush();
  failed = failed || gathered.failed;
  bool closed = out.Close();
  in.Close();
  if (failed || !closed) {
    midifile::ReportFileFailure(c, "Cannot write", midifile::kMergeBin);
    return 0;
  }
  return 1;
}

namespace {

// The tempo map in tick order. Each track's entries are in tick order already; where the tick
// falls, another track's entries begin. Those runs are merged, earlier runs first at equal
// ticks, so entries at one tick apply in file order and the last one wins.
class TempoMap {
 public:
  bool Open(File& f) {
    file_ = &f;
    f.Seek(0, platform::Whence::kEnd);
    size_ = f.Tell();
    // Find where the runs begin.
    int64_t pos = 0;
    uint32_t lastTick = 0;
    bool first = true;
    Entry e;
    while (ReadEntry(pos, e)) {
      if (first || e.tick < lastTick) runs_.push_back(Run{pos, 0, 0});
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
    int pad;
  };
  size_t Top() const { return static_cast<uint32_t>(heap_.front()); }

  bool ReadEntry(int64_t pos, Entry& e) {
    char text[midifile::kWideTempoEntrySize];
    if (pos + midifile::kTempoEntrySize > size_) return false;
    if (file_->ReadAt(static_cast<long>(pos), text, midifile::kTempoEntrySize) !=
        midifile::kTempoEntrySize)
      return false;
    e.size = midifile::ParseTempoEntry(text, e.tick, e.tempo);
    if (e.size == midifile::kWideTempoEntrySize) {
      if (pos + e.size > size_ ||
          file_->ReadAt(static_cast<long>(pos), text, midifile::kWideTempoEntrySize) !=
              midifile::kWideTempoEntrySize)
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

  File* file_ = nullptr;
  int64_t size_ = 0, end_ = 0;
  std::vector<Run> runs_;
  std::vector<Entry> heads_;
  std::vector<uint64_t> heap_;
};

}  // namespace

int Retime(Conversion& c) {
  c.host.Phase(zolt::PhaseLabel::kRetime);
  File tempoFile = c.dir.Open(midifile::kTempoBin, "rb");
  if (!tempoFile.IsOpen()) {
    midifile::ReportFileFailure(c, "Cannot read", midifile::kTempoBin);
    return 0;
  }
  File merged = c.dir.Open(midifile::kMergeBin, "rb");
  if (!merged.IsOpen()) {
    midifile::ReportFileFailure(c, "Cannot read", midifile::kMergeBin);
    return 0;
  }
  File out = c.dir.Open(midifile::kSontraBin, "wb+");
  if (!out.IsOpen()) {
    midifile::ReportFileFailure(c, "Cannot create", midifile::kSontraBin);
    return 0;
  }
  c.time.TimeRemainder = 0.0;
  c.tempo = 500000;
  c.time.EventTime = 0;
  uint64_t previousTick = 0;  // full tick: the merged times never go down, so they unwrap
  TempoMap map;
  map.Open(tempoFile);
  // Entries at tick 0 are in force from the first record on.
  while (!map.Empty() && map.NextTick() == 0) c.tempo = map.Take();

  merged.Seek(midifile::kHeaderSize, platform::Whence::kSet);
  bool failed = !out.Write(midifile::kHeaderTemplate);
  midifile::ResetClockDisplay(c);

  std::vector<uint8_t> buf(64 * 1024 + kMaxRecord);
  size_t tail = 0;
  uint64_t processed = 0, nextClock = 0;
  auto advance = [&](uint32_t ticks) {
    if (ticks == 0) return;
    int32_t units = miditime::TicksToTime(c.time, ticks, c.division, c.tempo);
    c.time.EventTime = static_cast<int32_t>(static_cast<uint32_t>(c.time.EventTime) +
                                            static_cast<uint32_t>(units));
  };
  for (;;) {
    size_t got = merged.Read(buf.data() + tail, buf.size() - tail);
    if (got == 0) break;
    size_t avail = tail + got, at = 0;
    while (at < avail) {
      if (AbortRequested(c)) {
        ClearPhaseLabel(c);
        return 0;
      }
      if (avail - at < 4 || avail - at < 4u + buf[at + 3]) break;
      const uint8_t* rec = buf.data() + at;
      int len = rec[3];
      uint64_t t = Unwrap(midifile::UnpackTime24(rec), previousTick);
      // Tempo changes take effect at their own tick: the interval (less than 2^24 ticks) is
      // converted piece by piece, each piece at the tempo in force over it.
      uint64_t from = previousTick;
      while (!map.Empty() && map.NextTick() <= t) {
        uint64_t at_tick = std::max<uint64_t>(map.NextTick(), from);
        advance(static_cast<uint32_t>(at_tick - from));
        from = at_tick;
        c.tempo = map.Take();
      }
      advance(static_cast<uint32_t>(t - from));
      previousTick = t;
      uint8_t head[4];
      midifile::PackRecordHead(c.host, head, static_cast<uint32_t>(c.time.EventTime),
                               static_cast<uint16_t>(len));
      size_t n = 4 + static_cast<size_t>(len);
      if (out.Write(head, 4) != 4 || out.Write(rec + 4, static_cast<size_t>(len)) != n - 4)
        failed = true;
      at += n;
      processed += n;
      if (processed >= nextClock) {
        midifile::ShowClock(c, static_cast<uint32_t>(c.time.EventTime));
        nextClock = processed + 512;
      }
    }
    tail = avail - at;
    std::memmove(buf.data(), buf.data() + at, tail);
  }
  // A record cut short at the end of the merged file is dropped.
  midifile::ShowClock(c, static_cast<uint32_t>(c.time.EventTime));
  char field[midifile::kLengthFieldSize];
  midifile::FormatLengthField(static_cast<uint32_t>(c.time.EventTime), field);
  if (!out.Seek(0, platform::Whence::kSet) || out.Write(field, sizeof field) != sizeof field)
    failed = true;
  bool closed = out.Close();
  merged.Close();
  tempoFile.Close();
  if (failed || !closed) {
    midifile::ReportFileFailure(c, "Cannot write", midifile::kSontraBin);
    return 0;
  }
  c.dir.Delete(midifile::kTempoBin);
  c.dir.Delete(midifile::kMergeBin);
  ClearPhaseLabel(c);
  return 1;
}

int MergeFormat1(Conversion& c) {
  if (MergeTracks(c) == 0) return 0;
  return Retime(c);
}

}  // namespace mf1to0
