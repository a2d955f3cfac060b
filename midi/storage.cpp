#include "midi/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "compress/unzipper.h"

namespace midifile {

namespace {

// A file store gathers appends in a block of this size.
constexpr size_t kFileBlock = 64u << 10;
// Memory chunks start small, so that a short song costs little, and grow to this.
constexpr size_t kFirstChunk = 16u << 10;
constexpr size_t kLargestChunk = 1u << 20;

// Writes all n bytes at an offset; false (errno set) when that failed.
bool WriteFully(int fd, int64_t offset, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t done = pwrite(fd, data, n, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    data += done;
    offset += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// Reads up to n bytes at an offset, short only at the end; -1 on an error.
long ReadFully(int fd, int64_t offset, void* buf, size_t n) {
  auto* to = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r =
        pread(fd, to + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

// Copies the first n bytes of one file to the empty file `to` within the kernel: 1 when done,
// 0 when the file systems cannot (`to` is empty again: the caller copies the bytes itself), -1
// (errno set) when `to` could not be emptied again.
int CopyFile(int from, int to, int64_t n) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  loff_t in = 0, out = 0;
  while (in < n) {
    ssize_t done = copy_file_range(from, &in, to, &out, static_cast<size_t>(n - in), 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return out == 0 || ftruncate(to, 0) == 0 ? 0 : -1;
  }
  return 1;
#else
  (void)from, (void)to, (void)n;
  return 0;
#endif
}

}  // namespace

int OpenUnnamedTemporary() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // A file system without unnamed files: a named one, unlinked at once.
  std::string pattern = dir + "/.sontra.XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(pattern.c_str());
  return fd;
}

Store::Store(MemoryBudget& budget, int spillInto) : budget_(&budget), spillInto_(spillInto) {}

Store::Store(int fd, bool keepContents) : fd_(fd) {
  buffer_ = std::make_unique<uint8_t[]>(kFileBlock);
  block_ = at_ = buffer_.get();
  limit_ = block_ + kFileBlock;
  if (keepContents) {
    struct stat st;
    if (fstat(fd_, &st) != 0)
      Fail(errno);
    else
      base_ = static_cast<int64_t>(st.st_size);
  } else if (ftruncate(fd_, 0) != 0) {
    Fail(errno);
  }
}

// (No block: every append goes the slow way, which counts it and keeps what falls in the head.)
Store::Store(CountOnly c) : counting_(true), head_(c.head) {}

Store::~Store() {
  if (fd_ >= 0 && !spilled_) close(fd_);
  if (budget_) budget_->Give(taken_);
}

bool Store::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

bool Store::WriteOut(int64_t offset, const uint8_t* data, size_t n) {
  if (!counting_) return WriteFully(fd_, offset, data, n) || Fail(errno);
  if (offset < static_cast<int64_t>(head_.size()))
    std::memcpy(head_.data() + offset, data,
                std::min<size_t>(n, head_.size() - static_cast<size_t>(offset)));
  return true;
}

bool Store::FlushBlock() {
  size_t n = static_cast<size_t>(at_ - block_);
  if (n > 0 && error_ == 0) WriteOut(base_, block_, n);
  base_ += static_cast<int64_t>(n);
  at_ = block_;
  return error_ == 0;
}

bool Store::Spill() {
  const bool given = spillInto_ >= 0;
  int fd = given ? spillInto_ : OpenUnnamedTemporary();
  if (fd < 0) return Fail(errno);
  bool ok = !given || ftruncate(fd, 0) == 0;
  for (size_t k = 0; k < chunks_.size() && ok; ++k) {
    int64_t end = k + 1 < chunks_.size() ? starts_[k + 1] : Size();
    ok = WriteFully(fd, starts_[k], chunks_[k].get(), static_cast<size_t>(end - starts_[k]));
  }
  if (!ok) {
    int e = errno;
    if (!given) close(fd);
    return Fail(e);
  }
  spilled_ = given;
  base_ = Size();
  chunks_.clear();
  starts_.clear();
  budget_->Give(taken_);
  taken_ = 0;
  budget_ = nullptr;
  fd_ = fd;
  // The open block was a chunk: it goes with them, also when no block of the file's own can
  // be had (the store then holds what it wrote out, and fails).
  buffer_ = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kFileBlock]);
  block_ = at_ = buffer_.get();
  limit_ = buffer_ ? block_ + kFileBlock : nullptr;
  return buffer_ != nullptr || Fail(ENOMEM);
}

bool Store::AppendSlow(const void* data, size_t n) {
  const auto* from = static_cast<const uint8_t*>(data);
  if (error_ != 0) return false;
  if (n == 0) return true;
  if (counting_) {
    WriteOut(base_, from, n);
    base_ += static_cast<int64_t>(n);
    return true;
  }
  // What fits the open block goes there first.
  size_t room = std::min(n, static_cast<size_t>(limit_ - at_));
  if (room > 0) std::memcpy(at_, from, room);
  at_ += room;
  from += room;
  n -= room;
  if (fd_ < 0 && !counting_) {
    while (n > 0) {
      // A new chunk, larger than the last, within the budget; else the whole store spills.
      size_t size = chunks_.empty()
                        ? kFirstChunk
                        : std::min(kLargestChunk, static_cast<size_t>(limit_ - block_) * 4);
      size = std::max(size, std::min(n, kLargestChunk));
      if (!budget_->Take(static_cast<int64_t>(size))) {
        if (!Spill()) return false;
        break;
      }
      taken_ += static_cast<int64_t>(size);
      try {
        chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[size]));
        starts_.push_back(Size());
      } catch (const std::bad_alloc&) {
        if (chunks_.size() > starts_.size()) chunks_.pop_back();
        return Fail(ENOMEM);
      }
      base_ = starts_.back();
      block_ = at_ = chunks_.back().get();
      limit_ = block_ + size;
      size_t take = std::min(n, size);
      std::memcpy(at_, from, take);
      at_ += take;
      from += take;
      n -= take;
    }
    if (n == 0) return true;
  }
  if (!FlushBlock()) return false;
  if (n >= kFileBlock) {
    if (!WriteOut(base_, from, n)) return false;
    base_ += static_cast<int64_t>(n);
    return true;
  }
  std::memcpy(at_, from, n);
  at_ += n;
  return true;
}

size_t Store::ChunkOf(int64_t offset) const {
  size_t lo = 0, hi = starts_.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    (starts_[mid] <= offset ? lo : hi) = mid;
  }
  return lo;
}

bool Store::WriteAt(int64_t offset, const void* data, size_t n) {
  const auto* from = static_cast<const uint8_t*>(data);
  if (offset < 0 || offset + static_cast<int64_t>(n) > Size()) return Fail(EINVAL);
  if (fd_ < 0 && !counting_) {
    while (n > 0) {
      size_t k = ChunkOf(offset);
      int64_t end = k + 1 < starts_.size() ? starts_[k + 1] : Size();
      size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - offset));
      std::memcpy(chunks_[k].get() + (offset - starts_[k]), from, take);
      from += take;
      offset += static_cast<int64_t>(take);
      n -= take;
    }
    return true;
  }
  // The part written out already, then the part still in the block.
  if (offset < base_) {
    size_t out = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), base_ - offset));
    if (error_ == 0 && !WriteOut(offset, from, out)) return false;
    from += out;
    offset += static_cast<int64_t>(out);
    n -= out;
  }
  if (n > 0) std::memcpy(block_ + (offset - base_), from, n);
  return error_ == 0;
}

size_t Store::ReadAt(int64_t offset, void* buf, size_t n) {
  auto* to = static_cast<uint8_t*>(buf);
  const int64_t size = Size();
  if (offset < 0 || offset >= size) return 0;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - offset));
  if (counting_) {
    Fail(EINVAL);  // (what it counted it does not hold)
    return 0;
  }
  size_t done = 0;
  if (fd_ < 0) {
    while (done < n) {
      size_t k = ChunkOf(offset);
      int64_t end = k + 1 < starts_.size() ? starts_[k + 1] : size;
      size_t take =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - done), end - offset));
      std::memcpy(to + done, chunks_[k].get() + (offset - starts_[k]), take);
      done += take;
      offset += static_cast<int64_t>(take);
    }
    return done;
  }
  if (offset < base_) {
    size_t out = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), base_ - offset));
    long got = ReadFully(fd_, offset, to, out);
    if (got < 0) {
      Fail(errno);
      return 0;
    }
    done = static_cast<size_t>(got);
    if (done < out) return done;  // the file holds less than was written
    offset += static_cast<int64_t>(done);
  }
  if (done < n) {
    std::memcpy(to + done, block_ + (offset - base_), n - done);
    done = n;
  }
  return done;
}

bool Store::Finish() {
  if (fd_ >= 0 || counting_) FlushBlock();
  return error_ == 0;
}

Store* MemoryStorage::Create(Slot s) {
  auto& store = stores_[Index(s)];
  Release(store);
  if (s == Slot::kRetimed && expected_ == Slot::kCompressed) {
    store = std::make_unique<Store>(Store::CountOnly{zipper::kHeaderSize});
    return store.get();
  }
  const bool inPlace = s == expected_ && out_.InPlaceFile() >= 0 && InPlace() == nullptr;
  auto fresh = [&] { return std::make_unique<Store>(budget_, inPlace ? out_.InPlaceFile() : -1); };
  store = fresh();
  // (Where no file can be had now, memory serves until the budget runs out, as for any store.)
  if (s != Slot::kTempo && inputBytes_ > budgetBytes_ && !store->ToFile()) store = fresh();
  return store.get();
}

bool MemoryStorage::DeliverDecoded(Store& counted) {
  Store* packed = Get(Slot::kCompressed);
  if (packed == nullptr || !counted.Finish() || !packed->Finish()) {
    error_ = packed == nullptr ? EINVAL : counted.Failed() ? counted.Error() : packed->Error();
    return false;
  }
  // Where the compressed form lies in the sink's file, it is decoded into a file of its own
  // first, then copied over it.
  std::unique_ptr<Store> staged;
  if (packed->Spilled()) {
    const int fd = OpenUnnamedTemporary();
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    staged = std::make_unique<Store>(fd);
  }
  auto put = [&](const uint8_t* data, size_t n) {
    if (staged ? staged->Append(data, n) : out_.Put(data, n)) return true;
    error_ = staged ? staged->Error() : out_.Error();
    return false;
  };
  // The header as the event file has it; the body decoded, as long as it was counted.
  const std::span<const uint8_t> head = counted.Head();
  int64_t left = counted.Size() - static_cast<int64_t>(head.size());
  bool ok = put(head.data(), head.size());
  struct Table {
    uint8_t entries[zipper::kTableSize];
  };
  auto table = std::make_unique<Table>();
  unzipper::Decoder decoder(table->entries);
  constexpr size_t kPiece = 1u << 16;
  auto in = std::make_unique<uint8_t[]>(kPiece);
  auto out = std::make_unique<uint8_t[]>(unzipper::Decoder::MaxPieceOutput(kPiece));
  for (int64_t at = static_cast<int64_t>(head.size()); ok && left > 0 && at < packed->Size();) {
    const size_t n = packed->ReadAt(at, in.get(), kPiece);
    if (n == 0) break;
    at += static_cast<int64_t>(n);
    const size_t made = decoder.Put(in.get(), n, out.get());
    const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(made)));
    ok = put(out.get(), take);
    left -= static_cast<int64_t>(take);
  }
  if (ok && (left != 0 || packed->Failed())) {
    ok = false;
    error_ = packed->Failed() ? packed->Error() : EIO;  // the compressed form holds less
  }
  if (ok && staged) {
    // The compressed form goes from the sink's file, and the decoded one takes its place.
    if (!staged->Finish()) {
      error_ = staged->Error();
      return false;
    }
    return ClearSinkFile(staged.get()) && PutAll(*staged);
  }
  if (!ok && error_ == 0) error_ = EIO;
  return ok;
}

bool MemoryStorage::ClearSinkFile(const Store* except) {
  Store* other = InPlace();
  if (other == nullptr || other == except) return true;
  const bool spilled = other->Spilled();
  for (auto& kept : stores_)
    if (kept.get() == other) Release(kept);
  if (spilled && ftruncate(out_.InPlaceFile(), 0) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool MemoryStorage::PutAll(Store& store) {
  // A store in a file of its own is copied by the kernel where it can.
  if (store.Descriptor() >= 0 && out_.InPlaceFile() >= 0 && store.Finish()) {
    const int copied = CopyFile(store.Descriptor(), out_.InPlaceFile(), store.Size());
    if (copied < 0) {
      error_ = errno;
      return false;
    }
    if (copied > 0) {
      out_.TookInPlace(static_cast<uint64_t>(store.Size()));
      return true;
    }
  }
  bool refused = false;
  bool ok = store.ForEachPiece([&](const uint8_t* data, size_t n) {
    if (out_.Put(data, n)) return true;
    refused = true;
    return false;
  });
  if (!ok) error_ = refused ? out_.Error() : store.Error();
  if (!ok && error_ == 0) error_ = EIO;
  return ok;
}

Store* MemoryStorage::InPlace() const {
  for (const auto& store : stores_)
    if (store != nullptr && store->SpillsInto() >= 0) return store.get();
  return nullptr;
}

void MemoryStorage::Release(std::unique_ptr<Store>& store) {
  if (store != nullptr && store->SpillsInto() >= 0 && store->Failed()) failedInOutput_ = true;
  store.reset();
}

bool MemoryStorage::FailedInOutput() const {
  // (the store that goes to the sink's file, whether its move there or a write after failed)
  const Store* store = InPlace();
  return failedInOutput_ || (store != nullptr && store->Failed());
}

bool MemoryStorage::Move(Slot from, Slot to) {
  Release(stores_[Index(to)]);
  stores_[Index(to)] = std::move(stores_[Index(from)]);
  return stores_[Index(to)] != nullptr;
}

bool MemoryStorage::Deliver(Slot s) {
  Store* store = Get(s);
  if (store == nullptr) {
    error_ = EINVAL;
    return false;
  }
  if (store->Counts()) return DeliverDecoded(*store);
  if (store->Spilled()) {
    // In the sink's file already.
    if (!store->Finish()) {
      error_ = store->Error();
      return false;
    }
    out_.TookInPlace(static_cast<uint64_t>(store->Size()));
    return true;
  }
  // Another form may have been written to the sink's file: it goes, and the file is emptied.
  return ClearSinkFile(store) && PutAll(*store);
}

long BytesSource::ReadAt(int64_t offset, void* buf, size_t n) const {
  if (offset < 0) return -1;
  if (static_cast<uint64_t>(offset) >= size_) return 0;
  size_t take = std::min(n, size_ - static_cast<size_t>(offset));
  std::memcpy(buf, data_ + offset, take);
  return static_cast<long>(take);
}

FileSource::~FileSource() {
  if (own_ && fd_ >= 0) close(fd_);
}

bool FileSource::Open(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = e;
    return false;
  }
  if (own_ && fd_ >= 0) close(fd_);
  fd_ = fd;
  own_ = true;
  return true;
}

void FileSource::Adopt(int fd) {
  if (own_ && fd_ >= 0) close(fd_);
  fd_ = fd;
  own_ = true;
}

int64_t FileSource::Size() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

long FileSource::ReadAt(int64_t offset, void* buf, size_t n) const {
  long got = fd_ < 0 ? -1 : ReadFully(fd_, offset, buf, n);
  if (got < 0) error_.store(fd_ < 0 ? EBADF : errno, std::memory_order_relaxed);
  return got;
}

}  // namespace midifile
