#include "midi/midifile.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "format/sontrafile.h"
#include "midi/pipeline.h"
#include "midi/records.h"
#include "midi/staging.h"
#include "midi/tempomap.h"

namespace midifile {
namespace {

constexpr int kNone = 0, kGS = 2, kXG = 3;

// Data bytes of a channel message, by the high four bits of its status.
using sontrafile::kDataLength;

// "MThd", its length word and the three header words: the least a MIDI file begins with.
constexpr size_t kHeaderChunkSize = 14;

bool FormatOne(const Conversion& c) {
  return c.MidiFormat > 0;
}

void ShowTrackLine(Conversion& c, int index) {
  c.host.TrackLine(index, c.reader.trackCount);
}

// Step 1 of TimeStep alone: the clock line. The earlier build rewrites it only after more
// than 300 ticks.
void ClockRefresh(Conversion& c) {
  if (c.clockEvery300Ticks) {
    if (c.reader.trackTime <= c.p1.lastRefreshTrackTime + 300u) return;
    c.p1.lastRefreshTrackTime = c.reader.trackTime;
  }
  ShowClock(c, static_cast<uint32_t>(c.p1.displayClock));
}

// A track read ahead holds at most this much of records, and is read from at most this much
// of the file: a longer one is read by the conversion's own thread when its turn comes.
constexpr size_t kAheadRecordsMax = 2u << 20;
constexpr uint32_t kAheadChunkMax = 1u << 20;
constexpr size_t kAheadBatch = 256u << 10;
// ... and at most this many chunks, and the chunks are planned this many at a time: what is
// held for the tracks read ahead stays a few megabytes whatever their number.
constexpr size_t kAheadBatchChunks = 256;
constexpr size_t kAheadWindow = 8192;

// The whole staging buffer's room: its bytes go in 16 at a time, what lies past the record is
// overwritten by the next.
constexpr size_t kRecordRoom = kRecordHeadSize + kStagingSize;
static_assert(kStagingSize % 16 == 0);

// FlushRecord of a record that does not go straight into the open block: one of a track read
// ahead, or one at the block's end (or none).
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
void Reserve(Conversion& c, int n) {
  if (c.z.fill + n > kMaxRecordData) FlushRecord(c);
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

constexpr size_t kInputBlock = 64u << 10;

// Reads the next block of the MIDI data and takes its first byte; -1 at the end of the data. A
// read error ends the data too, and is the conversion's fault: it must not pass for a file
// that simply ends there. Input held in memory is read where it lies, all of it at once.
[[gnu::noinline]] int RefillInput(Conversion& c) {
  Reader& r = c.reader;
  r.next = r.end = nullptr;
  if (r.inputLeft <= 0 || c.InputFile == nullptr) return -1;
  if (const uint8_t* all = c.InputFile->Data()) {
    r.next = all + r.readAt;
    r.end = r.next + r.inputLeft;
    r.readAt += r.inputLeft;
    r.inputLeft = 0;
    return *r.next++;
  }
  if (r.block.size() < kInputBlock) r.block.resize(kInputBlock);
  size_t want = static_cast<size_t>(std::min<int64_t>(r.inputLeft, kInputBlock));
  long got = c.InputFile->ReadAt(r.readAt, r.block.data(), want);
  if (got <= 0) {
    r.inputLeft = 0;
    if (got < 0) c.p1.inputFault = InputFault::kReadFailed;
    return -1;
  }
  r.readAt += got;
  r.inputLeft -= got;
  r.next = r.block.data() + 1;
  r.end = r.block.data() + got;
  return r.block[0];
}

// The plain byte read: one byte of the MIDI data, not counted against the chunk budget, or -1
// at their end.
inline int InputByte(Conversion& c) {
  Reader& r = c.reader;
  if (r.next != r.end) [[likely]]
    return *r.next++;
  return RefillInput(c);
}

// One byte of the current chunk, or -1 at the end of the input (reported once).
inline int Byte(Conversion& c) {
  Reader& r = c.reader;
  --r.budget;
  int b = InputByte(c);
  if (b < 0 && !r.ended) {
    r.ended = true;
    ReadError(c, "Premature EOF");
  }
  return b;
}

// Skips n bytes of the MIDI data; false, with the data ended, when fewer are left.
bool SkipInput(Conversion& c, uint32_t n) {
  Reader& r = c.reader;
  const auto held = static_cast<uint32_t>(r.end - r.next);
  if (n <= held) {
    r.next += n;
    return true;
  }
  n -= held;
  r.next = r.end;
  if (static_cast<int64_t>(n) > r.inputLeft || c.InputFile == nullptr) {
    r.inputLeft = 0;
    return false;
  }
  r.readAt += n;
  r.inputLeft -= n;
  return true;
}

// A variable-length quantity; the end of the input ends it too.
inline uint32_t VarLength(Conversion& c) {
  int b = Byte(c);
  if (b < 0) return 0;
  uint32_t v = static_cast<uint32_t>(b);
  if (b & 0x80) {
    v &= 0x7F;
    do {
      b = Byte(c);
      if (b < 0) break;
      v = v * 128 + static_cast<uint32_t>(b & 0x7F);
    } while (b & 0x80);
  }
  return v;
}

// Counts the ticks the display clock has left to count (format 1 with no clock shown).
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
  p.outStatus = 0;
  p.tempoSeen = false;
  p.startTempoUsed = false;
}

void TimeStep(Conversion& c) {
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

// ControllerWritten for every compliancy (0 to 3) and byte, for the runs below.
constexpr auto kControllerWritten = [] {
  std::array<std::array<bool, 256>, 4> t{};
  for (int m = 0; m < 4; ++m)
    for (int d = 0; d < 256; ++d) t[m][static_cast<size_t>(d)] = ControllerWritten(m, d);
  return t;
}();

void EncodeChannelMessage(Conversion& c, int status, int d1, int d2) {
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
    if (FormatOne(c)) EndTrack(c);
  }
}

// Appends a byte to the message area; a longer event keeps its first 253 bytes.
bool StoreMessageByte(Reader& r, int b) {
  if (r.messageLength >= kMessageKept) return false;
  r.message[r.messageLength++] = static_cast<uint8_t>(b);
  return true;
}

// Reads length bytes of event data into the message area. False when the input ended.
bool ReadEventData(Conversion& c, uint32_t length, bool& dropped) {
  dropped = false;
  for (uint32_t i = 0; i < length; ++i) {
    int b = Byte(c);
    if (b < 0) return false;
    if (!StoreMessageByte(c.reader, b)) dropped = true;
  }
  return true;
}

int ReadHeaderChunk(Conversion& c) {
  if (ReadChunkType(c, "MThd") < 0) return 0;
  Reader& r = c.reader;
  r.budget = static_cast<int32_t>(Read32(c));
  c.MidiFormat = static_cast<int16_t>(Read16(c));
  r.trackCount = static_cast<int16_t>(Read16(c));
  c.division = static_cast<int16_t>(Read16(c));
  HeaderStep(c);
  while (r.budget > 0 && Byte(c) >= 0) {
  }
  return 1;
}

// Reads one event of a track chunk. False when the input ended inside it (the event is dropped).
// An ignored event is read whole, as any other, and handed to no encoder step.
bool ReadEvent(Conversion& c, uint8_t& runningStatus, bool ignore) {
  Reader& r = c.reader;
  const uint32_t delta = VarLength(c);
  if (r.ended) return false;
  if (!ignore) {
    r.currentDelta = static_cast<int32_t>(delta);
    r.trackTime += delta;
    TimeStep(c);
  }
  int ch = Byte(c);
  if (ch < 0) return false;
  bool usesRunning = false;
  if (ch < 0x80) {
    if (runningStatus == 0 && !ignore) ReadError(c, "Unexpected Running Status");
    usesRunning = true;
  } else {
    runningStatus = static_cast<uint8_t>(ch);
  }
  int n = kDataLength[runningStatus >> 4];
  if (n > 0) {
    int d1 = usesRunning ? ch : Byte(c);
    if (d1 < 0) return false;
    int d2 = 0;
    if (n == 2) {
      d2 = Byte(c);
      if (d2 < 0) return false;
    }
    if (!ignore) EncodeChannelMessage(c, runningStatus, d1, d2);
    return true;
  }
  bool dropped = false;
  switch (ch) {
    case 0xFF: {
      int type = Byte(c);
      if (type < 0) return false;
      uint32_t length = VarLength(c);
      if (r.ended) return false;
      r.messageLength = 0;
      if (!ReadEventData(c, length, dropped)) return false;
      if (!ignore) HandleMetaEvent(c, type);
      return true;
    }
    case 0xF0: {
      uint32_t length = VarLength(c);
      if (r.ended) return false;
      r.messageLength = 0;
      StoreMessageByte(r, 0xF0);
      if (!ReadEventData(c, length, dropped)) return false;
      // A cut message still ends with F7: F0, 251 data bytes and F7.
      if (dropped) r.message[kMessageKept - 1] = 0xF7;
      if (!ignore) EmitSystemExclusive(c);
      return true;
    }
    case 0xF7: {  // escape or continuation packet: read and dropped
      uint32_t length = VarLength(c);
      if (r.ended) return false;
      r.messageLength = 0;
      return ReadEventData(c, length, dropped);
    }
    case 0xF1:
    case 0xF3: {
      int d = Byte(c);
      if (d < 0) return false;
      if (ignore) return true;
      Reserve(c, 2);
      AddMessageBytes(c.z, static_cast<int16_t>(ch), static_cast<int16_t>(d), -1);
      c.p1.outStatus = 0;
      return true;
    }
    case 0xF2: {
      int d1 = Byte(c);
      if (d1 < 0) return false;
      int d2 = Byte(c);
      if (d2 < 0) return false;
      if (ignore) return true;
      Reserve(c, 3);
      AddMessageBytes(c.z, static_cast<int16_t>(ch), static_cast<int16_t>(d1),
                      static_cast<int16_t>(d2));
      c.p1.outStatus = 0;
      return true;
    }
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:  // system real time keeps the running status
      if (!ignore) AppendByte(c, ch);
      return true;
    default:  // F4, F5, F6, F9, FD and data bytes without a channel status
      if (ignore) return true;
      AppendByte(c, ch);
      c.p1.outStatus = 0;
      return true;
  }
}

// Where nothing shows the clock, a format-1 track's usual events (a delta of one or two bytes
// and a channel message, all held in the input block) are read in a run, the reader's, the
// time's and the record's state kept in locals meanwhile. What each event does is what
// ReadEvent, TimeStep and EncodeChannelMessage do for it there: the output status stays 0 (no
// running status is written), the clock's ticks are only counted, and the record goes out
// when the time moves on or it is full. The run stops before any other event, which ReadEvent
// reads then. True when it read at least one event.
template <bool kReadAhead>
bool ReadChannelRun(Conversion& c, uint8_t& runningStatus) {
  Reader& r = c.reader;
  Phase1& ph = c.p1;
  Staging& z = c.z;
  if (ph.outStatus != 0) return false;
  const uint8_t* p = r.next;
  const uint8_t* const end = r.end;
  int64_t budget = r.budget;
  uint32_t trackTime = r.trackTime;
  auto eventTime = static_cast<uint32_t>(c.time.EventTime);
  uint64_t ticksCounted = 0;
  uint16_t fill = z.fill;
  const int compliancy = c.MidiCompliancy;
  if (compliancy < 0 || compliancy > 3) return false;
  const bool gsOrXg = compliancy == kGS || compliancy == kXG, noteOffs = compliancy == kNone;
  const std::array<bool, 256>& written = kControllerWritten[static_cast<size_t>(compliancy)];
  const uint8_t* const first = p;
  // The event store's open block, its place and the counts of what goes in kept here too, and
  // given back before the slow way and at the end.
  Store* const store = c.OutputFile;
  uint8_t* put = nullptr;
  uint8_t* limit = nullptr;
  if constexpr (!kReadAhead) {
    put = store->Free();
    limit = store->Limit();
  }
  int64_t bytesPut = 0;
  uint32_t flushes = 0;
  // The record being gathered goes out: in place in the store's open block, or the slow way
  // (a track read ahead, a full block), with the state it reads written back first.
  auto flush = [&] {
    ++flushes;
    if (fill > 0) {
      if (!kReadAhead && limit - put > static_cast<ptrdiff_t>(kRecordRoom)) [[likely]] {
        const size_t n = WriteStaged(put, eventTime, z, fill);
        put += n;
        bytesPut += static_cast<int64_t>(n);
        fill = 0;
        return;
      }
      --flushes;  // (counted there)
      z.fill = fill;
      c.time.EventTime = static_cast<int32_t>(eventTime);
      if constexpr (!kReadAhead) store->CommitTo(put);
      FlushRecordSlow(c);
      if constexpr (!kReadAhead) {
        put = store->Free();
        limit = store->Limit();
      }
      fill = 0;
    }
  };
  // The choices below are selections rather than branches: in a track that mixes kinds of
  // messages, status bytes and running status, which way each goes is as good as random.
  while (budget > 0 && end - p >= 8) {
    uint32_t delta = p[0];
    size_t k = 1;
    if (delta & 0x80) [[unlikely]] {
      if (p[1] & 0x80) break;
      delta = (delta & 0x7F) << 7 | p[1];
      k = 2;
    }
    const uint8_t b = p[k];
    const bool hasStatus = b >= 0x80;
    const uint8_t status = hasStatus ? b : runningStatus;
    if (status < 0x80 || status >= 0xF0) [[unlikely]]
      break;  // none, or not a channel's
    const uint8_t d1 = p[k + hasStatus];
    k += 1 + static_cast<size_t>(hasStatus);
    const bool twoData = kDataLength[status >> 4] == 2;
    const uint8_t d2 = twoData ? p[k] : 0;
    k += static_cast<size_t>(twoData);
    p += k;
    budget -= static_cast<int64_t>(k);
    runningStatus = status;
    if (delta > 0) {
      trackTime += delta;
      if (static_cast<int32_t>(trackTime) > 0) flush();
      eventTime += delta;
      ticksCounted += delta;
    }
    // What EncodeChannelMessage writes: a note on at velocity 0 as a note off at 64 without a
    // compliancy, the controllers the compliancy takes (bank select as 0 without GS or XG).
    const unsigned type = status >> 4u;
    const bool noteOff = type == 0x9 && noteOffs && d2 == 0;
    const bool controller = type == 0xB;
    const bool bankAsZero = controller && !gsOrXg && (d1 | 0x20) == 0x20;  // 0 or 32
    const uint16_t n = controller ? (written[d1] ? 3 : 0) : twoData ? 3 : 2;
    if (fill + n > kMaxRecordData) flush();
    uint8_t* at = z.staging + fill;  // (three bytes each time: the buffer has room past 255)
    at[0] = noteOff ? static_cast<uint8_t>(status ^ 0x10) : status;
    at[1] = d1;
    at[2] = noteOff ? 0x40 : bankAsZero ? 0 : d2;
    fill = static_cast<uint16_t>(fill + n);
    if (kReadAhead && ph.ahead.failed) [[unlikely]]
      break;  // a track read ahead whose records outgrew their room
  }
  if constexpr (!kReadAhead) store->CommitTo(put);
  ph.bytesWritten += bytesPut;
  ph.flushCount += flushes;
  if (p == first) return false;
  r.next = p;
  r.budget = budget;
  r.trackTime = trackTime;
  c.time.EventTime = static_cast<int32_t>(eventTime);
  z.fill = fill;
  ph.clockTicks += ticksCounted;
  if (ticksCounted > 0 && !ph.tempoSeen) ph.startTempoUsed = true;
  return true;
}

int ReadTrackChunk(Conversion& c) {
  Reader& r = c.reader;
  // A chunk of another type (some keyboards write one before or between the tracks) is
  // skipped by its length; one that reaches past the end of the data ends the reading.
  while (ReadChunkType(c, "MTrk") < 0) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      int b = InputByte(c);
      if (b < 0) return 0;
      length = length << 8 | static_cast<uint32_t>(b);
    }
    if (!SkipInput(c, length)) return 0;
  }
  r.budget = static_cast<int32_t>(Read32(c));
  r.trackTime = 0;
  ClockRefresh(c);
  TrackStartStep(c);
  uint8_t runningStatus = 0;
  const bool runs = c.readRuns && FormatOne(c) && !c.p1.clockShown && !c.p1.runningStatusAllowed &&
                    (c.p1.ahead.on || c.OutputFile != nullptr);
  while (r.budget > 0 && !r.ended && !c.p1.ahead.failed) {
    // After a format-1 End-of-Track the rest of the chunk is still read event by event, so
    // that an event reaching past a wrong chunk length is taken whole, but it is ignored.
    const bool ignore = FormatOne(c) && c.p1.trackEnded;
    if (runs && !ignore &&
        (c.p1.ahead.on ? ReadChannelRun<true>(c, runningStatus)
                       : ReadChannelRun<false>(c, runningStatus)))
      continue;
    if (!ReadEvent(c, runningStatus, ignore)) break;
  }
  if (!FormatOne(c)) {
    ClockRefresh(c);
    EndTrack(c);
  } else if (!c.p1.trackEnded) {
    EndTrack(c);  // a track without End-of-Track ends with its chunk
  }
  return 1;
}

// Finds the MIDI data of the input: the whole file, or the contents of the data chunk of a
// RIFF file of form RMID. They begin with a whole header chunk, else the input is no MIDI file.
// With kNone reader.readAt stands at the start of the data and reader.inputLeft holds their
// size.
InputFault LocateMidiData(Conversion& c, int64_t fileSize) {
  const Source& in = *c.InputFile;
  int64_t start = 0, size = fileSize;
  uint8_t head[kHeaderChunkSize];
  long got = in.ReadAt(0, head, sizeof head);
  if (got < 0) return InputFault::kReadFailed;
  if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "RMID", 4) == 0) {
    // Chunks of a 4-byte id, a little-endian 32-bit size and the data padded to an even size.
    // The form's own size is not needed to find the data chunk.
    int64_t at = 12;
    for (;;) {
      uint8_t chunk[8];
      if (at + static_cast<int64_t>(sizeof chunk) > fileSize) return InputFault::kNotMidi;
      long n = in.ReadAt(at, chunk, sizeof chunk);
      if (n < 0) return InputFault::kReadFailed;
      if (n < static_cast<long>(sizeof chunk)) return InputFault::kNotMidi;
      const uint32_t length =
          static_cast<uint32_t>(chunk[4]) | static_cast<uint32_t>(chunk[5]) << 8 |
          static_cast<uint32_t>(chunk[6]) << 16 | static_cast<uint32_t>(chunk[7]) << 24;
      at += static_cast<int64_t>(sizeof chunk);
      if (std::memcmp(chunk, "data", 4) == 0) {
        start = at;
        size = std::min<int64_t>(length, fileSize - at);
        break;
      }
      at += static_cast<int64_t>(length) + (length & 1);
    }
    got = in.ReadAt(start, head, static_cast<size_t>(std::min<int64_t>(sizeof head, size)));
    if (got < 0) return InputFault::kReadFailed;
  }
  if (got < static_cast<long>(sizeof head) || std::memcmp(head, "MThd", 4) != 0)
    return InputFault::kNotMidi;
  c.reader.readAt = start;
  c.reader.inputLeft = size;
  c.reader.dataEnd = start + size;
  return InputFault::kNone;
}

// --- Track chunks read ahead ---
// The track chunks of a format-1 file are read on other threads, each from where its chunk
// begins by the lengths written before it, into memory, while this thread takes the results
// in file order. A result is taken only where it is exactly what this thread would have read:
// the chunk begins where the reading stands, its events end inside the bytes the other thread
// had, it met no system exclusive before the question was answered, and the tempo its clock
// started from either did not matter or was the one in force. Any other chunk is read here.

// A track read ahead keeps what it makes in memory of its own: its conversion has no storage.
class NoStorage final : public Storage {
 public:
  Store* Create(Slot) override { return nullptr; }
  Store* Get(Slot) override { return nullptr; }
  void Drop(Slot) override {}
  bool Move(Slot, Slot) override { return false; }
  bool Deliver(Slot) override { return false; }
  std::string_view Name(Slot) const override { return {}; }
};

// Where the reading of a track chunk begins (chunks of other types before it included), and
// the chunk itself.
struct ChunkPlan {
  int64_t from = 0, chunk = 0;
  uint32_t length = 0;
};

// What every track read ahead starts from: taken before the other threads start, so that
// they read nothing this thread changes.
struct AheadStart {
  int16_t compliancy = 0, format = 0, division = 0, trackCount = 0;
  int64_t dataEnd = 0;
  uint32_t tempo = 0;
  bool filterAsked = false, filterAnswer = false;
  bool clockShown = true;
  miditime::MidiTime time;
};

struct AheadTrack {
  bool usable = false;
  int64_t end = 0;  // where the reading stopped
  uint32_t startTempo = 0;
  Phase1 p;
  int32_t eventTime = 0;
  uint32_t trackTime = 0;
  int16_t frameRate = 0, frameLength = 0;
  uint16_t frameRateCode = 0;
};

// Up to `most` track chunks from `from` on, by their lengths, as far as the data reach; `after`
// is where the reading of the chunk after them begins.
std::vector<ChunkPlan> PlanChunks(const Source& in, int64_t from, int64_t dataEnd, size_t most,
                                  int64_t& after) {
  std::vector<ChunkPlan> plan;
  int64_t reading = from, at = from;
  for (uint8_t head[8]; at + 8 <= dataEnd && plan.size() < most;) {
    if (in.ReadAt(at, head, 8) != 8) break;
    uint32_t length = static_cast<uint32_t>(head[4]) << 24 | static_cast<uint32_t>(head[5]) << 16 |
                      static_cast<uint32_t>(head[6]) << 8 | head[7];
    if (std::memcmp(head, "MTrk", 4) == 0) {
      plan.push_back(ChunkPlan{reading, at, length});
      reading = at + 8 + length;
    }
    at += 8 + static_cast<int64_t>(length);
  }
  after = reading;
  return plan;
}

// Reads one planned chunk on its own, as phase 1 would with the tempo and the answer given.
void ReadAhead(const AheadStart& start, const Source& in, const ChunkPlan& plan, AheadTrack& out) {
  out = AheadTrack{};
  out.startTempo = start.tempo;
  if (plan.length > kAheadChunkMax) return;
  // A little past the chunk's length, for an event that reaches past it.
  int64_t want =
      std::min<int64_t>(8 + static_cast<int64_t>(plan.length) + 1024, start.dataEnd - plan.chunk);
  const size_t size = static_cast<size_t>(std::max<int64_t>(want, 0));
  std::vector<uint8_t> copy;
  const uint8_t* bytes = in.Data() != nullptr ? in.Data() + plan.chunk : nullptr;
  if (bytes == nullptr) {
    copy.resize(size);
    if (in.ReadAt(plan.chunk, copy.data(), size) != static_cast<long>(size)) return;
    bytes = copy.data();
  }
  Host quiet;
  NoStorage none;
  Conversion w(quiet, none);
  w.MidiCompliancy = start.compliancy;
  w.MidiFormat = start.format;
  w.division = start.division;
  w.time = start.time;
  w.reader.next = bytes;
  w.reader.end = bytes + size;
  w.reader.trackCount = start.trackCount;
  Phase1& p = w.p1;
  p.ahead.on = true;
  // Records take about as many bytes as the events they come from, and a little more: room
  // for that at once, so that the buffer is not grown (and held) at twice its size.
  p.ahead.records.reserve(std::min<size_t>(plan.length + plan.length / 2 + 64,
                                           kAheadRecordsMax + kRecordHeadSize + kMaxRecordData));
  p.displayTempo = start.tempo;
  p.clockShown = start.clockShown;
  p.filterAsked = start.filterAsked;
  p.filterAnswer = start.filterAnswer;
  p.runningStatusAllowed = false;
  if (ReadTrackChunk(w) != 1 || w.reader.ended || p.ahead.failed) return;
  out.usable = true;
  out.end = plan.chunk + (w.reader.next - bytes);
  out.eventTime = w.time.EventTime;
  out.trackTime = w.reader.trackTime;
  out.frameRate = w.time.FrameRate;
  out.frameLength = static_cast<int16_t>(w.time.FrameLength);
  out.frameRateCode = w.time.FrameRateCode;
  out.p = std::move(p);
}

// Where the reading stands in the file.
int64_t InputPosition(Conversion& c) {
  return c.reader.readAt - (c.reader.end - c.reader.next);
}

// Takes a track read ahead as if this thread had read it; false when it is not what this
// thread would have read.
bool TakeAhead(Conversion& c, const ChunkPlan& plan, AheadTrack& t) {
  Phase1& p = c.p1;
  if (!t.usable || InputPosition(c) != plan.from) return false;
  if (t.p.startTempoUsed && t.startTempo != p.displayTempo) return false;
  ClockRefresh(c);
  ShowTrackLine(c, p.trackIndex + 1);
  const std::vector<uint8_t>& records = t.p.ahead.records;
  if (!records.empty() && !c.OutputFile->Append(records.data(), records.size()))
    p.writeFailed = true;
  if (!t.p.ahead.tempo.empty() &&
      !c.TempoFile->Append(t.p.ahead.tempo.data(), t.p.ahead.tempo.size()))
    p.writeFailed = true;
  p.bytesWritten += static_cast<int64_t>(t.p.ahead.records.size());
  p.trackEnds.push_back(p.bytesWritten);
  ++p.trackIndex;
  p.trackEnded = true;
  p.flushCount += t.p.flushCount;
  p.songLength = std::max(p.songLength, t.p.songLength);
  if (t.p.tempoSeen) p.displayTempo = t.p.displayTempo;
  p.displayClock = t.p.displayClock;
  p.displayRemainder = t.p.displayRemainder;
  p.outStatus = 0;
  p.tempoSeen = t.p.tempoSeen;
  p.startTempoUsed = t.p.startTempoUsed;
  c.time.EventTime = t.eventTime;
  c.time.FrameRate = t.frameRate;
  c.time.FrameLength = t.frameLength;
  c.time.FrameRateCode = t.frameRateCode;
  c.reader.trackTime = t.trackTime;
  c.z.fill = 0;
  // On from where that reading stopped.
  Reader& r = c.reader;
  r.next = r.end = nullptr;
  r.readAt = t.end;
  r.inputLeft = r.dataEnd - t.end;
  return true;
}

// Reads the planned track chunks with the help of c.threads - 1 other threads; false when
// the reading has ended.
bool ReadPlannedAhead(Conversion& c, const std::vector<ChunkPlan>& plan) {
  const Source& in = *c.InputFile;
  // Short chunks go in batches, so that handing out and taking back costs little next to the
  // reading: a batch ends once its chunks reach kAheadBatch bytes, or kAheadBatchChunks.
  std::vector<size_t> batchEnds;
  for (size_t k = 0, bytes = 0, first = 0; k < plan.size(); ++k) {
    bytes += plan[k].length;
    if (bytes >= kAheadBatch || k + 1 - first >= kAheadBatchChunks || k + 1 == plan.size()) {
      batchEnds.push_back(k + 1);
      bytes = 0;
      first = k + 1;
    }
  }
  const size_t batches = batchEnds.size();
  const size_t workers = std::min<size_t>(c.activeThreads - 1, batches);
  std::vector<std::vector<AheadTrack>> results(batches);
  std::vector<char> ready(batches, 0);
  // Each worker keeps at most one batch that this thread has not taken yet: memory stays
  // bounded whatever the tracks.
  size_t taken = 0, next = 0;
  AheadStart start;
  start.compliancy = c.MidiCompliancy;
  start.format = c.MidiFormat;
  start.division = c.division;
  start.trackCount = c.reader.trackCount;
  start.dataEnd = c.reader.dataEnd;
  start.tempo = c.p1.displayTempo;
  start.filterAsked = c.p1.filterAsked;
  start.filterAnswer = c.p1.filterAnswer;
  start.clockShown = c.p1.clockShown;
  start.time = c.time;
  std::mutex m;
  std::condition_variable changed;
  auto work = [&] {
    std::unique_lock lock(m);
    for (;;) {
      changed.wait(lock, [&] { return next >= batches || next < taken + workers; });
      if (next >= batches) return;
      size_t b = next++;
      lock.unlock();
      const size_t first = b == 0 ? 0 : batchEnds[b - 1];
      std::vector<AheadTrack> batch;
      try {
        batch.resize(batchEnds[b] - first);
        for (size_t k = first; k < batchEnds[b]; ++k)
          ReadAhead(start, in, plan[k], batch[k - first]);
      } catch (const std::bad_alloc&) {
        batch.clear();  // out of memory: this thread reads them itself, or says so
      }
      lock.lock();
      results[b] = std::move(batch);
      ready[b] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // However this ends (memory may run out here too), the workers are told to stop and joined.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& m;
    std::condition_variable& changed;
    size_t& next;
    size_t batches;
    ~Joiner() {
      {
        std::lock_guard hold(m);
        next = batches;
      }
      changed.notify_all();
      for (std::thread& t : threads) t.join();
    }
  } joiner{threads, m, changed, next, batches};
  try {
    for (size_t k = 0; k < workers; ++k) threads.push_back(pipeline::StartWorker(work));
  } catch (const std::system_error&) {
    // Fewer threads than asked: those there are do the work, or this one alone.
  }
  bool more = true;
  for (size_t b = 0; b < batches; ++b) {
    std::unique_lock lock(m);
    if (threads.empty()) {
      next = batches;
    } else {
      changed.wait(lock, [&] { return ready[b] != 0; });
    }
    std::vector<AheadTrack> batch = std::move(results[b]);
    lock.unlock();
    const size_t first = b == 0 ? 0 : batchEnds[b - 1];
    for (size_t k = first; k < batchEnds[b]; ++k) {
      if (!more) break;
      AheadTrack none;
      AheadTrack& t = k - first < batch.size() ? batch[k - first] : none;
      if (!TakeAhead(c, plan[k], t)) more = ReadTrackChunk(c) == 1;
    }
    batch = {};
    lock.lock();
    ++taken;
    changed.notify_all();
  }
  return more;
}

// Reads the track chunks after the first with the help of c.threads - 1 other threads, a
// window of them at a time.
void ReadTracksAhead(Conversion& c) {
  bool more = true;
  for (int64_t from = InputPosition(c); more;) {
    std::vector<ChunkPlan> plan =
        PlanChunks(*c.InputFile, from, c.reader.dataEnd, kAheadWindow, from);
    if (plan.empty()) break;
    more = ReadPlannedAhead(c, plan);
  }
  while (more && ReadTrackChunk(c) == 1) {
  }
}

}  // namespace

int ReadChunkType(Conversion& c, const char* text) {
  // The four bytes are read whole, so that a chunk of another type can be skipped from its
  // length word.
  bool same = true;
  int last = -1;
  for (int i = 0; i < 4; ++i) {
    last = InputByte(c);
    if (last < 0) return -1;
    if (last != static_cast<unsigned char>(text[i])) same = false;
  }
  return same ? last : -1;
}

int ReadByte(Conversion& c) {
  return Byte(c);
}

uint32_t Read32(Conversion& c) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint32_t>(ReadByte(c) & 0xFF);
  return v;
}

uint16_t Read16(Conversion& c) {
  uint32_t v = 0;
  for (int i = 0; i < 2; ++i) v = v << 8 | static_cast<uint32_t>(ReadByte(c) & 0xFF);
  return static_cast<uint16_t>(v);
}

uint32_t ReadVarLength(Conversion& c) {
  return VarLength(c);
}

int ConvertPhase1(Conversion& c) {
  Phase1& p = c.p1;
  Reader& r = c.reader;
  const int64_t fileSize = c.InputFile != nullptr ? c.InputFile->Size() : -1;
  if (fileSize < 0) {
    p.inputFault = InputFault::kReadFailed;
    return 0;
  }
  p.MidiFileSize = static_cast<uint64_t>(fileSize);
  c.activeThreads = fileSize >= c.threadsFrom ? std::clamp(c.settings.threads, 1u, kMaxThreads) : 1;
  // Input that is no MIDI file must not leave work files behind, nor an empty output that
  // would replace an older one.
  p.inputFault = LocateMidiData(c, fileSize);
  if (p.inputFault != InputFault::kNone) return 0;

  c.tempo = 500000;
  p.displayTempo = 500000;
  c.division = 96;
  miditime::SetFrameRate(c.time, 1);
  p.displayClock = 0;
  p.displayRemainder = 0.0;
  c.time.EventTime = 0;
  c.time.TimeRemainder = 0.0;
  // Only a conversion that is to ask has a question for its host.
  p.filterAsked = c.settings.sysex != SysexRule::kAsk;
  p.filterAnswer = c.settings.sysex == SysexRule::kFilter;
  p.clockShown = c.host.ShowsClock();

  Storage& work = c.storage;
  c.OutputFile = work.Create(Slot::kEvents);
  if (c.OutputFile == nullptr) {
    FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kEvents), work.Error());
    return 0;
  }
  c.TempoFile = work.Create(Slot::kTempo);
  if (c.TempoFile == nullptr) {
    FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kTempo), work.Error());
    return 0;
  }
  c.z.fill = 0;
  p.writeFailed = false;
  if (!c.OutputFile->Append(kHeaderTemplate.data(), kHeaderTemplate.size())) p.writeFailed = true;
  ResetClockDisplay(c);
  c.host.ClockHeading();

  p.trackIndex = 0;
  p.trackEnds.clear();
  p.trackEnded = false;
  p.outStatus = 0;
  p.songLength = 0;
  p.flushCount = 0;
  p.bytesWritten = kHeaderSize;
  p.lastRefreshTrackTime = 0;
  r.messageLength = 0;
  r.ended = false;
  r.trackTime = 0;

  if (ReadHeaderChunk(c) == 1) {
    // The first track is read here: it holds the tempo the later ones are most likely to
    // start from.
    if (c.MidiFormat == 1 && c.activeThreads > 1 && !c.clockEvery300Ticks) {
      if (ReadTrackChunk(c) == 1) ReadTracksAhead(c);
    } else {
      while (ReadTrackChunk(c) == 1) {
      }
    }
  }

  FlushClock(c);
  char field[kLengthFieldSize];
  FormatLengthField(p.songLength, field);
  if (!c.OutputFile->WriteAt(0, field, sizeof field)) p.writeFailed = true;
  bool sontraOk = c.OutputFile->Finish() && !p.writeFailed;
  bool tempoOk = c.TempoFile->Finish();
  if (p.inputFault != InputFault::kNone) return 0;  // the driver names the input
  if (!sontraOk || !tempoOk) {
    Store& failed = sontraOk ? *c.TempoFile : *c.OutputFile;
    FailWrite(c, Notice::kCannotWrite, work.Name(sontraOk ? Slot::kTempo : Slot::kEvents),
              failed.Error());
    return 0;
  }
  return 1;
}

}  // namespace midifile
