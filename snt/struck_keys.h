// The keys a song's note ons strike, channel by channel: what snt roll must know of a whole
// song before it draws a note. The caller walks the records; they are gathered, as the
// reading holds them, into batches that threads of their own mark, so that the walk is all
// the caller's thread does.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/sontrafile.h"

namespace snt {

class StruckKeys {
 public:
  // [channel][key]: 1 where a note on of a velocity above 0 strikes the key.
  using Table = std::array<std::array<uint8_t, 128>, 16>;
  static constexpr unsigned kThreads = 4;
  static constexpr size_t kBatchBytes = 1 << 20;

  // At most `threads` threads mark, each a batch of about batchBytes at a time; they start
  // once the first batch is full (a small song is marked on the caller's thread alone), and
  // where none can be started the caller's thread marks them all.
  explicit StruckKeys(unsigned threads = kThreads, size_t batchBytes = kBatchBytes);
  StruckKeys(const StruckKeys&) = delete;
  StruckKeys& operator=(const StruckKeys&) = delete;
  ~StruckKeys();

  // The next record, from a reader that carries the running status. Its memory must stay as
  // it is until Moved, unless copy: the first record of a piece fed to the reader may be the
  // reader's own copy of one that began in the piece before.
  void Add(const sontrafile::Record& rec, bool copy);
  // The memory of the records added so far is to be used again.
  void Moved();
  // Every record has been added: what they strike.
  Table Finish();

 private:
  struct Batch {
    std::vector<uint8_t> records;  // whole records, heads and all, one after the other
    uint8_t running = 0;           // the running status at the first
  };

  void Stop();
  void Flush();
  void Hand();
  void Work(unsigned k);
  static void Mark(const Batch& b, Table& t);

  const unsigned threads_;
  const size_t batchBytes_;
  // Records in the caller's memory not yet copied: the run from runStart_ to runEnd_.
  const uint8_t* runStart_ = nullptr;
  const uint8_t* runEnd_ = nullptr;
  uint8_t runRunning_ = 0;
  Batch filling_;
  Table table_{};  // the caller's thread's marks

  std::vector<std::thread> workers_;
  std::vector<Table> tables_;  // one a worker
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> full_, free_;
  size_t batches_ = 1;  // made, in all: the one filled, the full, the free, those being marked
  bool finished_ = false;
};

}  // namespace snt
