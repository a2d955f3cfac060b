// What a conversion tells and asks the one it works for: its progress, the one question it
// has, whether to stop, and the failures the user must see. The interactive programs show all
// of it on their main window (ConsoleHost); the command-line tool reports it its own way. The
// conversion itself knows nothing of screens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/zolt.h"
#include "midi/host.h"

namespace zolt {

using midifile::ClockFields;
using midifile::Host;
using midifile::Notice;
using midifile::PhaseLabel;

// The programs' text for a notice ("Cannot write X.SNT", "X.MID is not a MIDI file").
std::string NoticeText(Notice what, std::string_view name);

// The interactive programs' host: the main window's clock (column 32, rows 3 and 4), the
// phase line (row 5), the yes/no question and the message box, Esc and Tab.
class ConsoleHost : public Host {
 public:
  explicit ConsoleHost(Zolt& z) : z_(z) {}

  void ConversionStart() override;
  void ClockHeading() override;
  void Clock(const ClockFields& clock) override;
  bool ShowsClock() const override { return true; }
  void ClockRestart() override { shown_[0] = -1; }
  void TrackLine(int index, int count) override;
  void Phase(PhaseLabel label) override;
  bool FilterSystemExclusives() override;
  bool AbortRequested() override;
  void Tell(Notice what, std::string_view name) override;
  void Idle() override { z_.con->Idle(); }

 private:
  Zolt& z_;
  // The four fields the clock line shows, so that unchanged ones are not written again; -1:
  // the line is to be written whole.
  int16_t shown_[4] = {-1, -1, -1, -1};
};

}  // namespace zolt
