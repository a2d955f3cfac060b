// The streaming decoder: known bodies, round trips through the coder in random piece sizes, its
// output bound, and how it tells a short last group from a body cut inside a group.
#include "compress/unzipper.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace unzipper {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the array in one object that make_unique can own; a coder or a decoder is then handed its
// entries.
struct Table {
  uint8_t entries[zipper::kTableSize];
};

// Expects two digits and one separator per byte, hence the step of 3; an empty text gives no
// bytes.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Compress(const Bytes& body) {
  auto t = std::make_unique<Table>();
  zipper::Coder coder(t->entries);
  // The bound for one piece has to cover the bytes of Finish too, as they go into the same buffer
  // right behind those of Put.
  Bytes out(zipper::Coder::MaxPieceOutput(body.size()));
  size_t n = coder.Put(body.data(), body.size(), out.data());
  n += coder.Finish(out.data() + n);
  out.resize(n);
  return out;
}

struct Decoded {
  Bytes body;
  BodyEnd end;
};

// Decodes coded in pieces whose sizes pieceSize draws; checks the bound of every piece.
template <typename Sizes>
Decoded Decode(const Bytes& coded, Sizes pieceSize) {
  auto t = std::make_unique<Table>();
  Decoder d(t->entries);
  Decoded out;
  for (size_t at = 0; at < coded.size();) {
    size_t n = std::min(pieceSize(), coded.size() - at);
    size_t len = out.body.size();
    // Room for the bound is made first, so that Put can write straight behind the earlier output;
    // the data pointer is taken after this resize, which may move the buffer.
    out.body.resize(len + Decoder::MaxPieceOutput(n));
    size_t got = d.Put(coded.data() + at, n, out.body.data() + len);
    EXPECT_LE(got, Decoder::MaxPieceOutput(n));
    out.body.resize(len + got);
    at += n;
  }
  out.end = d.End();
  return out;
}

Decoded DecodeWhole(const Bytes& coded) {
  return Decode(coded, [&] { return coded.size(); });
}

// A group is a flag byte and up to eight body bytes: a set bit, lowest first, marks a guessed
// byte, a clear one a literal that follows. So 0D after the first eight literals guesses bytes 0,
// 2 and 3 and takes 80 as byte 1, giving 40 80 3C 40.
TEST(UnzipperDecoding, DecodesKnownBodies) {
  struct Case {
    std::string coded;
    std::string body;
    BodyEnd end;
  } cases[] = {
      {"20 61 62 63 61 62", "61 62 63 61 62 63", BodyEnd::kShortGroup},
      {"E0 61 62 63 61 62 01", "61 62 63 61 62 63 61 62 63", BodyEnd::kShortGroup},
      {"FF", "20 20 20 20 20 20 20 20", BodyEnd::kGroupBoundary},
      {"FE 00 01", "00 00 00 00 00 00 00 00 00", BodyEnd::kShortGroup},
      {"00 90 3C 40 80 3C 40 90 3C 0D 80", "90 3C 40 80 3C 40 90 3C 40 80 3C 40",
       BodyEnd::kShortGroup},
      {"", "", BodyEnd::kGroupBoundary},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeWhole(Hex(c.coded));
    EXPECT_EQ(d.body, Hex(c.body)) << c.coded;
    EXPECT_EQ(d.end, c.end) << c.coded;
  }
}

// A group may end early only if it has given at least one byte and no guessed byte lies beyond the
// missing literal. 07 gives three bytes and stops at bit 3, which is clear, while F0 61 62 lacks
// bytes 2 and 3 although 4 to 7 are flagged.
TEST(UnzipperDecoding, TellsABodyCutInsideAGroupFromAShortLastGroup) {
  struct Case {
    std::string coded;
    BodyEnd end;
  } cases[] = {
      {"00 61 62 63", BodyEnd::kShortGroup},  // a last group of three missed bytes
      {"07", BodyEnd::kShortGroup},           // three guessed bytes
      {"00", BodyEnd::kCutGroup},             // no group codes no byte
      {"FE", BodyEnd::kCutGroup},             // the literal of byte 0 is missing
      {"F0 61 62", BodyEnd::kCutGroup},       // bytes 4..7 were guessed, so 2..3 are missing
      {"00 61 62 63 64 65 66 67 68", BodyEnd::kGroupBoundary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWhole(Hex(c.coded)).end, c.end) << c.coded;
    // A size_t, since std::min in Decode needs both arguments of one type. Pieces of one byte
    // split every group between calls.
    size_t one = 1;
    EXPECT_EQ(Decode(Hex(c.coded), [&] { return one; }).end, c.end) << c.coded;
  }
}

TEST(UnzipperRoundTrip, DecodesWhatTheCoderGaveInRandomPieceSizes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    size_t size = rng() % 3000;
    Bytes body(size);
    // Bodies with some repetition, so that guesses and misses both occur.
    for (size_t i = 0; i < size; ++i)
      body[i] = static_cast<uint8_t>(i > 16 && rng() % 3 ? body[i - 1 - rng() % 16] : rng());
    Bytes coded = Compress(body);
    size_t maxPiece = 1 + rng() % 40;
    Decoded d = Decode(coded, [&] { return 1 + rng() % maxPiece; });
    ASSERT_EQ(d.body, body) << "round " << round;
    // A size of 0 counts as a boundary as well; 2999, for example, leaves a last group of 7.
    EXPECT_EQ(d.end, size % 8 == 0 ? BodyEnd::kGroupBoundary : BodyEnd::kShortGroup);
  }
}

TEST(UnzipperDecoding, KeepsItsBoundOnAllGuessedGroups) {
  Bytes coded(100, 0xFF);
  Decoded d = DecodeWhole(coded);
  EXPECT_EQ(d.body.size(), Decoder::MaxPieceOutput(coded.size()));
  EXPECT_EQ(d.body, Bytes(800, 0x20));
}

// The mark is the character at index 6: the 1 there becomes 0, while the 1 at index 4 stays. Six
// bytes end just before it, so they come back unchanged.
TEST(UnzipperHeader, SetsTheMarkBackToPlainAndKeepsTheRest) {
  const std::string header = "00051210000000000000ZOLT STUDIOS";
  uint8_t out[32];
  DecodeHeader(reinterpret_cast<const uint8_t*>(header.data()), 32, out);
  EXPECT_EQ(std::string(out, out + 32), "00051200000000000000ZOLT STUDIOS");
  uint8_t shortOut[6] = {};
  DecodeHeader(reinterpret_cast<const uint8_t*>("123456"), 6, shortOut);
  EXPECT_EQ(std::string(shortOut, shortOut + 6), "123456");
}

TEST(UnzipperDecompressBytes, GivesTheFileBackWithTheMarkReset) {
  std::mt19937 rng(3);
  const std::string header = "00100010000000000000ZOLT STUDIOS";
  Bytes file(header.begin(), header.end());
  for (int i = 0; i < 200000; ++i) file.push_back(static_cast<uint8_t>(rng() % 5));
  auto zp = std::make_unique<zipper::Zipper>();
  Bytes packed = zipper::CompressBytes(*zp, file);
  Bytes back = zipper::DecompressBytes(packed);
  // Changed only after packing, so that the input still carried a 1 here and the comparison
  // expects the reset mark.
  file[zipper::kMarkOffset] = '0';
  EXPECT_EQ(back, file);
}

}  // namespace
}  // namespace unzipper
