// Ticks to time units (1/1024 second) under a division and a tempo, with a carried remainder,
// and the HH:MM:SS:FF progress clock.
#pragma once

#include <cstdint>

namespace miditime {

struct MidiTime {
  int32_t EventTime = 0;  // running time of the record being gathered; owned by its users
  int16_t ClockHours = 0, ClockMinutes = 0, ClockSeconds = 0, ClockFrames = 0;
  int16_t FrameRate = 0;       // 24, 25, 29 or 30; 0 until first set
  uint16_t FrameRateCode = 0;  // as stored by SetFrameRate
  int32_t FrameLength = 0;     // one clock frame in time units: 41, 40 or 33; 0 until first set
  double TimeRemainder = 0.0;  // the fraction not yet returned by TicksToTime

  // Conversions already made, by tick count: files repeat the same few deltas, and a hit
  // gives the very same whole part and fraction as converting again.
  struct CachedConversion {
    uint32_t ticks = 0, tempo = 0;
    int16_t division = 0;  // 0: empty
    int64_t whole = 0;
    double fraction = 0.0;
  };
  CachedConversion cache[256];
};

// Sets the clock's frame rate from a code: 0/24 -> 24 fps, 2/29 -> 29, 3/30 -> 30, anything
// else -> 25 (stored as code 1).
void SetFrameRate(MidiTime& t, uint16_t code);

// Fills the four clock fields from a time in units (taken as unsigned). Hours wrap at 60.
void ClockFromTime(MidiTime& t, uint32_t time);

// Converts a tick count into whole time units, carrying the fraction in `remainder`. A
// negative division is SMPTE (and sets the clock's frame rate). Division 0, or SMPTE with 0
// ticks per frame, gives 0 and leaves the remainder as it was.
int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo,
                    double& remainder);
inline int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo) {
  return TicksToTime(t, ticks, division, tempo, t.TimeRemainder);
}

// The whole part of x once rounded to six decimal places, as printing x with "%f" gives it
// (for x >= 0; negative x gives 0). Computed without formatting.
int64_t WholeAtSixDecimals(double x);

}  // namespace miditime
