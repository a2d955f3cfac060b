// snt verify's pairing of the found messages with the expected ones, as the one walk and each
// lane (verify_lanes) make it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "snt/smfreader.h"
#include "snt/verify_internal.h"

namespace snt::verify {

// The messages next in line on one side of the comparison, oldest first; the slots keep their
// storage for the messages that come after.
template <typename T>
class Window {
 public:
  static constexpr size_t kCapacity = 64;
  static_assert(kCapacity > kLookAhead && (kCapacity & (kCapacity - 1)) == 0);

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  T& operator[](size_t k) { return items_[(head_ + k) & (kCapacity - 1)]; }
  // A slot added at the back, to be filled.
  T& Push() { return items_[(head_ + size_++) & (kCapacity - 1)]; }
  void PopBack() { --size_; }
  void PopFront() {
    head_ = (head_ + 1) & (kCapacity - 1);
    --size_;
  }

 private:
  std::array<T, kCapacity> items_;
  size_t head_ = 0, size_ = 0;
};

// Pairs the found messages with the expected ones as both come, in order: each expected
// message must be found, in time, and nothing else. Where the two part, the nearer point at
// which they meet again within kLookAhead messages tells which side lost messages; so each
// side needs only its next kLookAhead + 1 messages at hand.
// Source: anything with bool Next(Expected&), the expected messages in order.
template <class Source>
class Comparison {
 public:
  Comparison(Source& want, Report& r) : source_(want), r_(r) {}

  // The slot of the next found message, to be filled before Added (or given back unfilled).
  Found& Push() { return got_.Push(); }
  void Unpush() { got_.PopBack(); }
  void Added() {
    ++r_.found;
    // Where the two sides are in step, the next expected message is taken with each found one.
    if (got_.Size() == 1 && want_.Empty()) Take();
    PairInStep();
    while (got_.Size() > kLookAhead) {
      Step();
      PairInStep();
    }
  }
  // Every found message has been added: the rest is compared.
  void Finish() {
    for (;;) {
      Fill();
      if (want_.Empty() && got_.Empty()) break;
      Step();
    }
  }
  // Whether no message of either side waits to be paired.
  bool InStep() const { return want_.Empty() && got_.Empty(); }
  // The messages matched so far, by kind.
  const uint64_t (&Matched() const)[kKinds] { return matched_; }

 private:
  // Takes the next expected message, if one is left.
  void Take() {
    if (wantEnded_) return;
    if (source_.Next(want_.Push())) {
      ++r_.expected;
    } else {
      want_.PopBack();
      wantEnded_ = true;
    }
  }
  // Takes expected messages until kLookAhead + 1 are at hand, or none is left.
  void Fill() {
    while (!wantEnded_ && want_.Size() <= kLookAhead) Take();
  }

  // Pairs the next messages of the two sides while they are the same. A Step would pair them
  // too, whatever comes after them: so only where they differ must each side have its next
  // kLookAhead + 1 messages at hand, and while they agree the windows stay empty.
  void PairInStep() {
    while (!want_.Empty() && !got_.Empty() && want_[0].bytes == got_[0].bytes) {
      Pair(want_[0], got_[0]);
      want_.PopFront();
      got_.PopFront();
    }
  }

  // An expected message found: in time, or a mismatch by how far off.
  void Pair(const Expected& x, const Found& f) {
    // The deviation's exact size, found - exact over the time's denominator. It is made a
    // double (which costs more than the rest of the pairing) only when it may be the largest:
    // one no larger than a deviation before it over the same denominator cannot be.
    __int128 size = static_cast<__int128>(f.time) * x.time.den - x.time.num;
    if (size < 0) size = -size;
    if (x.time.den != sizeDen_) {
      sizeDen_ = x.time.den;
      largestSize_ = -1;
    }
    if (size > largestSize_) {
      largestSize_ = size;
      const double dev = smfreader::Deviation(f.time, x.time);
      if (std::fabs(dev) > std::fabs(r_.largest)) r_.largest = dev;
    }
    if (size <= x.time.den)  // within one unit
      ++matched_[KindOf(x.bytes)];
    else
      r_.OffTime(x, f);
  }

  // How many stray data bytes from the next expected message on the next found message
  // stands for: the converter copies a data byte that has no status of its own (after a meta
  // event, say) as it is, so that in the event file it reads as running status of the channel
  // message before it. 0 when it is no such message.
  size_t StrayBytesAsRunningStatus() {
    const Message& g = got_[0].bytes;
    if (g.size < 2 || g.bytes[0] < 0x80 || g.bytes[0] >= 0xF0) return 0;
    size_t n = 0;
    while (n + 1 < g.size && n < want_.Size() && want_[n].bytes.size == 1 &&
           want_[n].bytes.bytes[0] == g.bytes[n + 1] && g.bytes[n + 1] < 0x80)
      ++n;
    return n + 1 == g.size ? n : 0;
  }

  // One step: at least one message of one side is taken.
  void Step() {
    Fill();
    if (!want_.Empty() && !got_.Empty()) {
      if (want_[0].bytes == got_[0].bytes) {
        Pair(want_[0], got_[0]);
        want_.PopFront();
        got_.PopFront();
        return;
      }
      if (size_t n = StrayBytesAsRunningStatus(); n > 0) {
        for (; n > 0; --n) {
          Pair(want_[0], got_[0]);
          want_.PopFront();
        }
        got_.PopFront();
        return;
      }
    }
    if (want_.Empty()) {
      r_.Extra(got_[0]);
      got_.PopFront();
      return;
    }
    if (got_.Empty()) {
      r_.Missing(want_[0]);
      want_.PopFront();
      return;
    }
    // Which side lost messages: the nearer resynchronisation decides.
    size_t extra = kLookAhead + 1, missing = kLookAhead + 1;
    for (size_t k = 1; k <= kLookAhead && k < got_.Size(); ++k)
      if (got_[k].bytes == want_[0].bytes) {
        extra = k;
        break;
      }
    for (size_t k = 1; k <= kLookAhead && k < want_.Size(); ++k)
      if (want_[k].bytes == got_[0].bytes) {
        missing = k;
        break;
      }
    if (missing <= kLookAhead && missing <= extra) {
      r_.Missing(want_[0]);
      want_.PopFront();
    } else if (extra <= kLookAhead) {
      r_.Extra(got_[0]);
      got_.PopFront();
    } else {
      r_.Missing(want_[0]);
      want_.PopFront();
      r_.Extra(got_[0]);
      got_.PopFront();
    }
  }

  Source& source_;
  Report& r_;
  Window<Expected> want_;
  Window<Found> got_;
  bool wantEnded_ = false;
  uint64_t matched_[kKinds] = {};
  // The largest deviation's exact size so far, over the denominator of times now.
  __int128 largestSize_ = -1;
  int64_t sizeDen_ = 0;
};

// The counts by kind into the report.
inline void GiveMatched(const uint64_t (&matched)[kKinds], Report& r) {
  for (size_t k = 0; k < kKinds; ++k)
    if (matched[k] > 0) r.matched[kKindNames[k]] = matched[k];
}

}  // namespace snt::verify
