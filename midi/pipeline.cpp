/*
 * Runs a sink on its own thread behind a ring of buffers: Put copies a block in and counts it,
 * Work hands the oldest on, then counts it out. The mutex guards the counts, not the bytes. Put
 * needs a single calling thread, as two could pick the same slot.
 */
#include "midi/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <system_error>

namespace pipeline {

std::thread StartWorker(std::function<void()> work) {
  sigset_t all, before;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
  // A new thread inherits its creator's mask, so signals are blocked first; restore undoes this
  // even when std::thread throws.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct Restore {
    sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::move(work));
}

Relay::Relay(Sink& next, size_t maxBlock, size_t buffers)
    : next_(next),
      buffers_(std::max<size_t>(buffers, 1), std::vector<uint8_t>(maxBlock)),
      sizes_(buffers_.size()) {
  try {
    thread_ = StartWorker([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the blocks go straight on, as with one thread.
  }
}

Relay::~Relay() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Relay::Put(uint8_t* data, size_t n) {
  if (n == 0) return;
  if (!thread_.joinable()) return next_.Put(data, n);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return filled_ < buffers_.size(); });
  // The slot after the given ones is not the other thread's until it is counted in.
  size_t slot = (first_ + filled_) % buffers_.size();
  lock.unlock();
  std::vector<uint8_t>& b = buffers_[slot];
  if (b.size() < n) b.resize(n);
  std::memcpy(b.data(), data, n);
  sizes_[slot] = n;
  lock.lock();
  ++filled_;
  lock.unlock();
  changed_.notify_all();
}

void Relay::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return filled_ > 0 || closing_; });
    // Closing ends the loop only once no block is left, so those already given still reach next_.
    if (filled_ == 0) return;
    size_t slot = first_;
    lock.unlock();
    next_.Put(buffers_[slot].data(), sizes_[slot]);
    lock.lock();
    // Only now may Put reuse the slot: next_ could change the buffer until its Put returned.
    first_ = (first_ + 1) % buffers_.size();
    --filled_;
    changed_.notify_all();
  }
}

}  // namespace pipeline
