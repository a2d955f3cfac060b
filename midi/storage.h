// Where a conversion keeps what it must between its phases, where it reads its input from and
// where its output goes. The caller chooses: the interactive programs keep the work files of
// their folder under fixed names (shell/workfolder.h); everything else keeps them in memory,
// bounded, spilled to unnamed temporary files beyond a budget (MemoryStorage).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace midifile {

// What is kept, by what it is for.
enum class Slot : uint8_t {
  kEvents,      // phase 1's records: the finished event file of a format-0 song
  kTempo,       // the tempo map of a format-1 song
  kMerged,      // the merged records, kept only by a storage that is asked to (Keeps)
  kRetimed,     // the re-timed event file while it is written; it then becomes kEvents
  kCompressed,  // the compressed form
};
constexpr int kSlotCount = 5;

// The bytes a storage may keep in memory before it spills, shared by its stores.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t bytes) : left_(bytes) {}
  // Takes n bytes of the budget; false, taking nothing, when fewer are left.
  bool Take(int64_t n) {
    if (left_.fetch_sub(n, std::memory_order_relaxed) >= n) return true;
    left_.fetch_add(n, std::memory_order_relaxed);
    return false;
  }
  void Give(int64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> left_;
};

// One work file: bytes appended in order, patched in place, read back at any offset. It is
// held in memory (within a budget, then moved to an unnamed temporary file) or in a file it is
// given. Appends gather in a block of the store's own, so that a record costs a copy; a failure
// is kept, with its errno, and reported by Finish and Failed. One thread uses a store at a time.
class Store {
 public:
  // A store in memory, within the budget. Past it the store moves to an unnamed temporary
  // file, or, when given one (an empty file, which the store does not close), to spillInto.
  explicit Store(MemoryBudget& budget, int spillInto = -1);
  // A store in an open file, emptied unless asked to take what it holds; the store closes it.
  explicit Store(int fd, bool keepContents = false);
  // A store that keeps its first `head` bytes alone (patches to them included) and counts the
  // rest: for a form that can be made again from another should it be wanted after all.
  struct CountOnly {
    size_t head;
  };
  explicit Store(CountOnly c);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Moves a store held in memory to its file now, before its first byte: for one sure to
  // outgrow the budget, which would fill memory only to copy it out and give it back.
  bool ToFile() { return fd_ >= 0 || counting_ || Spill(); }

  bool Append(const void* data, size_t n) {
    // (strictly less: an empty store has no block, and goes the slow way, as does nothing)
    if (n < static_cast<size_t>(limit_ - at_) && n != 0) [[likely]] {
      std::memcpy(at_, data, n);
      at_ += n;
      return true;
    }
    return AppendSlow(data, n);
  }
  // Where n more bytes may be written in place, to be appended with Commit; nullptr when they
  // do not fit the open block (Append them then).
  uint8_t* Room(size_t n) { return n < static_cast<size_t>(limit_ - at_) ? at_ : nullptr; }
  // Appends the first n bytes written at Room's place.
  void Commit(size_t n) { at_ += n; }
  // The same over many appends, the caller keeping the place: bytes may be written from Free()
  // up to Limit() (an empty store has none), and CommitTo(p) appends those before p.
  uint8_t* Free() const { return at_; }
  uint8_t* Limit() const { return limit_; }
  void CommitTo(uint8_t* p) { at_ = p; }
  // Overwrites bytes already appended (all of them within the store's size).
  bool WriteAt(int64_t offset, const void* data, size_t n);
  // Reads bytes already appended; returns the count read, short only past the store's size or
  // on an error (then Failed).
  size_t ReadAt(int64_t offset, void* buf, size_t n);
  int64_t Size() const { return base_ + (at_ - block_); }
  // Writes out what is gathered (a file store); false when anything failed since the start.
  bool Finish();
  bool Failed() const { return error_ != 0; }
  int Error() const { return error_; }
  // The store's file, -1 while it is held in memory.
  int Descriptor() const { return fd_; }
  // Whether the store keeps no more than its head (CountOnly), and, once finished, that head.
  bool Counts() const { return counting_; }
  std::span<const uint8_t> Head() const {
    return {head_.data(), static_cast<size_t>(std::min<int64_t>(Size(), head_.size()))};
  }
  // The file given as spillInto (-1: none), and whether the store moved there.
  int SpillsInto() const { return spillInto_; }
  bool Spilled() const { return spilled_; }
  // Hands every byte, in order and in pieces, to put (a bool(const uint8_t*, size_t) that
  // says whether it took them); false when reading failed (Failed) or put refused.
  template <typename Put>
  bool ForEachPiece(Put&& put);

 private:
  bool AppendSlow(const void* data, size_t n);
  bool FlushBlock();
  // Writes n bytes at an offset of the file (a counting store: of its head).
  bool WriteOut(int64_t offset, const uint8_t* data, size_t n);
  bool Spill();
  bool Fail(int error);
  // The memory form: chunks_[k] holds the bytes from starts_[k] on.
  size_t ChunkOf(int64_t offset) const;

  MemoryBudget* budget_ = nullptr;
  int fd_ = -1;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<int64_t> starts_;
  int64_t taken_ = 0;                  // of the budget
  std::unique_ptr<uint8_t[]> buffer_;  // a file store's block
  uint8_t* block_ = nullptr;           // the open block: its bytes from base_ on
  uint8_t* at_ = nullptr;
  uint8_t* limit_ = nullptr;
  int64_t base_ = 0;
  int error_ = 0;
  int spillInto_ = -1;
  bool spilled_ = false;
  bool counting_ = false;
  std::vector<uint8_t> head_;  // a counting store's first bytes
};

template <typename Put>
bool Store::ForEachPiece(Put&& put) {
  uint8_t piece[1 << 16];
  const int64_t size = Size();
  for (int64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(sizeof piece, size - at));
    if (ReadAt(at, piece, n) != n) return false;
    if (!put(static_cast<const uint8_t*>(piece), n)) return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// Opens an unnamed temporary file (in $TMPDIR, else /tmp), which vanishes with its last
// descriptor; -1 with errno set on failure.
int OpenUnnamedTemporary();

// Where a conversion's output goes once it is complete.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Takes n bytes; false when they could not be written (Error tells why).
  virtual bool Put(const uint8_t* data, size_t n) = 0;
  virtual int Error() const { return 0; }
  // An empty file of the sink's own where the output may be written in place (at offsets from
  // 0 on), so that a large output is not copied once complete; -1 when there is none.
  virtual int InPlaceFile() const { return -1; }
  // The output, n bytes, was written in place.
  virtual void TookInPlace(uint64_t /*n*/) {}
};

// The work of one conversion, slot by slot. A store stays valid until its slot is created
// again, dropped or moved.
class Storage {
 public:
  virtual ~Storage() = default;
  // An empty store in the slot, in place of what it held; nullptr when none can be made
  // (Error tells why).
  virtual Store* Create(Slot s) = 0;
  // The slot's store as it stands, nullptr when it has none. What was appended through a store
  // of the slot got before must have been finished: a storage may open the slot afresh.
  virtual Store* Get(Slot s) = 0;
  // Whether the slot is to be written at all: no storage needs the merged records but one that
  // shows them to the user.
  virtual bool Keeps(Slot /*s*/) const { return true; }
  // The slot most likely to be delivered: a storage may keep it where the output goes.
  virtual void ExpectOutput(Slot /*s*/) {}
  // The MIDI input's size, which the event file and its forms grow with.
  virtual void ExpectInput(int64_t /*bytes*/) {}
  // Done with the slot's store.
  virtual void Drop(Slot s) = 0;
  // The store of `from` becomes that of `to` (the re-timed file takes the event file's place).
  virtual bool Move(Slot from, Slot to) = 0;
  // Puts the slot's bytes in place as the conversion's output; false when that failed.
  virtual bool Deliver(Slot s) = 0;
  // The slot as the user's messages name it.
  virtual std::string_view Name(Slot s) const = 0;
  // The errno of the last failure of Create, Move or Deliver.
  int Error() const { return error_; }
  // Whether a store that failed was kept in the output's own file (a full disk there is the
  // output's, not the work's).
  virtual bool FailedInOutput() const { return false; }

 protected:
  int error_ = 0;
};

// Keeps every slot in memory, up to a budget for all of them together (16 MiB unless asked),
// beyond it in unnamed temporary files; writes nothing that nobody reads. The output goes to a
// sink; the slot expected to be delivered goes, past the budget, to the sink's own file where
// it has one, so that it is in place once complete. Where the compressed form is expected, the
// re-timed file is only counted (its header kept): should it be the form kept after all, it is
// decoded from the compressed one, which holds the same bytes.
class MemoryStorage final : public Storage {
 public:
  static constexpr int64_t kDefaultBudget = 16 << 20;
  explicit MemoryStorage(OutputSink& out, int64_t budget = kDefaultBudget)
      : out_(out), budget_(budget), budgetBytes_(budget) {}

  Store* Create(Slot s) override;
  Store* Get(Slot s) override { return stores_[Index(s)].get(); }
  bool Keeps(Slot s) const override { return s != Slot::kMerged; }
  void ExpectOutput(Slot s) override { expected_ = s; }
  // An input larger than the whole budget has its event file and that file's forms in files
  // from the start.
  void ExpectInput(int64_t bytes) override { inputBytes_ = bytes; }
  void Drop(Slot s) override { Release(stores_[Index(s)]); }
  bool Move(Slot from, Slot to) override;
  bool Deliver(Slot s) override;
  std::string_view Name(Slot) const override { return "work storage"; }
  bool FailedInOutput() const override;

 private:
  static size_t Index(Slot s) { return static_cast<size_t>(s); }
  // The store that may be in the sink's file (only one ever is).
  Store* InPlace() const;
  // Delivers the event file that `counted` counted, decoded from the compressed store.
  bool DeliverDecoded(Store& counted);
  // Drops the store in the sink's file unless it is `except`, and empties the file.
  bool ClearSinkFile(const Store* except);
  // Puts every byte of a store into the sink.
  bool PutAll(Store& store);
  // Ends a store, remembering whether it failed in the sink's file.
  void Release(std::unique_ptr<Store>& store);

  OutputSink& out_;
  MemoryBudget budget_;
  const int64_t budgetBytes_;
  int64_t inputBytes_ = 0;
  std::unique_ptr<Store> stores_[kSlotCount];
  std::optional<Slot> expected_;
  bool failedInOutput_ = false;  // a store released had failed in the sink's file
};

// The MIDI input: bytes at offsets, read by any thread at any time.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t Size() const = 0;
  // Reads up to n bytes at an offset; the count read, short only at the end; -1 on an error.
  virtual long ReadAt(int64_t offset, void* buf, size_t n) const = 0;
  // All the bytes, where they are in memory already; nullptr otherwise.
  virtual const uint8_t* Data() const { return nullptr; }
  // The errno of the last failed read.
  int Error() const { return error_.load(std::memory_order_relaxed); }

 protected:
  mutable std::atomic<int> error_{0};
};

// Bytes in memory, which the caller keeps while they are read.
class BytesSource final : public Source {
 public:
  BytesSource(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  int64_t Size() const override { return static_cast<int64_t>(size_); }
  long ReadAt(int64_t offset, void* buf, size_t n) const override;
  const uint8_t* Data() const override { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// An open file, read with pread; it is closed with the source when the source owns it.
class FileSource final : public Source {
 public:
  FileSource() = default;
  FileSource(int fd, bool own) : fd_(fd), own_(own) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Opens a regular file for reading; false (errno set) when it cannot be opened or is not a
  // regular file (a pipe would keep the reading waiting).
  bool Open(const char* path);
  // Takes an open descriptor, which the source then closes.
  void Adopt(int fd);
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const override;
  long ReadAt(int64_t offset, void* buf, size_t n) const override;

 private:
  int fd_ = -1;
  bool own_ = false;
};

}  // namespace midifile
