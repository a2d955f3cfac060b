/*
 * Pins down the arithmetic that turns MIDI ticks into time units of 1/1024 second, and time units
 * into hours, minutes, seconds and frames. Conversions run through a MidiTime, which carries the
 * fraction left by one call into the next and holds the frame rate that the clock reads. Results
 * therefore depend on the order of calls on one object, and tests start from a fresh one. The
 * rounding step is also tested alone, with printf as the reference.
 */
#include "midi/miditime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using miditime::MidiTime;
using miditime::TicksToTime;

TEST(TicksToTime, Examples) {
  struct Case {
    uint32_t ticks;
    int16_t division;
    uint32_t tempo;
    int32_t want;
  };
  const Case cases[] = {
      {96, 96, 500000, 512}, {48, 96, 500000, 256}, {480, 480, 600000, 614}, {1, 96, 500000, 5},
      {3, 96, 500000, 16},   {0, 96, 500000, 0},    {96, 96, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh object per case keeps one case's fraction out of the next: 480 ticks at 480 and
    // 600000 make 614.4 units, and the 0.4 would otherwise carry on.
    MidiTime t;
    EXPECT_EQ(TicksToTime(t, c.ticks, c.division, c.tempo), c.want)
        << c.ticks << " ticks, division " << c.division << ", tempo " << c.tempo;
  }
}

// One tick is 5.333 units. The fractions 0.333 and 0.667 are carried, so the third call reaches 16
// in total and returns 6, leaving nothing but floating-point residue.
TEST(TicksToTime, CarriesTheRemainder) {
  MidiTime t;
  EXPECT_EQ(TicksToTime(t, 1, 96, 500000), 5);
  EXPECT_EQ(TicksToTime(t, 1, 96, 500000), 5);
  EXPECT_EQ(TicksToTime(t, 1, 96, 500000), 6);
  EXPECT_NEAR(t.TimeRemainder, 0.0, 1e-9);
}

// With a remainder passed in, the carry goes there and the object's own must stay exactly zero, so
// separate streams can share one MidiTime without mixing their fractions.
TEST(TicksToTime, CallerChoosesTheRemainder) {
  MidiTime t;
  double own = 0.0;
  EXPECT_EQ(TicksToTime(t, 1, 96, 500000, own), 5);
  EXPECT_EQ(TicksToTime(t, 1, 96, 500000, own), 5);
  EXPECT_EQ(t.TimeRemainder, 0.0);
  EXPECT_NEAR(own, 0.666667, 1e-6);
}

// The high byte is the negative frame rate and the low byte the ticks per frame: 0xE728 is -25 and
// 40, so 1000 ticks make one second. Tempo plays no part, which the second call shows by passing
// 0.
TEST(TicksToTime, SmpteDivisionSetsTheClock) {
  MidiTime t;
  EXPECT_EQ(TicksToTime(t, 1000, static_cast<int16_t>(0xE728), 500000), 1024);
  EXPECT_EQ(t.FrameRate, 25);
  EXPECT_EQ(TicksToTime(t, 96, static_cast<int16_t>(0xE804), 0), 1024);
  EXPECT_EQ(t.FrameRate, 24);
}

TEST(TicksToTime, ZeroDivisionsGiveZeroAndKeepTheRemainder) {
  MidiTime t;
  t.TimeRemainder = 0.25;
  EXPECT_EQ(TicksToTime(t, 1000, 0, 500000), 0);
  EXPECT_EQ(TicksToTime(t, 1000, static_cast<int16_t>(0xE700), 500000), 0);
  EXPECT_EQ(t.TimeRemainder, 0.25);
}

// Far beyond the design's range the result is the low 32 bits of the whole units, and the
// remainder stays a fraction.
TEST(TicksToTime, ExtremeValuesWrapToTheirLow32Bits) {
  MidiTime t;
  // (2^32 - 1)^2 x 1024 / 10^6 = 18,889,465,922,682,487.8 units, which a double holds to
  // within a few units: 2,186,378,871 once wrapped.
  int32_t most = TicksToTime(t, 0xFFFFFFFFu, 1, 0xFFFFFFFFu);
  // Read as unsigned, because the wrapped value is above 2^31 and negative as an int32_t.
  EXPECT_NEAR(static_cast<double>(static_cast<uint32_t>(most)), 2186378871.0, 4.0);
  EXPECT_GE(t.TimeRemainder, 0.0);
  EXPECT_LT(t.TimeRemainder, 1.0);
  // SMPTE at 128 frames (no rate the clock knows: it runs at 25) of one tick: 2^32 - 1 ticks
  // are 8 x (2^32 - 1) units exactly, 0xFFFFFFF8 once wrapped.
  MidiTime smpte;
  EXPECT_EQ(TicksToTime(smpte, 0xFFFFFFFFu, static_cast<int16_t>(0x8001), 0),
            static_cast<int32_t>(0xFFFFFFF8u));
  EXPECT_EQ(smpte.FrameRate, 25);
  EXPECT_EQ(smpte.TimeRemainder, 0.0);
}

// The whole part after rounding to six places must agree with "%f".
static int64_t WholeByPrintf(double x) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", x);
  // strtoll stops at the decimal point, leaving the whole part of the already rounded text.
  return std::strtoll(buf, nullptr, 10);
}

TEST(WholeAtSixDecimals, AgreesWithPrintfOnHardValues) {
  // Neighbouring doubles on both sides of the point where six decimals round up, and values around
  // 2^52, from where a double has no fraction.
  const double hard[] = {0.0,
                         0.9999995,
                         std::nextafter(0.9999995, 0.0),
                         std::nextafter(0.9999995, 2.0),
                         0.99999949999999,
                         0.9999994999999999,
                         1.9999995,
                         std::nextafter(1.9999995, 0.0),
                         5.333333333333333,
                         614.4,
                         1023.9999995,
                         std::nextafter(1023.9999995, 0.0),
                         4503599627370495.5,
                         4503599627370496.0,
                         1e15 + 0.9999995,
                         123456.9999996,
                         123456.9999994};
  for (double x : hard) EXPECT_EQ(miditime::WholeAtSixDecimals(x), WholeByPrintf(x)) << x;
}

TEST(WholeAtSixDecimals, AgreesWithPrintfOnARandomSample) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<uint32_t> u32;
  std::uniform_int_distribution<int> div(1, 32767);
  int mismatches = 0;
  for (int i = 0; i < 300000; ++i) {
    // Values as TicksToTime forms them, plus values close under a whole number.
    uint32_t ticks = u32(rng) >> (u32(rng) % 32);
    uint32_t tempo = u32(rng) >> (8 + u32(rng) % 24);
    double units = (static_cast<double>(ticks) * tempo) / (div(rng) * 1000000.0) * 1024.0;
    // Up to 0.000002 below a whole number; about a quarter of these lie close enough to round up
    // to it.
    double near = static_cast<double>(u32(rng) % 100000) + 1.0 - (u32(rng) % 2000) * 1e-9;
    // Counts every mismatch but prints just the first four.
    for (double x : {units, near})
      if (miditime::WholeAtSixDecimals(x) != WholeByPrintf(x) && ++mismatches < 5)
        ADD_FAILURE() << "mismatch at " << x;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SetFrameRate, Table) {
  struct Case {
    uint16_t code;
    int16_t rate;
    int32_t length;
    uint16_t stored;
  };
  // Unknown codes fall back to 25 frames, stored as 1, as is 25 itself. Rate 29 has the frame
  // length of 30, 33, not 1000 / 29 = 34.
  const Case cases[] = {{0, 24, 41, 0}, {24, 24, 41, 24},  {2, 29, 33, 2}, {29, 29, 33, 29},
                        {3, 30, 33, 3}, {30, 30, 33, 30},  {1, 25, 40, 1}, {25, 25, 40, 1},
                        {7, 25, 40, 1}, {65535, 25, 40, 1}};
  for (const Case& c : cases) {
    MidiTime t;
    miditime::SetFrameRate(t, c.code);
    EXPECT_EQ(t.FrameRate, c.rate) << c.code;
    EXPECT_EQ(t.FrameLength, c.length) << c.code;
    EXPECT_EQ(t.FrameRateCode, c.stored) << c.code;
  }
}

static std::string Clock(MidiTime& t, uint32_t time) {
  miditime::ClockFromTime(t, time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", t.ClockHours, t.ClockMinutes,
                t.ClockSeconds, t.ClockFrames);
  return buf;
}

// A clock second is rate times frame length: 25 x 40 = 1000 units, but 24 x 41 = 984. Hours wrap
// at 60, so 216000000 units show as zero.
TEST(ClockFromTime, Examples) {
  MidiTime t;
  miditime::SetFrameRate(t, 1);
  EXPECT_EQ(Clock(t, 999), "00:00:00:24");
  EXPECT_EQ(Clock(t, 1000), "00:00:01:00");
  EXPECT_EQ(Clock(t, 1024), "00:00:01:00");
  EXPECT_EQ(Clock(t, 3600000), "01:00:00:00");
  EXPECT_EQ(Clock(t, 216000000), "00:00:00:00");
  EXPECT_EQ(Clock(t, 4294967295u), "53:02:47:07");
  miditime::SetFrameRate(t, 24);
  EXPECT_EQ(Clock(t, 983), "00:00:00:23");
  EXPECT_EQ(Clock(t, 984), "00:00:01:00");
  MidiTime fresh;  // before any SetFrameRate: 24 frames per second
  EXPECT_EQ(Clock(fresh, 984), "00:00:01:00");
  EXPECT_EQ(fresh.FrameRate, 24);
}
