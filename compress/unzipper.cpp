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
