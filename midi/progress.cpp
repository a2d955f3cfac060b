#include "midi/progress.h"

#include <algorithm>
#include <cerrno>

#include "midi/conversion.h"
#include "midi/records.h"

namespace midifile {

namespace {

// The share of the whole conversion each part takes, measured on one thread: reading the
// input (phase 1), then the merge of a format-1 file's tracks or the compression of a format-0
// file; the rest is delivering the output.
constexpr double kReadShareFormat1 = 0.4, kReadShareZipped = 0.55, kReadShareOnly = 0.97;
constexpr double kWorkEnd = 0.97;
// The fraction a report must add to the last one to be made: a thousand reports at most.
constexpr double kReportStep = 0.001;
// The compression of a format-0 file reads the events in pieces of this size
// (Store::ForEachPiece), and tells of each.
constexpr double kPiece = 1 << 16;

// The song length as the length field of the event file holds it (the merge counts up to it).
uint32_t LengthField(uint32_t length) {
  char field[kLengthFieldSize];
  FormatLengthField(length, field);
  return static_cast<uint32_t>(ReadDigits(field, kLengthFieldSize));
}

}  // namespace

void ProgressGauge::Start(const Conversion& c, const Source& in) {
  c_ = &c;
  on_ = to_.WantsProgress();
  caller_ = std::this_thread::get_id();
  stopped_.store(false, std::memory_order_relaxed);
  overflows_.store(0, std::memory_order_relaxed);
  last_ = 0;
  zipped_ = 0;
  merging_ = zipping_ = false;
  if (!on_) return;
  inputSize_ = in.Size();
  // The input is read for its format before the conversion reads its header.
  char head[64] = {};
  long n = in.ReadAt(0, head, sizeof head);
  std::string_view seen(head, n > 0 ? static_cast<size_t>(n) : 0);
  size_t at = seen.find("MThd");  // at 0, or inside a RIFF file's data chunk
  bool format1 = at != std::string_view::npos && at + 10 <= seen.size() && head[at + 9] == 1 &&
                 head[at + 8] == 0;
  readShare_ = format1                  ? kReadShareFormat1
               : c.settings.compression ? kReadShareZipped
                                        : kReadShareOnly;
}

void ProgressGauge::Read(int64_t end) {
  if (!on_ || std::this_thread::get_id() != caller_ || inputSize_ <= 0) return;
  Report(readShare_ * static_cast<double>(end) / static_cast<double>(inputSize_));
}

void ProgressGauge::Phase(PhaseLabel label) {
  to_.Phase(label);
  if (!on_) return;
  if (label == PhaseLabel::kMerge) {
    merging_ = true;
    mergeLength_ = static_cast<double>(std::max<uint32_t>(LengthField(c_->p1.songLength), 1));
    Report(kReadShareFormat1);
  } else if (label == PhaseLabel::kRetime) {
    merging_ = false;
    Report(kWorkEnd);
  } else if (label == PhaseLabel::kZipping && c_->MidiFormat != 1) {
    const Store* events = c_->storage.Get(Slot::kEvents);
    zipping_ = events != nullptr && events->Size() > 0;
    if (zipping_) zipPieces_ = static_cast<double>(events->Size()) / kPiece;
    Report(kReadShareZipped);
  }
}

bool ProgressGauge::AbortRequested() {
  // The merge's test: its clock goes from 0 to the song's length as the records are merged.
  if (on_ && merging_) {
    double merged = std::min(static_cast<double>(c_->clock.time) / mergeLength_, 1.0);
    Report(kReadShareFormat1 + (kWorkEnd - kReadShareFormat1) * merged);
  }
  return to_.AbortRequested() || Stopped();
}

void ProgressGauge::Tell(Notice what, std::string_view name) {
  if (what == Notice::kEventLengthOverflow) overflows_.fetch_add(1, std::memory_order_relaxed);
  to_.Tell(what, name);
}

void ProgressGauge::Idle() {
  to_.Idle();
  // After each piece of a format-0 file's compression.
  if (on_ && zipping_)
    Report(kReadShareZipped +
           (kWorkEnd - kReadShareZipped) * std::min(++zipped_ / zipPieces_, 1.0));
}

void ProgressGauge::Report(double fraction) {
  if (!on_ || Stopped()) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction < 1.0 ? fraction < last_ + kReportStep : last_ == 1.0) return;
  last_ = fraction;
  if (!to_.Progress(fraction)) stopped_.store(true, std::memory_order_relaxed);
}

long GaugedSource::ReadAt(int64_t offset, void* buf, size_t n) const {
  if (gauge_.Stopped()) {
    error_.store(ECANCELED, std::memory_order_relaxed);
    return -1;
  }
  long got = in_.ReadAt(offset, buf, n);
  if (got < 0) error_.store(in_.Error(), std::memory_order_relaxed);
  if (got > 0) gauge_.Read(offset + got);
  return got;
}

}  // namespace midifile
