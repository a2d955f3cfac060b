// What the pieces of snt roll share: a note, the window of the song shown, what the first pass
// learns of the song, and the pairing of note ons with note offs that both passes walk the song
// with. The pieces: the passes over the event file (roll_passes), the picture (roll_draw) and
// the command (roll).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "format/sontrafile.h"
#include "snt/struck_keys.h"

namespace snt::roll {

// The drum channel (channel 10).
constexpr int kDrumChannel = 9;

struct Note {
  int channel = 0, key = 0, velocity = 0;
  uint64_t start = 0, end = 0;
};

// Pairs note ons with note offs per channel and key. A note on with velocity 0 is a note off;
// a second note on of a sounding key ends the first there (a player strikes it again); the
// all-notes-off controllers (120, 123 to 127) end every note of their channel; a note still
// on at the end lasts to the end. Program and control changes are handed on as they come.
//
// There can be millions of notes, their note ons and note offs mixed in no order that a
// processor could foresee, so the pairing does without branches on them: onNote(const Note&,
// bool ended) is called for every note off, and for every note on (for the note it may end),
// ended telling whether a note was sounding and so has ended; onChange(int channel, bool
// program, uint64_t time) for the changes.
template <class OnNote, class OnChange>
class Pairing {
 public:
  Pairing(OnNote onNote, OnChange onChange) : onNote_(onNote), onChange_(onChange) {}

  // The records in order, from the first; the running status is carried over them here, so
  // that their reader need not.
  void Add(const sontrafile::Record& r) {
    last_ = r.time;
    sontrafile::ForEachChannelMessage(
        r.bytes, running_,
        [&](uint8_t status, uint8_t data1, uint8_t data2) { Message(status, data1, data2); });
  }

  // A channel message of a record at time, its running status resolved by the caller.
  void Take(uint64_t time, uint8_t status, uint8_t data1, uint8_t data2) {
    last_ = time;
    Message(status, data1, data2);
  }

  // The time of the last record read.
  uint64_t Last() const { return last_; }

  // The notes sounding, and the running status, after the records so far.
  const StruckKeys::Sounding& Notes() const { return notes_; }
  uint8_t Running() const { return running_; }
  // Goes on from a point of the song where these notes sound (for Take).
  void Resume(const StruckKeys::Sounding& notes) { notes_ = notes; }

  // Ends every note still on at end.
  void Finish(uint64_t end) {
    for (int ch = 0; ch < 16; ++ch) EndAll(ch, end);
  }

 private:
  // A complete channel message of the record at last_.
  void Message(uint8_t status, uint8_t data1, uint8_t data2) {
    const int ch = status & 0x0F;
    switch (status & 0xF0) {
      case 0x80:
      case 0x90:
        End(ch, data1, last_);
        notes_.start[ch][data1] = last_;  // read only while the key sounds
        notes_.velocity[ch][data1] = (status & 0x10) != 0 && data2 > 0 ? data2 : 0;
        break;
      case 0xB0:
        if (data1 == 120 || data1 >= 123) EndAll(ch, last_);
        onChange_(ch, false, last_);
        break;
      case 0xC0:
        onChange_(ch, true, last_);
        break;
      default:
        break;
    }
  }

  // Rare: kept out of the code that runs for every message.
  [[gnu::noinline]] void EndAll(int ch, uint64_t time) {
    for (int k = 0; k < 128; ++k) End(ch, k, time);
  }

  void End(int ch, int key, uint64_t time) {
    const uint8_t velocity = notes_.velocity[ch][key];
    notes_.velocity[ch][key] = 0;
    const uint64_t start = notes_.start[ch][key];
    onNote_(Note{ch, key, velocity, start, std::max(time, start)}, velocity != 0);
  }

  OnNote onNote_;
  OnChange onChange_;
  StruckKeys::Sounding notes_;  // the notes sounding, by channel and key
  uint64_t last_ = 0;
  uint8_t running_ = 0;
};

// The part of the song shown, in time units.
struct Window {
  uint64_t from = 0, to = 0;
  bool toGiven = false;
  // (In bitwise operations, for the second pass's pairing that does without branches.)
  bool Shows(const Note& n) const {
    return (!toGiven | (n.start < to)) &
           ((n.end > from) | ((n.end == n.start) & (n.start >= from)));
  }
  bool Shows(uint64_t t) const { return t >= from && (!toGiven || t <= to); }
};

// What the first pass learns.
struct Extent {
  int lowKey = 128, highKey = -1;  // of the pitched notes
  std::array<bool, 128> drums{};   // the keys struck on the drum channel
  uint64_t end = 0;

  void Add(int channel, int key) {
    if (channel == kDrumChannel) {
      drums[key & 0x7F] = true;
      return;
    }
    lowKey = std::min(lowKey, key);
    highKey = std::max(highKey, key);
  }
};

}  // namespace snt::roll
