// The byte-prediction compressor: the coding of known bodies, the header, round trips through the
// decoder, the coder fed in pieces, and the file version with its failure paths.
#include "compress/zipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "scratch_folder.h"
#include "shell/zipfile.h"

namespace zipper {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A full header of 32 characters. It holds '0' where the mark goes, which is also what the decoder
// writes back there, so files built on it can be compared with their decoded form directly,
// without Unmarked.
const std::string kTemplate = "00000000000000000000ZOLT STUDIOS";

// Steps by three, two digits and a space, so pairs must be separated by exactly one character. The
// last pair needs no space after it: "61 62" has five characters and is read at 0 and 3. Empty
// text gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes WithHeader(const Bytes& body, const std::string& header = kTemplate) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Needs at least kHeaderSize bytes, otherwise the start iterator would lie past the end; callers
// unsure of the length assert it first.
Bytes BodyOf(const Bytes& file) {
  return Bytes(file.begin() + kHeaderSize, file.end());
}

// The input as the decoder gives it back: everything but the mark, which reads "0" again.
Bytes Unmarked(Bytes file) {
  // A file that ends before the mark has nothing to reset and comes back unchanged.
  if (file.size() > kMarkOffset) file[kMarkOffset] = '0';
  return file;
}

// The output of mt19937 is fixed by the C++ standard, so a seed names the same bytes on every
// platform. The cast keeps the low eight bits of each draw.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A finished event file: record heads with rising times, then note messages whose values
// wander, now and then a program change or a controller.
Bytes EventFile(size_t minSize, uint32_t seed) {
  // The result may overshoot minSize by up to 12 bytes, since a record of at most 4 + 9 bytes is
  // always finished; callers that need an exact size cut it. A minSize of 32 or less gives the
  // header alone.
  std::mt19937 rng(seed);
  Bytes out(kTemplate.begin(), kTemplate.end());
  uint32_t time = 0;
  while (out.size() < minSize) {
    // A step of 0 is possible, so neighbouring records can carry the same time.
    time += rng() % 64;
    int messages = 1 + static_cast<int>(rng() % 3);
    out.push_back(static_cast<uint8_t>(time >> 16));
    out.push_back(static_cast<uint8_t>(time >> 8));
    out.push_back(static_cast<uint8_t>(time));
    // The length of the messages is not known yet, so a zero holds its place and the position is
    // kept to fill it in after the loop.
    size_t countAt = out.size();
    out.push_back(0);
    for (int m = 0; m < messages; ++m) {
      uint8_t channel = static_cast<uint8_t>(rng() % 4);
      // Six draws in eight fall to the default, a note message. The draws inside each braced list
      // run left to right by the rules of the language, which keeps the bytes the same for a given
      // seed.
      switch (rng() % 8) {
        case 0:
          out.insert(out.end(), {static_cast<uint8_t>(0xC0 | channel), uint8_t(rng() % 128)});
          break;
        case 1:
          out.insert(out.end(), {static_cast<uint8_t>(0xB0 | channel), 7, uint8_t(rng() % 128)});
          break;
        default:
          out.insert(out.end(), {static_cast<uint8_t>(0x90 | channel), uint8_t(48 + rng() % 24),
                                 uint8_t(rng() % 2 ? 0x40 : 0)});
      }
    }
    // Counts the bytes after the count byte itself: a program change and a note give 2 + 3 = 5.
    // Three messages of three bytes make 9 at most, so the value fits.
    out[countAt] = static_cast<uint8_t>(out.size() - countAt - 1);
  }
  return out;
}

// The coder as it reads in words, one byte after another, for comparison with the real one.
Bytes ReferenceCompress(const Bytes& file) {
  // Starting with spaces means that a space in a context not yet seen counts as guessed right.
  std::vector<uint8_t> table(kTableSize, 0x20);
  Bytes out(file.begin(), file.begin() + std::min(file.size(), kHeaderSize));
  if (out.size() > kMarkOffset) out[kMarkOffset] = '1';
  // Both context bytes start at zero, not at the last bytes of the header, so the body is coded
  // the same under any header.
  uint8_t p1 = 0, p2 = 0, flag = 0;
  int bit = 0;
  Bytes literals;
  for (size_t i = kHeaderSize; i < file.size(); ++i) {
    uint8_t c = file[i];
    // p2 moves up seven bits and p1 fills eight, so they overlap in one bit and the index stays
    // below 32768.
    unsigned index = (p2 * 128u) ^ p1;
    // A right guess costs only its flag bit, lowest bit first. A wrong one stores the byte and
    // teaches the table, so an entry holds the latest byte seen after its context.
    if (table[index] == c) {
      flag |= static_cast<uint8_t>(1 << bit);
    } else {
      table[index] = c;
      literals.push_back(c);
    }
    // The flag byte has to come before its literals but is complete only after eight input bytes,
    // so the literals wait in a buffer until then.
    if (++bit == 8) {
      out.push_back(flag);
      out.insert(out.end(), literals.begin(), literals.end());
      flag = 0;
      bit = 0;
      literals.clear();
    }
    // The older byte must be taken over before p1 is overwritten, or both would hold c.
    p2 = p1;
    p1 = c;
  }
  // A last group of one to seven bytes leaves its upper flag bits clear. With no open group
  // nothing is written, so an empty body adds no stray flag byte.
  if (bit != 0) {
    out.push_back(flag);
    out.insert(out.end(), literals.begin(), literals.end());
  }
  return out;
}

// The largest output allowed for a file of this size. Up to kHeaderSize there is no body and the
// file is copied byte for byte, so the bound is the size itself.
size_t Bound(size_t fileSize) {
  return fileSize <= kHeaderSize ? fileSize : kHeaderSize + MaxBodyOutput(fileSize - kHeaderSize);
}

std::unique_ptr<Zipper> NewZipper() {
  return std::make_unique<Zipper>();
}

TEST(ZipperCoding, KnownBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string coded;
  };
  // In the note case all eight bytes of the first group miss, giving 00 and eight literals. Then
  // 40 after 90 3C is guessed (bit 0), 80 after 3C 40 is not because 90 replaced it there, and 3C
  // and 40 are guessed (bits 2 and 3): 1 + 4 + 8 = 0D, followed by the literal 80.
  const Case cases[] = {
      {"abcabc: only the sixth byte follows a context seen before", "61 62 63 61 62 63",
       "20 61 62 63 61 62"},
      {"abcabcabc: a second group of one byte", "61 62 63 61 62 63 61 62 63",
       "E0 61 62 63 61 62 01"},
      {"eight spaces: the table starts as spaces", "20 20 20 20 20 20 20 20", "FF"},
      {"nine zeros", "00 00 00 00 00 00 00 00 00", "FE 00 01"},
      {"note on and off", "90 3C 40 80 3C 40 90 3C 40 80 3C 40",
       "00 90 3C 40 80 3C 40 90 3C 0D 80"},
      {"empty body", "", ""},
      {"eight misses: one group, nothing after it", "01 02 03 04 05 06 07 08",
       "00 01 02 03 04 05 06 07 08"},
      // Contexts (00, 80) and (01, 00) share an entry: bit 7 of the index is p2's bit 0 XOR
      // p1's bit 7, so the 41 learnt after 00 80 is guessed after 01 00.
      {"contexts that share an entry", "00 80 41 01 00 41", "20 00 80 41 01 00"},
      {"the header is no context", "30 30", "00 30 30"},
  };
  for (const Case& c : cases) {
    auto zp = NewZipper();
    Bytes file = WithHeader(Hex(c.body));
    Bytes out = CompressBytes(*zp, file);
    // Guards BodyOf below, which must not be given less than a header.
    ASSERT_GE(out.size(), kHeaderSize) << c.name;
    EXPECT_EQ(BodyOf(out), Hex(c.coded)) << c.name;
    EXPECT_EQ(zp->UncompressedSize, file.size()) << c.name;
    EXPECT_EQ(zp->CompressedSize, out.size()) << c.name;
    EXPECT_EQ(DecompressBytes(out), file) << c.name;
  }
}

TEST(ZipperCoding, MarkIsOneWhateverTheHeaderHeldAndTheRestIsCopied) {
  std::string header;
  for (int i = 0; i < 32; ++i) header += static_cast<char>(0xE0 + i * 7);  // no digit anywhere
  for (int mark : {0x00, int('0'), int('1'), int('x'), 0xFF}) {
    header[kMarkOffset] = static_cast<char>(mark);
    auto zp = NewZipper();
    Bytes out = CompressBytes(*zp, WithHeader(Hex("61 62"), header));
    // Neither body byte is guessed, so one clear flag byte and two literals follow the header.
    // Being fatal, the check also keeps the loop below from reading past the end.
    ASSERT_EQ(out.size(), kHeaderSize + 3) << mark;
    for (size_t i = 0; i < kHeaderSize; ++i) {
      uint8_t want = i == kMarkOffset ? '1' : static_cast<uint8_t>(header[i]);
      EXPECT_EQ(out[i], want) << "offset " << i << ", mark " << mark;
    }
  }
}

TEST(ZipperCoding, InputShorterThanTheHeaderIsCopied) {
  for (size_t n : {0, 1, 6, 7, 31}) {
    Bytes file(kTemplate.begin(), kTemplate.begin() + static_cast<long>(n));
    Bytes want = file;
    // The mark is set only if the piece of header reaches that far; shorter inputs must come out
    // untouched.
    if (n > kMarkOffset) want[kMarkOffset] = '1';
    auto zp = NewZipper();
    Bytes out = CompressBytes(*zp, file);
    EXPECT_EQ(out, want) << n;
    EXPECT_EQ(zp->CompressedSize, n);
    EXPECT_EQ(DecompressBytes(out), file) << n;
  }
}

TEST(ZipperCoding, NeverGuessedDataGrowsByOneBytePerGroup) {
  // Every byte differs from a space and every context is new, so nothing is guessed.
  for (size_t n : {1, 7, 8, 9, 16, 17, 100}) {
    Bytes body;
    // The values run from 0x21 to at most 0x84 without a repeat, so even two contexts sharing an
    // entry could not yield a right guess.
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(0x21 + i));
    Bytes want;
    for (size_t i = 0; i < n; i += 8) {
      want.push_back(0);
      want.insert(want.end(), body.begin() + static_cast<long>(i),
                  body.begin() + static_cast<long>(std::min(n, i + 8)));
    }
    auto zp = NewZipper();
    Bytes out = CompressBytes(*zp, WithHeader(body));
    EXPECT_EQ(BodyOf(out), want) << n;
    // The worst case for size: 17 bytes make three groups, so 17 + 3 = 20 bytes follow the header.
    EXPECT_EQ(out.size(), kHeaderSize + n + (n + 7) / 8) << n;
  }
}

TEST(ZipperCoding, EachCallStartsWithAFreshTable) {
  auto zp = NewZipper();
  Bytes first = EventFile(5000, 1);
  Bytes second = EventFile(5000, 2);
  CompressBytes(*zp, first);
  // The decoder starts from a table of spaces, so entries left from the first file would cause
  // guesses it cannot follow.
  Bytes afterFirst = CompressBytes(*zp, second);
  auto fresh = NewZipper();
  EXPECT_EQ(afterFirst, CompressBytes(*fresh, second));
}

TEST(ZipperCoding, AgreesWithTheByteAtATimeCoderAndRoundTrips) {
  struct Case {
    const char* name;
    Bytes file;
  };
  std::vector<Case> cases;
  // Covers inputs shorter than the header, the header alone, and bodies of 1 to 16 bytes, so up to
  // two full groups and each length of a short last group.
  for (size_t n = 0; n <= 48; ++n)
    cases.push_back({"random, small", RandomBytes(n, static_cast<uint32_t>(n))});
  cases.push_back({"random, 100003 bytes", RandomBytes(100003, 7)});
  cases.push_back({"events, 1 KB", EventFile(1000, 3)});
  cases.push_back({"events, 300 KB", EventFile(300000, 4)});
  Bytes fewValues = RandomBytes(70001, 9);
  // With four values the same contexts keep coming back with different followers, mixing hits with
  // replaced entries. The header bytes are masked too.
  for (auto& b : fewValues) b &= 0x03;
  cases.push_back({"four byte values", fewValues});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.file.size()) + " bytes");
    auto zp = NewZipper();
    Bytes out = CompressBytes(*zp, c.file);
    EXPECT_EQ(out, ReferenceCompress(c.file));
    EXPECT_LE(out.size(), Bound(c.file.size()));
    // Random headers hold any byte at the mark, which coding overwrites, hence the comparison with
    // the unmarked input.
    EXPECT_EQ(DecompressBytes(out), Unmarked(c.file));
  }
}

TEST(ZipperCoder, PiecesOfAnySizeCodeLikeOnePiece) {
  Bytes body = BodyOf(EventFile(20000, 6));
  auto whole = NewZipper();
  Bytes want = BodyOf(CompressBytes(*whole, WithHeader(body)));

  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    auto zp = NewZipper();
    Coder coder(zp->PredictionTable);
    Bytes got;
    for (size_t at = 0; at < body.size();) {
      // Draws of 0 are wanted: an empty piece must leave the coder's state alone. The first ten
      // rounds use at most 11 bytes, so groups often span pieces; the later ones use up to 299.
      size_t n = std::min(body.size() - at, static_cast<size_t>(rng() % (round < 10 ? 12 : 300)));
      Bytes out(Coder::MaxPieceOutput(n));
      out.resize(coder.Put(body.data() + at, n, out.data()));
      got.insert(got.end(), out.begin(), out.end());
      at += n;
    }
    // An open group holds at most seven bytes, so with its flag byte eight are enough.
    Bytes tail(8);
    tail.resize(coder.Finish(tail.data()));
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// The compressor between a source and a sink: the bytes of the memory version and both sizes,
// whatever pieces the source gives; a failed read or write stops it and says which.
TEST(ZipperCompressFile, FromASourceIntoASink) {
  struct Source final : ByteSource {
    // Held by reference, so the bytes must outlive the source.
    const Bytes& bytes;
    size_t at = 0, piece = 1, failAt = SIZE_MAX;
    explicit Source(const Bytes& b) : bytes(b) {}
    long Read(uint8_t* buf, size_t n) override {
      // Tested against the position before the read, so a piece may run past failAt and the error
      // comes with the next call.
      if (at >= failAt) return -1;
      // At the end of the bytes this becomes 0, the sign for end of input, as distinct from -1 for
      // an error.
      n = std::min({n, piece, bytes.size() - at});
      std::copy_n(bytes.data() + at, n, buf);
      at += n;
      // Pieces grow 1, 4, 13, 40 and so on, so they do not line up with groups of eight or with
      // the buffer.
      piece = piece * 3 + 1;
      return static_cast<long>(n);
    }
  };
  struct Sink final : ByteSink {
    Bytes bytes;
    size_t room = SIZE_MAX;
    bool Write(const uint8_t* data, size_t n) override {
      // A block that does not fit is refused whole, so the sink never holds more than room.
      if (bytes.size() + n > room) return false;
      bytes.insert(bytes.end(), data, data + n);
      return true;
    }
  };
  const Bytes file = EventFile(20000, 6);
  auto zp = NewZipper();
  const Bytes want = CompressBytes(*zp, file);
  Source in(file);
  Sink out;
  ASSERT_EQ(CompressFile(*zp, in, out), CompressResult::kDone);
  EXPECT_EQ(out.bytes, want);
  EXPECT_EQ(zp->UncompressedSize, file.size());
  EXPECT_EQ(zp->CompressedSize, want.size());

  Source failing(file);
  failing.failAt = 5000;
  Sink ignored;
  EXPECT_EQ(CompressFile(*zp, failing, ignored), CompressResult::kReadFailed);
  Source whole(file);
  Sink full;
  full.room = 1000;
  EXPECT_EQ(CompressFile(*zp, whole, full), CompressResult::kWriteFailed);
  EXPECT_LE(full.bytes.size(), 1000u);
}

// The format stores no length, so the end of the input must end the decoding. This is also why the
// clear upper bits of a short last group do no harm: they ask for literals that are not there.
TEST(ZipperDecoder, StopsWhereTheLiteralsRunOut) {
  // 03 guesses two spaces, then a clear bit with no literal left ends the body.
  EXPECT_EQ(BodyOf(DecompressBytes(WithHeader(Hex("03")))), Hex("20 20"));
  // A flag byte and nothing else: all clear, nothing decoded.
  EXPECT_EQ(BodyOf(DecompressBytes(WithHeader(Hex("00")))), Bytes());
  // A literal without flag bits for all of a group still decodes its bytes.
  EXPECT_EQ(BodyOf(DecompressBytes(WithHeader(Hex("00 41 42")))), Hex("41 42"));
}

// Each test works in a directory of its own, removed afterwards, on a console like the
// program's that notes the text of every message box when it waits for the key and then lets
// the box go.
class ZipperFileTest : public ::testing::Test {
 protected:
  // With an empty folder name the paths would point into the current directory; a fatal failure
  // here keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const Bytes& bytes) const {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // ready for the code under test.
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }
  // A file that cannot be opened reads as empty, so comparing with non-empty content also proves
  // that it exists.
  Bytes Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Looks at the name itself without following links, so a link left behind counts as existing.
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Path(name))); }
  // Returns the shell function's result: 1 when the output was written, 0 when a message was
  // shown.
  int Compress(const std::string& output, const std::string& input = "SONTRA.BIN") {
    return shell::CompressFile(*zp_, hc_.host, platform::DosDir(dir_.string()), output, input);
  }
  // The column counts from 1, while substr counts from 0.
  std::string MainAt(int col, int row, size_t len) const {
    return hc_.screen().WindowRow(hc_.z.MainWindow, row).substr(static_cast<size_t>(col - 1), len);
  }

  ScratchFolder scratch_{"zipper_test"};
  // Members are initialised in the order declared, so scratch_ has to stand above this line.
  const fs::path dir_ = scratch_.Path();
  std::unique_ptr<Zipper> zp_ = NewZipper();
  std::vector<std::string> messages_;
  HeadlessConsole hc_{
      [this](const platform::Screen&) { messages_.push_back(hc_.At(hc_.z.MessageWindow, 5, 2)); }};
  const Bytes older_ = Bytes{'o', 'l', 'd', 'e', 'r'};
};

TEST_F(ZipperFileTest, WritesWhatTheMemoryVersionGives) {
  // Sizes around the header and across several blocks of reading.
  for (size_t size : {0, 10, 32, 33, 40, 65536 + 5, 300001}) {
    SCOPED_TRACE(size);
    Bytes input = size < kHeaderSize ? Bytes(kTemplate.begin(), kTemplate.begin() + long(size))
                                     : EventFile(size, static_cast<uint32_t>(size));
    // Cuts the few bytes by which EventFile overshoots, so that the sizes chosen around the header
    // and block limits are exact.
    input.resize(size);
    Write("SONTRA.BIN", input);
    Write("SONG.SNT", older_);  // an earlier conversion's output is replaced

    ASSERT_EQ(Compress("SONG.SNT"), 1);
    auto fresh = NewZipper();
    Bytes want = CompressBytes(*fresh, input);
    EXPECT_EQ(Read("SONG.SNT"), want);
    EXPECT_EQ(zp_->UncompressedSize, input.size());
    EXPECT_EQ(zp_->CompressedSize, want.size());
    EXPECT_EQ(Read("SONTRA.BIN"), input);
    EXPECT_FALSE(Exists(std::string(shell::kZipperTempName)));
    EXPECT_EQ(MainAt(33, 5, 10), " ZIPPING  ");
    EXPECT_EQ(hc_.screen().Current(), hc_.z.MainWindow);
    EXPECT_TRUE(messages_.empty());
  }
}

// Work file and input would be the same file here, and writing the one would destroy the other.
// The input must survive and the alternative work name must be gone as well.
TEST_F(ZipperFileTest, AnInputCalledLikeTheWorkFileIsNotLost) {
  Bytes input = EventFile(1000, 2);
  Write(std::string(shell::kZipperTempName), input);
  ASSERT_EQ(Compress("SONG.SNT", std::string(shell::kZipperTempName)), 1);
  EXPECT_EQ(Read(std::string(shell::kZipperTempName)), input);
  auto fresh = NewZipper();
  EXPECT_EQ(Read("SONG.SNT"), CompressBytes(*fresh, input));
  EXPECT_FALSE(Exists(std::string(shell::kZipperAltTempName)));
}

TEST_F(ZipperFileTest, MissingInputShowsAMessageAndKeepsTheOlderOutput) {
  Write("SONG.SNT", older_);
  EXPECT_EQ(Compress("SONG.SNT"), 0);
  EXPECT_EQ(messages_, std::vector<std::string>{"Cannot read SONTRA.BIN"});
  EXPECT_EQ(Read("SONG.SNT"), older_);
  EXPECT_FALSE(Exists(std::string(shell::kZipperTempName)));
  EXPECT_EQ(zp_->UncompressedSize, 0u);
  // After a failure the compressed size is that of the output file still in place, here the five
  // bytes of the older one.
  EXPECT_EQ(zp_->CompressedSize, older_.size());
  EXPECT_EQ(hc_.screen().Current(), hc_.z.MainWindow);
}

TEST_F(ZipperFileTest, InputThatIsADirectoryCannotBeRead) {
  // Linux lets a directory be opened for reading and reports the error only at the first read, so
  // this reaches a different failure than a missing file.
  fs::create_directory(Path("SONTRA.BIN"));
  Write("SONG.SNT", older_);
  EXPECT_EQ(Compress("SONG.SNT"), 0);
  EXPECT_EQ(messages_, std::vector<std::string>{"Cannot read SONTRA.BIN"});
  EXPECT_EQ(Read("SONG.SNT"), older_);
  EXPECT_FALSE(Exists(std::string(shell::kZipperTempName)));
}

TEST_F(ZipperFileTest, OutputThatIsADirectoryIsLeftAlone) {
  Bytes input = EventFile(1000, 3);
  Write("SONTRA.BIN", input);
  fs::create_directory(Path("SONG.SNT"));
  // A directory with something in it cannot be removed or replaced by a plain delete or rename,
  // and the file shows whether the contents were touched.
  Write("SONG.SNT/inside", older_);
  EXPECT_EQ(Compress("SONG.SNT"), 0);
  EXPECT_EQ(messages_, std::vector<std::string>{"Cannot write SONG.SNT"});
  EXPECT_EQ(Read("SONG.SNT/inside"), older_);
  EXPECT_EQ(Read("SONTRA.BIN"), input);
  EXPECT_FALSE(Exists(std::string(shell::kZipperTempName)));
}

TEST_F(ZipperFileTest, MessageIsCutToTheWidthOfTheBox) {
  Write("SONTRA.BIN", EventFile(100, 4));
  const std::string name = "AVERYLONGNAMEFORASONGFILE_THAT_GOES_ON.SNT";
  fs::create_directory(Path(name));
  EXPECT_EQ(Compress(name), 0);
  // "Cannot write " takes 13 of the 34 characters, which leaves 21 for the name:
  // AVERYLONGNAMEFORASONG.
  EXPECT_EQ(messages_, std::vector<std::string>{("Cannot write " + name).substr(0, 34)});
}

TEST_F(ZipperFileTest, WorkFileThatCannotBeCreatedKeepsTheOlderOutput) {
  Write("SONTRA.BIN", EventFile(1000, 5));
  Write("SONG.SNT", older_);
  // A directory under the work file's name makes creating that file fail. The message still names
  // the output, the only file the user asked for.
  fs::create_directory(Path(std::string(shell::kZipperTempName)));
  EXPECT_EQ(Compress("SONG.SNT"), 0);
  EXPECT_EQ(messages_, std::vector<std::string>{"Cannot write SONG.SNT"});
  EXPECT_EQ(Read("SONG.SNT"), older_);
  EXPECT_EQ(zp_->CompressedSize, older_.size());
}

TEST_F(ZipperFileTest, FullDiskKeepsTheOlderOutput) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Small: the failure shows only when the file is closed; large: already in a block write.
  for (size_t size : {100, 1000000}) {
    SCOPED_TRACE(size);
    // Both sizes run in one fixture, so the first round's message would otherwise still be in the
    // list.
    messages_.clear();
    Bytes input = EventFile(size, 6);
    Write("SONTRA.BIN", input);
    Write("SONG.SNT", older_);
    // Writing through the link reaches a device that answers as a full disk does. The link must be
    // gone after each round, or creating it again would throw.
    fs::create_symlink("/dev/full", Path(std::string(shell::kZipperTempName)));
    EXPECT_EQ(Compress("SONG.SNT"), 0);
    EXPECT_EQ(messages_, std::vector<std::string>{"Cannot write SONG.SNT"});
    EXPECT_EQ(Read("SONG.SNT"), older_);
    EXPECT_EQ(Read("SONTRA.BIN"), input);
    EXPECT_FALSE(Exists(std::string(shell::kZipperTempName)));
    EXPECT_EQ(zp_->UncompressedSize, input.size());
    EXPECT_EQ(zp_->CompressedSize, older_.size());
  }
}

TEST_F(ZipperFileTest, ReadOnlyDirectoryKeepsTheOlderOutput) {
  Write("SONTRA.BIN", EventFile(1000, 7));
  Write("SONG.SNT", older_);
  // Replaces all permissions, so the owner loses the right to write. The others keep read and
  // execute so that the unprivileged child can still enter the folder and read the input.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Root may write a read-only folder anyway: the compression then runs as an unprivileged
  // user, in a child process, which says by its exit status what it saw.
  auto attempt = [this]() -> int {
    // Reports by number instead of by EXPECT, because a failure recorded in the child process
    // would not reach the parent's test result.
    if (Compress("SONG.SNT") != 0) return 1;
    if (messages_ != std::vector<std::string>{"Cannot write SONG.SNT"}) return 2;
    if (Read("SONG.SNT") != older_) return 3;
    return 0;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
    return;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group must change first: once the user is no longer root, setgid would be refused.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(9);
    // Leaves without running destructors or exit handlers, so the child neither cleans up the
    // folder the parent still needs nor flushes output buffers copied by the fork.
    _exit(attempt());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: compressed anyway, 2: another message, 3: older "
                                       "output changed, 9: could not become unprivileged";
  EXPECT_EQ(Read("SONG.SNT"), older_);
}

}  // namespace
}  // namespace zipper
