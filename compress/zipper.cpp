#include "compress/zipper.h"

#include <algorithm>
#include <string>

#include "platform/dosnames.h"

namespace zipper {

namespace {

constexpr size_t kBlockSize = 1 << 16;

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

StreamCompressor::StreamCompressor(Zipper& zp, const platform::DosDir& dir,
                                   std::string_view outputName, std::string_view inputName)
    : zp_(zp),
      dir_(dir),
      outputName_(outputName),
      inputName_(inputName),
      tempName_(TempNameFor(outputName, inputName)),
      coder_(zp),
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
  std::span<const uint8_t> out = coder_.Put(data, n);
  Write(out.data(), out.size());
}

bool StreamCompressor::Close(std::span<const char> lengthField) {
  std::span<const uint8_t> rest = coder_.Finish();
  Write(rest.data(), rest.size());
  if (ok_ && !lengthField.empty()) {
    size_t n = std::min(lengthField.size(), coder_.HeaderLength());
    ok_ = out_.Seek(0, platform::Whence::kSet) && out_.Write(lengthField.data(), n) == n;
  }
  return out_.Close() && ok_;
}

bool StreamCompressor::Commit() {
  if (!dir_.Rename(tempName_, outputName_)) return false;
  kept_ = true;
  zp_.UncompressedSize = static_cast<uint32_t>(coder_.BytesIn());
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
  auto fail = [&](StreamCompressor* sc, zolt::Notice what, std::string_view name) {
    if (sc) {
      sc->Abandon();
    } else {
      zp.UncompressedSize = MeasuredSize(dir, inputName);
      zp.CompressedSize = MeasuredSize(dir, outputName);
    }
    host.Tell(what, name);
    return 0;
  };

  // A directory opens for reading on some hosts and then reads as nothing.
  platform::File in;
  if (dir.Exists(inputName)) in = dir.Open(inputName, "rb");
  if (!in.IsOpen()) return fail(nullptr, zolt::Notice::kCannotRead, inputName);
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
  if (!sc.Close()) return fail(&sc, zolt::Notice::kCannotWrite, outputName);
  if (!readOk) return fail(&sc, zolt::Notice::kCannotRead, inputName);
  if (!sc.Commit()) return fail(&sc, zolt::Notice::kCannotWrite, outputName);
  return 1;
}

}  // namespace zipper
