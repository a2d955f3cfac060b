// Blocks of bytes handed along a chain of stages: the merged records of a format-1 file go to
// the re-timing, the re-timed file to the compressor. A stage may run on a thread of its own
// (a Relay in front of it), so that the stages of one conversion work at once; every stage
// sees the same bytes in the same order whatever the threads, so the output cannot depend on
// them.
#pragma once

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
  void Work();

  Sink& next_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<size_t> sizes_;
  size_t first_ = 0;   // the oldest block not yet taken whole
  size_t filled_ = 0;  // blocks given and not yet taken whole
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace pipeline
