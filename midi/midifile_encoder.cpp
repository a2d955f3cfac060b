// The phase-1 encoder: the events the reader hands over, turned into MIDI bytes gathered in the
// staging buffer and cut into records wherever the time moves on; set-tempo events of a
// format-1 file go to the tempo map.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "midi/midifile_internal.h"
#include "midi/records.h"
#include "midi/staging.h"
#include "midi/tempomap.h"

namespace midifile::detail {

[[gnu::noinline]] void FlushRecordSlow(Conversion& c) {
  Staging& z = c.z;
  Phase1& p = c.p1;
  if (z.fill > 0) {
    uint8_t record[kRecordRoom];  // the head, then the bytes
    PackRecordHead(c.host, record, static_cast<uint32_t>(c.time.EventTime), z.fill);
    std::memcpy(record + kRecordHeadSize, z.staging, z.fill);
    const size_t n = kRecordHeadSize + z.fill;
    if (p.ahead.on) {
      p.ahead.records.insert(p.ahead.records.end(), record, record + n);
      if (p.ahead.records.size() > kAheadRecordsMax) p.ahead.failed = true;
    } else if (!c.OutputFile->Append(record, n)) {
      p.writeFailed = true;
    }
    p.bytesWritten += static_cast<int64_t>(kRecordHeadSize + z.fill);
  }
  z.fill = 0;
  ++p.flushCount;
}

void AppendByte(Conversion& c, int b) {
  Reserve(c, 1);
  AddMessageBytes(c.z, static_cast<int16_t>(b), -1, -1);
}

void ReadError(Conversion& c, std::string_view /*text*/) {
  // Bad input is not shown; the reading goes on.
  ClockRefresh(c);
  c.p1.outStatus = 0;
}

void SettleDisplayClock(Conversion& c) {
  Phase1& p = c.p1;
  while (p.clockTicks > 0) {
    const auto ticks = static_cast<uint32_t>(std::min<uint64_t>(p.clockTicks, INT32_MAX));
    p.clockTicks -= ticks;
    int32_t shown =
        miditime::TicksToTime(c.time, ticks, c.division, p.displayTempo, p.displayRemainder);
    p.displayClock =
        static_cast<int32_t>(static_cast<uint32_t>(p.displayClock) + static_cast<uint32_t>(shown));
  }
  if (static_cast<uint32_t>(p.displayClock) > p.songLength)
    p.songLength = static_cast<uint32_t>(p.displayClock);
}

void EndTrack(Conversion& c) {
  Phase1& p = c.p1;
  if (p.clockTicks > 0) SettleDisplayClock(c);
  p.outStatus = 0;
  FlushRecord(c);
  if (FormatOne(c)) {
    if (p.ticksPassed) [[unlikely]] {
      Diagnose(c, DiagnosticKind::kTicksOverflow, true, c.reader.chunkAt);  // measured later
      p.ticksPassed = false;
    }
    p.trackEnds.push_back(p.bytesWritten);
    ++p.trackIndex;
    p.trackEnded = true;
  }
}

void HeaderStep(Conversion& c) {
  c.p1.runningStatusAllowed = c.MidiCompliancy != kNone;
  if (FormatOne(c)) {
    c.p1.runningStatusAllowed = false;
    ShowTrackLine(c, c.p1.trackIndex);
  }
}

void TrackStartStep(Conversion& c) {
  Phase1& p = c.p1;
  if (FormatOne(c)) {
    p.displayClock = 0;
    p.displayRemainder = 0.0;
    c.time.EventTime = 0;
    p.lastRefreshTrackTime = 0;
    ShowTrackLine(c, p.trackIndex + 1);
  }
  p.trackEnded = false;
  p.endSeen = false;
  p.afterEnd = 0;
  p.ticksPassed = false;
  p.outStatus = 0;
  p.tempoSeen = false;
  p.startTempoUsed = false;
}

void EmitSystemExclusive(Conversion& c) {
  Phase1& p = c.p1;
  if (!p.filterAsked) {
    if (p.ahead.on) {  // the question is the conversion's own thread's to ask
      p.ahead.failed = true;
      return;
    }
    FlushClock(c);  // the question stops the work: the screen shows where it stands
    p.filterAnswer = c.host.FilterSystemExclusives();
    p.filterAsked = true;
  }
  if (p.filterAnswer) return;
  Reserve(c, c.reader.messageLength);
  std::memcpy(c.z.staging + c.z.fill, c.reader.message, c.reader.messageLength);
  c.z.fill = static_cast<uint16_t>(c.z.fill + c.reader.messageLength);
  p.outStatus = 0;
}

void HandleMetaEvent(Conversion& c, int type) {
  Reader& r = c.reader;
  if (type == 0x51) {
    if (r.messageLength < 3) return;  // too short to hold a tempo
    uint32_t tempo = static_cast<uint32_t>(r.message[0]) << 16 |
                     static_cast<uint32_t>(r.message[1]) << 8 | r.message[2];
    if (FormatOne(c)) {
      char entry[kWideTempoEntrySize];
      int n = FormatTempoEntry(static_cast<uint32_t>(c.time.EventTime), tempo, entry);
      if (c.p1.ahead.on) {
        c.p1.ahead.tempo.append(entry, static_cast<size_t>(n));
      } else if (!c.TempoFile->Append(entry, static_cast<size_t>(n))) {
        c.p1.writeFailed = true;
      }
    } else {
      c.tempo = tempo;
    }
    if (c.p1.clockTicks > 0) SettleDisplayClock(c);  // the ticks before it, at the old tempo
    c.p1.displayTempo = tempo;
    c.p1.tempoSeen = true;
  } else if (type == 0x2F) {
    if (!c.p1.endSeen) c.p1.afterEndAt = Position(c);  // where what follows it begins
    c.p1.endSeen = true;
    if (FormatOne(c)) EndTrack(c);
  }
}

}  // namespace midifile::detail
