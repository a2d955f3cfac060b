// snt verify: converts a MIDI file and proves the result against the MIDI file itself, read by
// a reader of its own (midi/smfreader) and timed exactly: every message the settings keep must
// be in the event file once, in order, within one time unit of its exact time, and nothing else.
//
// Both files are read as streams, side by side on threads of their own, and compared as the
// messages come, with only the next few of each side at hand: memory stays small whatever the
// size of the song, and the check takes little longer than the conversion.
//
// The hidden option --against checks a given event file instead of converting, so that tests
// can hand in a damaged one.
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/diagnostics.h"
#include "midi/converter.h"
#include "midi/pipeline.h"
#include "snt/commands.h"
#include "snt/smfreader.h"
#include "snt/sntio.h"
#include "snt/verify_rules.h"

namespace snt {

namespace {

using smfreader::EventKind;
using smfreader::ExactTime;
using Bytes = std::vector<uint8_t>;

using verify_rules::ControllerKept;
using verify_rules::kGS;
using verify_rules::kNone;
using verify_rules::kXG;

constexpr size_t kSysexKept = 253;  // the converter keeps F0 and 251 data bytes, then F7
constexpr size_t kMismatchesShown = 10;
constexpr size_t kLookAhead = 32;  // how far a lost message is searched for, to resynchronise
constexpr uint64_t kWholeFile = 8 << 20;  // a MIDI file up to this size is read into memory
constexpr unsigned kOutlineThreads = 8;   // a large file's outline is read on up to so many

struct Settings {
  int compliancy = 1;
  bool filter = false;
};

// Copies n bytes, most often a channel message's few: those without a loop, which the
// compiler would make a call to memcpy.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n <= 3) {
    if (n == 0) return;
    to[0] = from[0];  // the first, the middle and the last of 1 to 3
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else {
    std::memcpy(to, from, n);
  }
}

// The bytes of one message, the status always standing (a record holds at most 255, and a
// running status may be added).
struct Message {
  static constexpr size_t kMax = 256;
  uint16_t size = 0;
  uint8_t bytes[kMax] = {};

  void Assign(const uint8_t* p, size_t n) {
    size = static_cast<uint16_t>(n);
    CopyBytes(bytes, p, n);
  }
  bool operator==(const Message& o) const {
    if (size != o.size) return false;
    if (size > 3) return std::memcmp(bytes, o.bytes, size) == 0;
    for (size_t i = 0; i < size; ++i)
      if (bytes[i] != o.bytes[i]) return false;
    return true;
  }
};

// The kinds a report counts.
constexpr size_t kKinds = 7;
constexpr const char* kKindNames[kKinds] = {"sysex",          "note_off",   "note_on", "controller",
                                            "program_change", "pitch_bend", "other"};

size_t KindOf(const Message& m) {
  const uint8_t s = m.bytes[0];
  if (s == 0xF0) return 0;
  switch (s >> 4) {
    case 0x8:
      return 1;
    case 0x9:
      return 2;
    case 0xB:
      return 3;
    case 0xC:
      return 4;
    case 0xE:
      return 5;
    default:
      return 6;
  }
}

const char* KindName(const Message& m) {
  return kKindNames[KindOf(m)];
}

std::string Hex(const Message& m) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < m.size && i < 8; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[m.bytes[i] >> 4];
    out += kDigits[m.bytes[i] & 15];
  }
  if (m.size > 8) out += " ... (" + std::to_string(m.size) + " bytes)";
  return out;
}

// (The fields a comparison reads stand first, with a short message's bytes.)
struct Expected {
  ExactTime time;
  uint64_t tick = 0;  // on the song's time line
  uint32_t track = 0;
  Message bytes;
};

struct Found {
  uint64_t time = 0;
  Message bytes;  // running status resolved
};

// What the settings make of one event: false when they drop it.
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

// What a MIDI file holds for the comparison, one at a time in the order the song plays it (a
// format-1 file's tracks merged by tick, equal ticks in track order): the messages the
// settings keep, and the tempo changes that time them.
class SongMessages {
 public:
  enum Item { kMessage, kTempo, kEnd };

  // Of a format-1 file the tracks [first, end) alone; kReadBuffers / parts is theirs to read
  // through.
  SongMessages(smfreader::Source& in, const smfreader::Outline& o, const Settings& s,
               uint32_t parts = 1, uint32_t first = 0, uint32_t end = UINT32_MAX)
      : song_(in, o, kReadBuffers / parts, kSysexKept, first, end), settings_(s) {}

  // A message into x (its time aside), or a tempo change at x.tick (of track x.track).
  Item Next(Expected& x, uint32_t& tempo) {
    while (const smfreader::Event* e = song_.Next()) {
      x.tick = song_.Tick();
      x.track = e->track;
      if (smfreader::TempoOf(*e, tempo)) return kTempo;
      if (Shape(*e, settings_, x.bytes)) return kMessage;
    }
    return kEnd;
  }

 private:
  // What the tracks are read through, in all.
  static constexpr size_t kReadBuffers = 8 << 20;
  smfreader::SongReader song_;
  Settings settings_;
};

// Packed records handed from a thread that makes them to the thread that takes them, in
// blocks of bytes so that the two share little memory: at most kBlocks blocks are in flight,
// the maker waits while all are full and the taker while all are empty.
class Pipe {
 public:
  static constexpr size_t kBlockSize = 1 << 16, kBlocks = 8;
  // What the two threads each change stands this far apart, so that neither slows the other.
  static constexpr size_t kCacheLine = 64;

  Pipe() {
    for (Block& b : blocks_) b.bytes = std::make_unique<uint8_t[]>(kBlockSize);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The maker's side: room for a record of n bytes, n <= kBlockSize (a full block is handed
  // over first); nullptr once the taker has gone.
  uint8_t* Room(size_t n) {
    if (block_ != nullptr && used_ + n > kBlockSize) {
      Hand(false, false);
      block_ = nullptr;
    }
    if (block_ == nullptr && !Claim()) return nullptr;
    uint8_t* p = block_ + used_;
    used_ += n;
    return p;
  }
  // Hands over the last block; failed: memory ran out on the way.
  void Close(bool failed) {
    if (block_ != nullptr || Claim()) Hand(true, failed);
  }

  // The taker's side: the records of the next block; empty after the last. Memory that ran
  // out on the maker's side is thrown here.
  std::span<const uint8_t> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      holding_ = false;
      ++taken_;
      changed_.notify_all();
    }
    if (ended_) return {};
    changed_.wait(lock, [this] { return made_ > taken_; });
    const Block& b = blocks_[taken_ % kBlocks];
    if (b.last && outOfMemory_) throw std::bad_alloc();
    holding_ = true;
    ended_ = b.last;
    return {b.bytes.get(), b.used};
  }
  // The taker goes: the maker stops at the next block it would wait for.
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
    bool last = false;
  };

  bool Claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return gone_ || made_ - taken_ < kBlocks; });
    if (gone_) return false;
    block_ = blocks_[made_ % kBlocks].bytes.get();
    used_ = 0;
    return true;
  }
  void Hand(bool last, bool failed) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Block& b = blocks_[made_ % kBlocks];
      b.used = used_;
      b.last = last;
      outOfMemory_ = failed;
      ++made_;
    }
    changed_.notify_all();
  }

  std::array<Block, kBlocks> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t made_ = 0, taken_ = 0;  // blocks, counted from the start
  bool gone_ = false, outOfMemory_ = false;
  // The maker's block being filled, on a cache line of its own: it changes with every record.
  alignas(kCacheLine) uint8_t* block_ = nullptr;
  size_t used_ = 0;
  // The taker's.
  alignas(kCacheLine) bool holding_ = false;
  bool ended_ = false;
};

// Starts work on a thread of its own; false when no thread can be started.
bool StartThread(std::thread& t, std::function<void()> work) {
  try {
    t = std::thread(std::move(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The expected messages, each with its exact time. The tracks of a format-1 file are merged
// in parts on threads of their own, while the comparison takes the messages (and merges the
// parts); where no thread can be started the whole file is read as the messages are asked for.
class ExpectedFeed {
 public:
  ExpectedFeed(smfreader::Source& in, const smfreader::Outline& o, const Settings& s)
      : clock_(o.division) {
    const uint32_t tracks = static_cast<uint32_t>(o.chunks.size());
    const uint32_t parts =
        o.format > 0 ? std::clamp<uint32_t>(tracks / kTracksAPart, 1, kParts) : 1;
    for (uint32_t k = 0; k < parts; ++k)
      parts_.push_back(std::make_unique<Part>(
          in, o, s, parts, static_cast<uint32_t>(uint64_t{tracks} * k / parts),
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
      if (parts_.size() > 1) StartThread(merger_, [this] { Merge(); });
    } catch (...) {
      Stop();  // no thread is left running
      throw;
    }
  }
  ExpectedFeed(const ExpectedFeed&) = delete;
  ExpectedFeed& operator=(const ExpectedFeed&) = delete;
  ~ExpectedFeed() { Stop(); }

  // The next message into x; false after the last.
  bool Next(Expected& x) {
    for (;;) {
      uint32_t tempo = 0;
      SongMessages::Item item;
      if (whole_) {
        item = whole_->Next(x, tempo);
      } else if (merger_.joinable()) {
        while (at_ == end_) {
          std::span<const uint8_t> block = merged_.Take();
          if (block.empty()) return false;
          at_ = block.data();
          end_ = at_ + block.size();
        }
        item = Unpack(at_, x, tempo);
      } else {
        item = SongMessages::kEnd;
        NextPart([&](const uint8_t* record, size_t) { item = Unpack(record, x, tempo); });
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

 private:
  // How many parts at most, and how many tracks at least make one.
  static constexpr uint32_t kParts = 4, kTracksAPart = 16;
  // Packed: the tick, the track, the size (kTempoMark for a tempo change), then the bytes
  // (or the tempo).
  static constexpr size_t kHead = 14;
  static constexpr uint16_t kTempoMark = 0xFFFF;
  static_assert(kHead + Message::kMax <= Pipe::kBlockSize && Message::kMax < kTempoMark);
  struct Part {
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

  static void Make(Part& part) {
    bool failed = false;
    try {
      Expected x;
      uint32_t tempo = 0;
      for (SongMessages::Item item; (item = part.song.Next(x, tempo)) != SongMessages::kEnd;) {
        const bool change = item == SongMessages::kTempo;
        const uint16_t size = change ? kTempoMark : x.bytes.size;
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
  void Merge() {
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

  void Stop() {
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

  // Makes a part's next record ready; false when it has none left.
  static bool Ready(Part& p) {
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

  // A part's next record as one number that orders them: by tick, equal ticks in track
  // order; kNoRecord once it has none.
  using Key = unsigned __int128;
  static constexpr Key kNoRecord = ~Key{0};
  static Key KeyOf(Part& p) {
    return Ready(p) ? static_cast<Key>(p.tick) << 32 | p.track : kNoRecord;
  }

  // Hands the next record of all parts, the earliest by tick, equal ticks in track order, to
  // use(record, its length) before that part moves on (which may give its block back); false
  // after the last. The parts' keys lie side by side, and only the part taken from reads its
  // next one.
  template <typename Use>
  bool NextPart(Use&& use) {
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
    uint16_t size = 0;
    std::memcpy(&size, record + 12, sizeof size);
    const size_t n = kHead + (size == kTempoMark ? sizeof(uint32_t) : size);
    p.at += n;
    use(record, n);
    keys_[best] = KeyOf(p);
    return true;
  }

  // The record at `at` into x (its time aside), or its tempo change, and `at` past it.
  static SongMessages::Item Unpack(const uint8_t*& at, Expected& x, uint32_t& tempo) {
    uint16_t size = 0;
    std::memcpy(&x.tick, at, sizeof x.tick);
    std::memcpy(&x.track, at + 8, sizeof x.track);
    std::memcpy(&size, at + 12, sizeof size);
    at += kHead;
    if (size == kTempoMark) {
      std::memcpy(&tempo, at, sizeof tempo);
      at += sizeof tempo;
      return SongMessages::kTempo;
    }
    x.bytes.Assign(at, size);
    at += size;
    return SongMessages::kMessage;
  }

  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Key> keys_;                // of each part's next record, once the first is asked for
  std::unique_ptr<SongMessages> whole_;  // read here, without threads
  smfreader::Clock clock_;
  // The parts merged on a thread of their own, and the taker's place in what it made.
  Pipe merged_;
  std::thread merger_;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// A message of an event file into f, running status resolved.
void CopyFound(const sontrafile::Record& rec, const sontrafile::Message& m, Found& f) {
  f.time = rec.time;
  Message& b = f.bytes;
  b.size = 0;
  if (m.runningStatus) b.bytes[b.size++] = m.status;
  std::memcpy(b.bytes + b.size, m.bytes.data(), m.bytes.size());
  b.size = static_cast<uint16_t>(b.size + m.bytes.size());
}

// The found messages, read from the event file on a thread of their own while the comparison
// takes them.
class FoundFeed {
 public:
  // False when no thread can be started: the caller reads the file itself then.
  bool Start(Input& in) {
    return StartThread(thread_, [this, &in] { Make(in); });
  }
  FoundFeed() = default;
  FoundFeed(const FoundFeed&) = delete;
  FoundFeed& operator=(const FoundFeed&) = delete;
  ~FoundFeed() {
    if (!thread_.joinable()) return;
    pipe_.Leave();
    thread_.join();
  }

  // The next message into f; false after the last, with Read telling how the reading ended.
  bool Next(Found& f) {
    while (at_ == end_) {
      std::span<const uint8_t> block = pipe_.Take();
      if (block.empty()) return false;
      at_ = block.data();
      end_ = at_ + block.size();
    }
    std::memcpy(&f.time, at_, sizeof f.time);
    uint16_t size = 0;
    std::memcpy(&size, at_ + 8, sizeof size);
    f.bytes.Assign(at_ + kHead, size);
    at_ += kHead + size;
    return true;
  }
  const ReadResult& Read() const { return read_; }

  // The maker's side, for records that come from elsewhere (a conversion being made): the
  // messages of a record; false once the taker has gone.
  bool Pack(const sontrafile::Record& rec) {
    // Whole channel messages, most of what records hold, are packed here; the splitter takes
    // the rest of the record from the first other byte on.
    const uint8_t* p = rec.bytes.data();
    const uint8_t* const end = p + rec.bytes.size();
    uint8_t running = rec.runningStatus;
    while (p < end) {
      const bool statusByte = *p >= 0x80;
      const uint8_t status = statusByte ? *p : running;
      if (status < 0x80 || status >= 0xF0) break;
      const int n = sontrafile::kDataLength[status >> 4];  // 1 or 2
      const uint8_t* data = p + statusByte;
      if (end - data < n || data[0] >= 0x80 || (n == 2 && data[1] >= 0x80)) break;
      uint8_t* q = pipe_.Room(kHead + 1 + n);
      if (q == nullptr) return false;
      const uint16_t size = static_cast<uint16_t>(1 + n);
      std::memcpy(q, &rec.time, sizeof rec.time);
      std::memcpy(q + 8, &size, sizeof size);
      q[kHead] = status;
      q[kHead + 1] = data[0];
      q[kHead + n] = data[n - 1];
      p = data + n;
      running = status;
    }
    if (p == end) return true;
    sontrafile::MessageSplitter split({p, end}, running);
    for (sontrafile::Message m; split.Next(m);) {
      const uint16_t size = static_cast<uint16_t>(m.runningStatus + m.bytes.size());
      uint8_t* q = pipe_.Room(kHead + size);
      if (q == nullptr) return false;
      std::memcpy(q, &rec.time, sizeof rec.time);
      std::memcpy(q + 8, &size, sizeof size);
      q += kHead;
      if (m.runningStatus) *q++ = m.status;
      CopyBytes(q, m.bytes.data(), m.bytes.size());
    }
    return true;
  }
  // ... and its end, with how the reading ended; failed: memory ran out on the way.
  void Close(ReadResult read, bool failed) {
    read_ = std::move(read);
    pipe_.Close(failed);
  }
  // Packs the records of an event file, as long as the taker is there.
  ReadResult PackFile(Input& in) {
    bool gone = false;
    return ReadEventFile(in, [&](const sontrafile::Record& rec) {
      if (!gone) gone = !Pack(rec);
    });
  }
  // The taker goes (the maker's next Pack is false).
  void Leave() { pipe_.Leave(); }

 private:
  // A message packed: time, size, then its bytes (running status resolved).
  static constexpr size_t kHead = 10;
  static_assert(sizeof(sontrafile::Record::time) == 8 && sizeof(Found::time) == 8);
  static_assert(kHead + Message::kMax <= Pipe::kBlockSize);

  void Make(Input& in) {
    bool failed = false;
    ReadResult r;
    try {
      r = PackFile(in);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    Close(std::move(r), failed);
  }

  Pipe pipe_;
  std::thread thread_;
  ReadResult read_;
  // The taker's place.
  alignas(Pipe::kCacheLine) const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// The re-timed file of a conversion as the converter makes it, read record by record into a
// found feed: its messages are compared while the conversion goes on. The header is only
// checked (its length field is set at the end); what ends the reading is as for a file.
class StreamedFile final : public pipeline::Sink {
 public:
  explicit StreamedFile(FoundFeed& found) : found_(found) {}

  void Put(uint8_t* data, size_t n) override {
    if (gone_) return;
    const size_t head = std::min(n, sizeof head_ - headLen_);
    std::memcpy(head_ + headLen_, data, head);
    headLen_ += head;
    if (n == head) return;
    reader_.Feed({data + head, n - head});
    for (sontrafile::Record rec; !gone_ && reader_.Next(rec);) gone_ = !found_.Pack(rec);
  }
  // Whether any of the file came (a format-0 song's comes only once it is complete).
  bool Came() const { return headLen_ > 0; }
  // How the reading ended, once the conversion has.
  ReadResult End() const {
    ReadResult r;
    if (TakeEventHeader({head_, headLen_}, r)) TakeBodyEnd(reader_, r);
    return r;
  }

 private:
  FoundFeed& found_;
  uint8_t head_[sontrafile::kHeaderSize] = {};
  size_t headLen_ = 0;
  sontrafile::RecordReader reader_;
  bool gone_ = false;  // the comparison has ended
};

// The messages next in line on one side of the comparison, oldest first; the slots keep their
// storage for the messages that come after.
template <typename T>
class Window {
 public:
  static constexpr size_t kCapacity = 64;
  static_assert(kCapacity > kLookAhead && (kCapacity & (kCapacity - 1)) == 0);

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  T& operator[](size_t k) { return items_[(head_ + k) & (kCapacity - 1)]; }
  // A slot added at the back, to be filled.
  T& Push() { return items_[(head_ + size_++) & (kCapacity - 1)]; }
  void PopBack() { --size_; }
  void PopFront() {
    head_ = (head_ + 1) & (kCapacity - 1);
    --size_;
  }

 private:
  std::array<T, kCapacity> items_;
  size_t head_ = 0, size_ = 0;
};

struct Report {
  std::string name;
  std::string failure;  // the check could not be made
  size_t expected = 0, found = 0, mismatches = 0;
  std::map<std::string, uint64_t> matched;  // by kind
  double largest = 0.0;                     // units, signed: found - exact
  std::vector<std::string> shown;
  // What the conversion found wrong in the file, which mismatches may come from.
  midifile::Diagnostics diagnostics;

  bool Ok() const { return failure.empty() && mismatches == 0; }
  void Mismatch(std::string text) {
    ++mismatches;
    if (shown.size() < kMismatchesShown) shown.push_back(std::move(text));
  }
};

std::string Units(double u) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", u);
  return buf;
}

std::string Where(const Expected& x) {
  return "track " + std::to_string(x.track) + " tick " + std::to_string(x.tick) + ", exact " +
         Units(x.time.Units()) + " units";
}

void Missing(const Expected& x, Report& r) {
  r.Mismatch("missing " + std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " (" + Where(x) +
             ")");
}

void Extra(const Found& f, Report& r) {
  r.Mismatch("extra " + std::string(KindName(f.bytes)) + " " + Hex(f.bytes) + " at " +
             std::to_string(f.time) + " units");
}

// Pairs the found messages with the expected ones as both come, in order: each expected
// message must be found, in time, and nothing else. Where the two part, the nearer point at
// which they meet again within kLookAhead messages tells which side lost messages; so each
// side needs only its next kLookAhead + 1 messages at hand.
class Comparison {
 public:
  Comparison(ExpectedFeed& want, Report& r) : source_(want), r_(r) {}

  // The slot of the next found message, to be filled before Added (or given back unfilled).
  Found& Push() { return got_.Push(); }
  void Unpush() { got_.PopBack(); }
  void Added() {
    ++r_.found;
    // Where the two sides are in step, the next expected message is taken with each found one.
    if (got_.Size() == 1 && want_.Empty()) Take();
    PairInStep();
    while (got_.Size() > kLookAhead) {
      Step();
      PairInStep();
    }
  }
  // Every found message has been added: the rest is compared, and the counts given.
  void Finish() {
    for (;;) {
      Fill();
      if (want_.Empty() && got_.Empty()) break;
      Step();
    }
    for (size_t k = 0; k < kKinds; ++k)
      if (matched_[k] > 0) r_.matched[kKindNames[k]] = matched_[k];
  }

 private:
  // Takes the next expected message, if one is left.
  void Take() {
    if (wantEnded_) return;
    if (source_.Next(want_.Push())) {
      ++r_.expected;
    } else {
      want_.PopBack();
      wantEnded_ = true;
    }
  }
  // Takes expected messages until kLookAhead + 1 are at hand, or none is left.
  void Fill() {
    while (!wantEnded_ && want_.Size() <= kLookAhead) Take();
  }

  // Pairs the next messages of the two sides while they are the same. A Step would pair them
  // too, whatever comes after them: so only where they differ must each side have its next
  // kLookAhead + 1 messages at hand, and while they agree the windows stay empty.
  void PairInStep() {
    while (!want_.Empty() && !got_.Empty() && want_[0].bytes == got_[0].bytes) {
      Pair(want_[0], got_[0]);
      want_.PopFront();
      got_.PopFront();
    }
  }

  // An expected message found: in time, or a mismatch by how far off.
  void Pair(const Expected& x, const Found& f) {
    // The deviation's exact size, found - exact over the time's denominator. It is made a
    // double (which costs more than the rest of the pairing) only when it may be the largest:
    // one no larger than a deviation before it over the same denominator cannot be.
    __int128 size = static_cast<__int128>(f.time) * x.time.den - x.time.num;
    if (size < 0) size = -size;
    if (x.time.den != sizeDen_) {
      sizeDen_ = x.time.den;
      largestSize_ = -1;
    }
    if (size > largestSize_) {
      largestSize_ = size;
      const double dev = smfreader::Deviation(f.time, x.time);
      if (std::fabs(dev) > std::fabs(r_.largest)) r_.largest = dev;
    }
    if (size <= x.time.den)  // within one unit
      ++matched_[KindOf(x.bytes)];
    else
      r_.Mismatch(std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " at " +
                  std::to_string(f.time) + " units, off by " +
                  Units(smfreader::Deviation(f.time, x.time)) + " (" + Where(x) + ")");
  }

  // How many stray data bytes from the next expected message on the next found message
  // stands for: the converter copies a data byte that has no status of its own (after a meta
  // event, say) as it is, so that in the event file it reads as running status of the channel
  // message before it. 0 when it is no such message.
  size_t StrayBytesAsRunningStatus() {
    const Message& g = got_[0].bytes;
    if (g.size < 2 || g.bytes[0] < 0x80 || g.bytes[0] >= 0xF0) return 0;
    size_t n = 0;
    while (n + 1 < g.size && n < want_.Size() && want_[n].bytes.size == 1 &&
           want_[n].bytes.bytes[0] == g.bytes[n + 1] && g.bytes[n + 1] < 0x80)
      ++n;
    return n + 1 == g.size ? n : 0;
  }

  // One step: at least one message of one side is taken.
  void Step() {
    Fill();
    if (!want_.Empty() && !got_.Empty()) {
      if (want_[0].bytes == got_[0].bytes) {
        Pair(want_[0], got_[0]);
        want_.PopFront();
        got_.PopFront();
        return;
      }
      if (size_t n = StrayBytesAsRunningStatus(); n > 0) {
        for (; n > 0; --n) {
          Pair(want_[0], got_[0]);
          want_.PopFront();
        }
        got_.PopFront();
        return;
      }
    }
    if (want_.Empty()) {
      Extra(got_[0], r_);
      got_.PopFront();
      return;
    }
    if (got_.Empty()) {
      Missing(want_[0], r_);
      want_.PopFront();
      return;
    }
    // Which side lost messages: the nearer resynchronisation decides.
    size_t extra = kLookAhead + 1, missing = kLookAhead + 1;
    for (size_t k = 1; k <= kLookAhead && k < got_.Size(); ++k)
      if (got_[k].bytes == want_[0].bytes) {
        extra = k;
        break;
      }
    for (size_t k = 1; k <= kLookAhead && k < want_.Size(); ++k)
      if (want_[k].bytes == got_[0].bytes) {
        missing = k;
        break;
      }
    if (missing <= kLookAhead && missing <= extra) {
      Missing(want_[0], r_);
      want_.PopFront();
    } else if (extra <= kLookAhead) {
      Extra(got_[0], r_);
      got_.PopFront();
    } else {
      Missing(want_[0], r_);
      want_.PopFront();
      Extra(got_[0], r_);
      got_.PopFront();
    }
  }

  ExpectedFeed& source_;
  Report& r_;
  Window<Expected> want_;
  Window<Found> got_;
  bool wantEnded_ = false;
  uint64_t matched_[kKinds] = {};
  // The largest deviation's exact size so far, over the denominator of times now.
  __int128 largestSize_ = -1;
  int64_t sizeDen_ = 0;
};

// A conversion's threads here: the comparison that follows takes about as long as a conversion
// on one thread, and six bring that conversion to well under half, within the memory verify
// keeps to (each thread of a merge holds a few megabytes more: 43 MB at most on the bench's
// files, 4,096 tracks the most).
constexpr unsigned kConvertThreads = 6;

// Converts the MIDI file with the converter core into an unnamed file; copy, when given, takes
// a format-1 song's re-timed file as it is made.
bool Convert(const std::string& midi, const Settings& s, UnnamedFile& out, std::string& reason,
             midifile::Diagnostics& diagnostics, pipeline::Sink* copy = nullptr) {
  midifile::Settings settings;
  settings.compliancy = static_cast<midifile::Compliancy>(s.compliancy);
  settings.sysex = s.filter ? midifile::SysexRule::kFilter : midifile::SysexRule::kKeep;
  settings.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kConvertThreads);
  return ConvertToUnnamed(midi, settings, out, reason, nullptr, copy, &diagnostics);
}

// Compares the messages that come through a found feed with those expected; false, with the
// reason, when what they come from could not be read.
bool Compare(FoundFeed& found, smfreader::Source& midi, const smfreader::Outline& outline,
             const Settings& s, Report& r, std::string& reason) {
  ExpectedFeed expected(midi, outline, s);
  Comparison c(expected, r);
  for (;;) {
    if (!found.Next(c.Push())) {
      c.Unpush();
      break;
    }
    c.Added();
  }
  const ReadResult& read = found.Read();
  if (!read.ok) {
    reason = read.reason;
    return false;
  }
  c.Finish();
  return true;
}

// Compares the messages of an event file, plain or compressed, read as a stream, with those
// expected; false, with the reason, when it cannot be read.
bool CompareWith(const std::string& path, smfreader::Source& midi,
                 const smfreader::Outline& outline, const Settings& s, Report& r,
                 std::string& reason) {
  Input in;
  if (!in.Open(path, reason)) return false;
  {
    FoundFeed found;
    if (found.Start(in)) return Compare(found, midi, outline, s, r, reason);
  }
  ExpectedFeed expected(midi, outline, s);
  Comparison c(expected, r);
  const ReadResult read = ReadEventFile(in, [&c](const sontrafile::Record& rec) {
    sontrafile::MessageSplitter split(rec);
    for (sontrafile::Message m; split.Next(m);) {
      CopyFound(rec, m, c.Push());
      c.Added();
    }
  });
  if (!read.ok) {
    reason = read.reason;
    return false;
  }
  c.Finish();
  return true;
}

Report Verify(const std::string& midi, const std::string& against, const Settings& s) {
  Report r;
  r.name = DisplayName(midi);
  smfreader::FileSource file;
  if (!file.Open(midi, r.failure)) return r;
  // A small file is read whole, sparing its tracks reads of their own.
  Bytes bytes;
  std::unique_ptr<smfreader::MemorySource> memory;
  if (file.Size() <= kWholeFile) {
    bytes.resize(file.Size());
    const long n = file.ReadAt(0, bytes.data(), bytes.size());
    if (n < 0) {
      r.failure = file.Failure();
      return r;
    }
    bytes.resize(static_cast<size_t>(n));
    memory = std::make_unique<smfreader::MemorySource>(bytes);
  }
  smfreader::Source& source = memory ? static_cast<smfreader::Source&>(*memory) : file;
  // The MIDI file is outlined while it is converted (on a thread of its own, where one can
  // be started); a failure to read it comes first, as it would read alone.
  smfreader::Outline outline;
  std::string outlineFailure;
  bool outlined = false, outOfMemory = false;
  auto readOutline = [&] {
    try {
      outlined = smfreader::ReadOutline(source, outline, outlineFailure, kOutlineThreads);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  };
  UnnamedFile converted;
  std::string convertFailure;
  bool convertedOk = false;
  if (against.empty()) {
    // The conversion on a thread of its own, its messages compared as the converter makes
    // them (those of a format-0 song once it is complete); the outline is read meanwhile.
    FoundFeed found;
    StreamedFile stream(found);
    bool conversionOutOfMemory = false;
    auto convert = [&] {
      ReadResult read;
      bool failed = false;
      try {
        convertedOk = Convert(midi, s, converted, convertFailure, r.diagnostics, &stream);
        Input in;
        if (!convertedOk || stream.Came()) {
          read = stream.End();
        } else if (in.Open(converted.Path(), read.reason)) {
          read = found.PackFile(in);
        }
      } catch (const std::bad_alloc&) {
        conversionOutOfMemory = failed = true;
      }
      found.Close(std::move(read), failed);
    };
    std::thread converting;
    // However this ends, the comparison is gone before the conversion is waited for.
    struct Joiner {
      FoundFeed& found;
      std::thread& thread;
      ~Joiner() {
        if (!thread.joinable()) return;
        found.Leave();
        thread.join();
      }
    } joiner{found, converting};
    if (StartThread(converting, convert)) {
      readOutline();
      if (outOfMemory) throw std::bad_alloc();
      if (!outlined) {
        r.failure = outlineFailure;
        return r;
      }
      std::string reason;
      const bool compared = Compare(found, source, outline, s, r, reason);
      converting.join();
      if (conversionOutOfMemory) throw std::bad_alloc();
      if (!convertedOk) {
        r.failure = convertFailure;
      } else if (!compared) {
        r.failure = reason;
      }
      if (r.failure.empty()) r.failure = file.Failure();
      return r;
    }
    // No thread: the conversion first, then the check of its file, as below.
    std::jthread outliner;
    try {
      outliner = std::jthread(readOutline);
    } catch (const std::system_error&) {
      readOutline();
    }
    convertedOk = Convert(midi, s, converted, convertFailure, r.diagnostics);
  } else {
    readOutline();
  }
  if (outOfMemory) throw std::bad_alloc();
  if (!outlined) {
    r.failure = outlineFailure;
    return r;
  }
  if (!against.empty()) {
    std::string reason;
    if (!CompareWith(against, source, outline, s, r, reason))
      r.failure = DisplayName(against) + ": " + reason;
  } else if (!convertedOk) {
    r.failure = convertFailure;
  } else {
    CompareWith(converted.Path(), source, outline, s, r, r.failure);
  }
  // A read of the MIDI file that failed on the way.
  if (r.failure.empty()) r.failure = file.Failure();
  return r;
}

double Millis(double units) {
  return units * 1000.0 / 1024.0;
}

// Where mismatches come from something the conversion found wrong in the file, what it was:
// "expected: ..." for ticks past what the format can time (the converter drops the rest of
// such a track, as it must), "damaged: ..." for any other fault of the file.
std::vector<std::string> Explanations(const Report& r) {
  std::vector<std::string> lines;
  for (const midifile::Diagnostic& d : r.diagnostics.List()) {
    if (!midifile::ReaderKind(d.kind) || d.kind == midifile::DiagnosticKind::kLengthCapped)
      continue;
    const std::string place = sontra::DiagnosticPlace(d);
    const std::string what = (place.empty() ? "" : place + ": ") + sontra::DiagnosticText(d);
    lines.push_back(d.kind == midifile::DiagnosticKind::kTicksOverflow
                        ? "expected: the file's ticks pass what the format can time (" + what + ")"
                        : "damaged: " + what + " [" + std::string(sontra::InfoOf(d.kind).name) +
                              "]");
  }
  return lines;
}

void PrintText(const Report& r) {
  if (!r.failure.empty()) return;  // on stderr
  std::printf("%s: %s\n", Escaped(r.name).c_str(),
              r.Ok() ? "ok" : (std::to_string(r.mismatches) + " mismatches").c_str());
  std::printf("  messages: %zu expected, %zu found\n", r.expected, r.found);
  std::string counts;
  for (const auto& [kind, n] : r.matched)
    counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  std::printf("  matched: %s\n", counts.empty() ? "none" : counts.c_str());
  std::printf("  largest deviation: %s units (%s ms)\n", Units(r.largest).c_str(),
              Units(Millis(r.largest)).c_str());
  for (const std::string& m : r.shown) std::printf("  mismatch: %s\n", m.c_str());
  if (r.mismatches > 0)
    for (const std::string& why : Explanations(r)) std::printf("  %s\n", why.c_str());
}

// The verdict on one file: "ok", "mismatch", or "unchecked" (the check could not be made).
const char* Verdict(const Report& r) {
  return !r.failure.empty() ? "unchecked" : r.mismatches > 0 ? "mismatch" : "ok";
}

nlohmann::json ReportJson(const Report& r) {
  nlohmann::json o;
  o["file"] = r.name;
  o["ok"] = r.Ok();
  o["verdict"] = Verdict(r);
  if (!r.failure.empty()) {
    o["reason"] = r.failure;
    return o;
  }
  o["expected"] = r.expected;
  o["found"] = r.found;
  o["mismatches"] = r.mismatches;
  o["matched"] = r.matched;
  o["largest_deviation_units"] = r.largest;
  o["largest_deviation_ms"] = Millis(r.largest);
  o["first_mismatches"] = r.shown;
  if (r.mismatches > 0) o["explanations"] = Explanations(r);
  return o;
}

}  // namespace

// The status of a run in which a file could not be checked (and none mismatched).
constexpr int kCouldNotCheck = 3;

void AddVerify(CLI::App& app, Program& program) {
  struct Options {
    std::vector<std::string> files;
    std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
    std::string sysex = DefaultWord(midifile::Option::kSysex);
    std::string against;
    bool json = false;
    bool recursive = false;
    bool quiet = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "convert MIDI files and check every kept message and its time against the file");
  cmd->add_option("files", o->files, "MIDI files, or folders of *.mid files")->required();
  cmd->add_option("--compliancy", o->compliancy, "none, gm, gs or xg (or 0-3); default gm");
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep");
  cmd->add_flag("--json", o->json, "one JSON object per file on standard output");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->add_flag("-q,--quiet", o->quiet,
                "only the files that mismatched (and on stderr those not checked); no count");
  // For tests: check this event file (of the one MIDI file given) instead of converting.
  cmd->add_option("--against", o->against)->group("");
  cmd->footer(
      "DESCRIPTION\n"
      "  Each MIDI file is converted as snt convert would and the result compared with the file\n"
      "  itself: every message the settings keep must be there once, in order, within one time\n"
      "  unit of its exact time, and nothing else. A folder gives its *.mid files (any case),\n"
      "  with -r those of its subfolders too, as snt convert takes them. Each file gets its\n"
      "  verdict: \"NAME: ok\" or \"NAME: N mismatches\" with the details, or one line on stderr\n"
      "  when it could not be checked; several files end with a count of each. With -q only the\n"
      "  files that mismatched are shown, with their details (those that could not be checked\n"
      "  still have their line on stderr), and no count: a run that is all ok prints nothing,\n"
      "  and the exit status tells. -q leaves --json as it is.\n"
      "EXIT STATUS\n"
      "  0 every file matched; 1 any file mismatched; 3 a file could not be checked (unreadable,\n"
      "  not MIDI, out of memory, or a folder without *.mid files) and none mismatched; 2 a\n"
      "  usage error.");
  cmd->callback([o, &program] {
    Settings s;
    s.compliancy = OptionValue(midifile::Option::kCompliancy, o->compliancy);
    s.filter = OptionValue(midifile::Option::kSysex, o->sysex) == 1;
    // 1 is a verdict (a mismatch); a file that could not be checked is 3, never 1. The worse
    // verdict wins: a mismatch found stands above a file left unchecked.
    bool mismatch = false, unchecked = false;
    // A folder gives the files snt convert would convert in it.
    std::vector<std::string> paths;
    for (const std::string& arg : o->files) {
      std::string reason;
      std::vector<std::string> found = FilesOf(arg, "*.mid", o->recursive, reason);
      if (found.empty() && reason.empty()) reason = "no *.mid files in the folder";
      if (!reason.empty()) {
        Fail(DisplayName(arg), reason);
        unchecked = true;
      }
      paths.insert(paths.end(), found.begin(), found.end());
    }
    if (!o->against.empty() && (o->files.size() != 1 || paths.size() != 1))
      throw CLI::ValidationError("--against", "takes exactly one MIDI file");
    size_t counts[3] = {};  // ok, mismatched, unchecked
    for (const std::string& file : paths) {
      Report r;
      try {
        r = Verify(file, o->against, s);
      } catch (const std::bad_alloc&) {
        r = Report{};
        r.name = DisplayName(file);
        r.failure = "Out of memory";
      }
      if (!r.failure.empty()) {
        std::fflush(stdout);  // the lines stay in order where both go to one place
        Fail(r.name, r.failure);
      }
      if (o->json)
        std::printf("%s\n", JsonText(ReportJson(r)).c_str());
      else if (!o->quiet || !r.Ok())
        PrintText(r);
      program.CheckText();
      mismatch = mismatch || (r.failure.empty() && !r.Ok());
      unchecked = unchecked || !r.failure.empty();
      ++counts[!r.failure.empty() ? 2 : r.Ok() ? 0 : 1];
    }
    if (!o->json && !o->quiet && paths.size() > 1)
      std::printf("%zu files: %zu ok, %zu with mismatches, %zu not checked\n", paths.size(),
                  counts[0], counts[1], counts[2]);
    std::fflush(stdout);
    if (mismatch) throw CLI::RuntimeError(1);
    if (unchecked) throw CLI::RuntimeError(kCouldNotCheck);
  });
}

}  // namespace snt
