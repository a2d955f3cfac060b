/*
 * Copies blocks into a ring of slots that a worker thread empties in order into the next sink. A
 * new thread inherits its creator's signal mask, so the mask is changed around the creation.
 * Without a thread, Put calls the next sink directly.
 */
#include "midi/pipeline.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <system_error>

namespace pipeline {

std::thread StartWorker(std::function<void()> work) {
  sigset_t all, before;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // Puts the caller's mask back even when std::thread throws.
  struct Restore {
    sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::move(work));
}

Relay::Relay(Sink& next, size_t maxBlock, size_t buffers)
    : next_(next), blocks_(buffers, Block{std::vector<uint8_t>(maxBlock), 0}) {
  try {
    thread_ = StartWorker([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the blocks go straight on, as with one thread.
  }
}

Relay::~Relay() {
  if (!thread_.joinable()) return;
  // Must precede join: the worker drains the handed blocks, then Take gives nullptr; without it
  // join would wait forever.
  blocks_.End();
  thread_.join();
}

void Relay::Put(uint8_t* data, size_t n) {
  if (n == 0) return;
  if (!thread_.joinable()) return next_.Put(data, n);
  size_t number = 0;
  Block* b = blocks_.Claim(number);  // (the other thread never leaves)
  if (b->bytes.size() < n) b->bytes.resize(n);
  std::memcpy(b->bytes.data(), data, n);
  b->size = n;
  blocks_.Hand(number);
}

void Relay::Work() {
  size_t number = 0;
  while (Block* b = blocks_.Take(number)) {
    next_.Put(b->bytes.data(), b->size);
    blocks_.GiveBack(number);
  }
}

}  // namespace pipeline
