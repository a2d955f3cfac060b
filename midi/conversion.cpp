/*
 * Resets a conversion to its starting state and carries its notices, failures and clock times to
 * the host. A pending clock time is flushed before a message or a new clock line, so the host gets
 * them in order. FailWrite maps an errno to a failure kind, then goes through Fail to Tell.
 */
#include "midi/conversion.h"

#include <cerrno>
#include <string>

namespace midifile {

void StartConversion(Conversion& c, const Settings& settings) {
  c.settings = settings;
  c.MidiCompliancy = static_cast<int16_t>(settings.compliancy);
  c.clockEvery300Ticks = settings.earlier;
  c.MidiFormat = 0;
  c.division = 96;
  // 500000 microseconds per quarter note is 60000000 / 500000 = 120 beats a minute.
  c.tempo = 500000;
  c.OutputFile = nullptr;
  c.TempoFile = nullptr;
  c.songLength = 0;
  c.failure = Failure::kNone;
  c.failureError = 0;
  c.failureName.clear();
  c.time = miditime::MidiTime{};
  c.reader = Reader{};
  c.p1 = Phase1{};
  c.clock = ClockLine{};
  c.z.fill = 0;
  c.diagnostics.Clear();
  c.host.ConversionStart();
}

void Tell(Conversion& c, Notice what, std::string_view name) {
  FlushClock(c);
  c.host.Tell(what, name);
}

void Fail(Conversion& c, Failure kind, Notice what, std::string_view name, int error) {
  // A later failure is still told, but leaves the first one's kind, errno and name.
  if (c.failure == Failure::kNone) {
    c.failure = kind;
    c.failureError = error;
    c.failureName = name;
  }
  Tell(c, what, name);
}

Failure WriteFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return Failure::kNoSpace;
    case ENOMEM:
      return Failure::kNoMemory;
    default:
      return Failure::kCannotWrite;
  }
}

void FailWrite(Conversion& c, Notice what, std::string_view name, int error) {
  Fail(c, WriteFailure(error), what, name, error);
}

void ResetClockDisplay(Conversion& c) {
  FlushClock(c);
  c.host.ClockRestart();
}

void FlushClock(Conversion& c) {
  ClockLine& k = c.clock;
  if (!k.pending) return;
  // Cleared before the host is called, so a second flush without a new ShowClock does nothing.
  k.pending = false;
  miditime::MidiTime& t = c.time;
  miditime::ClockFromTime(t, k.time);
  c.host.Clock(ClockFields{t.ClockHours, t.ClockMinutes, t.ClockSeconds, t.ClockFrames});
}

}  // namespace midifile
