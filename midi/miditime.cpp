#include "midi/miditime.h"

#include <cstdint>

namespace miditime {

void SetFrameRate(MidiTime& t, uint16_t code) {
  switch (code) {
    case 0:
    case 24:
      t.FrameRate = 24;
      t.FrameLength = 41;
      t.FrameRateCode = code;
      break;
    case 2:
    case 29:
      t.FrameRate = 29;
      t.FrameLength = 33;
      t.FrameRateCode = code;
      break;
    case 3:
    case 30:
      t.FrameRate = 30;
      t.FrameLength = 33;
      t.FrameRateCode = code;
      break;
    default:
      t.FrameRate = 25;
      t.FrameLength = 40;
      t.FrameRateCode = 1;
      break;
  }
}

void ClockFromTime(MidiTime& t, uint32_t time) {
  if (t.FrameRate < 1 || t.FrameLength < 1) SetFrameRate(t, t.FrameRateCode);
  uint32_t frames = time / static_cast<uint32_t>(t.FrameLength);
  uint32_t rate = static_cast<uint32_t>(t.FrameRate);
  t.ClockFrames = static_cast<int16_t>(frames % rate);
  uint32_t s = frames / rate;
  t.ClockSeconds = static_cast<int16_t>(s % 60);
  uint32_t m = s / 60;
  t.ClockMinutes = static_cast<int16_t>(m % 60);
  uint32_t h = m / 60;
  t.ClockHours = static_cast<int16_t>(h % 60);
}

int64_t WholeAtSixDecimals(double x) {
  if (!(x >= 0.0)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  // Truncation is the floor here, and x - floor(x) is exact. "%f" rounds the exact value to
  // nearest at six places; no double lies exactly on a half-way point k + 0.9999995, and
  // 0.9999995 as a double is the nearest double above that point, so ">=" against it decides
  // exactly as the rounding does.
  int64_t whole = static_cast<int64_t>(x);
  if (x - static_cast<double>(whole) >= 0.9999995) ++whole;
  return whole;
}

int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo,
                    double& remainder) {
  int64_t whole;
  double fraction;
  if (division > 0) {
    MidiTime::CachedConversion& e = t.cache[ticks & 255];
    if (e.division != division || e.ticks != ticks || e.tempo != tempo) {
      double seconds = (static_cast<double>(ticks) * static_cast<double>(tempo)) /
                       (static_cast<double>(division) * 1000000.0);
      double units = seconds * 1024.0;
      e.ticks = ticks;
      e.tempo = tempo;
      e.division = division;
      e.whole = WholeAtSixDecimals(units);
      e.fraction = units - static_cast<double>(e.whole);
    }
    whole = e.whole;
    fraction = e.fraction;
  } else {
    if (division == 0) return 0;
    uint16_t word = static_cast<uint16_t>(division);
    int rate = -static_cast<int>(static_cast<int8_t>(word >> 8));
    int perFrame = word & 0xFF;
    SetFrameRate(t, static_cast<uint16_t>(rate));
    if (perFrame == 0) return 0;
    double units = static_cast<double>(ticks) / (static_cast<double>(rate) * perFrame) * 1024.0;
    whole = WholeAtSixDecimals(units);
    fraction = units - static_cast<double>(whole);
  }
  remainder += fraction;
  int64_t carry = WholeAtSixDecimals(remainder);
  if (carry > 0) {
    whole += carry;
    remainder -= static_cast<double>(carry);
  }
  // Results beyond 31 bits are outside the design; keep them defined (wrap).
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

}  // namespace miditime
