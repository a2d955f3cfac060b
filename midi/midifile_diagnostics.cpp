// What phase 1 tells of its input beside the reading: the diagnostics noted where the reader
// meets them, and what the merge will drop of a track whose ticks pass 2^32 - 2, measured from
// the event store once the reading is done. Apart from the encoder, so that nothing here sits
// among the steps every event takes.
#include <algorithm>
#include <vector>

#include "midi/mf1to0_internal.h"
#include "midi/midifile_internal.h"
#include "midi/records.h"

namespace midifile::detail {

void Diagnose(Conversion& c, DiagnosticKind kind, bool inTrack, int64_t offset, uint64_t a,
              uint64_t b) {
  Diagnostic d;
  d.kind = kind;
  d.track = inTrack ? c.p1.chunksRead : 0;
  d.offset = offset;
  if (inTrack) d.tick = c.reader.trackTime;
  d.a = a;
  d.b = b;
  c.diagnostics.Add(d);
}

void CountAfterEnd(Conversion& c) {
  ++c.p1.afterEnd;
}

void MeasureTicksOverflow(Conversion& c) {
  const std::vector<int64_t>& ends = c.p1.trackEnds;
  Store& events = *c.OutputFile;
  const int64_t size = events.Size();
  auto measure = [&](Diagnostic& d) {
    // The track's records, as the merge takes them.
    const size_t k = static_cast<size_t>(d.track - 1);
    if (d.track < 1 || k >= ends.size()) return false;
    int64_t at = k == 0 ? kHeaderSize : ends[k - 1];
    const int64_t end = std::min(ends[k], size);
    uint32_t last = 0;
    uint8_t head[kRecordHeadSize];
    for (; end - at >= kRecordHeadSize; at += kRecordHeadSize + head[3]) {
      if (events.ReadAt(at, head, sizeof head) != sizeof head) return false;
      const uint64_t t = mf1to0::detail::Unwrap(UnpackTime24(head), last);
      if (t >= mf1to0::detail::kNoTime) break;
      last = static_cast<uint32_t>(t);
    }
    if (end - at < kRecordHeadSize) return false;  // nothing dropped after all
    d.tick = last;
    for (d.a = 0, d.b = 0; end - at >= kRecordHeadSize; at += kRecordHeadSize + head[3]) {
      if (events.ReadAt(at, head, sizeof head) != sizeof head) break;
      ++d.a;
      d.b += head[3];
    }
    return true;
  };
  c.diagnostics.EraseIf(
      [&](Diagnostic& d) { return d.kind == DiagnosticKind::kTicksOverflow && !measure(d); });
}

}  // namespace midifile::detail
