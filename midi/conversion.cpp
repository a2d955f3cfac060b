#include "midi/conversion.h"

#include <string>

#include "midi/records.h"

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
  c.z.phaseLineEnd = 0;  // the prompt's cleared window holds nothing there
}

void ReportFileFailure(Conversion& c, std::string_view what, std::string_view name) {
  FlushClock(c);
  zolt::ShowFileFailure(c.z, what, name);
}

void ResetClockDisplay(Conversion& c) {
  FlushClock(c);
  for (int16_t& f : c.clock.fields) f = -1;
}

void FlushClock(Conversion& c) {
  ClockLine& k = c.clock;
  if (!k.pending) return;
  k.pending = false;
  miditime::MidiTime& t = c.time;
  miditime::ClockFromTime(t, k.time);
  const int16_t fields[4] = {t.ClockHours, t.ClockMinutes, t.ClockSeconds, t.ClockFrames};
  if (k.fields[0] < 0) {
    char text[11] = {0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0};
    for (int i = 0; i < 4; ++i) {
      k.fields[i] = fields[i];
      WriteDigits(static_cast<uint64_t>(fields[i]), text + 3 * i, 2);
    }
    zolt::PutText(c.z, 32, 4, std::string_view(text, sizeof text));
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (fields[i] == k.fields[i]) continue;
    k.fields[i] = fields[i];
    char two[2];
    WriteDigits(static_cast<uint64_t>(fields[i]), two, 2);
    zolt::PutText(c.z, 32 + 3 * i, 4, std::string_view(two, 2));
  }
}

}  // namespace midifile
