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
inline int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo,
                           double& remainder);
inline int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo) {
  return TicksToTime(t, ticks, division, tempo, t.TimeRemainder);
}

// The whole part of x once rounded to six decimal places, as printing x with "%f" gives it
// (for x >= 0; negative x gives 0). Computed without formatting: truncation is the floor
// here, and x - floor(x) is exact. "%f" rounds the exact value to nearest at six places; no
// double lies exactly on a half-way point k + 0.9999995, and 0.9999995 as a double is the
// nearest double above that point, so ">=" against it decides exactly as the rounding does.
inline int64_t WholeAtSixDecimals(double x) {
  if (!(x >= 0.0)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  int64_t whole = static_cast<int64_t>(x);
  if (x - static_cast<double>(whole) >= 0.9999995) ++whole;
  return whole;
}

namespace detail {
// Converts ticks that are not in the cache (or for an SMPTE division): the whole part and the
// fraction of the time units, before the remainder is applied. False: the result is 0 and
// the remainder stays (division 0, or SMPTE with 0 ticks per frame).
bool ConvertTicks(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo, int64_t& whole,
                  double& fraction);
}  // namespace detail

// TicksToTime before its result is cut to 32 bits: a song may outlast them.
inline int64_t TicksToUnits(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo,
                            double& remainder) {
  int64_t whole;
  double fraction;
  const MidiTime::CachedConversion& e = t.cache[ticks & 255];
  if (division > 0 && e.division == division && e.ticks == ticks && e.tempo == tempo) {
    whole = e.whole;
    fraction = e.fraction;
  } else if (!detail::ConvertTicks(t, ticks, division, tempo, whole, fraction)) {
    return 0;
  }
  remainder += fraction;
  // A carry needs a whole unit after rounding to six places: below 0.9999995 there is none.
  if (remainder >= 0.9999995) {
    int64_t carry = WholeAtSixDecimals(remainder);
    whole += carry;
    remainder -= static_cast<double>(carry);
  }
  return whole;
}

inline int32_t TicksToTime(MidiTime& t, uint32_t ticks, int16_t division, uint32_t tempo,
                           double& remainder) {
  // Results beyond 31 bits are outside the design; keep them defined (wrap).
  return static_cast<int32_t>(static_cast<uint32_t>(
      static_cast<uint64_t>(TicksToUnits(t, ticks, division, tempo, remainder))));
}

}  // namespace miditime
