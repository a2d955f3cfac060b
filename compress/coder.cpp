#include "compress/coder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "compress/unzipper.h"

namespace zipper {

namespace {

constexpr size_t kBlockSize = 1 << 16;

// The header as the compressed file carries it; a short one is kept as far as it goes.
void MarkHeader(uint8_t* header, size_t n, uint8_t mark) {
  if (n > kMarkOffset) header[kMarkOffset] = mark;
}

}  // namespace

Coder::Coder(uint8_t (&table)[kTableSize]) : table_(table) {
  std::memset(table_, kTableFill, kTableSize);
}

size_t Coder::Put(const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* const start = out;
  uint8_t* const table = table_;
  uint8_t p1 = p1_;
  uint8_t p2 = p2_;
  const uint8_t* const end = in + n;

  // One byte of a group that stays open across pieces: its flag bit and literal wait here.
  auto openGroupByte = [&](uint8_t c) {
    unsigned idx = PredictionIndex(p2, p1);
    if (table[idx] == c) {
      flag_ = static_cast<uint8_t>(flag_ | (1u << bit_));
    } else {
      table[idx] = c;
      literals_[literalCount_++] = c;
    }
    ++bit_;
    p2 = p1;
    p1 = c;
  };

  // Close the group a previous piece left open.
  if (bit_ != 0) {
    while (bit_ < 8 && in < end) openGroupByte(*in++);
    if (bit_ == 8) {
      *out++ = flag_;
      std::memcpy(out, literals_, literalCount_);
      out += literalCount_;
      bit_ = 0;
      flag_ = 0;
      literalCount_ = 0;
    }
  }

  // Whole groups go straight to the output: the flag byte's place is kept and filled once the
  // group is done, and every byte is stored speculatively, the pointer moving on only for a miss.
  // Writing the table on a hit as well changes nothing, since it already holds that byte. The
  // group's loop is unrolled, so that each flag bit's place is a constant (a third faster).
  while (end - in >= 8) {
    uint8_t* flagAt = out++;
    unsigned flag = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) {
      uint8_t c = in[k];
      unsigned idx = PredictionIndex(p2, p1);
      unsigned hit = table[idx] == c;
      table[idx] = c;
      *out = c;
      out += hit ^ 1u;
      flag |= hit << k;
      p2 = p1;
      p1 = c;
    }
    *flagAt = static_cast<uint8_t>(flag);
    in += 8;
  }

  // The rest opens a group that waits for the next piece.
  while (in < end) openGroupByte(*in++);

  p1_ = p1;
  p2_ = p2;
  return static_cast<size_t>(out - start);
}

size_t Coder::Finish(uint8_t* out) {
  if (bit_ == 0) return 0;
  out[0] = flag_;
  std::memcpy(out + 1, literals_, literalCount_);
  size_t written = 1 + literalCount_;
  bit_ = 0;
  flag_ = 0;
  literalCount_ = 0;
  return written;
}

std::vector<uint8_t> CompressBytes(Zipper& zp, std::span<const uint8_t> sontraFile) {
  Coder coder(zp.PredictionTable);
  size_t headerLen = std::min(sontraFile.size(), kHeaderSize);
  size_t bodyLen = sontraFile.size() - headerLen;
  std::vector<uint8_t> out(headerLen + Coder::MaxPieceOutput(bodyLen));
  std::copy_n(sontraFile.begin(), headerLen, out.begin());
  MarkHeader(out.data(), headerLen, '1');
  size_t len = headerLen;
  len += coder.Put(sontraFile.data() + headerLen, bodyLen, out.data() + len);
  len += coder.Finish(out.data() + len);
  out.resize(len);
  zp.UncompressedSize = static_cast<uint32_t>(sontraFile.size());
  zp.CompressedSize = static_cast<uint32_t>(len);
  return out;
}

std::vector<uint8_t> DecompressBytes(std::span<const uint8_t> compressedFile) {
  struct Table {
    uint8_t entries[kTableSize];
  };
  auto table = std::make_unique<Table>();
  unzipper::Decoder decoder(table->entries);
  size_t headerLen = std::min(compressedFile.size(), kHeaderSize);
  std::vector<uint8_t> out(headerLen);
  unzipper::DecodeHeader(compressedFile.data(), headerLen, out.data());
  for (size_t pos = headerLen; pos < compressedFile.size(); pos += kBlockSize) {
    size_t n = std::min(kBlockSize, compressedFile.size() - pos);
    size_t len = out.size();
    out.resize(len + unzipper::Decoder::MaxPieceOutput(n));
    out.resize(len + decoder.Put(compressedFile.data() + pos, n, out.data() + len));
  }
  return out;
}

std::span<const uint8_t> FileCoder::Put(const uint8_t* data, size_t n) {
  bytesIn_ += n;
  size_t len = 0;
  if (headerLen_ < kHeaderSize) {
    size_t take = std::min(n, kHeaderSize - headerLen_);
    std::memcpy(header_ + headerLen_, data, take);
    headerLen_ += take;
    data += take;
    n -= take;
    if (headerLen_ < kHeaderSize) return {};
    MarkHeader(header_, kHeaderSize, '1');
    if (buf_.size() < kHeaderSize + Coder::MaxPieceOutput(n))
      buf_.resize(kHeaderSize + Coder::MaxPieceOutput(n));
    std::memcpy(buf_.data(), header_, kHeaderSize);
    len = kHeaderSize;
  }
  if (n == 0) return {buf_.data(), len};
  if (buf_.size() < len + Coder::MaxPieceOutput(n)) buf_.resize(len + Coder::MaxPieceOutput(n));
  len += coder_.Put(data, n, buf_.data() + len);
  return {buf_.data(), len};
}

std::span<const uint8_t> FileCoder::Finish() {
  if (buf_.size() < kHeaderSize) buf_.resize(kHeaderSize);
  if (headerLen_ < kHeaderSize) {
    // A file shorter than the header is copied as it is.
    MarkHeader(header_, headerLen_, '1');
    std::memcpy(buf_.data(), header_, headerLen_);
    return {buf_.data(), headerLen_};
  }
  return {buf_.data(), coder_.Finish(buf_.data())};
}

}  // namespace zipper
