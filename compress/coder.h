// Byte-prediction compression of a finished SONTRA event file.
//
// A table guesses every body byte from the two body bytes before it; only the bytes it did not
// guess are stored, behind one flag byte per group of eight (bit k set: byte k of the group was
// guessed and is not stored). The 32-byte header is copied with the compression mark at offset 6
// set to "1". For a body of n bytes the output is at most 32 + n + ceil(n / 8) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/host.h"
#include "platform/dosdir.h"
#include "platform/dosfile.h"

namespace zipper {

constexpr size_t kHeaderSize = 32;
constexpr size_t kTableSize = 32768;
constexpr size_t kMarkOffset = 6;
constexpr uint8_t kTableFill = 0x20;
// The work file the output is written to before it takes the output's name.
constexpr std::string_view kTempName = "ZIPPER.TMP";
// Used instead when the input or the output itself is called kTempName.
constexpr std::string_view kAltTempName = "ZIPPER2.TMP";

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

// The compression of an event file fed as it is written: its bytes in order, the header
// first, into a temporary file in dir that takes the output's name only once complete, so an
// older output survives every failure. Put makes no call to a screen: it may run on a thread
// of its own. What Put could not write is reported by Close.
class StreamCompressor {
 public:
  // The temporary file is created here; outputName and inputName choose its name.
  StreamCompressor(Zipper& zp, const platform::DosDir& dir, std::string_view outputName,
                   std::string_view inputName = "SONTRA.BIN");
  // Removes the temporary file unless Commit gave it the output's name.
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  void Put(const uint8_t* data, size_t n);
  // Ends the coding and closes the file; lengthField, when given, replaces the first bytes of
  // the header (the event file's length field, known only at its end). False when the file
  // could not be created or written.
  bool Close(std::span<const char> lengthField = {});
  // Gives the closed file the output's name and sets both sizes; false when that failed.
  bool Commit();
  // Removes the temporary file and sets both sizes from what the files measure as they stand.
  void Abandon();

  uint64_t BytesIn() const { return bytesIn_; }

 private:
  void Write(const uint8_t* data, size_t n);

  Zipper& zp_;
  const platform::DosDir& dir_;
  std::string outputName_, inputName_;
  std::string_view tempName_;
  Coder coder_;
  platform::File out_;
  uint8_t header_[kHeaderSize] = {};
  size_t headerLen_ = 0;
  uint64_t bytesIn_ = 0;
  std::vector<uint8_t> buf_;
  bool ok_ = false;
  bool kept_ = false;
};

// Compresses inputName of dir into outputName and sets both sizes; returns 1 on success. Shows
// the zipping label first. The output is written under a
// temporary name in dir and takes outputName only once complete and closed without error, so an
// older output survives every failure. A failure (input that cannot be opened or read, output
// that cannot be created, written or renamed) is shown through the host, the temporary file
// is removed, and 0 is returned; the sizes then hold what the input and the output measure as they
// stand (0 for a missing file). An input shorter than the header is copied as it is, its mark set
// only when it reaches offset 6.
int CompressFile(Zipper& zp, zolt::Host& host, const platform::DosDir& dir,
                 std::string_view outputName, std::string_view inputName = "SONTRA.BIN");

// The same coding in memory: sontraFile is the whole file, header included.
std::vector<uint8_t> CompressBytes(Zipper& zp, std::span<const uint8_t> sontraFile);
// The inverse: the header with its mark set back to "0", then the decoded body (unzipper::Decoder
// does the decoding). Any input is accepted; decoding stops where the groups run out of bytes.
std::vector<uint8_t> DecompressBytes(std::span<const uint8_t> compressedFile);

}  // namespace zipper
