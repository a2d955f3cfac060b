// Compression of an event file in a folder: the file wrapper around the coder of
// compress/coder.h, for tools and tests that compress a file by name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress/coder.h"
#include "console/host.h"
#include "platform/dosdir.h"
#include "platform/dosfile.h"

namespace zipper {

// The work file the output is written to before it takes the output's name.
constexpr std::string_view kTempName = "ZIPPER.TMP";
// Used instead when the input or the output itself is called kTempName.
constexpr std::string_view kAltTempName = "ZIPPER2.TMP";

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

  uint64_t BytesIn() const { return coder_.BytesIn(); }

 private:
  void Write(const uint8_t* data, size_t n);

  Zipper& zp_;
  const platform::DosDir& dir_;
  std::string outputName_, inputName_;
  std::string_view tempName_;
  FileCoder coder_;
  platform::File out_;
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

}  // namespace zipper
