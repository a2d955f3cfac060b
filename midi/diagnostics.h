// What a conversion found wrong in its input and what it made of it: typed diagnostics, each a
// kind, where it was first met (track, byte offset in the file, tick) and how often it came. The
// reading never stops for them and no output byte depends on them; the conversion tells them to
// its host once the work is done, in the order of the file. The names and the sentences are
// the library's (lib/diagnostics.h); here they are only numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace midifile {

enum class DiagnosticKind : uint8_t {
  // What the reader repaired or dropped.
  kChunkPastEnd,         // a chunk's length reaches past the end of the file (a: bytes missing)
  kEndsInEvent,          // the file ends inside an event, which is dropped
  kEndsInChunkHead,      // the file ends inside a chunk's type or length (a: bytes there)
  kEventPastChunk,       // an event reaches past its chunk's end (a: bytes past it)
  kMissingTracks,        // fewer track chunks than the header says (a: announced, b: found)
  kExtraTracks,          // more track chunks than the header says (a: announced, b: found)
  kSkippedChunk,         // a chunk of another type, skipped (a: its type, b: its length)
  kNoRunningStatus,      // a data byte before any status in its track, copied through
  kStrayDataByte,        // a data byte where a status was expected, copied through (a: status)
  kLongNumber,           // a variable-length number of more than 4 bytes (a: its bytes)
  kMetaLength,           // a meta event of a wrong length (a: type, b: length)
  kAfterEndOfTrack,      // events after a track's End-of-Track (a: 1 when they are dropped)
  kEventLengthOverflow,  // a record of more than 255 bytes
  kTicksOverflow,        // a track's ticks pass 2^32 - 2: records dropped (a: records, b: bytes)
  kLengthCapped,         // the song is longer than the length field holds (a: the length)
  // What the musical check finds in an event file.
  kNoteHeld,       // a note still sounding at the end of the song
  kUnmatchedOff,   // a note off with no note sounding
  kStruckAgain,    // a key struck again while it sounds
  kAfterLastNote,  // controllers and programs after the last note (a: controllers, b: programs)
};
constexpr int kDiagnosticKinds = static_cast<int>(DiagnosticKind::kAfterLastNote) + 1;

// Whether a kind is the reader's (a fault of the MIDI file) rather than the musical check's.
constexpr bool ReaderKind(DiagnosticKind k) {
  return k < DiagnosticKind::kNoteHeld;
}

struct Diagnostic {
  DiagnosticKind kind = DiagnosticKind::kChunkPastEnd;
  int32_t track = 0;      // the track chunk, from 1; 0 for the file as a whole
  int64_t offset = -1;    // the byte of the file where it was first met, -1 for none
  int64_t tick = -1;      // the tick in its track (-1 for none)
  uint64_t count = 1;     // how often it came (in its track)
  uint64_t a = 0, b = 0;  // what the kind's comment says
  // The musical check's: the channel (0 to 15) and key of the first, and when it was struck
  // (time units, 1/1024 s); -1 for none.
  int16_t channel = -1, key = -1;
  int64_t time = -1;
};

// The diagnostics of one conversion (or of one track read ahead), in the order first met: a
// kind met again in the same track counts in the first one's entry. Adding is for the rare
// case, never on the way of input that is as it should be.
class Diagnostics {
 public:
  // Counts d in the entry of its kind and track, or appends it.
  void Add(const Diagnostic& d);
  // Those of a track read ahead, as met, their track numbers given.
  void Take(const Diagnostics& from, int32_t track);
  const std::vector<Diagnostic>& List() const { return list_; }
  std::vector<Diagnostic>& List() { return list_; }
  void Clear();
  // Takes off the entries pred(entry) is true of.
  template <class Pred>
  void EraseIf(Pred&& pred) {
    std::vector<Diagnostic> kept;
    for (Diagnostic& d : list_)
      if (!pred(d)) kept.push_back(d);
    Clear();
    for (const Diagnostic& d : kept) Add(d);
  }
  bool Empty() const { return list_.empty(); }

 private:
  using Places = std::array<int32_t, kDiagnosticKinds>;  // entries by kind, -1 for none
  std::vector<Diagnostic> list_;
  // The entries of the file as a whole, and of the track met last (tracks come in order).
  Places whole_ = Unset(), inTrack_ = Unset();
  int32_t track_ = 0;
  static constexpr Places Unset() {
    Places p{};
    p.fill(-1);
    return p;
  }
};

}  // namespace midifile
