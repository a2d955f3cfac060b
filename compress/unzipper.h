// Decoding of the compressed SONTRA body: the inverse of zipper::Coder, fed in pieces of any
// size.
//
// It runs the compressor's predictor: a set flag bit yields the table's guess, a clear one the
// next literal, which also goes into the table at the current index. The caller owns the state,
// the 32 KiB prediction table included, and the header: DecodeHeader copies it with the mark set
// back to "0".
//
// Bound: a piece of n input bytes yields at most 8 x n output bytes (a group's flag byte and its
// literals give at most the group's 8 bytes), MaxPieceOutput(n).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/coder.h"

namespace unzipper {

// How the coded body ended, from Decoder::End.
enum class BodyEnd : uint8_t {
  kGroupBoundary,  // after a complete group, or no group at all
  kShortGroup,     // in a last group of 1..7 bytes: its remaining flag bits are all clear, as the
                   // compressor leaves them
  kCutGroup,       // inside a group: a byte whose bit is set, or the group's first byte, had no
                   // input left; the file was cut short
};

class Decoder {
 public:
  // Resets the table to all spaces; the table must outlive the decoder.
  explicit Decoder(uint8_t (&table)[zipper::kTableSize]);

  // Decodes n input bytes into out, which needs room for MaxPieceOutput(n) bytes; returns the
  // count written. A group cut by the end of the piece waits inside the decoder for the next.
  size_t Put(const uint8_t* in, size_t n, uint8_t* out);
  // Where the input ended, once all of it has been put.
  BodyEnd End() const;

  static constexpr size_t MaxPieceOutput(size_t n) { return 8 * n; }

  // Where the decoding stands between two pieces, beside the table: with a copy of both taken
  // there, a decoder resumes from that point of the input, so that the parts of a body can be
  // decoded again side by side.
  struct Place {
    uint8_t p1 = 0, p2 = 0;
    unsigned bit = 8;
    uint8_t flag = 0;
  };
  Place Where() const { return {p1_, p2_, bit_, flag_}; }
  // Resumes at place; the table must hold what it held there, and outlive the decoder.
  Decoder(uint8_t (&table)[zipper::kTableSize], const Place& place)
      : table_(table), p1_(place.p1), p2_(place.p2), bit_(place.bit), flag_(place.flag) {}

 private:
  uint8_t* table_;
  uint8_t p1_ = 0;    // previous body byte
  uint8_t p2_ = 0;    // the one before it
  unsigned bit_ = 8;  // next flag bit to decode; 8: the next input byte is a flag byte
  uint8_t flag_ = 0;
};

// Copies a compressed file's header (n bytes, at most zipper::kHeaderSize) into out with the
// mark set back to "0" when the header reaches it.
void DecodeHeader(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace unzipper
