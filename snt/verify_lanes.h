// snt verify's comparison split over threads. The song is cut by ticks into ranges; the
// expected side's parts (each a few tracks, on a thread of its own) hand each range's records
// to the lane of that range (range k: lane k mod lanes), which merges them as the one walk
// would, and the found side's messages are cut where the expected ones of each range end,
// counted alike on both sides, so that each lane compares one range's messages of both. The
// lanes hand on, range by range, the clock and the count of messages at the range's start
// (each from its ranges' tempo changes and counts, before its comparison).
//
// Where the conversion is right the two sides hold the same messages in the same order, so that
// the one walk would be in step at every cut, each range's comparison from a fresh start is
// what that walk does there, and the ranges' tallies added in order are its report. A range
// whose comparison does not end in step at its cut, or would look past it, cannot tell: the
// check is then made in one walk again.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "format/sontrafile.h"
#include "midi/pipeline.h"
#include "snt/smfreader.h"
#include "snt/verify_internal.h"

namespace snt::verify {

// About how many messages a range holds (a test may ask for fewer). On the bench's largest song
// twice as many as 1 << 14 take 5% less time, for 9 MB more memory; 1 << 16 gains no more.
constexpr size_t kChunkMessages = 1 << 15;

// Bytes appended, most often a few at a time, without what a vector spends on each append.
class ByteRun {
 public:
  void Clear() { size_ = 0; }
  void Append(const uint8_t* p, size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    CopyBytes(bytes_.get() + size_, p, n);
    size_ += n;
  }
  // Room for n bytes at the end, to be written at once.
  uint8_t* Extend(size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    uint8_t* p = bytes_.get() + size_;
    size_ += n;
    return p;
  }
  const uint8_t* Data() const { return bytes_.get(); }
  size_t Size() const { return size_; }

 private:
  void Grow(size_t need) {
    const size_t capacity = std::max(need, 2 * capacity_ + 4096);
    auto bytes = std::make_unique<uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0, capacity_ = 0;
};

// One part's records of one range, as PackedExpected packs them, with its tempo changes apart.
struct RangeChunk {
  struct Tempo {
    uint64_t tick;
    uint32_t track, tempo;
  };
  ByteRun records;
  std::vector<Tempo> tempos;
  size_t messages = 0;
  bool failed = false;  // memory ran out making the part
};

// The found messages of a range: the records they are in, heads and all, with what reading
// them needs where they begin.
struct FoundChunk {
  ByteRun records;
  uint8_t running = 0;      // the running status at the first
  uint64_t wraps = 0;       // the steps back of the 24-bit time before the first
  uint32_t lastTime24 = 0;  // the time in the head before the first
  size_t skip = 0;          // messages of the first record that the chunk before holds
  size_t messages = 0;
  bool last = false, failed = false;
};

// Calls onMessage(bytes, n, addStatus, status) for each message of a record's bytes as the
// found side has it, running status resolved: the n bytes as the record holds them, to be read
// after the status where addStatus. The one split of a record that packing, counting and the
// lanes' reading share; false as soon as onMessage is.
template <class OnMessage>
bool ForEachFound(std::span<const uint8_t> bytes, uint8_t running, OnMessage&& onMessage) {
  // Whole channel messages, most of what records hold, here; the splitter takes the rest of
  // the record from the first other byte on.
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    const bool statusByte = *p >= 0x80;
    const uint8_t status = statusByte ? *p : running;
    if (status < 0x80 || status >= 0xF0) break;
    const int n = sontrafile::kDataLength[status >> 4];  // 1 or 2
    const uint8_t* data = p + statusByte;
    if (end - data < n || data[0] >= 0x80 || (n == 2 && data[1] >= 0x80)) break;
    if (!onMessage(data, static_cast<size_t>(n), true, status)) return false;
    p = data + n;
    running = status;
  }
  if (p == end) return true;
  sontrafile::MessageSplitter split({p, end}, running);
  for (sontrafile::Message m; split.Next(m);)
    if (!onMessage(m.bytes.data(), m.bytes.size(), m.runningStatus, m.status)) return false;
  return true;
}

// How many messages ForEachFound finds in bytes (their records' messages are counted on one
// thread, every one: so the channel messages that stand with their status, most of them, are
// counted here a record at a time without a branch on each).
inline size_t CountFound(std::span<const uint8_t> bytes, uint8_t running) {
  // The bytes a message takes by its first byte, with its status: 0 where it is no channel
  // status.
  static constexpr auto kTaken = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0x80; b < 0xF0; ++b)
      t[b] = static_cast<uint8_t>(1 + sontrafile::kDataLength[b >> 4]);
    return t;
  }();
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  size_t count = 0;
  // Messages that stand with their status and whose data bytes are all there.
  while (p < end) {
    const size_t n = kTaken[*p];
    if (n == 0 || static_cast<size_t>(end - p) < n || p[1] >= 0x80 || p[n - 1] >= 0x80) break;
    running = *p;
    p += n;
    ++count;
  }
  if (p == end) return count;
  ForEachFound({p, end}, running, [&count](const uint8_t*, size_t, bool, uint8_t) {
    ++count;
    return true;
  });
  return count;
}

class Lanes;

// The found side's maker: the records of the event file in order, cut where the lanes say.
class FoundChunker {
 public:
  explicit FoundChunker(Lanes& lanes) : lanes_(lanes) {}
  // A record with the running status at it; false once the lanes have gone. Its memory must
  // stay as it is until Moved: records that lie one after the other are copied at once.
  bool Put(const sontrafile::Record& rec) {
    // (a record whose messages all fall within the chunk, the most of the calls, here)
    const size_t count = CountFound(rec.bytes, rec.runningStatus);
    if (chunk_ == nullptr || !(lastCut_ || put_ + count <= end_)) return PutAcross(rec, count);
    Append(rec);
    chunk_->messages += count;
    put_ += count;
    lastTime_ = rec.time;
    lastTime24_ = rec.time24;
    return true;
  }
  // The memory of the records put so far is to be used again.
  void Moved() { Flush(); }
  // The last chunk; failed: memory ran out on the way.
  void Close(bool failed);
  // The check goes no further (the lanes go).
  void Leave();

 private:
  bool PutAcross(const sontrafile::Record& rec, size_t count);
  // The next chunk, its first record having the running status given, of which skip messages
  // are the chunk's before; with the count of messages where it ends.
  bool Next(uint8_t running, size_t skip);
  void Hand();
  void Append(const sontrafile::Record& rec) {
    const uint8_t* head = rec.bytes.data() - sontrafile::kRecordHeadSize;
    if (head != runEnd_) {
      Flush();
      runStart_ = head;
    }
    runEnd_ = rec.bytes.data() + rec.bytes.size();
  }
  void Flush() {
    if (runStart_ != nullptr) chunk_->records.Append(runStart_, runEnd_ - runStart_);
    runStart_ = runEnd_ = nullptr;
  }

  Lanes& lanes_;
  FoundChunk* chunk_ = nullptr;
  size_t number_ = 0, chunks_ = 0;
  size_t put_ = 0;        // messages put so far
  size_t end_ = 0;        // the count at which this chunk ends
  bool lastCut_ = false;  // this chunk takes the rest
  // Records in the caller's memory, of the chunk, not yet copied: the run from runStart_ on.
  const uint8_t* runStart_ = nullptr;
  const uint8_t* runEnd_ = nullptr;
  uint64_t lastTime_ = 0;  // of the record put last
  uint32_t lastTime24_ = 0;
};

// The lanes: the queues from the makers to each lane and back, and the lanes' threads. The
// found chunker may put before the lanes are started; the tallies are taken in order by Tally.
class Lanes {
 public:
  // Lanes beside the conversion's threads and the parts': on the bench's largest song four
  // leave the lanes the slowest step, eight gain nothing over six.
  static constexpr unsigned kLanes = 6;
  static constexpr size_t kSlots = 3;  // chunks in each queue

  // chunkMessages: about how many messages a range holds (0: no lanes, the one walk).
  explicit Lanes(size_t chunkMessages = kChunkMessages);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes();

  // The song's ranges, once the MIDI file is outlined: `parts` parts of it, the one range k
  // from tick bounds[k] up to bounds[k + 1] (the last without end). Then the lanes' threads
  // start; false when they cannot all (or there are no lanes), and the check is made in one
  // walk.
  bool Start(unsigned parts, std::vector<uint64_t> bounds, int16_t division);
  // The ranges' ticks for a song: about chunkMessages messages each, as its bytes tell.
  std::vector<uint64_t> Bounds(const smfreader::Outline& o) const;

  // A part's maker side: its chunk of the next range and the chunk's number in its queue
  // (ranges are handed in order); nullptr once the lanes have gone.
  RangeChunk* Claim(unsigned part, size_t range, size_t& number);
  void Hand(unsigned part, size_t range, size_t number);
  size_t Ranges() const { return bounds_.size(); }
  const std::vector<uint64_t>& Bounds() const { return bounds_; }

  // How the ranges compared, added up in order into r: kDone, or kUndecided where a range
  // could not tell (or no lane ran). Memory that ran out on a maker's side is thrown here. The
  // lanes are gone once it returns.
  enum Outcome { kDone, kUndecided };
  Outcome Tally(Report& r);

  // The lanes go: a maker's next put is false.
  void Leave();

  // One lane's tally of a range.
  struct Result {
    Report part;
    uint64_t matched[kKinds] = {};
    bool decided = false;  // the range's comparison is the one walk's
    bool last = false;     // the last range
    bool failed = false;
  };

 private:
  friend class FoundChunker;
  // What a range begins with: the clock there and the count of expected messages before it.
  struct Link {
    smfreader::Clock clock{0};
    size_t before = 0;
  };
  // Where the found side's chunk of a range ends: the count of expected messages up to there.
  struct Cut {
    size_t end = 0;
    bool last = false;
  };
  struct Lane {
    std::vector<std::unique_ptr<pipeline::Handover<RangeChunk>>> parts;
    pipeline::Handover<Link> links{kSlots};
    pipeline::Handover<FoundChunk> found{kSlots};
    pipeline::Handover<Result> results{kSlots};
    std::thread thread;
  };

  void Work(Lane& lane, size_t first);
  // A range's work on its lane; false once the lanes have gone.
  bool Compare(Lane& lane, size_t range, Result& r);
  bool HandOn(size_t range, const Link& start, const std::vector<RangeChunk*>& chunks);
  void CompareRange(size_t range, const Link& start, const std::vector<RangeChunk*>& chunks,
                    const FoundChunk* found, Result& r);
  void Stop();

  const size_t chunkMessages_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  pipeline::Handover<Cut> cuts_;
  std::vector<uint64_t> bounds_;
  unsigned parts_ = 0;
  bool started_ = false;
};

}  // namespace snt::verify
