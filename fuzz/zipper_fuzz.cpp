// Any bytes, taken as a whole event file, come back from the decoder as they went in (but for the
// mark), within the documented bound; the coder fed in two pieces agrees with one piece; and the
// decoder survives any input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "compress/coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zipper::kHeaderSize;
  using zipper::kMarkOffset;
  std::span<const uint8_t> input(data, size);
  auto zp = std::make_unique<zipper::Zipper>();

  std::vector<uint8_t> packed = zipper::CompressBytes(*zp, input);
  size_t bound =
      size <= kHeaderSize ? size : kHeaderSize + zipper::MaxBodyOutput(size - kHeaderSize);
  if (packed.size() > bound || zp->CompressedSize != packed.size() || zp->UncompressedSize != size)
    std::abort();
  if (size > kMarkOffset && packed[kMarkOffset] != '1') std::abort();

  std::vector<uint8_t> unpacked = zipper::DecompressBytes(packed);
  if (unpacked.size() != size) std::abort();
  for (size_t i = 0; i < size; ++i)
    if (unpacked[i] != (i == kMarkOffset ? '0' : data[i])) std::abort();

  // The body split where its first byte says, as a file read in blocks would split it.
  if (size > kHeaderSize) {
    const uint8_t* body = data + kHeaderSize;
    size_t n = size - kHeaderSize;
    size_t cut = body[0] % (n + 1);
    zipper::Coder coder(zp->PredictionTable);
    std::vector<uint8_t> out(zipper::Coder::MaxPieceOutput(cut) +
                             zipper::Coder::MaxPieceOutput(n - cut) + 8);
    size_t len = coder.Put(body, cut, out.data());
    len += coder.Put(body + cut, n - cut, out.data() + len);
    len += coder.Finish(out.data() + len);
    if (len != packed.size() - kHeaderSize ||
        !std::equal(out.begin(), out.begin() + static_cast<long>(len),
                    packed.begin() + kHeaderSize))
      std::abort();
  }

  std::vector<uint8_t> decoded = zipper::DecompressBytes(input);
  if (decoded.size() < std::min(size, kHeaderSize)) std::abort();
  return 0;
}
