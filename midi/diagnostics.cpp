/*
 * Folds repeated findings into the first entry of their kind and track through two index tables,
 * without searching; tracks met as 1, 2, 1 leave track 1 with two entries.
 */
#include "midi/diagnostics.h"

namespace midifile {

void Diagnostics::Add(const Diagnostic& d) {
  if (d.track != 0 && d.track != track_) {
    track_ = d.track;
    inTrack_ = Unset();
  }
  int32_t& at = (d.track == 0 ? whole_ : inTrack_)[static_cast<size_t>(d.kind)];
  if (at >= 0) {
    Diagnostic& first = list_[static_cast<size_t>(at)];
    first.count += d.count;
    // What the kind sums, beside the count.
    if (d.kind == DiagnosticKind::kTicksOverflow || d.kind == DiagnosticKind::kAfterLastNote) {
      first.a += d.a;
      first.b += d.b;
    }
    return;
  }
  // Set through the reference before the append, while the size is still the new entry's index.
  at = static_cast<int32_t>(list_.size());
  list_.push_back(d);
}

void Diagnostics::Take(const Diagnostics& from, int32_t track) {
  for (Diagnostic d : from.list_) {
    // Whole-file entries keep track 0.
    if (d.track != 0) d.track = track;
    Add(d);
  }
}

void Diagnostics::Clear() {
  list_.clear();
  whole_ = inTrack_ = Unset();
  track_ = 0;
}

}  // namespace midifile
