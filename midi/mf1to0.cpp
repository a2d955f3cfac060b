#include "midi/mf1to0.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "midi/records.h"
#include "midi/tempomap.h"

namespace mf1to0 {
namespace {

using midifile::Conversion;
using platform::File;

constexpr size_t kStreamArena = 4u << 20;  // read buffers of all streams together
constexpr size_t kMaxStreamBuffer = 64u << 10;
constexpr size_t kMinStreamBuffer = 64;
constexpr int kMaxRecord = midifile::kRecordHeadSize + midifile::kMaxRecordData;

// The merge sorts the records of a window of times at once: counting sort on the time within
// the window, one bucket per tick, so a window spans at most this many ticks...
constexpr uint32_t kMaxWindow = 1u << 16;
// ... and holds at most this many records, which keeps a window's records, their order and
// the buckets in the core's own cache.
constexpr uint32_t kWindowRecords = 1u << 15;
constexpr uint32_t kFirstWindow = 1u << 12;
constexpr uint32_t kNoTime = UINT32_MAX;  // times have 24 bits
// Short data is copied as a block of this size, so buffers read from keep this much beyond.
constexpr size_t kCopySlack = 16;
constexpr size_t kOutputBlock = 64u << 10;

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
  int64_t end = 0;        // where the stream ends; a record earlier than the one before ends it
  uint32_t lastTime = 0;  // of the last record taken
  uint32_t nextTime = 0;  // of the record at the cursor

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
  // Steps over n bytes, which may lie beyond the buffer (a record larger than it).
  void Skip(uint32_t n) {
    cur += n;
    if (cur > len) {
      bufStart += cur;
      cur = len = 0;
    }
  }
  // Keeps at least half a buffer (or the rest of the stream) from the cursor on and notes the
  // time of the next record; false when the stream has no more.
  bool Ready(File& in) {
    if (bufStart + cur >= end) return false;
    if (!Whole() && len - cur < cap / 2) Refill(in);
    if (len - cur < 3) return false;  // the buffer holds the rest of the stream then
    uint32_t t = midifile::UnpackTime24(buf + cur);
    if (t < lastTime) {
      EndAt(cur);
      return false;
    }
    nextTime = t;
    return true;
  }

  // Counts the records before t1 into the buckets (from t0); returns t1, lowered to the time
  // of the first record that the buffer does not hold whole. A record cut short by the end of
  // the stream is counted too: it is tried (a key test) but not taken.
  uint32_t Count(uint32_t t0, uint32_t t1, uint32_t* buckets) {
    const uint8_t* b = buf;
    uint32_t p = cur, last = lastTime;
    for (;;) {
      uint32_t avail = len - p;
      if (avail >= 4) {
        uint32_t h = RecordHead(b + p), t = h >> 8, n = 4 + (h & 0xFF);
        if (avail >= n) {
          if (t < last) {
            EndAt(p);
            return t1;
          }
          if (t >= t1) return t1;
          ++buckets[t - t0];
          last = t;
          p += n;
          continue;
        }
      }
      // The record at p is not held whole. Less than a time left: only after some records
      // of this window (the buffer held half its size), and the next time is at least theirs.
      if (avail < 3) return Whole() ? t1 : std::min(t1, last);
      uint32_t t = midifile::UnpackTime24(b + p);
      if (t < last) {
        EndAt(p);
        return t1;
      }
      if (!Whole()) return std::min(t1, t);
      if (t < t1) ++buckets[t - t0];
      return t1;
    }
  }

  // Puts the offsets (from base) of the records before t1 at their places in the order, as
  // Count counted them, and moves the cursor past them; notes where a cut record went.
  void Place(uint32_t t0, uint32_t t1, uint32_t* next, uint32_t* order, uint32_t base,
             std::vector<uint32_t>& cuts) {
    const uint8_t* b = buf;
    uint32_t p = cur, last = lastTime;
    for (;;) {
      uint32_t avail = len - p;
      if (avail < 3) break;
      uint32_t h = RecordHead(b + p), t = h >> 8, n = 4 + (h & 0xFF);
      if (t >= t1) break;
      uint32_t at = next[t - t0]++;
      order[at] = base + p;
      last = t;
      if (avail < n) {  // cut short: the stream's last
        cuts.push_back(at);
        p = len;
        break;
      }
      p += n;
    }
    cur = p;
    lastTime = last;
  }
};

size_t BufferPerStream(size_t streams) {
  if (streams == 0) return kMinStreamBuffer;
  return std::clamp(kStreamArena / streams, kMinStreamBuffer, kMaxStreamBuffer);
}

// Reads a waiting key: true when it is Esc or Tab, which abort the merge.
bool AbortRequested(Conversion& c) {
  if (!c.z.con->KeyWaiting()) return false;
  int k = c.z.con->ReadKey();
  return k == platform::key::kEsc || k == platform::key::kTab;
}

void ClearPhaseLabel(Conversion& c) { zolt::PutText(c.z, 32, 5, "            "); }

uint32_t DecimalPrefix(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  return v;
}

// The merged records, assembled in a block that goes to the file when full.
struct MergeOutput {
  Conversion& c;
  File& out;
  std::vector<uint8_t> block = std::vector<uint8_t>(kOutputBlock + kMaxRecord + kCopySlack);
  size_t done = 0;  // bytes of finished records in the block
  uint32_t fill = 0;  // data bytes gathered for the record after them
  bool failed = false;

  void Write(uint32_t time) {
    if (fill == 0) return;
    midifile::PackRecordHead(c.z, block.data() + done, time, static_cast<uint16_t>(fill));
    done += midifile::kRecordHeadSize + fill;
    fill = 0;
    if (done >= kOutputBlock) Flush();
  }
  // Adds one input record's data (with kCopySlack bytes readable beyond); a record never
  // exceeds 255 data bytes, and one input record's data is never split.
  void Add(uint32_t time, const uint8_t* data, uint32_t n) {
    if (fill + n > midifile::kMaxRecordData) Write(time);
    uint8_t* to = block.data() + done + midifile::kRecordHeadSize + fill;
    if (n <= kCopySlack)
      std::memcpy(to, data, kCopySlack);
    else
      std::memcpy(to, data, n);
    fill += n;
  }
  // Sends the finished records to the file (not the one being gathered).
  void Flush() {
    if (done > 0 && out.Write(block.data(), done) != done) failed = true;
    done = 0;
  }
};

// The streams of the merge and the state of its windows.
class Merge {
 public:
  Merge(Conversion& c, File& in, MergeOutput& out, uint32_t meanPerRecord)
      : c_(c), in_(in), out_(out), meanPerRecord_(meanPerRecord) {}

  // One stream per track that phase 1 ended, the first track included.
  void Open(int64_t size) {
    const std::vector<int64_t>& ends = c_.p1.trackEnds;
    size_t n = ends.size();
    size_t per = BufferPerStream(n);
    arena_.assign(per * std::max<size_t>(n, 1) + kCopySlack, 0);
    streams_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      Stream& s = streams_[k];
      s.buf = arena_.data() + k * per;
      s.cap = static_cast<uint32_t>(per);
      s.bufStart = k == 0 ? midifile::kHeaderSize : ends[k - 1];
      s.end = std::min<int64_t>(ends[k], size);
      if (s.Ready(in_)) Push(k);
    }
    buckets_.assign(kMaxWindow, 0);
    order_.assign(kWindowRecords, 0);
  }

  // Merges everything; false when the user aborted.
  bool Run() {
    while (!heap_.empty()) {
      uint32_t t0 = static_cast<uint32_t>(heap_.front() >> 32);
      uint32_t t1 = t0 + window_;
      group_.clear();
      while (!heap_.empty() && static_cast<uint32_t>(heap_.front() >> 32) < t1) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        group_.push_back(static_cast<uint32_t>(heap_.back()));
        heap_.pop_back();
      }
      std::sort(group_.begin(), group_.end());
      uint32_t counted = t1 - t0;
      for (uint32_t k : group_) t1 = streams_[k].Count(t0, t1, buckets_.data());
      // The buckets become the first places of their times, as far as the window holds.
      uint32_t width = t1 - t0, total = 0;
      for (uint32_t d = 0; d < width; ++d) {
        uint32_t count = buckets_[d];
        if (total + count > kWindowRecords) {
          width = d;
          break;
        }
        buckets_[d] = total;
        total += count;
      }
      bool ok = width > 0 ? Window(t0, t0 + width, total) : Alone(t0);
      std::fill_n(buckets_.begin(), counted, 0u);
      if (!ok) return false;
      if (width > 0) {
        uint64_t w = static_cast<uint64_t>(width) * (kWindowRecords / 2) / total;
        window_ = static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, kMaxWindow));
      }
      for (uint32_t k : group_)
        if (streams_[k].Ready(in_)) Push(k);
    }
    return true;
  }

 private:
  void Push(size_t k) {
    heap_.push_back(static_cast<uint64_t>(streams_[k].nextTime) << 32 | k);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  void EndTime(uint32_t time) {
    out_.Write(time);
    midifile::ShowClock(c_, taken_ * meanPerRecord_);
  }

  // The records of the group before t1, total of them, sorted by time (stably: streams in
  // order, each in file order), then taken.
  bool Window(uint32_t t0, uint32_t t1, uint32_t total) {
    cuts_.clear();
    for (uint32_t k : group_) {
      Stream& s = streams_[k];
      s.Place(t0, t1, buckets_.data(), order_.data(), static_cast<uint32_t>(s.buf - arena_.data()),
              cuts_);
    }
    std::sort(cuts_.begin(), cuts_.end());
    size_t nextCut = cuts_.empty() ? SIZE_MAX : cuts_[0], cutIndex = 0;
    const uint8_t* arena = arena_.data();
    uint32_t current = kNoTime;
    for (uint32_t i = 0; i < total; ++i) {
      const uint8_t* rec = arena + order_[i];
      uint32_t h = RecordHead(rec), t = h >> 8;
      if (t != current) {
        if (current != kNoTime) EndTime(current);
        current = t;
      }
      if (AbortRequested(c_)) return false;
      if (i == nextCut) {  // tried, but there is no whole record to take
        nextCut = ++cutIndex < cuts_.size() ? cuts_[cutIndex] : SIZE_MAX;
        continue;
      }
      ++taken_;
      out_.Add(t, rec + midifile::kRecordHeadSize, h & 0xFF);
    }
    EndTime(current);
    return true;
  }

  // Time t0 on its own, for when its records are more than a window holds: each stream's
  // records at t0 in turn, read as they come.
  bool Alone(uint32_t t0) {
    for (uint32_t k : group_) {
      Stream& s = streams_[k];
      if (s.nextTime != t0) continue;
      while (s.bufStart + s.cur < s.end) {
        if (!s.Whole() && s.len - s.cur < static_cast<uint32_t>(kMaxRecord)) s.Refill(in_);
        uint32_t avail = s.len - s.cur;
        if (avail < 3) break;
        uint32_t t = midifile::UnpackTime24(s.buf + s.cur);
        if (t < s.lastTime) {
          s.EndAt(s.cur);
          break;
        }
        if (t != t0) break;
        if (AbortRequested(c_)) return false;
        const uint8_t* rec = s.buf + s.cur;
        uint32_t n = avail >= 4 ? 4u + rec[3] : 5u;
        if (avail < n) {
          if (s.Whole()) {  // cut short: tried, not taken
            s.cur = s.len;
            break;
          }
          // Larger than the buffer: read on its own.
          if (in_.ReadAt(static_cast<long>(s.bufStart + s.cur), scratch_, n) != n) {
            s.EndAt(s.cur);
            break;
          }
          rec = scratch_;
        }
        ++taken_;
        out_.Add(t0, rec + midifile::kRecordHeadSize, n - midifile::kRecordHeadSize);
        s.lastTime = t0;
        s.Skip(n);
      }
    }
    EndTime(t0);
    return true;
  }

  Conversion& c_;
  File& in_;
  MergeOutput& out_;
  uint32_t meanPerRecord_;
  uint32_t taken_ = 0;
  uint32_t window_ = kFirstWindow;
  std::vector<uint8_t> arena_;
  std::vector<Stream> streams_;
  std::vector<uint64_t> heap_;      // next time << 32 | stream, the smallest on top
  std::vector<uint32_t> group_;     // the streams of the window, in order
  std::vector<uint32_t> buckets_;   // per tick of the window: records, then first places
  std::vector<uint32_t> order_;     // arena offsets of the window's records, in merged order
  std::vector<uint32_t> cuts_;      // places in order_ of records cut short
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
  uint32_t songLength = DecimalPrefix(lengthField, midifile::kLengthFieldSize);
  uint32_t meanPerRecord = p.flushCount ? songLength / p.flushCount : 0;

  MergeOutput gathered{c, out};
  Merge merge(c, in, gathered, meanPerRecord);
  merge.Open(size);

  zolt::PutText(c.z, 32, 5, " PHASE 2/3 ");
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
  zolt::PutText(c.z, 33, 5, "PHASE 3/3");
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
  uint32_t previousTick = 0;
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
      uint32_t t = midifile::UnpackTime24(rec);
      // Tempo changes take effect at their own tick: the interval is converted piece by
      // piece, each piece at the tempo in force over it.
      uint32_t from = previousTick;
      while (!map.Empty() && map.NextTick() <= t) {
        uint32_t at_tick = std::max(map.NextTick(), from);
        advance(at_tick - from);
        from = at_tick;
        c.tempo = map.Take();
      }
      advance(t >= from ? t - from : 0);
      previousTick = t;
      uint8_t head[4];
      midifile::PackRecordHead(c.z, head, static_cast<uint32_t>(c.time.EventTime),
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
