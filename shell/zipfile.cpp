#include "shell/zipfile.h"

#include <algorithm>
#include <string>

#include "compress/zipper.h"
#include "platform/dosfile.h"
#include "platform/dosnames.h"

namespace shell {

namespace {

uint32_t MeasuredSize(const platform::DosDir& dir, std::string_view name) {
  long size = dir.Size(name);
  if (size < 0) return 0;
  return static_cast<uint32_t>(
      std::min<unsigned long>(static_cast<unsigned long>(size), UINT32_MAX));
}

// The work file the output is written to: ZIPPER2.TMP when either file is called ZIPPER.TMP.
std::string_view TempNameFor(std::string_view outputName, std::string_view inputName) {
  if (platform::SameDosName(inputName, kZipperTempName) ||
      platform::SameDosName(outputName, kZipperTempName))
    return kZipperAltTempName;
  return kZipperTempName;
}

// A file of the folder as the compressor's source and sink.
class FileSource final : public zipper::ByteSource {
 public:
  explicit FileSource(platform::File& f) : f_(f) {}
  long Read(uint8_t* buf, size_t n) override { return static_cast<long>(f_.Read(buf, n)); }

 private:
  platform::File& f_;
};

class FileSink final : public zipper::ByteSink {
 public:
  explicit FileSink(platform::File& f) : f_(f) {}
  bool Write(const uint8_t* data, size_t n) override { return f_.Write(data, n) == n; }

 private:
  platform::File& f_;
};

}  // namespace

int CompressFile(zipper::Zipper& zp, zolt::Host& host, const platform::DosDir& dir,
                 std::string_view outputName, std::string_view inputName) {
  host.Phase(zolt::PhaseLabel::kZipping);
  const std::string_view tempName = TempNameFor(outputName, inputName);
  // On every failure the sizes are whatever the two files measure now: the older output, if one
  // is there, is what the caller still has.
  auto fail = [&](zolt::Notice what, std::string_view name) {
    dir.Delete(tempName);
    zp.UncompressedSize = MeasuredSize(dir, inputName);
    zp.CompressedSize = MeasuredSize(dir, outputName);
    host.Tell(what, name);
    return 0;
  };

  // A directory opens for reading on some hosts and then reads as nothing.
  platform::File in;
  if (dir.Exists(inputName)) in = dir.Open(inputName, "rb");
  if (!in.IsOpen()) return fail(zolt::Notice::kCannotRead, inputName);
  platform::File out = dir.Open(tempName, "wb+");
  FileSource source(in);
  FileSink sink(out);
  // A failed write stops the coding; the input is then read to its end no further.
  const bool written = out.IsOpen() && zipper::CompressFile(zp, source, sink, [&] {
                                         host.Idle();  // a screen may show the label meanwhile
                                       }) == zipper::CompressResult::kDone;
  const uint64_t bytesIn = zp.UncompressedSize;
  // A read that stopped before the end of the file is an error, not the end of the input.
  bool readOk = in.Seek(0, platform::Whence::kEnd) && in.Tell() >= 0 &&
                static_cast<uint64_t>(in.Tell()) == bytesIn;
  in.Close();
  if (!out.Close() || !written) return fail(zolt::Notice::kCannotWrite, outputName);
  if (!readOk) return fail(zolt::Notice::kCannotRead, inputName);
  if (!dir.Rename(tempName, outputName)) return fail(zolt::Notice::kCannotWrite, outputName);
  zp.CompressedSize = MeasuredSize(dir, outputName);
  return 1;
}

}  // namespace shell
