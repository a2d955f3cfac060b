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

// A window onto one part of a file, read through a buffer of its own (a slice of an arena),
// so that reading many interleaved streams costs no seek per record.
struct Cursor {
  int64_t pos = 0;  // next byte to deliver
  int64_t end = 0;  // end of the stream
  uint8_t* buf = nullptr;
  size_t cap = 0;
  int64_t bufStart = 0;
  size_t bufLen = 0;

  // Points `out` at n bytes at pos (through the buffer or scratch); false when the stream or
  // the file holds fewer.
  bool Peek(const File& f, size_t n, const uint8_t*& out, uint8_t* scratch) {
    if (pos + static_cast<int64_t>(n) > end) return false;
    if (pos >= bufStart && pos + static_cast<int64_t>(n) <= bufStart + static_cast<int64_t>(bufLen)) {
      out = buf + (pos - bufStart);
      return true;
    }
    File& file = const_cast<File&>(f);
    if (n > cap) {
      if (file.ReadAt(static_cast<long>(pos), scratch, n) != n) return false;
      out = scratch;
      return true;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), end - pos));
    bufLen = file.ReadAt(static_cast<long>(pos), buf, want);
    bufStart = pos;
    if (bufLen < n) return false;
    out = buf;
    return true;
  }
};

// A tournament over the streams' next keys (time << 32 | stream, so equal times go in stream
// order): the winner is the smallest; after the winner's key changes, one walk to the root
// (a comparison per level) finds the next.
class LoserTree {
 public:
  static constexpr uint64_t kDone = UINT64_MAX;

  explicit LoserTree(std::vector<uint64_t> keys) : keys_(std::move(keys)) {
    if (keys_.empty()) keys_.push_back(kDone);
    n_ = keys_.size();
    tree_.assign(n_, 0);
    tree_[0] = n_ == 1 ? 0 : Build(1);
  }
  size_t Winner() const { return tree_[0]; }
  uint64_t Key(size_t i) const { return keys_[i]; }
  // Gives the winner a new (larger) key and finds the new winner.
  void ReplaceWinner(uint64_t key) {
    size_t w = tree_[0];
    keys_[w] = key;
    for (size_t p = (w + n_) / 2; p > 0; p /= 2) {
      size_t l = tree_[p];
      bool lower = keys_[l] < keys_[w];
      tree_[p] = lower ? w : l;
      w = lower ? l : w;
    }
    tree_[0] = w;
  }

 private:
  // Plays the matches below position p (leaves are positions n..2n-1); returns the winner.
  size_t Build(size_t p) {
    if (p >= n_) return p - n_;
    size_t l = Build(2 * p), r = Build(2 * p + 1);
    bool leftWins = keys_[l] < keys_[r];
    tree_[p] = leftWins ? r : l;
    return leftWins ? l : r;
  }

  std::vector<uint64_t> keys_;
  std::vector<size_t> tree_;  // tree_[0] the winner, tree_[p] the loser of match p
  size_t n_ = 0;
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

struct MergeOutput {
  Conversion& c;
  File& out;
  uint8_t record[midifile::kRecordHeadSize + midifile::kMaxRecordData];
  int fill = 0;  // data bytes gathered
  bool failed = false;

  void Write(uint32_t time) {
    if (fill == 0) return;
    midifile::PackRecordHead(c.z, record, time, static_cast<uint16_t>(fill));
    size_t n = midifile::kRecordHeadSize + static_cast<size_t>(fill);
    if (out.Write(record, n) != n) failed = true;
    fill = 0;
  }
  // Adds one input record's data; a record never exceeds 255 data bytes, and one input
  // record's data is never split.
  void Add(uint32_t time, const uint8_t* data, int n) {
    if (fill + n > midifile::kMaxRecordData) Write(time);
    std::memcpy(record + midifile::kRecordHeadSize + fill, data, static_cast<size_t>(n));
    fill += n;
  }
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

  // One stream per track that phase 1 ended, the first track included.
  size_t n = p.trackEnds.size();
  std::vector<Cursor> streams(n);
  std::vector<uint8_t> arena;
  size_t per = BufferPerStream(n);
  arena.resize(per * std::max<size_t>(n, 1));
  std::vector<uint64_t> keys(n, LoserTree::kDone);  // next time << 32 | stream
  uint8_t scratch[kMaxRecord];
  for (size_t k = 0; k < n; ++k) {
    Cursor& s = streams[k];
    s.pos = k == 0 ? midifile::kHeaderSize : p.trackEnds[k - 1];
    s.end = std::min<int64_t>(p.trackEnds[k], size);
    s.buf = arena.data() + k * per;
    s.cap = per;
    const uint8_t* head;
    if (s.pos < s.end && s.Peek(in, 3, head, scratch))
      keys[k] = static_cast<uint64_t>(midifile::UnpackTime24(head)) << 32 | k;
  }
  LoserTree tree(std::move(keys));

  zolt::PutText(c.z, 32, 5, " PHASE 2/3 ");
  ResetClockDisplay(c);
  bool failed = !out.Write(midifile::kHeaderTemplate);
  MergeOutput gathered{c, out, {}, 0, false};
  uint32_t taken = 0;
  midifile::ShowClock(c, 0);
  while (tree.Key(tree.Winner()) != LoserTree::kDone) {
    uint32_t current = static_cast<uint32_t>(tree.Key(tree.Winner()) >> 32);
    // Every stream whose next record carries the current time, in stream order.
    for (;;) {
      uint64_t key = tree.Key(tree.Winner());
      if (key == LoserTree::kDone || static_cast<uint32_t>(key >> 32) != current) break;
      size_t k = tree.Winner();
      Cursor& s = streams[k];
      bool alive = true;
      uint32_t next = current;
      while (alive && next == current) {
        if (AbortRequested(c)) {
          ClearPhaseLabel(c);
          out.Close();
          in.Close();
          return 0;
        }
        const uint8_t* rec;
        if (!s.Peek(in, midifile::kRecordHeadSize, rec, scratch)) break;
        int len = rec[3];
        if (!s.Peek(in, midifile::kRecordHeadSize + static_cast<size_t>(len), rec, scratch)) break;
        ++taken;
        gathered.Add(current, rec + midifile::kRecordHeadSize, len);
        s.pos += midifile::kRecordHeadSize + len;
        const uint8_t* head;
        if (s.pos >= s.end || !s.Peek(in, 3, head, scratch)) {
          alive = false;
        } else {
          next = midifile::UnpackTime24(head);
        }
      }
      // A stream whose next record is not later than the one just taken has ended.
      tree.ReplaceWinner(alive && next > current ? static_cast<uint64_t>(next) << 32 | k
                                                 : LoserTree::kDone);
    }
    gathered.Write(current);
    midifile::ShowClock(c, taken * meanPerRecord);
  }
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
