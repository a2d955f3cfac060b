#include "snt/smfreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace smfreader {
namespace {

constexpr size_t kHeaderChunkSize = 14;  // "MThd", the length and the three words
constexpr size_t kOutlineBuffer = 1 << 16;
// What each track of a song being read gets of the buffers, at least and at most.
constexpr size_t kMinTrackBuffer = 16, kMaxTrackBuffer = 1 << 16;

// Bytes [at, end) of a source, read forward through a buffer (or straight from memory, when
// the source is in memory). Reading past the end marks them ended and gives -1, as often as
// it is asked; so does a read that fails.
class ByteReader {
 public:
  void Start(Source& in, uint64_t at, uint64_t end, std::span<uint8_t> buffer) {
    in_ = &in;
    end_ = end;
    ended = false;
    if (std::span<const uint8_t> memory = in.Memory(); !memory.empty()) {
      buffer_ = {};
      base_ = 0;
      first_ = memory.data();
      p_ = first_ + at;
      e_ = first_ + end;
    } else {
      buffer_ = buffer;
      base_ = at;
      first_ = p_ = e_ = buffer.data();
    }
  }

  int Byte() {
    if (p_ < e_ || Fill()) return *p_++;
    return -1;
  }
  uint64_t At() const { return base_ + static_cast<uint64_t>(p_ - first_); }
  // The next n bytes, when they are at hand in the buffer already; else nullptr.
  const uint8_t* Peek(size_t n) const { return static_cast<size_t>(e_ - p_) >= n ? p_ : nullptr; }
  void Pass(size_t n) { p_ += n; }
  uint64_t Left() const { return end_ - At(); }

  // Moves on by n bytes, n <= Left().
  void Skip(uint64_t n) {
    const uint64_t to = At() + n;
    if (to - base_ <= static_cast<uint64_t>(e_ - first_)) {
      p_ = first_ + (to - base_);
      return;
    }
    base_ = to;
    first_ = p_ = e_ = buffer_.data();
  }

  // Appends the next n bytes to out, n <= Left().
  void Copy(uint64_t n, std::vector<uint8_t>& out) {
    while (n > 0 && (p_ < e_ || Fill())) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, e_ - p_));
      out.insert(out.end(), p_, p_ + take);
      p_ += take;
      n -= take;
    }
  }

  // Big-endian, most significant byte first; the end of the data reads as zero bytes.
  uint32_t Big(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint32_t>(std::max(Byte(), 0));
    return v;
  }
  // A variable-length quantity: seven bits a byte, the top bit set on all but the last. Bits
  // above 32 are lost, as they are in the converter.
  uint32_t VarLength() {
    uint32_t v = 0;
    for (;;) {
      int b = Byte();
      if (b < 0) return 0;
      v = v << 7 | static_cast<uint32_t>(b & 0x7F);
      if (!(b & 0x80)) return v;
    }
  }

  bool ended = false;

 private:
  // Refills the buffer at At(); false, the bytes ended, when nothing is left to read.
  bool Fill() {
    const uint64_t at = At();
    if (at >= end_ || buffer_.empty()) {
      ended = true;
      return false;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - at));
    const long got = in_->ReadAt(at, buffer_.data(), n);
    if (got <= 0) {
      ended = true;
      return false;
    }
    base_ = at;
    first_ = p_ = buffer_.data();
    e_ = first_ + got;
    return true;
  }

  Source* in_ = nullptr;
  uint64_t end_ = 0;
  std::span<uint8_t> buffer_;
  uint64_t base_ = 0;  // the offset of first_
  const uint8_t* first_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* e_ = nullptr;
};

// Appends the next n bytes of an event, of which out is to keep at most keep in all: false
// when the data ends first (the reader is ended then, at the end).
bool Take(ByteReader& in, uint32_t n, size_t keep, Event& e) {
  if (n > in.Left()) {
    in.Skip(in.Left());
    in.ended = true;
    return false;
  }
  const uint64_t room = keep > e.bytes.size() ? keep - e.bytes.size() : 0;
  const uint64_t kept = std::min<uint64_t>(n, room);
  in.Copy(kept, e.bytes);
  if (kept < n) {
    in.Skip(n - kept);
    e.cut = true;
  }
  return !in.ended;
}

uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool ReadExactly(Source& in, uint64_t at, uint8_t* buf, size_t n) {
  return in.ReadAt(at, buf, n) == static_cast<long>(n);
}

// Where the MIDI data of a file lies: the whole file, or the data chunk of a RIFF file of form
// RMID (empty when it has none).
void MidiData(Source& in, uint64_t& begin, uint64_t& end) {
  const uint64_t size = in.Size();
  begin = 0;
  end = size;
  uint8_t head[12];
  if (size < 12 || !ReadExactly(in, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "RMID", 4) != 0)
    return;
  end = 0;
  uint64_t at = 12;
  uint8_t chunk[8];
  while (size - at >= 8 && ReadExactly(in, at, chunk, sizeof chunk)) {
    const uint32_t length = Little32(chunk + 4);
    at += 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      begin = at;
      end = at + std::min<uint64_t>(length, size - at);
      return;
    }
    const uint64_t next = at + uint64_t{length} + (length & 1);  // chunks are padded to even
    if (next > size) return;
    at = next;
  }
}

int DataBytes(uint8_t status) {
  switch (status >> 4) {
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
      return 2;
    case 0xC:
    case 0xD:
      return 1;
    default:
      return 0;
  }
}

// Reads one event into e (cleared), keeping at most keep bytes of it. False when the data
// ended inside it: the event is dropped.
bool ReadEvent(ByteReader& in, uint8_t& running, uint64_t& tick, size_t keep, Event& e) {
  tick += in.VarLength();
  if (in.ended) return false;
  e.tick = tick;
  int c = in.Byte();
  if (c < 0) return false;
  const bool usesRunning = c < 0x80;
  if (!usesRunning) running = static_cast<uint8_t>(c);
  if (int n = DataBytes(running); n > 0) {
    e.kind = EventKind::kChannel;
    e.bytes.push_back(running);
    // Data bytes are taken as they come, whatever their top bit.
    if (usesRunning) e.bytes.push_back(static_cast<uint8_t>(c));
    while (e.bytes.size() < static_cast<size_t>(n) + 1) {
      int d = in.Byte();
      if (d < 0) return false;
      e.bytes.push_back(static_cast<uint8_t>(d));
    }
    return true;
  }
  switch (c) {
    case 0xFF: {
      e.kind = EventKind::kMeta;
      int type = in.Byte();
      if (type < 0) return false;
      e.metaType = static_cast<uint8_t>(type);
      uint32_t length = in.VarLength();
      return !in.ended && Take(in, length, keep, e);
    }
    case 0xF0:
    case 0xF7: {
      e.kind = c == 0xF0 ? EventKind::kSysex : EventKind::kEscape;
      if (c == 0xF0) e.bytes.push_back(0xF0);
      uint32_t length = in.VarLength();
      return !in.ended && Take(in, length, keep, e);
    }
    case 0xF1:
    case 0xF2:
    case 0xF3: {
      e.kind = EventKind::kCommon;
      e.bytes.push_back(static_cast<uint8_t>(c));
      for (int i = 0; i < (c == 0xF2 ? 2 : 1); ++i) {
        int d = in.Byte();
        if (d < 0) return false;
        e.bytes.push_back(static_cast<uint8_t>(d));
      }
      return true;
    }
    case 0xF6:
      e.kind = EventKind::kCommon;
      break;
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      e.kind = EventKind::kRealTime;
      break;
    default:  // F4, F5, F9, FD, and a data byte under a status that is no channel status
      e.kind = EventKind::kOther;
      break;
  }
  e.bytes.push_back(static_cast<uint8_t>(c));
  return true;
}

// Where the reading of a track chunk stands.
struct TrackState {
  uint32_t index = 0;
  uint64_t start = 0;
  int64_t length = 0;
  uint8_t running = 0;
  uint64_t tick = 0;
  bool endOfTrack = false;  // format 1: its End-of-Track has been read
  bool done = false;
};

TrackState StateOf(const Outline& o, uint32_t index) {
  TrackState t;
  t.index = index;
  t.start = o.chunks[index].start;
  t.length = o.chunks[index].length;
  return t;
}

// The next event of a track chunk; false at the chunk's end, or where the data ended inside
// it. An event that reaches past the chunk's end is read whole.
bool NextInTrack(ByteReader& in, TrackState& t, bool formatOne, size_t keep, Event& e) {
  if (t.done || static_cast<int64_t>(in.At() - t.start) >= t.length) {
    t.done = true;
    return false;
  }
  e.track = t.index;
  e.kind = EventKind::kOther;
  e.metaType = 0;
  e.afterEndOfTrack = t.endOfTrack;
  e.cut = false;
  e.bytes.clear();
  // Most events are channel messages with a short delta time: read those straight from the
  // buffer when all their bytes are in it (at most seven: four for the delta, a status and two
  // data bytes), and the rest byte by byte.
  if (const uint8_t* p = in.Peek(8)) {
    uint32_t delta = 0;
    size_t k = 0;
    while (k < 4) {
      delta = delta << 7 | (p[k] & 0x7Fu);
      if (!(p[k++] & 0x80)) break;
    }
    const uint8_t c = p[k];
    const uint8_t status = c < 0x80 ? t.running : c;
    if (const int n = DataBytes(status); n > 0 && !(p[k - 1] & 0x80)) {
      const size_t data = c < 0x80 ? k : k + 1;
      t.tick += delta;
      t.running = status;
      e.tick = t.tick;
      e.kind = EventKind::kChannel;
      e.bytes.resize(static_cast<size_t>(n) + 1);
      uint8_t* out = e.bytes.data();
      out[0] = status;
      out[1] = p[data];
      if (n == 2) out[2] = p[data + 1];
      in.Pass(data + static_cast<size_t>(n));
      return true;
    }
  }
  if (!ReadEvent(in, t.running, t.tick, keep, e)) {
    t.done = true;
    return false;
  }
  if (formatOne && e.kind == EventKind::kMeta && e.metaType == 0x2F) t.endOfTrack = true;
  return true;
}

int64_t DenominatorOf(int16_t division) {
  if (division > 0) return int64_t{division} * 1000000;
  const uint16_t word = static_cast<uint16_t>(division);
  const int64_t rate = -static_cast<int>(static_cast<int8_t>(word >> 8));
  const int64_t perFrame = word & 0xFF;
  return rate * perFrame;  // 0 for division 0 or 0 ticks per frame
}

}  // namespace

long MemorySource::ReadAt(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= bytes_.size()) return 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
  std::memcpy(buf, bytes_.data() + offset, take);
  return static_cast<long>(take);
}

FileSource::~FileSource() {
  if (own_ && fd_ >= 0) close(fd_);
}

bool FileSource::Open(const std::string& path, std::string& reason) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    own_ = fd_ >= 0;
  }
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

long FileSource::ReadAt(uint64_t offset, uint8_t* buf, size_t n) {
  size_t total = 0;
  while (total < n) {
    ssize_t got = pread(fd_, buf + total, n - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      std::lock_guard<std::mutex> lock(failing_);
      if (failure_.empty()) failure_ = std::strerror(error);
      return -1;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<long>(total);
}

namespace {

// Where a track chunk's events end: the offset after the last, the sum of their delta times,
// and whether the data ended inside the chunk.
struct ChunkEnd {
  uint64_t at = 0;
  uint64_t ticks = 0;
  bool ended = false;
};

// Reads track chunk `index` from the reader's place (its first event) to its end: the sum of
// its delta times.
uint64_t ReadToChunkEnd(ByteReader& in, const Outline& o, uint32_t index) {
  TrackState t = StateOf(o, index);
  Event scratch;
  while (NextInTrack(in, t, o.format > 0, 0, scratch)) {
  }
  return t.tick;
}

ChunkEnd ReadChunk(Source& src, const Outline& o, uint32_t index, std::span<uint8_t> buffer) {
  ByteReader in;
  in.Start(src, o.chunks[index].start, o.dataEnd, buffer);
  const uint64_t ticks = ReadToChunkEnd(in, o, index);
  return {in.At(), ticks, in.ended};
}

// Finds the next track chunk from the reader's place on and adds it to the outline, the
// reader at its first event; false where the list ends. A chunk of another type is skipped by
// its length; the end of the data ends the list.
bool AddTrackChunk(ByteReader& in, Outline& out) {
  for (;;) {
    if (in.Left() < 8) return false;
    uint8_t type[4];
    for (uint8_t& b : type) b = static_cast<uint8_t>(in.Byte());
    const uint32_t length = in.Big(4);
    if (std::memcmp(type, "MTrk", 4) != 0) {
      if (length > in.Left()) return false;
      in.Skip(length);
      continue;
    }
    Outline::Chunk chunk;
    chunk.start = in.At();
    // Chunk lengths are signed 32-bit words to the converter: one from 2^31 on holds nothing.
    chunk.length = static_cast<int32_t>(length);
    out.chunks.push_back(chunk);
    return true;
  }
}

// The chunks from the reader's place on, each read to its end before the next is looked for.
void OutlineInTurn(ByteReader& in, Outline& out) {
  while (!in.ended && AddTrackChunk(in, out)) {
    out.chunks.back().ticks = ReadToChunkEnd(in, out, static_cast<uint32_t>(out.chunks.size() - 1));
    if (in.ended) out.cutShort = true;
  }
}

// The same, with the chunks read side by side on up to `threads` threads: where each ends is
// first taken from its length, and the chunks are then read to their ends. When any ends
// elsewhere (an event reaching past its chunk, say), false: the outline must be read in turn.
bool OutlineOnThreads(Source& src, ByteReader& in, Outline& out, unsigned threads) {
  std::vector<uint64_t> guesses;  // per chunk: where its length says it ends
  bool lastEndsInside = false;    // the last chunk's length reaches past the end of the data
  while (AddTrackChunk(in, out)) {
    const int64_t length = out.chunks.back().length;
    const uint64_t span = length < 0 ? 0 : static_cast<uint64_t>(length);
    lastEndsInside = span > in.Left();
    if (lastEndsInside) break;
    in.Skip(span);
    guesses.push_back(in.At());
  }
  if (in.ended) return false;  // a read failed
  std::vector<ChunkEnd> ends(out.chunks.size());
  std::atomic<size_t> next = 0;
  std::atomic<bool> outOfMemory = false;
  auto work = [&] {
    try {
      std::vector<uint8_t> buffer(src.Memory().empty() ? kOutlineBuffer : 0);
      for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < ends.size();)
        ends[k] = ReadChunk(src, out, static_cast<uint32_t>(k), buffer);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // (thrown again on the caller's thread, once all have ended)
      next = ends.size();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  try {
    for (unsigned k = 1; k < std::min<size_t>(threads, ends.size()); ++k)
      helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Those that started share the work with this thread.
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (outOfMemory) throw std::bad_alloc();
  for (size_t k = 0; k < ends.size(); ++k) {
    // (only the last chunk can have no guess: its length reaches past the end)
    if (k < guesses.size() ? ends[k].ended || ends[k].at != guesses[k] : !ends[k].ended)
      return false;
    out.chunks[k].ticks = ends[k].ticks;
  }
  out.cutShort = lastEndsInside;
  return true;
}

}  // namespace

bool ReadOutline(Source& src, Outline& out, std::string& reason, unsigned threads,
                 uint64_t threadsFrom) {
  out = Outline{};
  uint64_t begin = 0, end = 0;
  MidiData(src, begin, end);
  uint8_t magic[4];
  if (end - begin < kHeaderChunkSize || !ReadExactly(src, begin, magic, sizeof magic) ||
      std::memcmp(magic, "MThd", 4) != 0) {
    reason = src.Failure().empty() ? "not a MIDI file" : src.Failure();
    return false;
  }
  out.dataEnd = end;
  std::vector<uint8_t> buffer(src.Memory().empty() ? kOutlineBuffer : 0);
  ByteReader in;
  in.Start(src, begin + 4, end, buffer);
  // Chunk lengths are signed 32-bit words to the converter: one from 2^31 on holds nothing.
  const int64_t headerLength = static_cast<int32_t>(in.Big(4));
  out.format = static_cast<int16_t>(in.Big(2));
  out.trackCount = static_cast<uint16_t>(in.Big(2));
  out.division = static_cast<int16_t>(in.Big(2));
  if (headerLength > 6) in.Skip(std::min<uint64_t>(in.Left(), headerLength - 6));

  const uint64_t firstChunk = in.At();
  if (threads > 1 && end - firstChunk >= threadsFrom) {
    const Outline head = out;
    if (OutlineOnThreads(src, in, out, threads) && src.Failure().empty()) return true;
    out = head;
    in.Start(src, firstChunk, end, buffer);
  }
  if (src.Failure().empty()) OutlineInTurn(in, out);
  if (!src.Failure().empty()) {
    reason = src.Failure();
    return false;
  }
  return true;
}

bool ReadMidiFile(std::span<const uint8_t> file, MidiFile& out, std::string& reason) {
  out = MidiFile{};
  MemorySource src(file);
  Outline o;
  if (!ReadOutline(src, o, reason)) return false;
  out.format = o.format;
  out.trackCount = o.trackCount;
  out.division = o.division;
  out.trackChunks = static_cast<uint32_t>(o.chunks.size());
  out.cutShort = o.cutShort;
  const bool formatOne = o.format > 0;
  for (uint32_t i = 0; i < out.trackChunks; ++i) {
    ByteReader in;
    in.Start(src, o.chunks[i].start, o.dataEnd, {});
    TrackState t = StateOf(o, i);
    for (Event e; NextInTrack(in, t, formatOne, SIZE_MAX, e);) out.events.push_back(std::move(e));
    out.trackTicks.push_back(o.chunks[i].ticks);
  }
  out.trackStart.assign(out.trackChunks, 0);
  if (!formatOne)
    for (size_t t = 1; t < out.trackChunks; ++t)
      out.trackStart[t] = out.trackStart[t - 1] + out.trackTicks[t - 1];
  return true;
}

// ---------------------------------------------------------------------------------------------

struct SongReader::Track {
  ByteReader in;
  std::span<uint8_t> buffer;
  TrackState state;
  Event event;  // the next to give
};

SongReader::SongReader(Source& in, const Outline& outline, size_t bufferBytes, size_t keepBytes,
                       uint32_t first, uint32_t end)
    : in_(in), outline_(outline), keep_(keepBytes), merge_(outline.format > 0) {
  const uint32_t all = static_cast<uint32_t>(outline.chunks.size());
  first_ = merge_ ? std::min(first, all) : 0;
  end_ = merge_ ? std::clamp(end, first_, all) : all;
  const size_t chunks = end_ - first_;
  if (chunks == 0) return;
  const size_t readers = merge_ ? chunks : 1;
  size_t each = 0;
  if (in.Memory().empty()) {
    each = std::clamp(bufferBytes / readers, kMinTrackBuffer, kMaxTrackBuffer);
    buffers_.reset(new uint8_t[each * readers]);  // left as it is: only what is read is touched
  }
  tracks_.resize(readers);
  if (merge_) {
    size_t leaves = 1;
    while (leaves < chunks) leaves *= 2;
    losers_.resize(leaves);
  }
  for (size_t t = 0; t < readers; ++t) {
    Track& track = tracks_[t];
    track.buffer = {buffers_.get() + t * each, each};
    const uint32_t chunk = first_ + static_cast<uint32_t>(t);
    track.state = StateOf(outline, chunk);
    track.in.Start(in, outline.chunks[chunk].start, outline.dataEnd, track.buffer);
  }
}

SongReader::~SongReader() = default;

// Reads the next event of a format-1 track; false when it has none left (what follows its
// End-of-Track is left out).
bool SongReader::Advance(uint32_t track) {
  Track& t = tracks_[track];
  if (!NextInTrack(t.in, t.state, true, keep_, t.event)) return false;
  if (!t.event.afterEndOfTrack) return true;
  t.state.done = true;
  return false;
}

const Event* SongReader::Next() {
  if (merge_ && end_ > first_) {
    const uint32_t chunks = end_ - first_;
    const uint32_t leaves = static_cast<uint32_t>(losers_.size());
    auto keyOf = [this](uint32_t t) {
      return Advance(t) ? KeyOf(false, tracks_[t].event.tick, t) : KeyOf(true, 0, t);
    };
    if (!started_) {
      started_ = true;
      // Each match played from the leaves up: the winner goes on, the loser stays.
      std::vector<Key> winners(2 * size_t{leaves});
      for (uint32_t t = 0; t < leaves; ++t)
        winners[leaves + t] = t < chunks ? keyOf(t) : KeyOf(true, 0, t);
      for (size_t node = leaves - 1; node > 0; --node) {
        winners[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        losers_[node] = std::max(winners[2 * node], winners[2 * node + 1]);
      }
      losers_[0] = winners[1];
    } else {
      // The track last given moves on, and plays its matches again up to the top; an event at
      // the same tick wins them all again (an earlier track at that tick would have come first).
      const uint32_t last = static_cast<uint32_t>(losers_[0]);
      if (losers_[0] >> 96) return nullptr;
      Key winner = keyOf(last);
      if (winner != losers_[0]) {
        for (size_t node = (size_t{leaves} + last) >> 1; node > 0; node >>= 1) {
          const Key loser = losers_[node];
          const bool lost = loser < winner;
          losers_[node] = lost ? winner : loser;
          winner = lost ? loser : winner;
        }
        losers_[0] = winner;
      }
    }
    if (losers_[0] >> 96) return nullptr;
    tick_ = static_cast<uint64_t>(losers_[0] >> 32);
    return &tracks_[static_cast<uint32_t>(losers_[0])].event;
  }
  // Other formats: one chunk after the other, on one reader.
  const uint32_t chunks = end_;
  while (current_ < chunks) {
    Track& t = tracks_[0];
    if (NextInTrack(t.in, t.state, false, keep_, t.event)) {
      tick_ = chunkStart_ + t.event.tick;
      return &t.event;
    }
    chunkStart_ += outline_.chunks[current_].ticks;
    if (++current_ == chunks) break;
    t.state = StateOf(outline_, current_);
    t.in.Start(in_, outline_.chunks[current_].start, outline_.dataEnd, t.buffer);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

void Timeline::AddTempo(uint64_t tick, uint32_t tempo) {
  __int128 before = 0;
  if (!changes_.empty()) {
    const Change& last = changes_.back();
    before = last.before + static_cast<__int128>(tick - last.tick) * last.tempo;
  } else {
    before = static_cast<__int128>(tick) * 500000;
  }
  changes_.push_back({tick, tempo, before});
}

ExactTime Timeline::At(uint64_t tick) {
  const int64_t den = DenominatorOf(division_);
  if (den == 0) return {};
  if (division_ <= 0) return {static_cast<__int128>(tick) * 1024, den};
  if (cursor_ > 0 && changes_[cursor_ - 1].tick > tick) cursor_ = 0;
  while (cursor_ < changes_.size() && changes_[cursor_].tick <= tick) ++cursor_;
  // changes_[cursor_ - 1] is the last change at or before tick.
  __int128 product = static_cast<__int128>(tick) * 500000;
  if (cursor_ > 0) {
    const Change& c = changes_[cursor_ - 1];
    product = c.before + static_cast<__int128>(tick - c.tick) * c.tempo;
  }
  return {product * 1024, den};
}

Clock::Clock(int16_t division) : division_(division), den_(DenominatorOf(division)) {}

bool TempoOf(const Event& e, uint32_t& tempo) {
  if (e.kind != EventKind::kMeta || e.metaType != 0x51 || e.bytes.size() < 3) return false;
  tempo =
      static_cast<uint32_t>(e.bytes[0]) << 16 | static_cast<uint32_t>(e.bytes[1]) << 8 | e.bytes[2];
  return true;
}

Timeline TimelineOf(const MidiFile& f) {
  struct Change {
    uint64_t tick;
    uint32_t tempo;
  };
  std::vector<Change> changes;
  for (const Event& e : f.events) {
    uint32_t tempo = 0;
    if (e.afterEndOfTrack || !TempoOf(e, tempo)) continue;
    changes.push_back({SongTick(f, e), tempo});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.tick < b.tick; });
  Timeline t(f.division);
  for (const Change& c : changes) t.AddTempo(c.tick, c.tempo);
  return t;
}

uint64_t SongTick(const MidiFile& f, const Event& e) {
  return f.trackStart[e.track] + e.tick;
}

}  // namespace smfreader
