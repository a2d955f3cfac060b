// Blocks of bytes handed along a chain of stages: the merged records of a format-1 file go to
// the re-timing, the re-timed file to the compressor. A stage may run on a thread of its own
// (a Relay in front of it), so that the stages of one conversion work at once; every stage
// sees the same bytes in the same order whatever the threads, so the output cannot depend on
// them. Work handed between threads anywhere (here, and in the programs above the core) goes
// through one queue, Handover.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pipeline {

// Starts a thread that takes none of the signals that end the program: those are the
// starting thread's (its handlers restore the screen and remove the work files). Throws
// std::system_error as std::thread does when no thread can be had.
std::thread StartWorker(std::function<void()> work);

// Items handed from threads that make them to threads that take them: a ring of a few slots,
// each item in turn claimed by a maker, filled, handed, taken by a taker, used and given back,
// keeping its storage for the next. Items are numbered from 0 in the order they are claimed and
// taken in that order, so that one taker sees them in the order they were begun however many
// make them; with several takers they may be given back in any order. A maker waits while the
// slot of its next item is still in use, a taker while its next item is being made.
template <class T>
class Handover {
 public:
  // slots items (at least one), each a copy of first where it is given; at most count items
  // in all.
  explicit Handover(size_t slots, size_t count = SIZE_MAX)
      : items_(std::max<size_t>(slots, 1)), states_(items_.size(), kFree), end_(count) {}
  Handover(size_t slots, const T& first, size_t count = SIZE_MAX)
      : items_(std::max<size_t>(slots, 1), first), states_(items_.size(), kFree), end_(count) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // The maker's side: the next item to fill and its number; nullptr once the takers have left,
  // the handing has ended or count items have been claimed.
  T* Claim(size_t& number) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return left_ || claimed_ >= end_ || StateOf(claimed_) == kFree; });
    if (left_ || claimed_ >= end_) return nullptr;
    number = claimed_++;
    StateOf(number) = kMaking;
    return &items_[number % items_.size()];
  }
  // The item claimed as number is filled.
  void Hand(size_t number) { Set(number, kMade); }
  // No item is claimed after those claimed so far: once they are taken, Take has no more.
  void End() {
    {
      std::lock_guard lock(mutex_);
      end_ = std::min(end_, claimed_);
    }
    changed_.notify_all();
  }

  // The taker's side: the next item in order and its number, once it is handed; nullptr after
  // the last.
  T* Take(size_t& number) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ >= end_ || StateOf(taken_) == kMade; });
    if (taken_ >= end_) return nullptr;
    number = taken_++;
    StateOf(number) = kTaken;
    return &items_[number % items_.size()];
  }
  // The item taken as number is used: its slot takes a new one.
  void GiveBack(size_t number) { Set(number, kFree); }
  // The takers go: a maker's next Claim has nothing, and none waits for a slot any longer.
  void Leave() {
    {
      std::lock_guard lock(mutex_);
      left_ = true;
    }
    changed_.notify_all();
  }

 private:
  enum State : uint8_t { kFree, kMaking, kMade, kTaken };
  State& StateOf(size_t number) { return states_[number % states_.size()]; }
  void Set(size_t number, State s) {
    {
      std::lock_guard lock(mutex_);
      StateOf(number) = s;
    }
    changed_.notify_all();
  }

  std::vector<T> items_;
  std::vector<State> states_;       // by slot
  size_t claimed_ = 0, taken_ = 0;  // items, counted from the start
  size_t end_;                      // the number of items in all, once known
  bool left_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes n bytes. The sink may change them in place; they are the caller's again on return.
  virtual void Put(uint8_t* data, size_t n) = 0;
};

// Passes blocks to another sink on a thread of its own: Put copies the block into one of a
// few buffers and returns at once, unless every buffer still waits for the other thread.
class Relay final : public Sink {
 public:
  // Blocks are at most maxBlock bytes.
  Relay(Sink& next, size_t maxBlock, size_t buffers = 4);
  // Hands on what is left, then ends the thread.
  ~Relay() override;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Put(uint8_t* data, size_t n) override;

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    size_t size = 0;
  };
  void Work();

  Sink& next_;
  Handover<Block> blocks_;
  std::thread thread_;
};

}  // namespace pipeline
