/*
 * Reads and writes the event file's header, gathers records split between pieces, and cuts MIDI
 * bytes into messages. RecordReader::Next turns to NextAcross when no whole record lies ready in
 * the piece, and both hand records out through Deliver, which keeps the time and offset counts.
 * Records and messages are views, into the fed piece, partial_ or the splitter's bytes, so those
 * must outlive their use.
 */
#include "format/sontrafile.h"

#include <algorithm>
#include <cstring>

namespace sontrafile {

namespace {

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool ParseHeader(std::span<const uint8_t> bytes, Header& out) {
  if (bytes.size() < kHeaderSize) return false;
  uint32_t length = 0;
  for (size_t i = 0; i < kLengthFieldSize; ++i) {
    if (!IsDigit(bytes[i])) return false;
    // Six digits reach at most 999999, so this cannot overflow.
    length = length * 10 + (bytes[i] - '0');
  }
  uint8_t mark = bytes[kMarkOffset];
  if (mark != '0' && mark != '1') return false;
  for (size_t i = kMarkOffset + 1; i < kStudioOffset; ++i)
    if (bytes[i] != '0') return false;
  if (std::memcmp(bytes.data() + kStudioOffset, kStudio.data(), kStudio.size()) != 0) return false;
  out.length = length;
  out.compressed = mark == '1';
  return true;
}

void FormatHeader(const Header& h, uint8_t (&out)[kHeaderSize]) {
  // Fills the length, the mark and the digits after it in one go; the first two are then
  // overwritten.
  std::memset(out, '0', kStudioOffset);
  uint32_t v = std::min(h.length, kLengthFieldMax);
  // Digits go in from the right: 1234 puts down 4, 3, 2, 1 and then two zeros, giving 001234.
  for (size_t i = kLengthFieldSize; i-- > 0; v /= 10) out[i] = static_cast<uint8_t>('0' + v % 10);
  out[kMarkOffset] = h.compressed ? '1' : '0';
  std::memcpy(out + kStudioOffset, kStudio.data(), kStudio.size());
}

void RecordReader::Feed(std::span<const uint8_t> piece) {
  piece_ = piece;
}

bool RecordReader::NextAcross(Record& out) {
  if (partialLen_ > 0) {
    // Complete the record that an earlier piece began: first its head, then its bytes.
    size_t want = partialLen_ < kRecordHeadSize ? kRecordHeadSize : kRecordHeadSize + partial_[3];
    // Runs at most twice. With 2 bytes kept and a piece of 10, the first round takes 2 to finish
    // the head; if its count is 3, want grows from 4 to 7 and the second round takes 3 more,
    // leaving 5 in the piece.
    for (;;) {
      size_t take = std::min(want - partialLen_, piece_.size());
      // An empty piece may have a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (take > 0) std::memcpy(partial_ + partialLen_, piece_.data(), take);
      partialLen_ += take;
      piece_ = piece_.subspan(take);
      if (partialLen_ < want) return false;
      if (want == kRecordHeadSize && partial_[3] > 0) {
        want += partial_[3];
        continue;
      }
      break;
    }
    // Only the length is reset: out.bytes will point into partial_, so its contents must stay.
    partialLen_ = 0;
    Deliver(out, partial_);
    return true;
  }
  // (A whole record in the piece was taken by Next: what is left begins one.)
  if (!piece_.empty()) std::memcpy(partial_, piece_.data(), piece_.size());
  // At most 258, one less than the longest record, so partial_ has room.
  partialLen_ = piece_.size();
  piece_ = {};
  return false;
}

BodyEnd RecordReader::End() const {
  BodyEnd e;
  if (partialLen_ == 0) return e;
  e.wholeRecords = false;
  e.leftover = partialLen_;
  if (partialLen_ >= kRecordHeadSize) e.needed = kRecordHeadSize + partial_[3];
  return e;
}

bool MessageSplitter::Next(Message& out) {
  if (at_ >= bytes_.size()) return false;
  const uint8_t* p = bytes_.data();
  const size_t size = bytes_.size();
  const size_t start = at_;
  const uint8_t b = p[at_];
  out = Message{};

  // The data bytes that follow from at_ on, up to n of them; true when all n were there.
  auto takeData = [&](size_t n) {
    size_t got = 0;
    // Stops before a status byte, leaving it for the next call: 90 3C 80 3C 00 gives an incomplete
    // note on, then a complete note off.
    while (got < n && at_ < size && p[at_] < 0x80) {
      ++at_;
      ++got;
    }
    return got == n;
  };

  if (b < 0x80) {
    if (running_ != 0) {
      out.kind = MessageKind::kChannel;
      out.status = running_;
      out.runningStatus = true;
      size_t dataStart = at_;
      out.complete = takeData(static_cast<size_t>(kDataLength[running_ >> 4]));
      out.data = bytes_.subspan(dataStart, at_ - dataStart);
    } else {
      out.kind = MessageKind::kOther;  // a data byte with no status to belong to
      out.status = b;
      ++at_;
    }
  } else if (b < 0xF0) {
    out.kind = MessageKind::kChannel;
    out.status = b;
    ++at_;
    out.complete = takeData(static_cast<size_t>(kDataLength[b >> 4]));
    out.data = bytes_.subspan(start + 1, at_ - start - 1);
  } else if (b == 0xF0) {
    out.kind = MessageKind::kSysex;
    out.status = b;
    ++at_;
    while (at_ < size && p[at_] < 0x80) ++at_;
    out.data = bytes_.subspan(start + 1, at_ - start - 1);
    // Any other status byte, F8 included, leaves the sysex incomplete and begins the next message.
    out.complete = at_ < size && p[at_] == 0xF7;
    if (out.complete) ++at_;
  } else if (b == 0xF1 || b == 0xF2 || b == 0xF3 || b == 0xF6) {
    out.kind = MessageKind::kCommon;
    out.status = b;
    ++at_;
    out.complete = takeData(static_cast<size_t>(SystemDataLength(b)));
    out.data = bytes_.subspan(start + 1, at_ - start - 1);
  } else {
    // The probe 80 comes back only for bytes that keep the running status; F4, F5, F7, F9 and FD
    // give 0.
    bool realTime = RunningStatusAfter(0x80, b) == 0x80;
    out.kind = realTime ? MessageKind::kRealTime : MessageKind::kOther;
    out.status = b;
    ++at_;
  }
  out.bytes = bytes_.subspan(start, at_ - start);
  // The first byte settles it: the others taken are data, which change nothing, or the F7 of a
  // sysex, whose F0 has already cancelled the status.
  running_ = RunningStatusAfter(running_, b);
  return true;
}

}  // namespace sontrafile
