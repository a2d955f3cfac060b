#include "midi/conversion.h"

#include <string>

namespace midifile {

void ReportFileFailure(Conversion& c, std::string_view what, std::string_view name) {
  FlushClock(c);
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

void ResetClockDisplay(Conversion& c) {
  FlushClock(c);
  c.p1.frameStart = 1;
  c.p1.frameEnd = 0;
  for (int16_t& f : c.p1.shownFields) f = -1;
}

void FlushClock(Conversion& c) {
  Phase1& p = c.p1;
  if (!p.clockPending) return;
  p.clockPending = false;
  uint32_t time = p.clockTime;
  // The text depends on the frame alone: within the frame shown there is nothing to do.
  miditime::MidiTime& t = c.time;
  if (time >= p.frameStart && time < p.frameEnd && t.FrameLength == p.frameLength) return;
  if (t.FrameRate >= 1 && t.FrameLength >= 1 && t.FrameLength == p.frameLength &&
      p.shownFields[0] >= 0) {
    // A later frame of the same second: only the frames field changes.
    int64_t frame = time / static_cast<uint32_t>(t.FrameLength);
    int64_t inSecond = frame - p.secondFirstFrame;
    if (inSecond >= 0 && inSecond < t.FrameRate) {
      p.frameStart = frame * t.FrameLength;
      p.frameEnd = p.frameStart + t.FrameLength;
      int16_t frames = static_cast<int16_t>(inSecond);
      if (frames != p.shownFields[3]) {
        p.shownFields[3] = frames;
        char two[2];
        TwoDigits(frames, two);
        zolt::PutText(c.z, 41, 4, std::string_view(two, 2));
      }
      return;
    }
  }
  miditime::ClockFromTime(t, time);
  int64_t frame = time / static_cast<uint32_t>(t.FrameLength);
  p.frameStart = frame * t.FrameLength;
  p.frameEnd = p.frameStart + t.FrameLength;
  p.frameLength = t.FrameLength;
  p.secondFirstFrame = frame - t.ClockFrames;
  const int16_t fields[4] = {t.ClockHours, t.ClockMinutes, t.ClockSeconds, t.ClockFrames};
  if (p.shownFields[0] < 0) {
    char text[11] = {0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0};
    for (int i = 0; i < 4; ++i) {
      p.shownFields[i] = fields[i];
      TwoDigits(fields[i], text + 3 * i);
    }
    zolt::PutText(c.z, 32, 4, std::string_view(text, sizeof text));
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (fields[i] == p.shownFields[i]) continue;
    p.shownFields[i] = fields[i];
    char two[2];
    TwoDigits(fields[i], two);
    zolt::PutText(c.z, 32 + 3 * i, 4, std::string_view(two, 2));
  }
}

}  // namespace midifile
