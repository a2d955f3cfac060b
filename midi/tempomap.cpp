#include "midi/tempomap.h"

namespace midifile {

static void Digits(uint64_t v, char* out, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Decimal text to a number, as the runtime's conversion does: digits from the start, the
// first other character ends it.
static uint64_t Number(const char* in, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width && in[i] >= '0' && in[i] <= '9'; ++i) v = v * 10 + (in[i] - '0');
  return v;
}

int FormatTempoEntry(uint32_t tick, uint32_t tempo, char* out) {
  if (tick < 1000000) {
    Digits(tick, out, 6);
    Digits(tempo, out + 6, 10);
    return kTempoEntrySize;
  }
  out[0] = kWideTempoMark;
  Digits(tick, out + 1, 15);
  Digits(tempo, out + 16, 16);
  return kWideTempoEntrySize;
}

int ParseTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo) {
  if (in[0] == kWideTempoMark) return kWideTempoEntrySize;
  tick = static_cast<uint32_t>(Number(in, 6));
  tempo = static_cast<uint32_t>(Number(in + 6, 10));
  return kTempoEntrySize;
}

void ParseWideTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo) {
  tick = static_cast<uint32_t>(Number(in + 1, 15));
  tempo = static_cast<uint32_t>(Number(in + 16, 16));
}

}  // namespace midifile
