// The compression of an event file from where it is read to where it goes: a source of its
// bytes in order and a sink for the compressed file, whatever they are (a file of a folder, a
// store, memory). It knows no files and no screen; shell/zipfile.h compresses a file of the
// work folder with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "compress/coder.h"

namespace zipper {

// The event file's bytes in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end, -1 on a failure.
  virtual long Read(uint8_t* buf, size_t n) = 0;
};

// Where the compressed file goes, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False when the bytes could not be written.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
};

enum class CompressResult { kDone, kReadFailed, kWriteFailed };

// Compresses every byte of in into out: the header copied with its mark set, the body coded (a
// file shorter than the header is copied as it is, its mark set only when it reaches offset
// 6). Sets UncompressedSize to the bytes read and CompressedSize to the bytes written (both
// held at 2^32 - 1); calls idle, when given, after each piece. Stops at the first failure.
CompressResult CompressFile(Zipper& zp, ByteSource& in, ByteSink& out,
                            const std::function<void()>& idle = {});

}  // namespace zipper
