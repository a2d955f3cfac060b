// The track merge: the streams of a level merged through a tree of losers, into one stream
// for a later pass or into the merged records, the records of one tick joined.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "midi/mf1to0_internal.h"

namespace mf1to0::detail {
namespace {

// Copies a record's n bytes in blocks of 16 (kCopySlack readable and writable beyond): most
// records are a few bytes, and a block loop beats a string move for the rest.
inline void CopyRecordBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  std::memcpy(to, from, 16);
  for (uint32_t i = 16; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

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

}  // namespace

void Group::Open(const Level& level, size_t first, size_t count, size_t readBudget) {
  parts_.resize(count);
  for (size_t k = 0; k < count; ++k) {
    Region r = level[first + k];
    parts_[k] = Part{r.start, r.end, 0};
  }
  Open(parts_, readBudget);
}

void Group::Open(const std::vector<Part>& parts, size_t readBudget) {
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

bool Group::Join(Output& out, uint32_t songLength, uint32_t flushes) {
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

bool Group::SortJoin(Output& out, uint64_t* taken) {
  Gather g{out.block.get(), out.done};
  uint64_t records = 0;
  const size_t count = cursors_.size();
  constexpr size_t kMostListed = 128u << 10;  // records in a window at most
  // (left uninitialized: a window touches only what it lists)
  const std::unique_ptr<Listed[]> listed(new Listed[kMostListed]), sorted(new Listed[kMostListed]);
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

bool Group::Copy(Output& out) {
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

void Group::FinishRecord(Output& out, size_t& done, uint32_t& fill, uint32_t current) {
  midifile::PackRecordHead(c_.host, out.block.get() + done, current, static_cast<uint16_t>(fill));
  done += midifile::kRecordHeadSize + fill;
  fill = 0;
  if (done >= kOutputBlock) {
    out.done = done;
    out.Flush();
    done = 0;
  }
}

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

}  // namespace mf1to0::detail
