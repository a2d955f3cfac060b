// How far a conversion has come, worked out from what it tells its host: every call a
// conversion makes of its host passes through a gauge, which hands it on unchanged and, for a
// host that wants to hear of it, turns the reading of the input, the merge's clock and the
// compression's pieces into one fraction that rises to 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include "midi/host.h"
#include "midi/storage.h"

namespace midifile {

struct Conversion;

class ProgressGauge final : public Host {
 public:
  explicit ProgressGauge(Host& to) : to_(to) {}

  // A conversion of `in` begins; its first bytes tell how its work will be shared out.
  void Start(const Conversion& c, const Source& in);
  // Whether the host has asked the conversion to stop (it is over then).
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
  bool Measuring() const { return on_; }
  // Phase 1 has read up to `end` of the input (any thread; only the conversion's own counts).
  void Read(int64_t end);
  // The conversion is complete.
  void Done() { Report(1.0); }

  void ConversionStart() override { to_.ConversionStart(); }
  void ClockHeading() override { to_.ClockHeading(); }
  void Clock(const ClockFields& clock) override { to_.Clock(clock); }
  bool ShowsClock() const override { return merging_ || to_.ShowsClock(); }
  void ClockRestart() override { to_.ClockRestart(); }
  void TrackLine(int index, int count) override { to_.TrackLine(index, count); }
  void Phase(PhaseLabel label) override;
  bool FilterSystemExclusives() override { return to_.FilterSystemExclusives(); }
  bool AbortRequested() override;
  void Tell(Notice what, std::string_view name) override;
  void Diagnose(const Diagnostic& d) override { to_.Diagnose(d); }
  // The records of more than 255 bytes told so far (by any thread).
  uint64_t Overflows() const { return overflows_.load(std::memory_order_relaxed); }
  void Idle() override;
  bool WantsProgress() const override { return false; }

 private:
  void Report(double fraction);

  Host& to_;
  const Conversion* c_ = nullptr;
  bool on_ = false;
  std::thread::id caller_;
  int64_t inputSize_ = 0;
  double readShare_ = 1, mergeLength_ = 1, last_ = 0;
  double zipPieces_ = 1, zipped_ = 0;
  bool merging_ = false, zipping_ = false;
  std::atomic<bool> stopped_{false};  // read by the threads that read tracks ahead
  std::atomic<uint64_t> overflows_{0};
};

// The input read block by block, so that the reading tells the gauge how far it has come; a
// read fails once the host has asked to stop.
class GaugedSource final : public Source {
 public:
  GaugedSource(const Source& in, ProgressGauge& gauge) : in_(in), gauge_(gauge) {}
  int64_t Size() const override { return in_.Size(); }
  long ReadAt(int64_t offset, void* buf, size_t n) const override;

 private:
  const Source& in_;
  ProgressGauge& gauge_;
};

}  // namespace midifile
