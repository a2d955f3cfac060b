// A Standard MIDI File reader of its own, for checking conversions: it shares no code with the
// converter's reader, so a fault in one shows as a difference from the other. It hands back
// every event with its track, its absolute tick and its bytes, and it turns ticks into exact
// times (rationals of time units, 1/1024 second).
//
// A file is read in two ways. ReadMidiFile takes it whole from memory and keeps every event,
// for small files and tests. ReadOutline and SongReader read it from a Source in pieces:
// the outline is one pass through the file that finds where each track chunk stands, and the
// song reader then reads the events in the order the song plays them, each track chunk
// through a buffer of its own, so that memory stays small whatever the size of the file.
//
// Where a file breaks the format the reader does what the converter does with it, so that a
// damaged file still verifies: chunks of other types are skipped by their length, the data
// bytes of a channel message are taken as they come, an event reaching past its chunk is read
// whole, and an event cut short by the end of the data is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace smfreader {

enum class EventKind : uint8_t {
  kChannel,   // 80..EF and its data bytes (the status always stands in bytes)
  kSysex,     // F0 and the data bytes as the file holds them (the closing F7 included)
  kEscape,    // F7 packet: the data bytes alone
  kMeta,      // FF: the data bytes alone, the type in metaType
  kCommon,    // F1, F2, F3 with their data bytes, F6 alone
  kRealTime,  // F8, FA, FB, FC, FE
  kOther,     // F4, F5, F9, FD, and a data byte where no channel status is in force
};

struct Event {
  uint32_t track = 0;  // track chunk, counted from 0 in file order
  uint64_t tick = 0;   // ticks from the start of the track chunk
  EventKind kind = EventKind::kOther;
  uint8_t metaType = 0;
  // A format-1 track's events after its End-of-Track (the converter ignores them).
  bool afterEndOfTrack = false;
  // The event held more bytes than the reader was asked to keep: bytes has the first ones.
  bool cut = false;
  std::vector<uint8_t> bytes;
};

struct MidiFile {
  int16_t format = 0;
  uint16_t trackCount = 0;  // as the header announces it
  int16_t division = 0;     // the header word as it stands (negative: SMPTE)
  uint32_t trackChunks = 0;
  std::vector<uint64_t> trackTicks;  // per track chunk: the sum of its delta times
  // Per track chunk: its first tick on the song's time line (see SongTick).
  std::vector<uint64_t> trackStart;
  std::vector<Event> events;  // in file order
  bool cutShort = false;      // the data ended inside a chunk
};

// Reads a MIDI file, or the data chunk of a RIFF (RMID) file. False, with reason set, when the
// bytes do not begin with a whole MIDI header chunk.
bool ReadMidiFile(std::span<const uint8_t> file, MidiFile& out, std::string& reason);

// ---------------------------------------------------------------------------------------------
// Reading in pieces

// Where the bytes of a file come from, at any offset.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Copies up to n bytes from offset on into buf: the count, short only at the end of the
  // file; -1 on a read error.
  virtual long ReadAt(uint64_t offset, uint8_t* buf, size_t n) = 0;
  // All the bytes, when they are in memory already (nothing needs copying then); else empty.
  virtual std::span<const uint8_t> Memory() const { return {}; }
  // Why a read failed; empty while none has.
  const std::string& Failure() const { return failure_; }

 protected:
  std::string failure_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  long ReadAt(uint64_t offset, uint8_t* buf, size_t n) override;
  std::span<const uint8_t> Memory() const override { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

// A regular file, read at offsets; "-" is standard input (redirected from a regular file).
class FileSource final : public Source {
 public:
  FileSource() = default;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  // False, with the reason, when the file cannot be opened or is no regular file.
  bool Open(const std::string& path, std::string& reason);
  uint64_t Size() const override { return size_; }
  long ReadAt(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  std::mutex failing_;  // reads may fail on several threads at once
  int fd_ = -1;
  bool own_ = false;
  uint64_t size_ = 0;
};

// Where a file's events stand. Finding it takes reading every event once: an event may reach
// past its chunk, and the next chunk is looked for where it ends.
struct Outline {
  int16_t format = 0;
  uint16_t trackCount = 0;
  int16_t division = 0;
  uint64_t dataEnd = 0;  // where the MIDI data ends (before the end of a RIFF file, say)
  struct Chunk {
    uint64_t start = 0;  // the offset of its first event
    int64_t length = 0;  // as its header gives it, taken as signed (negative: it holds nothing)
    uint64_t ticks = 0;  // the sum of its delta times
    bool operator==(const Chunk&) const = default;
  };
  std::vector<Chunk> chunks;  // the track chunks, in file order
  bool cutShort = false;      // the data ended inside a chunk
};

// Reads the outline of a MIDI file (or of the data chunk of a RIFF file). False, with reason
// set, when the file does not begin with a whole MIDI header chunk or a read failed. The track
// chunks of a file with `threadsFrom` bytes of them or more are read side by side on up to
// `threads` threads (the source's reads must allow that), with the outline one thread gives.
constexpr uint64_t kOutlineOnThreads = 4 << 20;  // where that starts to pay
bool ReadOutline(Source& in, Outline& out, std::string& reason, unsigned threads = 1,
                 uint64_t threadsFrom = kOutlineOnThreads);

// The events of a file in the order the song plays them: a format-1 file's tracks merged by
// tick, equal ticks in track order, and what follows a track's End-of-Track left out; the
// track chunks of other formats one after the other (SongTick's time line).
class SongReader {
 public:
  // The tracks are read through buffers of at most bufferBytes in all (a Source in memory
  // needs none); of each event at most keepBytes bytes are kept, the rest skipped and the
  // event marked cut. Of a format-1 file only the track chunks [first, end) are merged (so
  // that parts can be read side by side and merged again); other formats take the whole file.
  // The source and the outline must outlive the reader; readers of one source may read it
  // on threads of their own.
  SongReader(Source& in, const Outline& outline, size_t bufferBytes, size_t keepBytes,
             uint32_t first = 0, uint32_t end = UINT32_MAX);
  SongReader(const SongReader&) = delete;
  SongReader& operator=(const SongReader&) = delete;
  ~SongReader();

  // The next event, nullptr after the last; it stays as it is until the next call.
  const Event* Next();
  // The tick of the event last given, on the song's time line.
  uint64_t Tick() const { return tick_; }

 private:
  struct Track;
  // A format-1 track's place in the merge: whether it is done, then the tick of its next
  // event, then its number, as one number that orders them.
  using Key = unsigned __int128;
  static Key KeyOf(bool done, uint64_t tick, uint32_t track) {
    return static_cast<Key>(done) << 96 | static_cast<Key>(tick) << 32 | track;
  }
  bool Advance(uint32_t track);

  Source& in_;
  const Outline& outline_;
  size_t keep_;
  bool merge_;
  uint32_t first_ = 0, end_ = 0;  // format 1: the track chunks merged
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<Track> tracks_;
  // Format 1: a tree of losers over the tracks (the leaves, padded to a power of two): each
  // inner node holds the key of the track that lost the match there, node 0 the earliest of
  // all.
  std::vector<Key> losers_;
  uint32_t current_ = 0;     // other formats: the chunk being read
  uint64_t chunkStart_ = 0;  // its first tick on the song's time line
  bool started_ = false;
  uint64_t tick_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Exact times

// An exact time in units of 1/1024 second: num / den, den > 0.
struct ExactTime {
  __int128 num = 0;
  int64_t den = 1;
  double Units() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// units - exact, in units.
inline double Deviation(uint64_t units, const ExactTime& exact) {
  const __int128 diff = static_cast<__int128>(units) * exact.den - exact.num;
  return static_cast<double>(diff) / static_cast<double>(exact.den);
}
// |units - exact| <= limit units, decided exactly.
inline bool Within(uint64_t units, const ExactTime& exact, int64_t limit) {
  __int128 diff = static_cast<__int128>(units) * exact.den - exact.num;
  if (diff < 0) diff = -diff;
  return diff <= static_cast<__int128>(limit) * exact.den;
}

// Ticks to exact times under a division and a tempo map. A tempo change applies from its own
// tick on; of several at one tick the last given wins. Before the first change the tempo is
// 500,000 microseconds per quarter note. An SMPTE division counts ticks per frame at its frame
// rate (29 is taken as 29) and ignores the tempo; a division of 0, or 0 ticks per frame, makes
// every time 0, as the converter has it.
class Timeline {
 public:
  explicit Timeline(int16_t division) : division_(division) {}
  // Changes must be added in tick order (ties in the order they take effect).
  void AddTempo(uint64_t tick, uint32_t tempo);
  // The time of a tick. Ticks asked for in rising order are answered in constant time.
  ExactTime At(uint64_t tick);

 private:
  struct Change {
    uint64_t tick;
    uint32_t tempo;
    __int128 before;  // the numerator of the time at tick, in ticks x microseconds
  };
  int16_t division_;
  std::vector<Change> changes_;
  size_t cursor_ = 0;
};

// A Timeline for a song read in order, keeping only the last change: tempo changes are given
// as they come, and every tick asked for is at or after the last change given. A change at
// the tick asked for does not move its time, so the changes at one tick may come before or
// after the events at that tick.
class Clock {
 public:
  explicit Clock(int16_t division);
  void AddTempo(uint64_t tick, uint32_t tempo) {
    before_ += (static_cast<__int128>(tick) - tick_) * tempo_;
    tick_ = tick;
    tempo_ = tempo;
  }
  ExactTime At(uint64_t tick) const {
    if (den_ == 0) return {};
    if (division_ <= 0) return {static_cast<__int128>(tick) * 1024, den_};
    return {(before_ + (static_cast<__int128>(tick) - tick_) * tempo_) * 1024, den_};
  }

 private:
  int16_t division_;
  int64_t den_;
  uint64_t tick_ = 0;
  uint32_t tempo_ = 500000;
  __int128 before_ = 0;
};

// The tempo of a set-tempo event (meta type 51); false when it holds less than three bytes
// (the converter skips it then).
bool TempoOf(const Event& e, uint32_t& tempo);

// The tempo map of a file: the set-tempo events in the order the converter applies them,
// with ticks on the song's time line (SongTick). Format 1 merges every track's changes by
// tick, ties in track order; other formats run their track chunks one after the other.
Timeline TimelineOf(const MidiFile& f);

// An event's tick on the song's time line: its own tick in format 1, else the ticks of the
// earlier track chunks added.
uint64_t SongTick(const MidiFile& f, const Event& e);

}  // namespace smfreader
