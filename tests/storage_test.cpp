// The work stores against a plain vector: appends of every size, patches and reads anywhere,
// held in memory, spilled past the budget in the middle of the work, and in a file.
#include "midi/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <random>
#include <vector>

#include "compress/coder.h"

// ThreadSanitizer's runtime defines the allocation functions itself: a test program cannot
// replace them there, and the test of memory that runs out is left to the other builds.
#if defined(__SANITIZE_THREAD__)
#define STORAGE_TEST_REPLACES_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STORAGE_TEST_REPLACES_NEW 0
#endif
#endif
#ifndef STORAGE_TEST_REPLACES_NEW
#define STORAGE_TEST_REPLACES_NEW 1
#endif

#if STORAGE_TEST_REPLACES_NEW
namespace {

// Set, an allocation that may fail (new (std::nothrow) T[n]) fails.
std::atomic<bool> gNoMemory{false};

}  // namespace

void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (gNoMemory.load(std::memory_order_relaxed)) return nullptr;
  try {
    return ::operator new[](n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
#endif

namespace {

using midifile::MemoryBudget;
using midifile::Store;

struct Kind {
  const char* name;
  int64_t budget;  // -1: a file store
};

class StoreTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StoreTest, HoldsWhatWasWrittenWhereverItIsKept) {
  MemoryBudget budget(GetParam().budget < 0 ? 0 : GetParam().budget);
  std::unique_ptr<Store> store = GetParam().budget < 0
                                     ? std::make_unique<Store>(midifile::OpenUnnamedTemporary())
                                     : std::make_unique<Store>(budget);
  std::vector<uint8_t> want;
  std::mt19937 random(7);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(random());
    return b;
  };
  // Record-sized appends mostly, now and then a block larger than any chunk.
  const size_t sizes[] = {0, 1, 4, 7, 259, 4096, 70000, 1 << 21};
  for (int step = 0; step < 3000; ++step) {
    size_t n = sizes[random() % 6];
    if (step % 500 == 250) n = sizes[6 + step / 500 % 2];
    std::vector<uint8_t> b = bytes(n);
    ASSERT_TRUE(store->Append(b.data(), b.size()));
    want.insert(want.end(), b.begin(), b.end());
    ASSERT_EQ(store->Size(), static_cast<int64_t>(want.size()));
    if (step % 97 == 0 && !want.empty()) {
      // A patch anywhere (the length field at the start among them), and a read across it.
      size_t at = step % 2 ? 0 : random() % want.size();
      std::vector<uint8_t> p = bytes(std::min<size_t>(6 + random() % 300, want.size() - at));
      ASSERT_TRUE(store->WriteAt(static_cast<int64_t>(at), p.data(), p.size()));
      std::copy(p.begin(), p.end(), want.begin() + static_cast<long>(at));
      size_t from = at > 100 ? at - 100 : 0;
      std::vector<uint8_t> got(std::min<size_t>(want.size() - from, 100000));
      ASSERT_EQ(store->ReadAt(static_cast<int64_t>(from), got.data(), got.size()), got.size());
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<long>(from)));
    }
  }
  ASSERT_TRUE(store->Finish());
  std::vector<uint8_t> all;
  ASSERT_TRUE(store->ForEachPiece([&](const uint8_t* d, size_t n) {
    all.insert(all.end(), d, d + n);
    return true;
  }));
  EXPECT_EQ(all, want);
  // Held where it was meant to be: a spilled store ends in a file.
  EXPECT_EQ(store->Descriptor() >= 0, std::string(GetParam().name) != "memory");
  uint8_t past[4];
  EXPECT_EQ(store->ReadAt(static_cast<int64_t>(want.size()), past, sizeof past), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreTest,
                         ::testing::Values(Kind{"memory", int64_t{1} << 30},
                                           Kind{"spilled", 3 << 20}, Kind{"file", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stores of one storage share its budget, and a store dropped gives its part back (one that
// spills: AStoreThatSpillsGivesBackTheBudgetItTook).
TEST(MemoryStorageTest, SharesTheBudgetAndDeliversTheSlotKept) {
  struct Sink : midifile::OutputSink {
    std::vector<uint8_t> bytes;
    bool Put(const uint8_t* d, size_t n) override {
      bytes.insert(bytes.end(), d, d + n);
      return true;
    }
  } sink;
  midifile::MemoryStorage work(sink, 1 << 20);
  EXPECT_FALSE(work.Keeps(midifile::Slot::kMerged));
  Store* a = work.Create(midifile::Slot::kEvents);
  Store* b = work.Create(midifile::Slot::kRetimed);
  std::vector<uint8_t> big(900 << 10, 'a'), other(900 << 10, 'b');
  ASSERT_TRUE(a->Append(big.data(), big.size()));
  ASSERT_TRUE(b->Append(other.data(), other.size()));  // past the budget: spills
  EXPECT_LT(a->Descriptor(), 0);
  EXPECT_GE(b->Descriptor(), 0);
  ASSERT_TRUE(work.Move(midifile::Slot::kRetimed, midifile::Slot::kEvents));
  EXPECT_EQ(work.Get(midifile::Slot::kRetimed), nullptr);
  ASSERT_TRUE(work.Deliver(midifile::Slot::kEvents));
  EXPECT_EQ(sink.bytes, other);
  // The first store is gone, and the budget with it is free again.
  Store* c = work.Create(midifile::Slot::kTempo);
  ASSERT_TRUE(c->Append(big.data(), big.size()));
  EXPECT_LT(c->Descriptor(), 0);
}

// A store that spills in the middle of its appends, after chunks of the budget were taken,
// gives all of them back while it goes on in its file.
TEST(MemoryStorageTest, AStoreThatSpillsGivesBackTheBudgetItTook) {
  MemoryBudget budget(256 << 10);
  Store store(budget);
  const std::vector<uint8_t> piece(4 << 10, 'p');
  for (int k = 0; k < 256; ++k) ASSERT_TRUE(store.Append(piece.data(), piece.size()));
  ASSERT_GE(store.Descriptor(), 0);
  EXPECT_TRUE(budget.Take(256 << 10));
}

// Memory that runs out as a store spills is the store's failure, kept; what it held before
// stays whole, in its file.
TEST(MemoryStorageTest, MemoryRunningOutAsAStoreSpillsIsKept) {
#if !STORAGE_TEST_REPLACES_NEW
  GTEST_SKIP() << "allocations cannot be made to fail under ThreadSanitizer";
#else
  MemoryBudget budget(64 << 10);
  Store store(budget);
  std::vector<uint8_t> want;
  for (int k = 0; k < 8; ++k) {
    const std::vector<uint8_t> piece(4 << 10, static_cast<uint8_t>('a' + k));
    gNoMemory = true;  // (the first chunk fills after four pieces: the fifth spills)
    const bool appended = store.Append(piece.data(), piece.size());
    gNoMemory = false;
    EXPECT_EQ(appended, k < 4) << k;
    if (appended) want.insert(want.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(store.Error(), ENOMEM);
  EXPECT_FALSE(store.Finish());
  ASSERT_EQ(store.Size(), static_cast<int64_t>(want.size()));
  std::vector<uint8_t> got(want.size());
  ASSERT_EQ(store.ReadAt(0, got.data(), got.size()), got.size());
  EXPECT_EQ(got, want);
#endif
}

// A sink with a file of its own: the slot expected spills into it and is delivered where it
// is; delivering another slot instead empties the file first, whichever is longer; a store
// spilled to a temporary file of its own is copied into it.
struct FileSink : midifile::OutputSink {
  int fd = midifile::OpenUnnamedTemporary();
  uint64_t inPlace = 0;
  ~FileSink() override { close(fd); }
  bool Put(const uint8_t* d, size_t n) override {
    return write(fd, d, n) == static_cast<ssize_t>(n);
  }
  int InPlaceFile() const override { return fd; }
  void TookInPlace(uint64_t n) override { inPlace += n; }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> all(1 << 23);
    ssize_t n = pread(fd, all.data(), all.size(), 0);
    all.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return all;
  }
};

TEST(MemoryStorageTest, WritesTheExpectedSlotInThePlaceOfTheOutput) {
  using midifile::Slot;
  const std::vector<uint8_t> small(300 << 10, 's'), large(1500 << 10, 'l');
  struct Case {
    const char* name;
    const std::vector<uint8_t>* compressed;
    const std::vector<uint8_t>* events;
    Slot delivered;
  };
  for (const Case& t : {Case{"expected, past the budget", &large, &small, Slot::kCompressed},
                        Case{"expected, in memory", &small, &small, Slot::kCompressed},
                        Case{"other, shorter, in memory", &large, &small, Slot::kEvents},
                        Case{"other, longer, spilled", &large, &large, Slot::kEvents}}) {
    SCOPED_TRACE(t.name);
    FileSink sink;
    ASSERT_GE(sink.fd, 0);
    midifile::MemoryStorage work(sink, 1 << 20);
    work.ExpectOutput(Slot::kCompressed);
    Store* events = work.Create(Slot::kEvents);
    Store* compressed = work.Create(Slot::kCompressed);
    ASSERT_TRUE(compressed->Append(t.compressed->data(), t.compressed->size()));
    ASSERT_TRUE(events->Append(t.events->data(), t.events->size()));
    ASSERT_TRUE(compressed->WriteAt(0, "head", 4));
    EXPECT_EQ(compressed->Spilled(), t.compressed == &large);
    ASSERT_TRUE(work.Deliver(t.delivered));
    std::vector<uint8_t> want = t.delivered == Slot::kCompressed ? *t.compressed : *t.events;
    if (t.delivered == Slot::kCompressed) std::copy_n("head", 4, want.begin());
    EXPECT_EQ(sink.Bytes(), want);
    // What went in place is counted as written (a store in memory goes through Put).
    const bool placed =
        t.delivered == Slot::kCompressed ? compressed->Spilled() : events->Descriptor() >= 0;
    EXPECT_EQ(sink.inPlace, placed ? want.size() : 0u);
  }
}

// An input larger than the budget has the event file and its forms in their files from the
// start (the expected one in the sink's), however little they hold; the tempo map stays in
// memory. Delivered, they are the same bytes.
TEST(MemoryStorageTest, PutsTheFormsOfALargeInputInTheirFilesAtOnce) {
  using midifile::Slot;
  for (Slot delivered : {Slot::kCompressed, Slot::kEvents}) {
    SCOPED_TRACE(static_cast<int>(delivered));
    FileSink sink;
    ASSERT_GE(sink.fd, 0);
    midifile::MemoryStorage work(sink, 1 << 20);
    work.ExpectOutput(Slot::kCompressed);
    work.ExpectInput((1 << 20) + 1);
    Store* events = work.Create(Slot::kEvents);
    Store* compressed = work.Create(Slot::kCompressed);
    Store* tempo = work.Create(Slot::kTempo);
    EXPECT_GE(events->Descriptor(), 0);
    EXPECT_FALSE(events->Spilled());
    EXPECT_TRUE(compressed->Spilled());
    EXPECT_LT(tempo->Descriptor(), 0);
    const std::vector<uint8_t> e(5000, 'e'), z(3000, 'z');
    ASSERT_TRUE(events->Append(e.data(), e.size()));
    ASSERT_TRUE(compressed->Append(z.data(), z.size()));
    ASSERT_TRUE(work.Deliver(delivered));
    EXPECT_EQ(sink.Bytes(), delivered == Slot::kCompressed ? z : e);
  }
}

// Where the compressed form is expected, the re-timed file is only counted: delivered after
// all, it is decoded from the compressed one, the same bytes, whether that lies in memory or in
// the sink's own file; a compressed form that holds less than was counted is a failure.
TEST(MemoryStorageTest, DecodesACountedEventFileFromTheCompressedOne) {
  using midifile::Slot;
  auto eventFile = [](size_t bodySize) {
    std::vector<uint8_t> file(zipper::kHeaderSize, '0');
    std::mt19937 random(3);
    for (size_t i = 0; i < bodySize; ++i)  // repeats now and then, as records do
      file.push_back(static_cast<uint8_t>(i % 7 < 3 ? i % 5 : random()));
    return file;
  };
  struct Case {
    const char* name;
    size_t body;
    size_t cut;  // bytes of the compressed form left out
  };
  for (const Case& t : {Case{"in memory", 200000, 0}, Case{"in the sink's file", 3000000, 0},
                        Case{"cut short", 200000, 100}}) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> file = eventFile(t.body);
    zipper::Zipper zp;
    std::vector<uint8_t> packed = zipper::CompressBytes(zp, file);
    packed.resize(packed.size() - t.cut);
    // The length field, known at the end, goes into both.
    std::copy_n("000123", 6, file.begin());
    std::copy_n("000123", 6, packed.begin());
    FileSink sink;
    midifile::MemoryStorage work(sink, 1 << 20);
    work.ExpectOutput(Slot::kCompressed);
    Store* compressed = work.Create(Slot::kCompressed);
    Store* retimed = work.Create(Slot::kRetimed);
    ASSERT_TRUE(retimed->Counts());
    for (size_t at = 0; at < file.size(); at += 1000) {
      const size_t n = std::min<size_t>(1000, file.size() - at);
      ASSERT_TRUE(retimed->Append(file.data() + at, n));
    }
    ASSERT_TRUE(compressed->Append(packed.data(), packed.size()));
    ASSERT_TRUE(retimed->WriteAt(0, "000123", 6));
    ASSERT_TRUE(compressed->Finish() && retimed->Finish());
    EXPECT_EQ(retimed->Size(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(compressed->Spilled(), t.body > (1u << 20));
    ASSERT_TRUE(work.Move(Slot::kRetimed, Slot::kEvents));
    const bool delivered = work.Deliver(Slot::kEvents);
    EXPECT_EQ(delivered, t.cut == 0);
    if (delivered) {
      EXPECT_EQ(sink.Bytes(), file);
    } else {
      EXPECT_NE(work.Error(), 0);
    }
  }
}

}  // namespace
