/*
 * Draws a conversion's progress on the main window and passes its question and notices to the
 * message box. Clock compares each time field with shown_, the values last drawn, and a negative
 * first entry makes it write the whole line. Track lines and phase labels share one row through
 * PutPhaseText, which tracks in z_.phaseLineEnd how far that row was written. ConversionStart
 * resets both, so it has to run before the first clock or label of a conversion.
 */
#include <cstdio>

#include "console/host.h"
#include "console/layout.h"

namespace zolt {

namespace {

// Keeps the last two decimal digits, so 123 gives "23". Needs v >= 0, as a negative remainder
// would give characters below '0', and adds no terminator.
void TwoDigits(int v, char* out) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void ConsoleHost::ConversionStart() {
  z_.phaseLineEnd = 0;  // the prompt's cleared window holds nothing there
  shown_[0] = -1;
}

void ConsoleHost::ClockHeading() {
  PutText(z_, layout::kClockHeading.col, layout::kClockHeading.row, "HH:MM:SS:FF");
}

void ConsoleHost::Clock(const ClockFields& clock) {
  const int16_t fields[4] = {clock.hours, clock.minutes, clock.seconds, clock.frames};
  if (shown_[0] < 0) {
    char text[11] = {0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0};
    for (int i = 0; i < 4; ++i) {
      shown_[i] = fields[i];
      // Three characters per field step over the colon: field 2 fills text[6] and text[7].
      TwoDigits(fields[i], text + 3 * i);
    }
    PutText(z_, layout::kClock.col, layout::kClock.row, std::string_view(text, sizeof text));
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (fields[i] == shown_[i]) continue;
    shown_[i] = fields[i];
    char two[2];
    TwoDigits(fields[i], two);
    PutText(z_, layout::kClock.col + 3 * i, layout::kClock.row, std::string_view(two, 2));
  }
}

void ConsoleHost::TrackLine(int index, int count) {
  char text[32];
  std::snprintf(text, sizeof text, "Track %02d/%02d", index, count);
  PutPhaseText(z_, layout::kTrackLineCol, text);
}

void ConsoleHost::Phase(PhaseLabel label) {
  switch (label) {
    case PhaseLabel::kMerge:
      // The leading blank wipes the T of "Track" in column 32, which labels starting at column 33
      // leave alone.
      PutPhaseText(z_, layout::kTrackLineCol, " PHASE 2/3 ");
      break;
    case PhaseLabel::kRetime:
      PutPhaseText(z_, layout::kPhaseLabelCol, "PHASE 3/3");
      break;
    case PhaseLabel::kCleared:
      PutPhaseText(z_, layout::kTrackLineCol, "            ");
      break;
    case PhaseLabel::kZipping:
      PutPhaseText(z_, layout::kPhaseLabelCol, " ZIPPING  ");
      break;
    case PhaseLabel::kComplete:
      PutPhaseText(z_, layout::kPhaseLabelCol, "COMPLETE !");
      break;
  }
}

bool ConsoleHost::FilterSystemExclusives() {
  return AskYesNo(z_, "Filter System Exclusives ?") == 1;
}

bool ConsoleHost::AbortRequested() {
  // Tested first so that a running conversion doesn't stop to wait in ReadKey. A key other than
  // Esc or Tab is consumed and ignored.
  if (!z_.con->KeyWaiting()) return false;
  int k = z_.con->ReadKey();
  return k == platform::key::kEsc || k == platform::key::kTab;
}

std::string NoticeText(Notice what, std::string_view name) {
  const std::string n(name);
  switch (what) {
    case Notice::kCannotCreate:
      return "Cannot create " + n;
    case Notice::kCannotRead:
      return "Cannot read " + n;
    case Notice::kCannotWrite:
      return "Cannot write " + n;
    case Notice::kNotMidi:
      return n + " is not a MIDI file";
    case Notice::kFormatNotSupported:
      return "MIDI format not supported !";
    case Notice::kIncomplete:
      return "SONTRA Conversion Incomplete !";
    case Notice::kEventLengthOverflow:
      return "Event Length Overflow";
    case Notice::kOutOfMemory:
      return "Out of memory";
  }
  return n;
}

void ConsoleHost::Tell(Notice what, std::string_view name) {
  ShowFittedMessage(z_, NoticeText(what, name));
}

}  // namespace zolt
