// The Standard MIDI File reader: the input read a block at a time, the chunks, the
// variable-length numbers and the events, each handed to the encoder as it is met.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "format/sontrafile.h"
#include "midi/midifile.h"
#include "midi/midifile_internal.h"
#include "midi/records.h"
#include "midi/staging.h"

namespace midifile {
namespace detail {
namespace {

// Data bytes of a channel message, by the high four bits of its status.
using sontrafile::kDataLength;

// "MThd", its length word and the three header words: the least a MIDI file begins with.
constexpr size_t kHeaderChunkSize = 14;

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
    r.readAt = r.dataEnd;  // the reading ends with the data
    return false;
  }
  r.readAt += n;
  r.inputLeft -= n;
  return true;
}

// The rest of a variable-length quantity whose first two bytes, v, both said more follows: one
// of more than 4 bytes keeps its low 32 bits, and is told. (Apart from VarLength, which takes
// the numbers of one or two bytes that nearly every delta time is.)
[[gnu::noinline]] uint32_t VarLengthRest(Conversion& c, uint32_t v) {
  int64_t n = 2;
  for (int b;;) {
    b = Byte(c);
    if (b < 0) break;
    ++n;
    v = v * 128 + static_cast<uint32_t>(b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (n > 4) [[unlikely]]
    Diagnose(c, DiagnosticKind::kLongNumber, true, Position(c) - n, static_cast<uint64_t>(n));
  return v;
}

// A variable-length quantity; the end of the input ends it too.
inline uint32_t VarLength(Conversion& c) {
  int b = Byte(c);
  if (b < 0) return 0;
  uint32_t v = static_cast<uint32_t>(b);
  if (b & 0x80) {
    v &= 0x7F;
    b = Byte(c);
    if (b < 0) return v;
    v = v * 128 + static_cast<uint32_t>(b & 0x7F);
    if (b & 0x80) [[unlikely]]
      v = VarLengthRest(c, v);
  }
  return v;
}

// Whether a meta event of a type has a length the type does not have.
bool WrongMetaLength(int type, uint32_t length) {
  switch (type) {
    case 0x00:  // sequence number: its number, or none
      return length != 0 && length != 2;
    case 0x20:  // channel prefix
    case 0x21:  // port
      return length != 1;
    case 0x2F:  // End-of-Track
      return length != 0;
    case 0x51:  // set tempo
      return length != 3;
    case 0x54:  // SMPTE offset
      return length != 5;
    case 0x58:  // time signature
      return length != 4;
    case 0x59:  // key signature
      return length != 2;
    default:
      return false;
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
    if (runningStatus == 0 && !ignore) {
      ReadError(c, "Unexpected Running Status");
      Diagnose(c, DiagnosticKind::kNoRunningStatus, true, Position(c) - 1);
    }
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
      const int64_t at = Position(c) - 1;
      int type = Byte(c);
      if (type < 0) return false;
      uint32_t length = VarLength(c);
      if (r.ended) return false;
      if (!ignore && WrongMetaLength(type, length)) [[unlikely]]
        Diagnose(c, DiagnosticKind::kMetaLength, true, at, static_cast<uint64_t>(type), length);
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
      if (ch < 0x80 && runningStatus != 0) [[unlikely]]
        Diagnose(c, DiagnosticKind::kStrayDataByte, true, Position(c) - 1, runningStatus);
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
  const uint64_t eventStart = eventTime;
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
  c.time.EventTime = static_cast<int32_t>(eventTime);
  z.fill = fill;
  ph.clockTicks += ticksCounted;
  if (ticksCounted > 0 && !ph.tempoSeen) ph.startTempoUsed = true;
  if (eventStart + ticksCounted >= UINT32_MAX) [[unlikely]]
    ph.ticksPassed = true;  // the track's ticks reached 2^32 - 1 in the run
  r.trackTime = trackTime;
  return true;
}

// The head of a chunk: its type into `type`; the count of bytes the input had for it (4, or
// fewer at its end).
int ReadChunkHead(Conversion& c, uint8_t type[4]) {
  for (int i = 0; i < 4; ++i) {
    int b = InputByte(c);
    if (b < 0) return i;
    type[i] = static_cast<uint8_t>(b);
  }
  return 4;
}

// A chunk whose length, read from its head at `at`, reaches past the end of the data.
void CheckChunkLength(Conversion& c, int64_t at, uint32_t length, bool inTrack) {
  const int64_t end = at + 8 + static_cast<int64_t>(length);
  if (end > c.reader.dataEnd) [[unlikely]]
    Diagnose(c, DiagnosticKind::kChunkPastEnd, inTrack, at,
             static_cast<uint64_t>(end - c.reader.dataEnd));
}

// The input read again from an offset, a block at a time, for what the reading must find
// again after the fact.
class Rereading {
 public:
  Rereading(const Source& in, int64_t from, int64_t end) : in_(in), at_(from), end_(end) {}
  // The next byte, -1 at the end.
  int Next() {
    if (next_ == got_) {
      const int64_t left = std::min<int64_t>(end_ - at_, sizeof block_);
      const long n = left > 0 ? in_.ReadAt(at_, block_, static_cast<size_t>(left)) : 0;
      if (n <= 0) return -1;
      at_ += n;
      next_ = 0;
      got_ = static_cast<size_t>(n);
    }
    return block_[next_++];
  }
  int64_t Offset() const { return at_ - static_cast<int64_t>(got_ - next_); }

 private:
  const Source& in_;
  int64_t at_, end_;
  uint8_t block_[4096];
  size_t next_ = 0, got_ = 0;
};

// Where the event that the end of the data cut short began in the current track chunk, found
// by stepping over its events from the chunk's start by the reader's own rules; -1 when the
// data ended where an event would begin (nothing of one was read).
[[gnu::cold]] int64_t CutEventStart(Conversion& c) {
  const Reader& r = c.reader;
  Rereading in(*c.InputFile, r.chunkAt + 8, r.dataEnd);
  const int64_t chunkEnd = r.chunkAt + 8 + static_cast<int64_t>(r.chunkLength);
  int status = 0;
  auto number = [&](int64_t& v) {
    v = 0;
    for (int b;;) {
      if ((b = in.Next()) < 0) return false;
      v = (v * 128 + (b & 0x7F)) & 0xFFFFFFFF;
      if (!(b & 0x80)) return true;
    }
  };
  auto skip = [&](int64_t n) {
    for (; n > 0; --n)
      if (in.Next() < 0) return false;
    return true;
  };
  for (int64_t start; (start = in.Offset()) < chunkEnd;) {
    int64_t v = 0;
    if (in.Offset() >= r.dataEnd) return -1;
    if (!number(v)) return start;
    const int ch = in.Next();
    if (ch < 0) return start;
    const bool running = ch < 0x80;
    if (!running) status = ch;
    const int n = sontrafile::kDataLength[status >> 4];
    bool whole = true;
    if (n > 0) {
      whole = skip(n - (running ? 1 : 0));
    } else if (ch == 0xFF) {
      whole = in.Next() >= 0 && number(v) && skip(v);
    } else if (ch == 0xF0 || ch == 0xF7) {
      whole = number(v) && skip(v);
    } else if (ch == 0xF1 || ch == 0xF3) {
      whole = skip(1);
    } else if (ch == 0xF2) {
      whole = skip(2);
    }
    if (!whole) return start;
  }
  return -1;
}

// The reading of a track chunk stopped where the input ended: the event it was in is lost,
// unless the input ended where an event would begin. (Only the conversion's own thread knows:
// a track read ahead that ends so is read again.)
void EndedInEvent(Conversion& c) {
  if (c.InputFile == nullptr) return;
  const int64_t at = CutEventStart(c);
  if (at >= 0) Diagnose(c, DiagnosticKind::kEndsInEvent, true, at);
}

}  // namespace

int ReadHeaderChunk(Conversion& c) {
  const int64_t at = Position(c);
  if (ReadChunkType(c, "MThd") < 0) return 0;
  Reader& r = c.reader;
  const uint32_t length = Read32(c);
  CheckChunkLength(c, at, length, false);
  r.budget = static_cast<int32_t>(length);
  c.MidiFormat = static_cast<int16_t>(Read16(c));
  r.trackCount = static_cast<int16_t>(Read16(c));
  c.division = static_cast<int16_t>(Read16(c));
  HeaderStep(c);
  while (r.budget > 0 && Byte(c) >= 0) {
  }
  return 1;
}

int ReadTrackChunk(Conversion& c) {
  Reader& r = c.reader;
  // A chunk of another type (some keyboards write one before or between the tracks) is
  // skipped by its length; one that reaches past the end of the data ends the reading.
  for (;;) {
    r.chunkAt = Position(c);
    uint8_t type[4];
    const int got = ReadChunkHead(c, type);
    if (got == 4 && std::memcmp(type, "MTrk", 4) == 0) break;
    if (got == 0) return 0;  // the end of the data, where a chunk may end them
    uint32_t length = 0;
    int n = got;
    for (; n < 8 && n >= 4; ++n) {
      int b = InputByte(c);
      if (b < 0) break;
      length = length << 8 | static_cast<uint32_t>(b);
    }
    if (n < 8) {
      Diagnose(c, DiagnosticKind::kEndsInChunkHead, false, r.chunkAt, static_cast<uint64_t>(n));
      return 0;
    }
    Diagnose(c, DiagnosticKind::kSkippedChunk, false, r.chunkAt,
             static_cast<uint64_t>(type[0]) << 24 | static_cast<uint64_t>(type[1]) << 16 |
                 static_cast<uint64_t>(type[2]) << 8 | type[3],
             length);
    CheckChunkLength(c, r.chunkAt, length, false);
    if (!SkipInput(c, length)) return 0;
  }
  ++c.p1.chunksRead;
  const uint32_t length = Read32(c);
  r.chunkLength = length;
  if (r.ended) {
    Diagnose(c, DiagnosticKind::kEndsInChunkHead, true, r.chunkAt,
             static_cast<uint64_t>(Position(c) - r.chunkAt));
  } else {
    CheckChunkLength(c, r.chunkAt, length, true);
  }
  r.budget = static_cast<int32_t>(length);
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
    if (ignore) [[unlikely]]
      CountAfterEnd(c);
    if (!ReadEvent(c, runningStatus, ignore)) {
      EndedInEvent(c);
      break;
    }
  }
  if (r.budget < 0 && !r.ended) [[unlikely]]
    Diagnose(c, DiagnosticKind::kEventPastChunk, true, Position(c) + r.budget,
             static_cast<uint64_t>(-r.budget));
  // Events after the End-of-Track: a format-1 track drops them (counted as they are read); a
  // format-0 track keeps them, and only says so (its events are not counted one by one).
  if (c.p1.endSeen && !FormatOne(c) &&
      Position(c) + std::min<int64_t>(r.budget, 0) > c.p1.afterEndAt) [[unlikely]]
    c.p1.afterEnd = 1;
  if (c.p1.afterEnd > 0) [[unlikely]] {
    Diagnostic d;
    d.kind = DiagnosticKind::kAfterEndOfTrack;
    d.track = c.p1.chunksRead;
    d.offset = c.p1.afterEndAt;
    d.count = c.p1.afterEnd;
    d.a = FormatOne(c) ? 1 : 0;
    c.diagnostics.Add(d);
  }
  if (!FormatOne(c)) {
    ClockRefresh(c);
    EndTrack(c);
  } else if (!c.p1.trackEnded) {
    EndTrack(c);  // a track without End-of-Track ends with its chunk
  }
  return 1;
}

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

}  // namespace detail

using namespace detail;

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

}  // namespace midifile
