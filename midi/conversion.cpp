#include "midi/conversion.h"

#include <string>

namespace midifile {

void StartConversion(Conversion& c) {
  c.MidiFormat = 0;
  c.division = 96;
  c.tempo = 500000;
  c.InputFile.Close();
  c.OutputFile.Close();
  c.TempoFile.Close();
  c.time = miditime::MidiTime{};
  c.reader = Reader{};
  c.p1 = Phase1{};
  c.clock = ClockLine{};
  c.z.fill = 0;
  c.host.Start();
}

void Tell(Conversion& c, std::string_view text) {
  FlushClock(c);
  c.host.Say(text);
}

void ReportFileFailure(Conversion& c, std::string_view what, std::string_view name) {
  Tell(c, std::string(what) + " " + std::string(name));
}

void ResetClockDisplay(Conversion& c) {
  FlushClock(c);
  c.host.ClockRestart();
}

void FlushClock(Conversion& c) {
  ClockLine& k = c.clock;
  if (!k.pending) return;
  k.pending = false;
  miditime::MidiTime& t = c.time;
  miditime::ClockFromTime(t, k.time);
  c.host.Clock(zolt::ClockFields{t.ClockHours, t.ClockMinutes, t.ClockSeconds, t.ClockFrames});
}

}  // namespace midifile
