// Byte-prediction compression of a finished SONTRA event file, on buffers and state that the
// caller owns (no files: compress/zipper.h writes files of a folder with it).
//
// A table guesses every body byte from the two body bytes before it; only the bytes it did not
// guess are stored, behind one flag byte per group of eight (bit k set: byte k of the group was
// guessed and is not stored). The 32-byte header is copied with the compression mark at offset 6
// set to "1". For a body of n bytes the output is at most 32 + n + ceil(n / 8) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/sontrafile.h"

namespace zipper {

constexpr size_t kHeaderSize = sontrafile::kHeaderSize;
constexpr size_t kTableSize = 32768;
constexpr size_t kMarkOffset = sontrafile::kMarkOffset;
constexpr uint8_t kTableFill = 0x20;

struct Zipper {
  uint8_t PredictionTable[kTableSize];
  uint32_t UncompressedSize = 0;
  uint32_t CompressedSize = 0;
};

// The table entry that guesses the byte after p2, p1 (the two body bytes before it): p2 gives
// bits 7..14, p1 bits 0..7, bit 7 being the XOR of the two, so the index stays below kTableSize.
constexpr unsigned PredictionIndex(uint8_t p2, uint8_t p1) {
  return (static_cast<unsigned>(p2) << 7) ^ p1;
}

// Worst-case compressed size of a body of n bytes (the header not included).
constexpr size_t MaxBodyOutput(size_t n) {
  return n + (n + 7) / 8;
}

// The coding loop, fed with the body in pieces of any size. Output appears one complete group at
// a time; the group still open at the end of a piece waits inside the coder (its flag byte and
// at most seven literals) until more bytes arrive or Finish closes it.
class Coder {
 public:
  // Resets the table to all spaces; the table must outlive the coder.
  explicit Coder(uint8_t (&table)[kTableSize]);

  // Codes n bytes into out, which needs room for MaxPieceOutput(n) bytes; returns the count
  // written.
  size_t Put(const uint8_t* in, size_t n, uint8_t* out);
  // Writes the open group, if any (at most 8 bytes); returns the count written.
  size_t Finish(uint8_t* out);

  static constexpr size_t MaxPieceOutput(size_t n) { return MaxBodyOutput(n) + 9; }

 private:
  uint8_t* table_;
  uint8_t p1_ = 0;    // previous body byte
  uint8_t p2_ = 0;    // the one before it
  unsigned bit_ = 0;  // bytes in the open group, 0..7
  uint8_t flag_ = 0;
  unsigned literalCount_ = 0;
  uint8_t literals_[8] = {};
};

// The compression of a whole event file fed in order, its header first, in pieces of any size:
// the header is copied with the mark set, the body coded. The caller owns the table (in zp) and
// writes the output wherever it likes.
class FileCoder {
 public:
  explicit FileCoder(Zipper& zp) : coder_(zp.PredictionTable) {}

  // Takes n more bytes of the file; returns the output they complete (the header once all of
  // it has come), valid until the next call.
  std::span<const uint8_t> Put(const uint8_t* data, size_t n);
  // Ends the coding: returns the last of the output. A file shorter than the header is copied
  // as it is, its mark set only when it reaches offset 6.
  std::span<const uint8_t> Finish();

  uint64_t BytesIn() const { return bytesIn_; }
  // How much of the output's start is the header (32 bytes, or a shorter file's own size).
  size_t HeaderLength() const { return headerLen_; }

 private:
  Coder coder_;
  uint8_t header_[kHeaderSize] = {};
  size_t headerLen_ = 0;
  uint64_t bytesIn_ = 0;
  std::vector<uint8_t> buf_;
};

// The same coding in memory: sontraFile is the whole file, header included.
std::vector<uint8_t> CompressBytes(Zipper& zp, std::span<const uint8_t> sontraFile);
// The inverse: the header with its mark set back to "0", then the decoded body (unzipper::Decoder
// does the decoding). Any input is accepted; decoding stops where the groups run out of bytes.
std::vector<uint8_t> DecompressBytes(std::span<const uint8_t> compressedFile);

}  // namespace zipper
