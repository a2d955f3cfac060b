/*
 * Carries an event file from source to sink through a FileCoder, one block of at most 64 KiB at a
 * time. Each block's output is written before the next read, and what Finish returns only after a
 * read has reported the end. Both sizes are set after a failure too.
 */
#include "compress/zipper.h"

#include <algorithm>
#include <span>
#include <vector>

namespace zipper {

namespace {

constexpr size_t kBlockSize = 1 << 16;

// Without the clamp a count of 2^32 + 5 would come out as 5.
uint32_t Count32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

}  // namespace

CompressResult CompressFile(Zipper& zp, ByteSource& in, ByteSink& out,
                            const std::function<void()>& idle) {
  FileCoder coder(zp);
  uint64_t written = 0;
  auto write = [&](std::span<const uint8_t> bytes) {
    // An empty span counts as success and never reaches the sink.
    if (bytes.empty()) return true;
    written += bytes.size();
    return out.Write(bytes.data(), bytes.size());
  };
  CompressResult result = CompressResult::kDone;
  std::vector<uint8_t> block(kBlockSize);
  for (;;) {
    long n = in.Read(block.data(), block.size());
    if (n < 0) {
      result = CompressResult::kReadFailed;
      break;
    }
    if (n == 0) break;
    if (!write(coder.Put(block.data(), static_cast<size_t>(n)))) {
      result = CompressResult::kWriteFailed;
      break;
    }
    if (idle) idle();
  }
  if (result == CompressResult::kDone && !write(coder.Finish()))
    result = CompressResult::kWriteFailed;
  zp.UncompressedSize = Count32(coder.BytesIn());
  zp.CompressedSize = Count32(written);
  return result;
}

}  // namespace zipper
