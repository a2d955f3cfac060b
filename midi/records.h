// The SONTRA event file: a 32-byte text header, then records of a 24-bit big-endian time, a
// count byte N (1..255) and N MIDI bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/sontrafile.h"
#include "midi/host.h"

namespace midifile {

// The format's sizes, as the converter counts them (signed, as its offsets are).
constexpr std::string_view kHeaderTemplate = "00000000000000000000ZOLT STUDIOS";
constexpr int kHeaderSize = static_cast<int>(sontrafile::kHeaderSize);
constexpr int kLengthFieldSize = static_cast<int>(sontrafile::kLengthFieldSize);
constexpr int kCompressionMarkOffset = static_cast<int>(sontrafile::kMarkOffset);
constexpr int kRecordHeadSize = static_cast<int>(sontrafile::kRecordHeadSize);
constexpr int kMaxRecordData = static_cast<int>(sontrafile::kMaxRecordData);
constexpr uint32_t kLengthFieldMax = sontrafile::kLengthFieldMax;
static_assert(kHeaderTemplate.size() == sontrafile::kHeaderSize);
using sontrafile::PackTime24;
using sontrafile::UnpackTime24;

// Builds a record head: bytes 0..2 the low 24 bits of time, most significant first; byte 3 the
// low 8 bits of count. A count above 255 is first reported with "Event Length Overflow".
inline void PackRecordHead(Host& host, uint8_t* dest, uint32_t time, uint16_t count);

// The warning of PackRecordHead.
void ReportEventLengthOverflow(Host& host);

inline void PackRecordHead(Host& host, uint8_t* dest, uint32_t time, uint16_t count) {
  if (count > kMaxRecordData) ReportEventLengthOverflow(host);
  PackTime24(dest, time);
  dest[3] = static_cast<uint8_t>(count);
}

// Zero-padded decimal digits of v in width characters ("%0*lu" cut to its last width digits
// when longer; the callers keep within the width).
inline void WriteDigits(uint64_t v, char* out, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The decimal number at the start of a text of width characters, as the runtime's conversion
// reads it: the first character that is not a digit ends it.
inline uint64_t ReadDigits(const char* in, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width && in[i] >= '0' && in[i] <= '9'; ++i) v = v * 10 + (in[i] - '0');
  return v;
}

// The six-digit length field for a song length: zero-padded, saturating at 999999.
void FormatLengthField(uint32_t length, char out[kLengthFieldSize]);

}  // namespace midifile
