// The player library as a game uses it: the same events from every kind of source, running
// status resolved the way a device needs it, unwrapped times, seeking both ways, and the damaged
// and foreign files it must report without a crash. It also counts the heap allocations made
// while the events are handed out: there must be none.
#include "sontra/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "compress/coder.h"
#include "format/sontrafile.h"
#include "scratch_folder.h"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

// Every allocation of the test program is counted, so a test can show that none happened. (Kept
// out of line: inlined, the compiler would see new's pointers handed to free.)
[[gnu::noinline]] void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) {
  return operator new(n);
}
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using Bytes = std::vector<uint8_t>;
using sontra::Player;
using sontra::Status;

struct Ev {
  uint64_t time;
  Bytes bytes;
  bool operator==(const Ev&) const = default;
};

void PrintTo(const Ev& e, std::ostream* os) {
  *os << e.time << ":";
  char hex[4];
  for (uint8_t b : e.bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    *os << hex;
  }
}

Bytes Header(uint32_t length) {
  uint8_t h[sontrafile::kHeaderSize];
  sontrafile::FormatHeader({length, false}, h);
  return Bytes(h, h + sizeof h);
}

void Put(Bytes& file, uint32_t time24, const Bytes& midi) {
  file.insert(file.end(), {static_cast<uint8_t>(time24 >> 16), static_cast<uint8_t>(time24 >> 8),
                           static_cast<uint8_t>(time24), static_cast<uint8_t>(midi.size())});
  file.insert(file.end(), midi.begin(), midi.end());
}

Bytes Compress(const Bytes& file) {
  auto zp = std::make_unique<zipper::Zipper>();
  return zipper::CompressBytes(*zp, file);
}

std::string WriteTemp(const ScratchFolder& folder, const std::string& name, const Bytes& b) {
  std::string path = folder.File(name);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

std::vector<Ev> Collect(Player& p) {
  std::vector<Ev> out;
  for (sontra::Event e; p.Next(e);) {
    EXPECT_DOUBLE_EQ(e.seconds, static_cast<double>(e.time) / 1024);
    out.push_back({e.time, Bytes(e.bytes, e.bytes + e.size)});
  }
  return out;
}

// A song long enough to be read in several blocks, with a record split across every block
// boundary: running status across records, real time inside a running message, a system
// exclusive message, and its times wrapping past 24 bits twice.
struct Song {
  Bytes file = Header(12345);
  std::vector<Ev> events;

  Song() {
    uint64_t time = 0;
    for (int i = 0; i < 1500; ++i) {
      time += 4000 + static_cast<uint64_t>(i % 7) * 9000;  // 1500 steps pass 2^24 twice
      uint8_t key = static_cast<uint8_t>(40 + i % 40);
      uint32_t t24 = static_cast<uint32_t>(time % sontrafile::kTimeWrap);
      switch (i % 4) {
        case 0:  // with status
          Put(file, t24, {0x91, key, 0x50});
          events.push_back({time, {0x91, key, 0x50}});
          break;
        case 1:  // running status from the record before
          Put(file, t24, {key, 0x00, key, 0x60});
          events.push_back({time, {0x91, key, 0x00}});
          events.push_back({time, {0x91, key, 0x60}});
          break;
        case 2:  // a clock byte leaves the running status in force
          Put(file, t24, {0xF8, key, 0x00});
          events.push_back({time, {0xF8}});
          events.push_back({time, {0x91, key, 0x00}});
          break;
        default:  // a system exclusive message ends it
          Put(file, t24, {0xF0, 0x7E, key, 0xF7, 0xC2, 0x05});
          events.push_back({time, {0xF0, 0x7E, key, 0xF7}});
          events.push_back({time, {0xC2, 0x05}});
          break;
      }
    }
  }
};

const Song& TheSong() {
  static const Song song;
  return song;
}

enum class Source { kBuffer, kFile };

struct SourceCase {
  const char* name;
  Source source;
  bool compressed;
};

class PlayerSourceTest : public testing::TestWithParam<SourceCase> {
 protected:
  // Opens bytes the way the case says (compressing them first where it asks).
  bool Open(Player& p, const Bytes& plain, const std::string& name) {
    held_ = GetParam().compressed ? Compress(plain) : plain;
    if (GetParam().source == Source::kBuffer) return p.OpenBuffer(held_.data(), held_.size());
    return p.OpenFile(WriteTemp(scratch_, name, held_).c_str());
  }
  ScratchFolder scratch_{"player_test"};
  Bytes held_;
};

TEST_P(PlayerSourceTest, HandsOutEveryMessageInOrderWithItsStatusAndUnwrappedTime) {
  Player p;
  ASSERT_TRUE(Open(p, TheSong().file, "song"));
  EXPECT_EQ(p.Compressed(), GetParam().compressed);
  EXPECT_EQ(p.LengthUnits(), 12345u);
  std::vector<Ev> got = Collect(p);
  EXPECT_EQ(p.Error(), Status::kOk);
  ASSERT_EQ(got.size(), TheSong().events.size());
  EXPECT_EQ(got, TheSong().events);
  EXPECT_GT(got.back().time, 2 * sontrafile::kTimeWrap);
}

TEST_P(PlayerSourceTest, AllocatesNothingWhileItPlaysAndSeeks) {
  Player p;
  ASSERT_TRUE(Open(p, TheSong().file, "alloc"));
  const uint64_t middle = TheSong().events[TheSong().events.size() / 2].time;
  long before = gAllocations.load();
  size_t count = 0;
  for (sontra::Event e; p.Next(e);) ++count;
  EXPECT_TRUE(p.Seek(middle));
  EXPECT_TRUE(p.Seek(0));
  for (sontra::Event e; p.Next(e);) ++count;
  EXPECT_EQ(gAllocations.load() - before, 0);
  EXPECT_EQ(count, 2 * TheSong().events.size());
}

TEST_P(PlayerSourceTest, SeeksToTheFirstEventAtOrAfterATimeForwardAndBack) {
  const std::vector<Ev>& all = TheSong().events;
  Player p;
  ASSERT_TRUE(Open(p, TheSong().file, "seek"));
  // The index of the first event at or after t.
  auto firstAt = [&](uint64_t t) {
    size_t i = 0;
    while (i < all.size() && all[i].time < t) ++i;
    return i;
  };
  sontra::Event e;
  // Forward from the start; to a time between two events; back, to a time with several
  // events (the first of them); to the start; then past a wrap; then beyond the end.
  const uint64_t times[] = {
      all[100].time,      all[100].time + 1, all[7].time, 0, sontrafile::kTimeWrap + 5,
      all.back().time + 1};
  for (uint64_t t : times) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(p.Seek(t));
    size_t want = firstAt(t);
    if (want == all.size()) {
      EXPECT_FALSE(p.Next(e));
      EXPECT_EQ(p.Error(), Status::kOk);
      continue;
    }
    for (size_t i = want; i < want + 3 && i < all.size(); ++i) {
      ASSERT_TRUE(p.Next(e));
      EXPECT_EQ((Ev{e.time, Bytes(e.bytes, e.bytes + e.size)}), all[i]);
    }
  }
  // A seek twice to the same time keeps the event the first one found.
  ASSERT_TRUE(p.Seek(all[50].time));
  ASSERT_TRUE(p.Seek(all[50].time));
  ASSERT_TRUE(p.Next(e));
  EXPECT_EQ(e.time, all[firstAt(all[50].time)].time);
  EXPECT_EQ(Bytes(e.bytes, e.bytes + e.size), all[firstAt(all[50].time)].bytes);
}

// A seek to the very time of the event just handed out must go back for it, and to the first
// message at that time when several share it: in the same record, under running status, or in
// a later record.
TEST_P(PlayerSourceTest, SeeksBackToTheTimeOfTheEventJustHandedOut) {
  Bytes file = Header(0);
  Put(file, 0, {0x90, 0x3C, 0x64});
  Put(file, 5, {0x91, 0x3E, 0x50, 0x40, 0x50});
  Put(file, 5, {0xF8, 0xC2, 0x05});
  Put(file, 9, {0x80, 0x3C, 0x40});
  const std::vector<Ev> all = {{0, {0x90, 0x3C, 0x64}}, {5, {0x91, 0x3E, 0x50}},
                               {5, {0x91, 0x40, 0x50}}, {5, {0xF8}},
                               {5, {0xC2, 0x05}},       {9, {0x80, 0x3C, 0x40}}};
  struct Case {
    const char* name;
    size_t handedOut;  // the event Next hands out before the seek
    size_t first;      // the first event at its time
  };
  const Case cases[] = {
      {"the song's first", 0, 0},       {"first of a record", 1, 1},
      {"under running status", 2, 1},   {"first of a later record", 3, 1},
      {"last of a later record", 4, 1}, {"the song's last", 5, 5},
  };
  Player p;
  ASSERT_TRUE(Open(p, file, "seekback"));
  ASSERT_EQ(Collect(p), all);
  for (const Case& c : cases) {
    // Reached by reading on from the start, and by a seek that stops at it.
    for (bool bySeek : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (bySeek ? ", reached by a seek" : ""));
      ASSERT_TRUE(p.Seek(bySeek ? all[c.handedOut].time : 0));
      sontra::Event e;
      for (size_t i = bySeek ? c.first : 0; i <= c.handedOut; ++i) ASSERT_TRUE(p.Next(e));
      ASSERT_EQ((Ev{e.time, Bytes(e.bytes, e.bytes + e.size)}), all[c.handedOut]);
      ASSERT_TRUE(p.Seek(e.time));
      std::vector<Ev> rest = Collect(p);
      EXPECT_EQ(rest, std::vector<Ev>(all.begin() + static_cast<long>(c.first), all.end()));
    }
  }
  // An event a seek stopped at lies behind once a later seek has passed over it.
  sontra::Event e;
  ASSERT_TRUE(p.Seek(0));
  ASSERT_TRUE(p.Seek(5));
  ASSERT_TRUE(p.Seek(0));
  ASSERT_TRUE(p.Next(e));
  EXPECT_EQ((Ev{e.time, Bytes(e.bytes, e.bytes + e.size)}), all[0]);
}

TEST_P(PlayerSourceTest, ReportsABodyThatEndsInsideARecordAfterTheWholeRecords) {
  Bytes file = Header(0);
  Put(file, 10, {0x90, 0x3C, 0x64});
  Put(file, 20, {0x80, 0x3C, 0x40});
  for (size_t cut : {size_t{2}, size_t{5}}) {  // in the head, in the MIDI bytes
    SCOPED_TRACE(cut);
    Bytes shortened(file.begin(), file.end() - static_cast<long>(cut));
    Player p;
    ASSERT_TRUE(Open(p, shortened, "cut" + std::to_string(cut)));
    std::vector<Ev> got = Collect(p);
    EXPECT_EQ(got, (std::vector<Ev>{{10, {0x90, 0x3C, 0x64}}}));
    EXPECT_EQ(p.Error(), Status::kTruncatedRecord);
    sontra::Event e;
    EXPECT_FALSE(p.Next(e));  // and stays at the end
  }
}

TEST_P(PlayerSourceTest, PlaysAFileOfTheHeaderAloneAsNoEvents) {
  Player p;
  ASSERT_TRUE(Open(p, Header(0), "header"));
  sontra::Event e;
  EXPECT_FALSE(p.Next(e));
  EXPECT_EQ(p.Error(), Status::kOk);
  EXPECT_TRUE(p.Seek(100));
}

INSTANTIATE_TEST_SUITE_P(Sources, PlayerSourceTest,
                         testing::Values(SourceCase{"PlainBuffer", Source::kBuffer, false},
                                         SourceCase{"CompressedBuffer", Source::kBuffer, true},
                                         SourceCase{"PlainFile", Source::kFile, false},
                                         SourceCase{"CompressedFile", Source::kFile, true}),
                         [](const testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

TEST(PlayerTest, ResolvesRunningStatusAcrossRecordsAsADeviceNeedsIt) {
  Bytes file = Header(0);
  Put(file, 0, {0x90, 0x3C, 0x64, 0x3E});  // the last note on is cut by the record's end
  Put(file, 1, {0x40, 0x64});              // so this record's data run under 90
  Put(file, 2, {0xFE, 0x43, 0x64});        // active sensing keeps it
  Put(file, 3, {0xF2, 0x10, 0x20, 0x45});  // song position ends it: 45 is a stray byte
  Put(file, 4, {0xB3, 0x07, 0x64, 0x0A, 0x40});
  Put(file, 5, {0xF1});                                // a cut system common message
  Put(file, 6, {0xF0, 0x7D, 0x01, 0x02, 0xF7, 0xFF});  // system exclusive, system reset
  Player p;
  ASSERT_TRUE(p.OpenBuffer(file.data(), file.size()));
  EXPECT_EQ(Collect(p), (std::vector<Ev>{{0, {0x90, 0x3C, 0x64}},
                                         {1, {0x90, 0x40, 0x64}},
                                         {2, {0xFE}},
                                         {2, {0x90, 0x43, 0x64}},
                                         {3, {0xF2, 0x10, 0x20}},
                                         {3, {0x45}},
                                         {4, {0xB3, 0x07, 0x64}},
                                         {4, {0xB3, 0x0A, 0x40}},
                                         {6, {0xF0, 0x7D, 0x01, 0x02, 0xF7}},
                                         {6, {0xFF}}}));
  EXPECT_EQ(p.Error(), Status::kOk);
}

TEST(PlayerTest, UnwrapsEveryStepBackOfTheStoredTime) {
  Bytes file = Header(0);
  Put(file, 0xFFFFF0, {0x90, 0x3C, 0x64});
  Put(file, 0x000010, {0x80, 0x3C, 0x40});
  Put(file, 0x000010, {0xF8});  // equal times are no wrap
  Put(file, 0x000005, {0xF8});
  Player p;
  ASSERT_TRUE(p.OpenBuffer(file.data(), file.size()));
  std::vector<Ev> got = Collect(p);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].time, 0xFFFFF0u);
  EXPECT_EQ(got[1].time, (1u << 24) + 0x10);
  EXPECT_EQ(got[2].time, (1u << 24) + 0x10);
  EXPECT_EQ(got[3].time, (2u << 24) + 0x05);
  ASSERT_TRUE(p.Seek((1u << 24) + 1));  // back over a wrap: the wraps are counted anew
  sontra::Event e;
  ASSERT_TRUE(p.Next(e));
  EXPECT_EQ(e.time, (1u << 24) + 0x10);
  EXPECT_DOUBLE_EQ(e.seconds, ((1u << 24) + 0x10) / 1024.0);
}

// The offset just after the flag byte of the nth group whose first byte is a literal, in a
// compressed file whose groups are all whole.
size_t AfterFlagOfGroup(const Bytes& z, int nth) {
  size_t at = sontrafile::kHeaderSize;
  int seen = 0;
  while (at < z.size()) {
    uint8_t flag = z[at];
    if ((flag & 1) == 0 && ++seen == nth) return at + 1;
    at += 1 + static_cast<size_t>(8 - __builtin_popcount(flag));
  }
  return 0;
}

TEST(PlayerTest, ReportsACompressedBodyCutInsideAGroupFromFileAndBuffer) {
  const Bytes z = Compress(TheSong().file);
  size_t cut = AfterFlagOfGroup(z, 40);
  ASSERT_GT(cut, 0u);
  Bytes shortened(z.begin(), z.begin() + static_cast<long>(cut));
  ScratchFolder scratch("player_test");
  Player fromBuffer, fromFile;
  ASSERT_TRUE(fromBuffer.OpenBuffer(shortened.data(), shortened.size()));
  ASSERT_TRUE(fromFile.OpenFile(WriteTemp(scratch, "cutgroup", shortened).c_str()));
  std::vector<Ev> a = Collect(fromBuffer), b = Collect(fromFile);
  EXPECT_EQ(fromBuffer.Error(), Status::kCutGroup);
  EXPECT_EQ(fromFile.Error(), Status::kCutGroup);
  EXPECT_EQ(a, b);
  ASSERT_FALSE(a.empty());
  // What came out is the song's beginning.
  EXPECT_EQ(a, std::vector<Ev>(TheSong().events.begin(), TheSong().events.begin() + a.size()));
}

struct BadCase {
  const char* name;
  Bytes bytes;
  Status status;
};

TEST(PlayerTest, RefusesEmptyAndForeignFilesFromFileAndBuffer) {
  Bytes midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60};
  const Bytes header = Header(0);
  Bytes badMark = header;
  badMark[sontrafile::kMarkOffset] = '2';
  const BadCase cases[] = {
      {"empty", {}, Status::kEmpty},
      {"midi", midi, Status::kNotSontra},
      {"short header", Bytes(header.begin(), header.begin() + 20), Status::kNotSontra},
      {"bad mark", badMark, Status::kNotSontra},
  };
  ScratchFolder scratch("player_test");
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Player fromBuffer, fromFile;
    EXPECT_FALSE(fromBuffer.OpenBuffer(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(fromBuffer.Error(), c.status);
    EXPECT_FALSE(fromFile.OpenFile(WriteTemp(scratch, "bad", c.bytes).c_str()));
    EXPECT_EQ(fromFile.Error(), c.status);
    sontra::Event e;
    EXPECT_FALSE(fromFile.Next(e));
    EXPECT_FALSE(fromFile.Seek(0));
  }
  Player missing;
  EXPECT_FALSE(missing.OpenFile(scratch.File("no_such_file").c_str()));
  EXPECT_EQ(missing.Error(), Status::kCannotOpen);
  EXPECT_STRNE(missing.ErrorText(), "");
  // What is no regular file is refused at once: a FIFO with no writer, a folder.
  ASSERT_EQ(mkfifo(scratch.File("fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", "."}) {
    SCOPED_TRACE(name);
    Player other;
    EXPECT_FALSE(other.OpenFile(scratch.File(name).c_str()));
    EXPECT_EQ(other.Error(), Status::kCannotOpen);
  }
}

TEST(PlayerTest, ReopensAnotherSourceAfterAFailure) {
  ScratchFolder scratch("player_test");
  Player p;
  const Bytes junk = {'x'};
  EXPECT_FALSE(p.OpenBuffer(junk.data(), junk.size()));
  ASSERT_TRUE(p.OpenFile(WriteTemp(scratch, "reopen", TheSong().file).c_str()));
  EXPECT_EQ(Collect(p).size(), TheSong().events.size());
  p.Close();
  sontra::Event e;
  EXPECT_FALSE(p.Next(e));
  EXPECT_EQ(p.Error(), Status::kNotOpen);
}

}  // namespace
