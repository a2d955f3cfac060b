#include "compress/zipper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "compress/unzipper.h"
#include "platform/dosnames.h"

namespace zipper {

namespace {

constexpr size_t kBlockSize = 1 << 16;

// The header as the compressed file carries it; a short one is kept as far as it goes.
void MarkHeader(uint8_t* header, size_t n, uint8_t mark) {
  if (n > kMarkOffset) header[kMarkOffset] = mark;
}

uint32_t MeasuredSize(const platform::DosDir& dir, std::string_view name) {
  long size = dir.Size(name);
  if (size < 0) return 0;
  return static_cast<uint32_t>(
      std::min<unsigned long>(static_cast<unsigned long>(size), UINT32_MAX));
}

// The work file the output is written to: ZIPPER2.TMP when either file is called ZIPPER.TMP.
std::string_view TempNameFor(std::string_view outputName, std::string_view inputName) {
  if (platform::SameDosName(inputName, kTempName) || platform::SameDosName(outputName, kTempName))
    return kAltTempName;
  return kTempName;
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
  // Writing the table on a hit as well changes nothing, since it already holds that byte.
  while (end - in >= 8) {
    uint8_t* flagAt = out++;
    unsigned flag = 0;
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

StreamCompressor::StreamCompressor(Zipper& zp, const platform::DosDir& dir,
                                   std::string_view outputName, std::string_view inputName)
    : zp_(zp),
      dir_(dir),
      outputName_(outputName),
      inputName_(inputName),
      tempName_(TempNameFor(outputName, inputName)),
      coder_(zp.PredictionTable),
      out_(dir.Open(tempName_, "wb+")),
      ok_(out_.IsOpen()) {}

StreamCompressor::~StreamCompressor() {
  if (!kept_) {
    out_.Close();
    dir_.Delete(tempName_);
  }
}

void StreamCompressor::Write(const uint8_t* data, size_t n) {
  if (ok_ && n > 0 && out_.Write(data, n) != n) ok_ = false;
}

void StreamCompressor::Put(const uint8_t* data, size_t n) {
  bytesIn_ += n;
  if (headerLen_ < kHeaderSize) {
    size_t take = std::min(n, kHeaderSize - headerLen_);
    std::memcpy(header_ + headerLen_, data, take);
    headerLen_ += take;
    data += take;
    n -= take;
    if (headerLen_ < kHeaderSize) return;
    MarkHeader(header_, kHeaderSize, '1');
    Write(header_, kHeaderSize);
  }
  if (n == 0) return;
  if (buf_.size() < Coder::MaxPieceOutput(n)) buf_.resize(Coder::MaxPieceOutput(n));
  Write(buf_.data(), coder_.Put(data, n, buf_.data()));
}

bool StreamCompressor::Close(std::span<const char> lengthField) {
  if (headerLen_ < kHeaderSize) {
    // A file shorter than the header is copied as it is.
    MarkHeader(header_, headerLen_, '1');
    Write(header_, headerLen_);
  } else {
    uint8_t rest[8];
    Write(rest, coder_.Finish(rest));
  }
  if (ok_ && !lengthField.empty()) {
    size_t n = std::min(lengthField.size(), headerLen_);
    ok_ = out_.Seek(0, platform::Whence::kSet) && out_.Write(lengthField.data(), n) == n;
  }
  return out_.Close() && ok_;
}

bool StreamCompressor::Commit() {
  if (!dir_.Rename(tempName_, outputName_)) return false;
  kept_ = true;
  zp_.UncompressedSize = static_cast<uint32_t>(bytesIn_);
  zp_.CompressedSize = MeasuredSize(dir_, outputName_);
  return true;
}

void StreamCompressor::Abandon() {
  out_.Close();
  dir_.Delete(tempName_);
  zp_.UncompressedSize = MeasuredSize(dir_, inputName_);
  zp_.CompressedSize = MeasuredSize(dir_, outputName_);
}

int CompressFile(Zipper& zp, zolt::Host& host, const platform::DosDir& dir,
                 std::string_view outputName, std::string_view inputName) {
  host.Phase(zolt::PhaseLabel::kZipping);
  // On every failure the sizes are whatever the two files measure now: the older output, if one
  // is there, is what the caller still has.
  auto fail = [&](StreamCompressor* sc, std::string_view what, std::string_view name) {
    if (sc) {
      sc->Abandon();
    } else {
      zp.UncompressedSize = MeasuredSize(dir, inputName);
      zp.CompressedSize = MeasuredSize(dir, outputName);
    }
    host.Say(std::string(what) + " " + std::string(name));
    return 0;
  };

  // A directory opens for reading on some hosts and then reads as nothing.
  platform::File in;
  if (dir.Exists(inputName)) in = dir.Open(inputName, "rb");
  if (!in.IsOpen()) return fail(nullptr, "Cannot read", inputName);
  StreamCompressor sc(zp, dir, outputName, inputName);
  std::vector<uint8_t> inBuf(kBlockSize);
  for (size_t n; (n = in.Read(inBuf.data(), inBuf.size())) > 0;) {
    sc.Put(inBuf.data(), n);
    host.Idle();  // a screen may show the label while the work goes on
  }
  // A read that stopped before the end of the file is an error, not the end of the input.
  bool readOk = in.Seek(0, platform::Whence::kEnd) && in.Tell() >= 0 &&
                static_cast<uint64_t>(in.Tell()) == sc.BytesIn();
  in.Close();
  if (!sc.Close()) return fail(&sc, "Cannot write", outputName);
  if (!readOk) return fail(&sc, "Cannot read", inputName);
  if (!sc.Commit()) return fail(&sc, "Cannot write", outputName);
  return 1;
}

}  // namespace zipper
