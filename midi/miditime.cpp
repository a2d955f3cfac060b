/*
 * Turns MIDI tick counts into time in 1/1024-second units, and splits a time into hours, minutes,
 * seconds and frames. Both paths share the frame rate held in MidiTime: a frame-based division
 * sets it during tick conversion, and the clock split divides by it.
 */
#include "midi/miditime.h"

#include <cstdint>

namespace miditime {

// Any unlisted code, 25 included, falls back to 25 frames and is stored as 1. FrameLength is whole
// milliseconds, cut down: 1000 / 24 gives 41.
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
  // Guarantees nonzero divisors below.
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

namespace detail {

bool ConvertTicks(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo, int64_t& whole,
                  double& fraction) {
  if (division > 0) {
    // With division 480 and tempo 500000, 480 ticks make 0.5 s, so 512 units.
    double seconds = (static_cast<double>(ticks) * static_cast<double>(tempo)) /
                     (static_cast<double>(division) * 1000000.0);
    double units = seconds * 1024.0;
    // Tick counts 256 apart share a slot, the later overwriting the earlier, so the inputs are
    // stored too.
    MidiTime::CachedConversion& e = t.cache[ticks & 255];
    e.ticks = ticks;
    e.tempo = tempo;
    e.division = division;
    e.whole = WholeAtSixDecimals(units);
    e.fraction = units - static_cast<double>(e.whole);
    whole = e.whole;
    fraction = e.fraction;
    return true;
  }
  if (division == 0) return false;
  uint16_t word = static_cast<uint16_t>(division);
  // A negative division has its top bit set, so rate is 1 to 128, never zero.
  int rate = -static_cast<int>(static_cast<int8_t>(word >> 8));
  int perFrame = word & 0xFF;
  SetFrameRate(t, static_cast<uint16_t>(rate));
  // The frame rate has already changed here, but whole and fraction stay untouched.
  if (perFrame == 0) return false;
  double units = static_cast<double>(ticks) / (static_cast<double>(rate) * perFrame) * 1024.0;
  whole = WholeAtSixDecimals(units);
  fraction = units - static_cast<double>(whole);
  return true;
}

}  // namespace detail

}  // namespace miditime
