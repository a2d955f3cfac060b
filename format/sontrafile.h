// The SONTRA event file as bytes: the 32-byte header, the one walker over the records of a body,
// and the splitting of the records' MIDI bytes into messages as a player resolves them.
//
// Nothing here opens a file or prints: callers hand in bytes (in pieces of any size, from a file
// read or a decompressor) and get records and messages back.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace sontrafile {

constexpr size_t kHeaderSize = 32;
constexpr size_t kLengthFieldSize = 6;
constexpr size_t kMarkOffset = 6;
constexpr size_t kStudioOffset = 20;
constexpr std::string_view kStudio = "ZOLT STUDIOS";
constexpr uint32_t kLengthFieldMax = 999999;
constexpr size_t kRecordHeadSize = 4;
constexpr size_t kMaxRecordData = 255;
constexpr size_t kMaxRecordSize = kRecordHeadSize + kMaxRecordData;
constexpr uint32_t kUnitsPerSecond = 1024;
// Record heads keep the low 24 bits of the time.
constexpr uint64_t kTimeWrap = uint64_t{1} << 24;

// A record head's time: the low 24 bits, most significant first. Every reader and writer of
// record heads uses these two.
inline uint32_t UnpackTime24(const uint8_t* src) {
  return static_cast<uint32_t>(src[0]) << 16 | static_cast<uint32_t>(src[1]) << 8 | src[2];
}
inline void PackTime24(uint8_t* dest, uint32_t time) {
  dest[0] = static_cast<uint8_t>(time >> 16);
  dest[1] = static_cast<uint8_t>(time >> 8);
  dest[2] = static_cast<uint8_t>(time);
}
// A whole record head, the time's low 24 bits and the data count (below 256), in one store (the
// merge and phase 1 write one a record).
inline void PackHead(uint8_t* dest, uint32_t time, uint32_t count) {
  uint32_t head = time << 8 | count;  // most significant first, whatever the host
  if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap32(head);
  std::memcpy(dest, &head, sizeof head);
}

// Data bytes of a channel message by the high four bits of its status byte (0 below 80 and for
// the system statuses F0..FF, whose lengths SystemDataLength gives). The MIDI file reader shares
// it.
inline constexpr int kDataLength[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};

// Data bytes after a system common status: F1 and F3 one, F2 two, every other F-status none
// (a system-exclusive message runs to its F7 instead).
constexpr int SystemDataLength(uint8_t status) {
  return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Header

struct Header {
  uint32_t length = 0;      // the length field, in time units
  bool compressed = false;  // the mark at offset 6: "1" compressed, "0" plain
};

// Reads a header from the first kHeaderSize bytes of bytes. Returns false (out untouched) when
// they are fewer or do not form a plausible header: six decimal digits, the mark "0" or "1",
// thirteen "0" digits and "ZOLT STUDIOS".
bool ParseHeader(std::span<const uint8_t> bytes, Header& out);

// Writes the 32 bytes of a header; a length above 999999 is stored as 999999, as the converter
// stores it.
void FormatHeader(const Header& h, uint8_t (&out)[kHeaderSize]);

// ---------------------------------------------------------------------------------------------
// Records

struct Record {
  uint64_t time = 0;    // unwrapped: every step back of the 24-bit time adds 2^24
  uint32_t time24 = 0;  // as stored in the head
  uint64_t offset = 0;  // of the head, counted from the start of the body
  // The N MIDI bytes; they stay valid until the next call of RecordReader::Feed or Next.
  std::span<const uint8_t> bytes;
  // The channel status in force where the record begins (0: none), for SplitMessages.
  uint8_t runningStatus = 0;
};

// Where a body ended, from RecordReader::End.
struct BodyEnd {
  bool wholeRecords = true;  // the body ended right after a record (or was empty)
  size_t leftover = 0;       // bytes of the record cut short
  size_t needed = 0;         // bytes that record would have had (0 when its head is cut)
};

// The running status after byte b, from the running status before it: a channel status sets it,
// system real time keeps it, every other status byte cancels it; data bytes keep it.
constexpr uint8_t RunningStatusAfter(uint8_t running, uint8_t b) {
  if (b < 0x80) return running;
  if (b < 0xF0) return b;
  if (b >= 0xF8 && b != 0xF9 && b != 0xFD) return running;
  return 0;
}

// The running status after bytes: as their last byte that does not keep it leaves it, found
// from the end (1, no status, marks a byte that keeps the one in force).
inline uint8_t RunningStatusAfterRecord(uint8_t running, std::span<const uint8_t> bytes) {
  for (size_t k = bytes.size(); k-- > 0;)
    if (RunningStatusAfter(1, bytes[k]) != 1) return RunningStatusAfter(0, bytes[k]);
  return running;
}

// Walks the records of a body fed in pieces of any size. Usage:
//   reader.Feed(piece); while (reader.Next(record)) ...;   (for every piece)   reader.End();
// A record split across pieces is gathered inside the reader (at most 259 bytes); a record that
// lies within one piece is handed out in place, without a copy.
class RecordReader {
 public:
  RecordReader() = default;
  // Without carryRunningStatus every record's runningStatus is 0: for a caller that carries it
  // over its own walk of the bytes (ForEachChannelMessage), so that they are walked once.
  explicit RecordReader(bool carryRunningStatus) : carry_(carryRunningStatus) {}

  // Hands over the next piece; it must stay valid until Next returns false.
  void Feed(std::span<const uint8_t> piece);
  // The next complete record of what was fed; false when the piece is used up.
  bool Next(Record& out) {
    // (here, the most of the calls: a record that lies within the piece)
    if (partialLen_ == 0 && piece_.size() >= kRecordHeadSize) {
      const size_t size = kRecordHeadSize + piece_[3];
      if (piece_.size() >= size) {
        Deliver(out, piece_.data());
        piece_ = piece_.subspan(size);
        return true;
      }
    }
    return NextAcross(out);
  }
  // How the body ended, once every piece has been fed and read.
  BodyEnd End() const;

  uint64_t BodyBytes() const { return consumed_ + partialLen_; }

 private:
  // Next where the record is not within the piece: one begun in an earlier piece is completed,
  // and the start of one is kept for the next.
  bool NextAcross(Record& out);
  void Deliver(Record& out, const uint8_t* head) {
    const uint32_t t24 = UnpackTime24(head);
    // The writers keep times modulo 2^24 and never let them decrease, so a step back is a wrap.
    wraps_ += t24 < lastTime24_;
    lastTime24_ = t24;
    const size_t n = head[3];
    out.time = wraps_ * kTimeWrap + t24;
    out.time24 = t24;
    out.offset = consumed_;
    out.bytes = std::span<const uint8_t>(head + kRecordHeadSize, n);
    out.runningStatus = running_;
    if (carry_) running_ = RunningStatusAfterRecord(running_, out.bytes);
    consumed_ += kRecordHeadSize + n;
  }

  std::span<const uint8_t> piece_;
  uint8_t partial_[kMaxRecordSize] = {};
  size_t partialLen_ = 0;
  uint64_t consumed_ = 0;  // body bytes of the records handed out
  uint64_t wraps_ = 0;     // times 2^24 added so far
  uint32_t lastTime24_ = 0;
  uint8_t running_ = 0;
  bool carry_ = true;
};

// ---------------------------------------------------------------------------------------------
// Messages

enum class MessageKind : uint8_t {
  kChannel,   // 80..EF and its data bytes, the status possibly carried over (running status)
  kSysex,     // F0 ... F7
  kCommon,    // F1, F2, F3, F6 with their data bytes
  kRealTime,  // F8, FA, FB, FC, FE, FF
  kOther,     // F4, F5, F7 alone, F9, FD, and data bytes without a status in force
};

struct Message {
  MessageKind kind = MessageKind::kOther;
  // The status the message plays under: the running one when the record omits it; for other
  // bytes the byte itself.
  uint8_t status = 0;
  bool runningStatus = false;      // the status byte is not in the record
  bool complete = true;            // every data byte is there (a sysex: closed by F7)
  std::span<const uint8_t> bytes;  // as the record holds them
  std::span<const uint8_t> data;   // the data bytes (a sysex: between F0 and F7)
};

// Splits MIDI bytes into messages, one at a time, with the running status carried in the
// splitter. A message ends with the bytes: one cut short there is marked incomplete.
class MessageSplitter {
 public:
  MessageSplitter(std::span<const uint8_t> bytes, uint8_t runningStatus)
      : bytes_(bytes), running_(runningStatus) {}
  explicit MessageSplitter(const Record& r) : MessageSplitter(r.bytes, r.runningStatus) {}

  bool Next(Message& out);
  uint8_t RunningStatus() const { return running_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  uint8_t running_;
};

// Calls onMessage(status, data1, data2) for each complete channel message of bytes, in order:
// the same messages MessageSplitter marks complete, for a caller that wants nothing else and
// many of them (data2 is 0 for the statuses of one data byte). running is the channel status
// in force before the bytes (0 or 80..EF, as Record::runningStatus) and becomes the one after
// them.
template <class OnMessage>
void ForEachChannelMessage(std::span<const uint8_t> bytes, uint8_t& running,
                           OnMessage&& onMessage) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  uint8_t status = running;
  while (p < end) {
    const uint8_t b = *p;
    if (b >= 0xF0) {
      // A sysex or system common message cancels the running status, and so its data bytes,
      // which the splitter takes into it, find none here and are passed over alike.
      status = RunningStatusAfter(status, b);
      ++p;
      continue;
    }
    if (b >= 0x80) {
      status = b;
      ++p;
    } else if (status == 0) {
      ++p;  // a data byte with no status to belong to
      continue;
    }
    // The data bytes from p on: the message is complete when all of them follow in a row;
    // one cut short by a status byte or the end is passed over (the status byte is taken next).
    if ((status & 0xE0) == 0xC0) {
      if (p < end && *p < 0x80) {
        onMessage(status, p[0], uint8_t{0});
        ++p;
      }
    } else if (end - p >= 2 && p[0] < 0x80 && p[1] < 0x80) {
      onMessage(status, p[0], p[1]);
      p += 2;
    } else if (p < end && *p < 0x80) {
      ++p;
    }
  }
  running = status;
}

}  // namespace sontrafile
