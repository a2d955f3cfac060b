// What snt roll must know of a whole song before it draws a note: the keys its note ons
// strike, channel by channel, and the notes sounding wherever the caller cuts the song, so that
// the drawing can begin at each cut on a thread of its own. The caller walks the records; they
// are gathered, as the reading holds them, into batches that threads of their own mark, so
// that the walk is all the caller's thread does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "format/sontrafile.h"
#include "midi/pipeline.h"

namespace snt {

class StruckKeys {
 public:
  // [channel][key]: 1 where a note on of a velocity above 0 strikes the key.
  using Table = std::array<std::array<uint8_t, 128>, 16>;
  // The notes sounding at a point of the song, by channel and key: when each began, and how
  // hard it was struck (0: the key is not sounding; its start is then of no account).
  struct Sounding {
    std::array<std::array<uint64_t, 128>, 16> start{};
    Table velocity{};
  };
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
  // The song is cut before the record added next (or after the last, when none follows).
  void Cut();
  // The memory of the records added so far is to be used again.
  void Moved();
  // Every record has been added: what they strike. sounding, when given, gets the notes
  // sounding at each cut, in order, and then those sounding after the last record.
  Table Finish(std::vector<Sounding>* sounding = nullptr);

 private:
  // What a batch does to the notes: the keys it strikes or ends (touched), and the last
  // start and velocity of each.
  struct Effect {
    Sounding last;
    Table touched{};
  };
  struct Batch {
    std::vector<uint8_t> records;  // whole records, heads and all, one after the other
    uint8_t running = 0;           // the running status at the first
    uint64_t wraps = 0;            // the steps back of the 24-bit time before the first
    uint32_t lastTime24 = 0;       // the time in the head before the first
    size_t number = 0;             // counted from 0 in song order
    bool cut = false;              // the song is cut at the first
    std::unique_ptr<Effect> effect = std::make_unique<Effect>();
  };

  void Stop();
  void Flush();
  void Hand();
  void Work(unsigned k);
  void Done(Batch& b);
  static void Mark(Batch& b, Table& t);

  const unsigned threads_;
  const size_t batchBytes_;
  // Records in the caller's memory not yet copied: the run from runStart_ to runEnd_.
  const uint8_t* runStart_ = nullptr;
  const uint8_t* runEnd_ = nullptr;
  uint8_t runRunning_ = 0;
  uint64_t runWraps_ = 0;
  uint32_t runLastTime24_ = 0;
  // The record added last.
  uint64_t lastTime_ = 0;
  uint32_t lastTime24_ = 0;
  bool cutNext_ = false;  // the next record begins a batch at a cut
  Batch filling_;
  size_t numbered_ = 0;  // batches numbered so far
  Table table_{};        // the caller's thread's marks

  std::vector<std::thread> workers_;
  std::vector<Table> tables_;  // one a worker
  // The batches handed to the workers: two a worker, besides the one being filled (filling_).
  std::unique_ptr<pipeline::Handover<Batch>> batches_;
  std::mutex effectsMutex_;                       // the workers keep what their batches did
  std::vector<std::unique_ptr<Effect>> effects_;  // by batch number, once marked
  std::vector<bool> cutAt_;                       // by batch number
};

}  // namespace snt
