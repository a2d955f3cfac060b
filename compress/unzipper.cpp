#include "compress/unzipper.h"

#include <cstring>

namespace unzipper {

Decoder::Decoder(uint8_t (&table)[zipper::kTableSize]) : table_(table) {
  std::memset(table_, zipper::kTableFill, zipper::kTableSize);
}

size_t Decoder::Put(const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* const start = out;
  const uint8_t* const end = in + n;
  uint8_t* const table = table_;
  uint8_t p1 = p1_, p2 = p2_;
  unsigned bit = bit_;
  unsigned flag = flag_;
  for (;;) {
    for (; bit < 8; ++bit) {
      unsigned idx = zipper::PredictionIndex(p2, p1);
      uint8_t c;
      if (flag & (1u << bit)) {
        c = table[idx];
      } else {
        if (in == end) goto done;  // the literal is in the next piece, or the body ends here
        c = *in++;
        table[idx] = c;
      }
      *out++ = c;
      p2 = p1;
      p1 = c;
    }
    // Whole groups within the piece, the most of them, without a look at its end each byte (a
    // group takes at most nine bytes); a group of eight literals without a look at the table.
    while (end - in >= 9) {
      flag = *in++;
      if (flag == 0) {
        const uint8_t* const c = in;
        table[zipper::PredictionIndex(p2, p1)] = c[0];
        table[zipper::PredictionIndex(p1, c[0])] = c[1];
#pragma GCC unroll 6
        for (unsigned k = 2; k < 8; ++k) table[zipper::PredictionIndex(c[k - 2], c[k - 1])] = c[k];
        std::memcpy(out, c, 8);
        out += 8;
        in += 8;
        p2 = c[6];
        p1 = c[7];
        continue;
      }
#pragma GCC unroll 8
      for (unsigned k = 0; k < 8; ++k) {
        const unsigned idx = zipper::PredictionIndex(p2, p1);
        uint8_t c;
        if (flag & (1u << k)) {
          c = table[idx];
        } else {
          c = *in++;
          table[idx] = c;
        }
        out[k] = c;
        p2 = p1;
        p1 = c;
      }
      out += 8;
    }
    if (in == end) break;
    flag = *in++;
    bit = 0;
  }
done:
  p1_ = p1;
  p2_ = p2;
  bit_ = bit;
  flag_ = static_cast<uint8_t>(flag);
  return static_cast<size_t>(out - start);
}

BodyEnd Decoder::End() const {
  if (bit_ == 8) return BodyEnd::kGroupBoundary;
  // The compressor clears the bits of the bytes a last group lacks and never writes an empty
  // group; anything else waiting here lost its input.
  if (bit_ > 0 && (flag_ >> bit_) == 0) return BodyEnd::kShortGroup;
  return BodyEnd::kCutGroup;
}

void DecodeHeader(const uint8_t* in, size_t n, uint8_t* out) {
  if (n == 0) return;
  std::memcpy(out, in, n);
  if (n > zipper::kMarkOffset) out[zipper::kMarkOffset] = '0';
}

}  // namespace unzipper
