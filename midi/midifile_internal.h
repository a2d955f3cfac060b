// What the pieces of phase 1 share: midifile_reader.cpp (the Standard MIDI File reader),
// midifile_encoder.cpp (the encoder that turns its events into records), midifile_ahead.cpp
// (track chunks read ahead on other threads) and midifile.cpp (phase 1's entry, which ties
// them together). Inside the module only: midifile.h is its interface.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/sontrafile.h"
#include "midi/conversion.h"
#include "midi/miditime.h"
#include "midi/records.h"
#include "midi/staging.h"

namespace midifile::detail {

constexpr int kNone = 0, kGS = 2, kXG = 3;

// A track read ahead holds at most this much of records: a longer one is read by the
// conversion's own thread when its turn comes.
constexpr size_t kAheadRecordsMax = 2u << 20;

// The encoder (midifile_encoder.cpp). The steps the reader takes for every event (TimeStep,
// EncodeChannelMessage) and what they call are defined here, so that they compile into the
// reader's loop: a call for each event would cost phase 1 a tenth.

inline bool FormatOne(const Conversion& c) {
  return c.MidiFormat > 0;
}

inline void ShowTrackLine(Conversion& c, int index) {
  c.host.TrackLine(index, c.reader.trackCount);
}

// Step 1 of TimeStep alone: the clock line. The earlier build rewrites it only after more
// than 300 ticks.
inline void ClockRefresh(Conversion& c) {
  if (c.clockEvery300Ticks) {
    if (c.reader.trackTime <= c.p1.lastRefreshTrackTime + 300u) return;
    c.p1.lastRefreshTrackTime = c.reader.trackTime;
  }
  ShowClock(c, static_cast<uint32_t>(c.p1.displayClock));
}

// The whole staging buffer's room: its bytes go in 16 at a time, what lies past the record is
// overwritten by the next.
constexpr size_t kRecordRoom = kRecordHeadSize + kStagingSize;
static_assert(kStagingSize % 16 == 0);

// FlushRecord of a record that does not go straight into the open block: one of a track read
// ahead, or one at the block's end (or none).
[[gnu::noinline]] void FlushRecordSlow(Conversion& c);

// Writes a record of `fill` staged bytes (1 or more) at `time` at `at`, which has kRecordRoom
// bytes of room (the bytes go in 16 at a time; the head keeps the count's low 8 bits); returns
// the record's size.
inline size_t WriteStaged(uint8_t* at, uint32_t time, const Staging& z, uint32_t fill) {
  sontrafile::PackHead(at, time, fill & 0xFFu);
  for (size_t i = 0; i < fill; i += 16) std::memcpy(at + kRecordHeadSize + i, z.staging + i, 16);
  return kRecordHeadSize + fill;
}

// Writes a record of `fill` staged bytes (1 or more) at `time` in place in the event store's
// open block; false, writing nothing, when the block has no room for it.
inline bool PlaceRecord(Conversion& c, uint32_t time, uint16_t fill) {
  uint8_t* at = c.OutputFile->Room(kRecordRoom);
  if (at == nullptr) [[unlikely]]
    return false;
  if (fill > kMaxRecordData) ReportEventLengthOverflow(c.host);
  c.OutputFile->Commit(WriteStaged(at, time, c.z, fill));
  c.p1.bytesWritten += static_cast<int64_t>(kRecordHeadSize + fill);
  ++c.p1.flushCount;
  return true;
}

// Ends the record being gathered: its bytes go out with their time, most often written in
// place in the event store's open block.
inline void FlushRecord(Conversion& c) {
  Staging& z = c.z;
  if (z.fill > 0 && !c.p1.ahead.on &&
      PlaceRecord(c, static_cast<uint32_t>(c.time.EventTime), z.fill)) [[likely]] {
    z.fill = 0;
    return;
  }
  FlushRecordSlow(c);
}

// Makes room for n more bytes: a record never holds more than 255, so the pending bytes go
// out first, and the new bytes start a record with the same time.
inline void Reserve(Conversion& c, int n) {
  if (c.z.fill + n > kMaxRecordData) FlushRecord(c);
}

// Appends one byte to the record being gathered.
void AppendByte(Conversion& c, int b);

// Bad input is not shown; the clock is refreshed and the reading goes on.
void ReadError(Conversion& c, std::string_view text);

// Where the reading stands in the file.
inline int64_t Position(const Conversion& c) {
  return c.reader.readAt - (c.reader.end - c.reader.next);
}

// Notes a diagnostic of the track chunk being read (track 0: of the file as a whole), met at
// offset; the tick is the track's time. For the rare case only: never on the way of an input
// that is as it should be.
[[gnu::cold, gnu::noinline]] void Diagnose(Conversion& c, DiagnosticKind kind, bool inTrack,
                                           int64_t offset, uint64_t a = 0, uint64_t b = 0);
// The events after the End-of-Track of the current chunk: counted, the first noted.
[[gnu::cold, gnu::noinline]] void CountAfterEnd(Conversion& c);
// Measures what the merge drops of the tracks whose ticks passed 2^32 - 2 (their records from
// the first whose tick reaches 2^32 - 1 on), from the event store; a track that loses nothing
// is taken off the list.
void MeasureTicksOverflow(Conversion& c);

// Counts the ticks the display clock has left to count (format 1 with no clock shown).
void SettleDisplayClock(Conversion& c);

// The end of a track: the record being gathered goes out, and a format-1 track's end is noted.
void EndTrack(Conversion& c);
// After the header's words: whether running status may be written; a format-1 file shows its
// track line.
void HeaderStep(Conversion& c);
// At the start of a track chunk: no output running status; a format-1 track's times start at 0
// and its number is shown.
void TrackStartStep(Conversion& c);
// The system-exclusive message in the message area, unless the user has them filtered (asked
// at the first of a conversion).
void EmitSystemExclusive(Conversion& c);
// The meta event of a type in the message area: set-tempo and End-of-Track act, the others
// are ignored.
void HandleMetaEvent(Conversion& c, int type);

[[gnu::always_inline]] inline void TimeStep(Conversion& c) {
  Reader& r = c.reader;
  Phase1& p = c.p1;
  // With nothing to show the clock, a format-1 file's clock ticks are counted at once later.
  const bool later = !p.clockShown && FormatOne(c);
  if (!later) ClockRefresh(c);
  if (r.currentDelta <= 0) return;
  if (!p.tempoSeen) p.startTempoUsed = true;
  const uint32_t ticks = static_cast<uint32_t>(r.currentDelta);
  if (static_cast<int32_t>(r.trackTime) > 0) FlushRecord(c);
  if (FormatOne(c)) {
    // A format-1 track's ticks that reach 2^32 - 1: the merge drops what lies beyond.
    if (ticks >= ~static_cast<uint32_t>(c.time.EventTime)) [[unlikely]]
      p.ticksPassed = true;
    c.time.EventTime = static_cast<int32_t>(static_cast<uint32_t>(c.time.EventTime) + ticks);
  } else {
    int32_t units = miditime::TicksToTime(c.time, ticks, c.division, c.tempo);
    c.time.EventTime = static_cast<int32_t>(static_cast<uint32_t>(c.time.EventTime) +
                                            static_cast<uint32_t>(units));
  }
  p.clockTicks += ticks;
  if (!later) SettleDisplayClock(c);
}

[[gnu::always_inline]] inline void WriteMessage(Conversion& c, int status, int d1, int d2,
                                                bool three) {
  Phase1& p = c.p1;
  bool withStatus = status != p.outStatus;
  Reserve(c, (withStatus ? 1 : 0) + (three ? 2 : 1));
  Staging& z = c.z;
  if (withStatus) z.staging[z.fill++] = static_cast<uint8_t>(status);
  z.staging[z.fill++] = static_cast<uint8_t>(d1);
  if (three) z.staging[z.fill++] = static_cast<uint8_t>(d2);
  p.outStatus = p.runningStatusAllowed ? static_cast<uint16_t>(status) : 0;
}

constexpr bool ControllerWritten(int compliancy, int controller) {
  bool gsOrXg = compliancy == kGS || compliancy == kXG;
  switch (controller) {
    case 0:
    case 32:  // bank select
    case 1:
    case 7:
    case 10:
    case 11:
    case 64:
      return true;
    case 6:
    case 38:
    case 65:
    case 66:
    case 67:
    case 84:
    case 91:
    case 93:
      return gsOrXg;
    case 98:
    case 99:
    case 100:
    case 101:
      // Parameter numbers go with the data entry that GS and XG write.
      return gsOrXg;
    case 71:
    case 72:
    case 73:
    case 74:
    case 94:
      return compliancy == kXG;
    default:
      return false;
  }
}

// ControllerWritten for every compliancy (0 to 3) and byte, for the reader's runs of channel
// messages.
inline constexpr auto kControllerWritten = [] {
  std::array<std::array<bool, 256>, 4> t{};
  for (int m = 0; m < 4; ++m)
    for (int d = 0; d < 256; ++d) t[m][static_cast<size_t>(d)] = ControllerWritten(m, d);
  return t;
}();

[[gnu::always_inline]] inline void EncodeChannelMessage(Conversion& c, int status, int d1, int d2) {
  int channel = status & 0x0F;
  switch (status >> 4) {
    case 0x8:
    case 0xA:
    case 0xE:
      WriteMessage(c, status, d1, d2, true);
      break;
    case 0x9:
      if (c.MidiCompliancy == kNone && d2 == 0) {
        status = 0x80 | channel;
        d2 = 0x40;
      }
      WriteMessage(c, status, d1, d2, true);
      break;
    case 0xC:
    case 0xD:
      WriteMessage(c, status, d1, -1, false);
      break;
    case 0xB:
      if (!ControllerWritten(c.MidiCompliancy, d1)) break;
      if ((d1 == 0 || d1 == 32) && c.MidiCompliancy != kGS && c.MidiCompliancy != kXG) d2 = 0;
      WriteMessage(c, status, d1, d2, true);
      break;
    default:
      break;
  }
}

// The reader (midifile_reader.cpp).

// Reads the header chunk; 0 when the input does not begin with one.
int ReadHeaderChunk(Conversion& c);
// Reads a track chunk to its end; 0 when the input holds no further track chunk here.
int ReadTrackChunk(Conversion& c);
// Finds the MIDI data of the input: the whole file, or the contents of the data chunk of a
// RIFF file of form RMID. They begin with a whole header chunk, else the input is no MIDI file.
// With kNone reader.readAt stands at the start of the data and reader.inputLeft holds their
// size.
InputFault LocateMidiData(Conversion& c, int64_t fileSize);

// The read-ahead (midifile_ahead.cpp).

// Reads the track chunks after the first with the help of c.threads - 1 other threads, a
// window of them at a time.
void ReadTracksAhead(Conversion& c);

}  // namespace midifile::detail
