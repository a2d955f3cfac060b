// A Standard MIDI File reader of its own, for checking conversions: it shares no code with the
// converter's reader, so a fault in one shows as a difference from the other. It reads the
// whole file from memory and hands back every event with its track, its absolute tick and its
// bytes, and it turns ticks into exact times (rationals of time units, 1/1024 second).
//
// Where a file breaks the format the reader does what the converter does with it, so that a
// damaged file still verifies: chunks of other types are skipped by their length, the data
// bytes of a channel message are taken as they come, an event reaching past its chunk is read
// whole, and an event cut short by the end of the data is dropped.
#pragma once

#include <cstdint>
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

// An exact time in units of 1/1024 second: num / den, den > 0.
struct ExactTime {
  __int128 num = 0;
  int64_t den = 1;
  double Units() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// units - exact, in units.
double Deviation(uint64_t units, const ExactTime& exact);
// |units - exact| <= limit units, decided exactly.
bool Within(uint64_t units, const ExactTime& exact, int64_t limit);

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
  int64_t Denominator() const;
  int16_t division_;
  std::vector<Change> changes_;
  size_t cursor_ = 0;
};

// The tempo map of a file: the set-tempo events (three data bytes or more) in the order the
// converter applies them, with ticks on the song's time line (SongTick). Format 1 merges every
// track's changes by tick, ties in track order; other formats run their track chunks one after
// the other.
Timeline TimelineOf(const MidiFile& f);

// An event's tick on the song's time line: its own tick in format 1, else the ticks of the
// earlier track chunks added.
uint64_t SongTick(const MidiFile& f, const Event& e);

}  // namespace smfreader
