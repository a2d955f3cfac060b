#include "snt/struck_keys.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace snt {

StruckKeys::StruckKeys(unsigned threads, size_t batchBytes)
    : threads_(threads), batchBytes_(std::max<size_t>(batchBytes, 1)) {}

StruckKeys::~StruckKeys() {
  Stop();
}

void StruckKeys::Add(const sontrafile::Record& rec, bool copy) {
  const uint8_t* head = rec.bytes.data() - sontrafile::kRecordHeadSize;
  if (copy || runStart_ == nullptr || head != runEnd_) {
    Flush();
    runStart_ = head;
    runRunning_ = rec.runningStatus;
  }
  runEnd_ = rec.bytes.data() + rec.bytes.size();
  if (copy) Flush();
}

void StruckKeys::Moved() {
  Flush();
}

StruckKeys::Table StruckKeys::Finish() {
  Flush();
  Mark(filling_, table_);
  filling_.records.clear();
  Stop();
  for (const Table& t : tables_)
    for (size_t ch = 0; ch < t.size(); ++ch)
      for (size_t k = 0; k < t[ch].size(); ++k) table_[ch][k] |= t[ch][k];
  return table_;
}

// The workers mark what is handed to them, and end.
void StruckKeys::Stop() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

// Copies the run of records into the batch being filled, which goes to be marked once full.
void StruckKeys::Flush() {
  if (runStart_ == nullptr) return;
  if (filling_.records.empty()) filling_.running = runRunning_;
  filling_.records.insert(filling_.records.end(), runStart_, runEnd_);
  runStart_ = runEnd_ = nullptr;
  if (filling_.records.size() >= batchBytes_) Hand();
}

void StruckKeys::Hand() {
  if (workers_.empty() && threads_ > 0 && tables_.empty()) {
    // (tables_ are made once: without workers after that, none could be started)
    tables_.resize(threads_);
    // (room for every batch there will be: a worker never has to make any)
    full_.reserve(2 * threads_);
    free_.reserve(2 * threads_);
    workers_.reserve(threads_);
    try {
      for (unsigned k = 0; k < threads_; ++k) workers_.emplace_back([this, k] { Work(k); });
    } catch (const std::system_error&) {
      // Those that started mark with this thread.
    }
  }
  if (workers_.empty()) {
    Mark(filling_, table_);
    filling_.records.clear();
    return;
  }
  std::unique_lock lock(mutex_);
  full_.push_back(std::move(filling_));
  changed_.notify_all();
  // The next batch: a free one, or a new one while each worker has fewer than two.
  changed_.wait(lock, [this] { return !free_.empty() || batches_ < 2 * workers_.size(); });
  if (!free_.empty()) {
    filling_ = std::move(free_.back());
    free_.pop_back();
  } else {
    ++batches_;
    filling_ = Batch{};
  }
  filling_.records.clear();
}

void StruckKeys::Work(unsigned k) {
  for (;;) {
    Batch b;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || finished_; });
      if (full_.empty()) return;
      b = std::move(full_.back());
      full_.pop_back();
    }
    Mark(b, tables_[k]);
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(b));
    }
    changed_.notify_all();
  }
}

void StruckKeys::Mark(const Batch& b, Table& t) {
  uint8_t running = b.running;
  const uint8_t* p = b.records.data();
  const uint8_t* const end = p + b.records.size();
  while (p < end) {
    const size_t n = p[sontrafile::kRecordHeadSize - 1];
    sontrafile::ForEachChannelMessage(
        {p + sontrafile::kRecordHeadSize, n}, running,
        [&t](uint8_t status, uint8_t data1, uint8_t data2) {
          // (without a branch on whether it is a note on: they follow no pattern)
          t[status & 0x0F][data1] |= static_cast<uint8_t>(((status & 0xF0) == 0x90) & (data2 > 0));
        });
    p += sontrafile::kRecordHeadSize + n;
  }
}

}  // namespace snt
