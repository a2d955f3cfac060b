// Any bytes, taken as an event file's body: the record walker fed in pieces agrees with the walker
// fed the whole, never reads past what it was given, and accounts for every byte; its messages
// cover each record exactly. The same bytes taken as a compressed body: the streaming decoder in
// pieces agrees with one piece and keeps its bound, and compressing what it gave decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "compress/coder.h"
#include "compress/unzipper.h"
#include "format/sontrafile.h"

namespace {

struct Walked {
  std::vector<uint8_t> bytes;  // every record's time, count and bytes, as the walker gave them
  size_t records = 0;
  sontrafile::BodyEnd end;
};

Walked Walk(std::span<const uint8_t> body, size_t piece) {
  Walked w;
  sontrafile::RecordReader reader;
  uint64_t lastTime = 0;
  for (size_t at = 0; at < body.size() || at == 0; at += piece) {
    size_t n = std::min(piece, body.size() - at);
    reader.Feed(body.subspan(at, n));
    for (sontrafile::Record r; reader.Next(r);) {
      if (r.time < lastTime || (r.time & 0xFFFFFF) != r.time24) std::abort();
      lastTime = r.time;
      ++w.records;
      for (int k = 0; k < 8; ++k) w.bytes.push_back(static_cast<uint8_t>(r.time >> (8 * k)));
      w.bytes.push_back(static_cast<uint8_t>(r.bytes.size()));
      w.bytes.insert(w.bytes.end(), r.bytes.begin(), r.bytes.end());
      size_t covered = 0;
      sontrafile::MessageSplitter split(r);
      for (sontrafile::Message m; split.Next(m);) {
        if (m.bytes.empty() || m.bytes.data() != r.bytes.data() + covered) std::abort();
        covered += m.bytes.size();
      }
      if (covered != r.bytes.size()) std::abort();
    }
    if (body.empty()) break;
  }
  w.end = reader.End();
  if (reader.BodyBytes() != body.size()) std::abort();
  return w;
}

struct Table {
  uint8_t entries[zipper::kTableSize];
};

std::vector<uint8_t> Decode(std::span<const uint8_t> in, size_t piece, unzipper::BodyEnd& end) {
  auto table = std::make_unique<Table>();
  unzipper::Decoder d(table->entries);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < in.size(); at += piece) {
    size_t n = std::min(piece, in.size() - at);
    size_t len = out.size();
    out.resize(len + unzipper::Decoder::MaxPieceOutput(n));
    size_t got = d.Put(in.data() + at, n, out.data() + len);
    if (got > unzipper::Decoder::MaxPieceOutput(n)) std::abort();
    out.resize(len + got);
  }
  end = d.End();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  size_t piece = size == 0 ? 1 : data[0] % 17 + 1;

  Walked whole = Walk(input, size == 0 ? 1 : size);
  Walked split = Walk(input, piece);
  if (whole.bytes != split.bytes || whole.records != split.records ||
      whole.end.wholeRecords != split.end.wholeRecords || whole.end.leftover != split.end.leftover)
    std::abort();

  unzipper::BodyEnd endWhole, endSplit;
  std::vector<uint8_t> a = Decode(input, size == 0 ? 1 : size, endWhole);
  std::vector<uint8_t> b = Decode(input, piece, endSplit);
  if (a != b || endWhole != endSplit) std::abort();

  // What the decoder gave, coded again, decodes to the same bytes.
  auto table = std::make_unique<Table>();
  zipper::Coder coder(table->entries);
  std::vector<uint8_t> packed(zipper::Coder::MaxPieceOutput(a.size()));
  size_t len = coder.Put(a.data(), a.size(), packed.data());
  len += coder.Finish(packed.data() + len);
  packed.resize(len);
  unzipper::BodyEnd endAgain;
  if (Decode(packed, piece, endAgain) != a || endAgain == unzipper::BodyEnd::kCutGroup)
    std::abort();
  return 0;
}
