#include "snt/verify_lanes.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "snt/verify_pairing.h"

namespace snt::verify {

namespace {

// The expected messages of a range, from the parts' chunks of it merged as the one walk merges
// them (by tick, equal ticks in track order), timed from the clock the range begins with.
class RangeMessages {
 public:
  RangeMessages(RangeChunk* const* chunks, size_t parts, const smfreader::Clock& clock)
      : clock_(clock) {
    for (size_t p = 0; p < parts; ++p) {
      at_.push_back(chunks[p]->records.Data());
      end_.push_back(at_.back() + chunks[p]->records.Size());
      keys_.push_back(KeyAt(p));
      left_ += chunks[p]->messages;
    }
  }

  bool Next(Expected& x) {
    for (;;) {
      // (by selection: which part comes next is as good as random)
      size_t best = 0;
      Key least = keys_.empty() ? kNone : keys_[0];
      for (size_t k = 1; k < keys_.size(); ++k) {
        const Key key = keys_[k];
        const bool less = key < least;
        best = less ? k : best;
        least = less ? key : least;
      }
      if (least == kNone) {
        overrun_ = true;
        return false;
      }
      uint32_t tempo = 0;
      const bool message = PackedExpected::Unpack(at_[best], x, tempo);
      keys_[best] = KeyAt(best);
      if (message) {
        x.time = clock_.At(x.tick);
        --left_;
        return true;
      }
      clock_.AddTempo(x.tick, tempo);
    }
  }
  // Whether one was asked for past the last, and how many are left.
  bool Overrun() const { return overrun_; }
  size_t Left() const { return left_; }

 private:
  using Key = unsigned __int128;
  static constexpr Key kNone = ~Key{0};
  Key KeyAt(size_t p) const {
    if (at_[p] == end_[p]) return kNone;
    uint64_t tick = 0;
    uint32_t track = 0;
    std::memcpy(&tick, at_[p], sizeof tick);
    std::memcpy(&track, at_[p] + 8, sizeof track);
    return static_cast<Key>(tick) << 32 | track;
  }

  smfreader::Clock clock_;
  std::vector<const uint8_t*> at_, end_;
  std::vector<Key> keys_;
  size_t left_ = 0;
  bool overrun_ = false;
};

// Reads a chunk's found messages into the comparison, as the found feed has them.
void AddFound(const FoundChunk& c, Comparison<RangeMessages>& comparison) {
  uint64_t wraps = c.wraps;
  uint32_t last24 = c.lastTime24;
  uint8_t running = c.running;
  size_t skip = c.skip, left = c.messages;  // (the last record's later messages are the next's)
  const uint8_t* p = c.records.Data();
  const uint8_t* const end = p + c.records.Size();
  while (p < end && left > 0) {
    const uint32_t t24 = sontrafile::UnpackTime24(p);
    wraps += t24 < last24;  // as the record reader unwraps the time
    last24 = t24;
    const uint64_t time = wraps * sontrafile::kTimeWrap + t24;
    const std::span<const uint8_t> bytes(p + sontrafile::kRecordHeadSize,
                                         p[sontrafile::kRecordHeadSize - 1]);
    ForEachFound(bytes, running, [&](const uint8_t* b, size_t n, bool addStatus, uint8_t status) {
      if (skip > 0) {
        --skip;
        return true;
      }
      if (left == 0) return false;
      --left;
      Found& f = comparison.Push();
      f.time = time;
      Message& m = f.bytes;
      m.size = static_cast<uint16_t>(addStatus + n);
      uint8_t* q = m.bytes;
      if (addStatus) *q++ = status;
      CopyBytes(q, b, n);
      comparison.Added();
      return true;
    });
    running = sontrafile::RunningStatusAfterRecord(running, bytes);
    p += sontrafile::kRecordHeadSize + bytes.size();
  }
}

}  // namespace

bool FoundChunker::Next(uint8_t running, size_t skip) {
  Lanes::Lane& lane = *lanes_.lanes_[chunks_ % lanes_.lanes_.size()];
  // Where it ends, once the lanes have counted the expected messages up to there.
  size_t cut = 0;
  const Lanes::Cut* c = lanes_.cuts_.Take(cut);
  if (c == nullptr) return false;
  end_ = c->end;
  lastCut_ = c->last;
  lanes_.cuts_.GiveBack(cut);
  chunk_ = lane.found.Claim(number_);
  if (chunk_ == nullptr) return false;
  ++chunks_;
  chunk_->records.Clear();
  chunk_->running = running;
  chunk_->wraps = lastTime_ / sontrafile::kTimeWrap;
  chunk_->lastTime24 = lastTime24_;
  chunk_->skip = skip;
  chunk_->messages = 0;
  chunk_->last = chunk_->failed = false;
  return true;
}

void FoundChunker::Hand() {
  Flush();
  lanes_.lanes_[(chunks_ - 1) % lanes_.lanes_.size()]->found.Hand(number_);
  chunk_ = nullptr;
}

bool FoundChunker::PutAcross(const sontrafile::Record& rec, size_t count) {
  if (chunk_ == nullptr && !Next(rec.runningStatus, 0)) return false;
  for (size_t placed = 0;;) {
    // A chunk that is full ends before the record's next message (empty ranges end at once).
    while (!lastCut_ && put_ == end_ && placed < count) {
      Hand();
      if (!Next(rec.runningStatus, placed)) return false;
    }
    const size_t here = lastCut_ ? count - placed : std::min(count - placed, end_ - put_);
    Append(rec);
    chunk_->messages += here;
    put_ += here;
    placed += here;
    if (placed == count) break;
  }
  lastTime_ = rec.time;
  lastTime24_ = rec.time24;
  return true;
}

void FoundChunker::Close(bool failed) {
  // The chunk being filled is the last (the found side may hold fewer messages than the
  // expected one, and end before the last range).
  if (chunk_ != nullptr || Next(0, 0)) {
    chunk_->last = true;
    chunk_->failed = failed;
    Hand();
  }
  for (auto& lane : lanes_.lanes_) lane->found.End();
  lanes_.cuts_.Leave();
}

void FoundChunker::Leave() {
  lanes_.Leave();
}

Lanes::Lanes(size_t chunkMessages) : chunkMessages_(chunkMessages), cuts_(4 * kLanes * kSlots) {
  for (unsigned k = 0; k < kLanes; ++k) lanes_.push_back(std::make_unique<Lane>());
}

Lanes::~Lanes() {
  Leave();
  Stop();
}

std::vector<uint64_t> Lanes::Bounds(const smfreader::Outline& o) const {
  if (chunkMessages_ == 0) return {};  // (no lanes)
  // About three bytes an event, as the bench's songs and most others have them.
  uint64_t bytes = 0, span = 0;
  for (const smfreader::Outline::Chunk& c : o.chunks) {
    bytes += static_cast<uint64_t>(std::max<int64_t>(c.length, 0));
    span = o.format > 0 ? std::max(span, c.ticks) : span + c.ticks;
  }
  const uint64_t ranges = std::clamp<uint64_t>(bytes / 3 / chunkMessages_, 1, span + 1);
  std::vector<uint64_t> bounds;
  for (uint64_t k = 0; k < ranges; ++k)
    bounds.push_back(static_cast<uint64_t>(static_cast<unsigned __int128>(span) * k / ranges));
  return bounds;
}

bool Lanes::Start(unsigned parts, std::vector<uint64_t> bounds, int16_t division) {
  parts_ = parts;
  bounds_ = std::move(bounds);
  if (chunkMessages_ == 0 || bounds_.empty()) {
    Leave();
    return false;
  }
  for (auto& lane : lanes_)
    for (unsigned p = 0; p < parts_; ++p)
      lane->parts.push_back(std::make_unique<pipeline::Handover<RangeChunk>>(kSlots));
  // The first range begins the song.
  size_t n = 0;
  Link* first = lanes_[0]->links.Claim(n);
  first->clock = smfreader::Clock(division);
  first->before = 0;
  lanes_[0]->links.Hand(n);
  for (size_t k = 0; k < lanes_.size(); ++k) {
    Lane& l = *lanes_[k];
    if (!StartThread(l.thread, [this, &l, k] { Work(l, k); })) {
      Leave();
      return false;
    }
  }
  started_ = true;
  return true;
}

RangeChunk* Lanes::Claim(unsigned part, size_t range, size_t& number) {
  return lanes_[range % lanes_.size()]->parts[part]->Claim(number);
}

void Lanes::Hand(unsigned part, size_t range, size_t number) {
  lanes_[range % lanes_.size()]->parts[part]->Hand(number);
}

void Lanes::Leave() {
  // Every maker's next claim has nothing, and every taker that waits is let go.
  cuts_.Leave();
  cuts_.End();
  for (auto& lane : lanes_) {
    for (auto& part : lane->parts) {
      part->Leave();
      part->End();
    }
    lane->links.Leave();
    lane->links.End();
    lane->found.Leave();
    lane->found.End();
    lane->results.Leave();
  }
}

void Lanes::Stop() {
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

// A lane's work: its ranges, each compared from a fresh start once the link to the next range
// is handed on.
void Lanes::Work(Lane& lane, size_t first) {
  for (size_t range = first; range < bounds_.size(); range += lanes_.size()) {
    size_t n = 0;
    Result* r = lane.results.Claim(n);
    if (r == nullptr || !Compare(lane, range, *r)) break;
    lane.results.Hand(n);
  }
  lane.results.End();
}

bool Lanes::Compare(Lane& lane, size_t range, Result& r) {
  // The parts' chunks of the range, and the link it begins with.
  std::vector<RangeChunk*> chunks(parts_, nullptr);
  std::vector<size_t> numbers(parts_, 0);
  auto giveBack = [&] {
    for (unsigned p = 0; p < parts_; ++p)
      if (chunks[p] != nullptr) lane.parts[p]->GiveBack(numbers[p]);
  };
  size_t l = 0;
  Link* link = nullptr;
  for (unsigned p = 0; p < parts_; ++p)
    if ((chunks[p] = lane.parts[p]->Take(numbers[p])) == nullptr) break;
  if (chunks.back() == nullptr || (link = lane.links.Take(l)) == nullptr) {
    giveBack();
    return false;  // (the lanes have gone)
  }
  const Link start = *link;
  lane.links.GiveBack(l);
  r.failed = HandOn(range, start, chunks);
  // The found messages of the range; none once the found side has ended before it.
  size_t f = 0;
  FoundChunk* found = lane.found.Take(f);
  r.failed = r.failed || (found != nullptr && found->failed);
  CompareRange(range, start, chunks, found, r);
  if (found != nullptr) lane.found.GiveBack(f);
  giveBack();
  return true;
}

// Hands on where the next range begins: the clock where this one's tempo changes leave it, and
// the count after its messages, to the next range's lane and to the found side. True when
// memory ran out making a chunk.
bool Lanes::HandOn(size_t range, const Link& start, const std::vector<RangeChunk*>& chunks) {
  Link next = start;
  std::vector<RangeChunk::Tempo> tempos;
  bool failed = false;
  for (const RangeChunk* c : chunks) {
    tempos.insert(tempos.end(), c->tempos.begin(), c->tempos.end());
    next.before += c->messages;
    failed = failed || c->failed;
  }
  std::stable_sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
  });
  for (const RangeChunk::Tempo& t : tempos) next.clock.AddTempo(t.tick, t.tempo);
  // (The cut first: the next range's lane claims its cut only once it has the link, so that
  // the cuts are claimed in the ranges' order.)
  const bool last = range + 1 == bounds_.size();
  size_t n = 0;
  if (Cut* cut = cuts_.Claim(n)) {
    cut->end = next.before;
    cut->last = last;
    cuts_.Hand(n);
  }
  if (!last) {
    Lane& following = *lanes_[(range + 1) % lanes_.size()];
    if (Link* to = following.links.Claim(n)) {
      *to = next;
      following.links.Hand(n);
    }
  }
  return failed;
}

// Compares the range's expected messages (the parts' chunks merged) with its found ones (none
// where found is nullptr) into r.
void Lanes::CompareRange(size_t range, const Link& start, const std::vector<RangeChunk*>& chunks,
                         const FoundChunk* found, Result& r) {
  r.part = Report{};
  std::fill(std::begin(r.matched), std::end(r.matched), 0);
  r.last = range + 1 == bounds_.size();
  const bool lastFound = found == nullptr || found->last;
  try {
    RangeMessages source(chunks.data(), parts_, start.clock);
    Comparison<RangeMessages> c(source, r.part);
    if (found != nullptr) AddFound(*found, c);
    if (r.last && lastFound) {
      c.Finish();
      r.decided = true;
    } else {
      // Only a comparison that is in step at both cuts, and never looked past them, is the
      // one walk's.
      r.decided = (r.last || !source.Overrun()) && c.InStep() && source.Left() == 0;
    }
    std::copy(std::begin(c.Matched()), std::end(c.Matched()), r.matched);
  } catch (const std::bad_alloc&) {
    r.failed = true;
  }
}

Lanes::Outcome Lanes::Tally(Report& r) {
  bool decided = started_, failed = false, ended = false;
  uint64_t matched[kKinds] = {};
  for (size_t k = 0; decided && !ended; ++k) {
    Lane& lane = *lanes_[k % lanes_.size()];
    size_t n = 0;
    Result* part = lane.results.Take(n);
    if (part == nullptr) {
      decided = false;  // (the lanes went before the end)
      break;
    }
    failed = part->failed;
    decided = part->decided && !failed;
    ended = part->last;
    if (decided) {
      const Report& p = part->part;
      r.expected += p.expected;
      r.found += p.found;
      r.mismatches += p.mismatches;
      for (const std::string& text : p.shown)
        if (r.shown.size() < kMismatchesShown) r.shown.push_back(text);
      if (std::fabs(p.largest) > std::fabs(r.largest)) r.largest = p.largest;
      for (size_t kind = 0; kind < kKinds; ++kind) matched[kind] += part->matched[kind];
    }
    lane.results.GiveBack(n);
  }
  Leave();
  Stop();
  if (failed) throw std::bad_alloc();
  if (!decided) return kUndecided;
  GiveMatched(matched, r);
  return kDone;
}

}  // namespace snt::verify
