#include "snt/verify_expected.h"

#include <algorithm>
#include <span>

#include "snt/verify_rules.h"

namespace snt::verify {

using smfreader::EventKind;
using verify_rules::ControllerKept;
using verify_rules::kGS;
using verify_rules::kNone;
using verify_rules::kXG;

bool Shape(const smfreader::Event& e, const Settings& s, Message& out) {
  switch (e.kind) {
    case EventKind::kMeta:
    case EventKind::kEscape:
      return false;
    case EventKind::kSysex:
      if (s.filter) return false;
      // (The reader keeps kSysexKept bytes of a longer one, and marks it cut.)
      if (e.bytes.size() > kSysexKept || e.cut) {
        out.Assign(e.bytes.data(), kSysexKept);
        out.bytes[kSysexKept - 1] = 0xF7;
      } else {
        out.Assign(e.bytes.data(), e.bytes.size());
      }
      return true;
    case EventKind::kChannel: {
      out.Assign(e.bytes.data(), e.bytes.size());
      uint8_t* b = out.bytes;
      const uint8_t kind = b[0] >> 4, channel = b[0] & 0x0F;
      if (kind == 0x9 && s.compliancy == kNone && b[2] == 0) {
        b[0] = 0x80 | channel;
        b[2] = 0x40;
      }
      if (kind == 0xB) {
        if (!ControllerKept(s.compliancy, b[1])) return false;
        if ((b[1] == 0 || b[1] == 32) && s.compliancy != kGS && s.compliancy != kXG) b[2] = 0;
      }
      return true;
    }
    default:
      out.Assign(e.bytes.data(), e.bytes.size());
      return true;
  }
}

struct ExpectedFeed::Part {
  Part(smfreader::Source& in, const smfreader::Outline& o, const Settings& s, uint32_t parts,
       uint32_t first, uint32_t end)
      : song(in, o, s, parts, first, end) {}
  SongMessages song;
  Pipe pipe;
  std::thread thread;
  // The taker's place: the next record, and its tick and track when ready.
  alignas(Pipe::kCacheLine) const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  bool ready = false, ended = false;
  uint64_t tick = 0;
  uint32_t track = 0;
};

// Makes a part's next record ready; false when it has none left.
bool ExpectedFeed::Ready(Part& p) {
  if (p.ready) return true;
  while (p.at == p.end) {
    if (p.ended) return false;
    std::span<const uint8_t> block = p.pipe.Take();
    if (block.empty()) {
      p.ended = true;
      return false;
    }
    p.at = block.data();
    p.end = p.at + block.size();
  }
  std::memcpy(&p.tick, p.at, sizeof p.tick);
  std::memcpy(&p.track, p.at + 8, sizeof p.track);
  p.ready = true;
  return true;
}

ExpectedFeed::Key ExpectedFeed::KeyOf(Part& p) {
  return Ready(p) ? static_cast<Key>(p.tick) << 32 | p.track : kNoRecord;
}

// Hands the next record of all parts, the earliest by tick, equal ticks in track order, to
// use(record, its length) before that part moves on (which may give its block back); false
// after the last. The parts' keys lie side by side, and only the part taken from reads its
// next one.
template <typename Use>
bool ExpectedFeed::NextPart(Use&& use) {
  if (keys_.empty())
    for (auto& part : parts_) keys_.push_back(KeyOf(*part));
  // (by selection: which part comes next is as good as random)
  size_t best = 0;
  Key least = keys_.empty() ? kNoRecord : keys_[0];
  for (size_t k = 1; k < keys_.size(); ++k) {
    const Key key = keys_[k];
    const bool less = key < least;
    best = less ? k : best;
    least = less ? key : least;
  }
  if (least == kNoRecord) return false;
  Part& p = *parts_[best];
  p.ready = false;
  const uint8_t* record = p.at;
  const size_t n = PackedExpected::Length(record);
  p.at += n;
  use(record, n);
  keys_[best] = KeyOf(p);
  return true;
}

ExpectedFeed::ExpectedFeed(smfreader::Source& in, const smfreader::Outline& o, const Settings& s)
    : clock_(o.division) {
  const uint32_t tracks = static_cast<uint32_t>(o.chunks.size());
  const uint32_t parts = o.format > 0 ? std::clamp<uint32_t>(tracks / kTracksAPart, 1, kParts) : 1;
  for (uint32_t k = 0; k < parts; ++k)
    parts_.push_back(
        std::make_unique<Part>(in, o, s, parts, static_cast<uint32_t>(uint64_t{tracks} * k / parts),
                               static_cast<uint32_t>(uint64_t{tracks} * (k + 1) / parts)));
  try {
    for (auto& part : parts_) {
      Part& p = *part;
      if (StartThread(p.thread, [&p] { Make(p); })) continue;
      Stop();
      parts_.clear();
      whole_ = std::make_unique<SongMessages>(in, o, s);
      break;
    }
    // The parts are merged and timed on a thread of their own too, where one can be
    // started: the comparison's thread would otherwise do it, and it has the most to do.
    if (parts_.size() > 1) merging_ = StartThread(merger_, [this] { Merge(); });
  } catch (...) {
    Stop();  // no thread is left running
    throw;
  }
}

ExpectedFeed::~ExpectedFeed() {
  Stop();
}

bool ExpectedFeed::NextOtherwise(Expected& x) {
  for (;;) {
    uint32_t tempo = 0;
    SongMessages::Item item;
    if (whole_) {
      item = whole_->Next(x, tempo);
    } else if (merging_) {
      while (at_ == end_) {
        std::span<const uint8_t> block = merged_.Take();
        if (block.empty()) return false;
        at_ = block.data();
        end_ = at_ + block.size();
      }
      item = PackedExpected::Unpack(at_, x, tempo) ? SongMessages::kMessage : SongMessages::kTempo;
    } else {
      item = SongMessages::kEnd;
      NextPart([&](const uint8_t* record, size_t) {
        item = PackedExpected::Unpack(record, x, tempo) ? SongMessages::kMessage
                                                        : SongMessages::kTempo;
      });
    }
    switch (item) {
      case SongMessages::kTempo:
        clock_.AddTempo(x.tick, tempo);
        break;
      case SongMessages::kMessage:
        x.time = clock_.At(x.tick);
        return true;
      case SongMessages::kEnd:
        return false;
    }
  }
}

void ExpectedFeed::Make(Part& part) {
  bool failed = false;
  try {
    Expected x;
    uint32_t tempo = 0;
    for (SongMessages::Item item; (item = part.song.Next(x, tempo)) != SongMessages::kEnd;) {
      const bool change = item == SongMessages::kTempo;
      const uint16_t size = change ? PackedExpected::kTempoMark : x.bytes.size;
      const size_t n = change ? sizeof tempo : size;
      uint8_t* p = part.pipe.Room(kHead + n);
      if (p == nullptr) return;
      std::memcpy(p, &x.tick, sizeof x.tick);
      std::memcpy(p + 8, &x.track, sizeof x.track);
      std::memcpy(p + 12, &size, sizeof size);
      CopyBytes(p + kHead, change ? reinterpret_cast<const uint8_t*>(&tempo) : x.bytes.bytes, n);
    }
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  part.pipe.Close(failed);
}

// The merger's work: the parts' records in order, as they are (the comparison's thread
// times them).
void ExpectedFeed::Merge() {
  bool failed = false;
  try {
    bool gone = false;
    while (!gone && NextPart([&](const uint8_t* record, size_t n) {
      uint8_t* p = merged_.Room(n);
      if (p != nullptr) std::memcpy(p, record, n);
      gone = p == nullptr;
    })) {
    }
    if (gone) return;
  } catch (const std::bad_alloc&) {
    failed = true;  // (a part ran out of memory, or this thread did)
  }
  merged_.Close(failed);
}

void ExpectedFeed::Stop() {
  // The merger first: the parts go on until it has taken what it waits for.
  if (merger_.joinable()) {
    merged_.Leave();
    merger_.join();
  }
  for (auto& part : parts_) {
    if (!part->thread.joinable()) continue;
    part->pipe.Leave();
    part->thread.join();
  }
}

struct ExpectedRanges::Part {
  Part(smfreader::Source& in, const smfreader::Outline& o, const Settings& s, uint32_t parts,
       uint32_t first, uint32_t end, unsigned index)
      : song(in, o, s, parts, first, end), index(index) {}
  SongMessages song;
  const unsigned index;
  std::thread thread;
};

unsigned ExpectedRanges::PartsOf(const smfreader::Outline& o) {
  const uint32_t tracks = static_cast<uint32_t>(o.chunks.size());
  return o.format > 0 ? std::clamp<uint32_t>(tracks / kTracksAPart, 1, kParts) : 1;
}

ExpectedRanges::ExpectedRanges(smfreader::Source& in, const smfreader::Outline& o,
                               const Settings& s, Lanes& lanes)
    : lanes_(lanes) {
  const uint32_t tracks = static_cast<uint32_t>(o.chunks.size());
  const uint32_t parts = PartsOf(o);
  try {
    for (uint32_t k = 0; k < parts; ++k)
      parts_.push_back(std::make_unique<Part>(
          in, o, s, parts, static_cast<uint32_t>(uint64_t{tracks} * k / parts),
          static_cast<uint32_t>(uint64_t{tracks} * (k + 1) / parts), k));
    started_ = true;
    for (auto& part : parts_) {
      Part& p = *part;
      if (!StartThread(p.thread, [this, &p] { Make(p); })) {
        started_ = false;
        break;
      }
    }
  } catch (...) {
    lanes_.Leave();
    for (auto& part : parts_)
      if (part->thread.joinable()) part->thread.join();
    throw;
  }
  if (!started_) lanes_.Leave();
}

ExpectedRanges::~ExpectedRanges() {
  lanes_.Leave();  // (they are done, or go now)
  for (auto& part : parts_)
    if (part->thread.joinable()) part->thread.join();
}

// A part's work: its records, each into the chunk of its range, every range handed in turn (an
// empty one too, so that each lane has a chunk of every part).
void ExpectedRanges::Make(Part& part) {
  const std::vector<uint64_t>& bounds = lanes_.Bounds();
  const size_t ranges = bounds.size();
  size_t range = 0, number = 0;
  RangeChunk* chunk = nullptr;
  auto claim = [&] {
    chunk = lanes_.Claim(part.index, range, number);
    if (chunk == nullptr) return false;
    chunk->records.Clear();
    chunk->tempos.clear();
    chunk->messages = 0;
    chunk->failed = false;
    return true;
  };
  if (!claim()) return;
  bool failed = false;
  try {
    uint64_t next = ranges > 1 ? bounds[1] : UINT64_MAX;
    Expected x;
    uint32_t tempo = 0;
    for (SongMessages::Item item; (item = part.song.Next(x, tempo)) != SongMessages::kEnd;) {
      while (x.tick >= next) {
        lanes_.Hand(part.index, range, number);
        ++range;
        if (!claim()) return;
        next = range + 1 < ranges ? bounds[range + 1] : UINT64_MAX;
      }
      const bool change = item == SongMessages::kTempo;
      const uint16_t size = change ? PackedExpected::kTempoMark : x.bytes.size;
      const size_t n = change ? sizeof tempo : size;
      uint8_t* p = chunk->records.Extend(PackedExpected::kHead + n);
      std::memcpy(p, &x.tick, sizeof x.tick);
      std::memcpy(p + 8, &x.track, sizeof x.track);
      std::memcpy(p + 12, &size, sizeof size);
      CopyBytes(p + PackedExpected::kHead,
                change ? reinterpret_cast<const uint8_t*>(&tempo) : x.bytes.bytes, n);
      if (change)
        chunk->tempos.push_back({x.tick, x.track, tempo});
      else
        ++chunk->messages;
    }
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // This range and the rest.
  for (;;) {
    chunk->failed = failed;
    lanes_.Hand(part.index, range, number);
    if (++range >= ranges || !claim()) return;
  }
}

}  // namespace snt::verify
