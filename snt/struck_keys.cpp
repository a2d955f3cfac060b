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
  if (cutNext_) {
    Flush();
    if (!filling_.records.empty()) Hand();
  }
  if (copy || cutNext_ || runStart_ == nullptr || head != runEnd_) {
    Flush();
    runStart_ = head;
    runRunning_ = rec.runningStatus;
    runWraps_ = lastTime_ / sontrafile::kTimeWrap;
    runLastTime24_ = lastTime24_;
    if (cutNext_) {
      filling_.cut = true;
      cutNext_ = false;
    }
  }
  runEnd_ = rec.bytes.data() + rec.bytes.size();
  lastTime_ = rec.time;
  lastTime24_ = rec.time24;
  if (copy) Flush();
}

void StruckKeys::Cut() {
  cutNext_ = true;
}

void StruckKeys::Moved() {
  Flush();
}

StruckKeys::Table StruckKeys::Finish(std::vector<Sounding>* sounding) {
  Flush();
  if (!filling_.records.empty()) {
    filling_.number = numbered_++;
    Mark(filling_, table_);
    Done(filling_);
  }
  Stop();
  for (const Table& t : tables_)
    for (size_t ch = 0; ch < t.size(); ++ch)
      for (size_t k = 0; k < t[ch].size(); ++k) table_[ch][k] |= t[ch][k];
  if (sounding != nullptr) {
    // The batches' effects one after the other, from silence.
    sounding->clear();
    Sounding now;
    for (size_t n = 0; n < effects_.size(); ++n) {
      if (cutAt_[n]) sounding->push_back(now);
      const Effect& e = *effects_[n];
      for (size_t ch = 0; ch < 16; ++ch)
        for (size_t k = 0; k < 128; ++k)
          if (e.touched[ch][k]) {
            now.start[ch][k] = e.last.start[ch][k];
            now.velocity[ch][k] = e.last.velocity[ch][k];
          }
    }
    if (cutNext_) sounding->push_back(now);  // a cut after the last record
    sounding->push_back(now);
  }
  return table_;
}

// The workers mark what is handed to them, and end.
void StruckKeys::Stop() {
  if (batches_) batches_->End();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

// Copies the run of records into the batch being filled, which goes to be marked once full.
void StruckKeys::Flush() {
  if (runStart_ == nullptr) return;
  if (filling_.records.empty()) {
    filling_.running = runRunning_;
    filling_.wraps = runWraps_;
    filling_.lastTime24 = runLastTime24_;
  }
  filling_.records.insert(filling_.records.end(), runStart_, runEnd_);
  runStart_ = runEnd_ = nullptr;
  if (filling_.records.size() >= batchBytes_) Hand();
}

// Keeps what a marked batch did, by its number, and readies it to be filled again.
void StruckKeys::Done(Batch& b) {
  {
    std::lock_guard lock(effectsMutex_);
    if (effects_.size() <= b.number) {
      effects_.resize(b.number + 1);
      cutAt_.resize(b.number + 1);
    }
    effects_[b.number] = std::move(b.effect);
    cutAt_[b.number] = b.cut;
  }
  b.records.clear();
  b.cut = false;
  b.effect = std::make_unique<Effect>();
}

void StruckKeys::Hand() {
  filling_.number = numbered_++;
  if (workers_.empty() && threads_ > 0 && tables_.empty()) {
    // (tables_ are made once: without workers after that, none could be started)
    tables_.resize(threads_);
    batches_ = std::make_unique<pipeline::Handover<Batch>>(2 * threads_);
    workers_.reserve(threads_);
    try {
      for (unsigned k = 0; k < threads_; ++k) workers_.emplace_back([this, k] { Work(k); });
    } catch (const std::system_error&) {
      // Those that started mark with this thread.
    }
  }
  if (workers_.empty()) {
    Mark(filling_, table_);
    Done(filling_);
    return;
  }
  // The batch filled goes to the workers, and one they have marked (or a new one) comes back.
  size_t number = 0;
  Batch* b = batches_->Claim(number);  // (the workers never leave)
  std::swap(*b, filling_);
  batches_->Hand(number);
  filling_.records.clear();
}

void StruckKeys::Work(unsigned k) {
  size_t number = 0;
  while (Batch* b = batches_->Take(number)) {
    Mark(*b, tables_[k]);
    Done(*b);
    batches_->GiveBack(number);
  }
}

void StruckKeys::Mark(Batch& b, Table& t) {
  Effect& e = *b.effect;
  uint8_t running = b.running;
  uint64_t wraps = b.wraps;
  uint32_t last24 = b.lastTime24;
  const uint8_t* p = b.records.data();
  const uint8_t* const end = p + b.records.size();
  while (p < end) {
    const uint32_t t24 = sontrafile::UnpackTime24(p);
    wraps += t24 < last24;  // as the record reader unwraps the time
    last24 = t24;
    const uint64_t time = wraps * sontrafile::kTimeWrap + t24;
    const size_t n = p[sontrafile::kRecordHeadSize - 1];
    sontrafile::ForEachChannelMessage(
        {p + sontrafile::kRecordHeadSize, n}, running,
        [&](uint8_t status, uint8_t data1, uint8_t data2) {
          const int ch = status & 0x0F;
          const bool on = (status & 0xF0) == 0x90 && data2 > 0;
          // (without a branch on whether it is a note on: they follow no pattern)
          t[ch][data1] |= static_cast<uint8_t>(on);
          if ((status & 0xE0) == 0x80) {  // a note on or off: the key's note begins or ends
            e.touched[ch][data1] = 1;
            e.last.start[ch][data1] = time;
            e.last.velocity[ch][data1] = on ? data2 : 0;
          } else if ((status & 0xF0) == 0xB0 && (data1 == 120 || data1 >= 123)) {
            for (int k = 0; k < 128; ++k) {  // all notes off: every key of the channel ends
              e.touched[ch][k] = 1;
              e.last.velocity[ch][k] = 0;
            }
          }
        });
    p += sontrafile::kRecordHeadSize + n;
  }
}

}  // namespace snt
