#include "midi/conversion.h"

#include <string>

namespace midifile {

void ReportFileFailure(Conversion& c, std::string_view what, std::string_view name) {
  // The message box holds 34 characters from its column 5.
  std::string text = std::string(what) + " " + std::string(name);
  if (text.size() > 34) text.resize(34);
  zolt::ShowMessage(c.z, text);
}

static void TwoDigits(int v, char* out) {
  if (v < 0) v = 0;
  out[0] = static_cast<char>('0' + (v / 10) % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void ShowClock(Conversion& c, uint32_t time) {
  Phase1& p = c.p1;
  if (p.shownClockTime == static_cast<int64_t>(time)) return;
  p.shownClockTime = time;
  miditime::MidiTime& t = c.time;
  miditime::ClockFromTime(t, time);
  const int16_t fields[4] = {t.ClockHours, t.ClockMinutes, t.ClockSeconds, t.ClockFrames};
  if (fields[0] == p.shownFields[0] && fields[1] == p.shownFields[1] &&
      fields[2] == p.shownFields[2] && fields[3] == p.shownFields[3])
    return;
  char text[11] = {0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0};
  for (int i = 0; i < 4; ++i) {
    p.shownFields[i] = fields[i];
    TwoDigits(fields[i], text + 3 * i);
  }
  zolt::PutText(c.z, 32, 4, std::string_view(text, sizeof text));
}

}  // namespace midifile
