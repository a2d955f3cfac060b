/*
 * Turns a tick and a tempo into a fixed-width digit entry and back, the length returned by the
 * first parse telling whether the wide parse is still needed.
 */
#include "midi/tempomap.h"

#include "midi/records.h"

namespace midifile {

int FormatTempoEntry(uint32_t tick, uint32_t tempo, char* out) {
  if (tick < 1000000) {
    WriteDigits(tick, out, 6);
    // Ten digits hold any uint32_t, up to 4294967295.
    WriteDigits(tempo, out + 6, 10);
    return kTempoEntrySize;
  }
  out[0] = kWideTempoMark;
  WriteDigits(tick, out + 1, 15);
  WriteDigits(tempo, out + 16, 16);
  return kWideTempoEntrySize;
}

int ParseTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo) {
  // Tick and tempo are left untouched here.
  if (in[0] == kWideTempoMark) return kWideTempoEntrySize;
  tick = static_cast<uint32_t>(ReadDigits(in, 6));
  tempo = static_cast<uint32_t>(ReadDigits(in + 6, 10));
  return kTempoEntrySize;
}

void ParseWideTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo) {
  tick = static_cast<uint32_t>(ReadDigits(in + 1, 15));
  tempo = static_cast<uint32_t>(ReadDigits(in + 16, 16));
}

}  // namespace midifile
