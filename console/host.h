// What a conversion tells and asks the one it works for: its progress, the one question it
// has, whether to stop, and the failures the user must see. The interactive programs show all
// of it on their main window (ConsoleHost); the command-line tool reports it its own way. The
// conversion itself knows nothing of screens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/zolt.h"

namespace zolt {

// The labels of the phase line, in the order a conversion shows them.
enum class PhaseLabel {
  kMerge,    // " PHASE 2/3 "
  kRetime,   // "PHASE 3/3"
  kCleared,  // the merge is over or stopped: the line is blanked
  kZipping,  // " ZIPPING  "
  kComplete  // "COMPLETE !"
};

// The progress clock: hours, minutes, seconds and frames.
struct ClockFields {
  int16_t hours = 0, minutes = 0, seconds = 0, frames = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // A conversion begins (what was said before is forgotten).
  void Start() {
    lastSaid_.clear();
    ConversionStart();
  }
  virtual void ConversionStart() {}
  // Phase 1 begins: its clock heading.
  virtual void ClockHeading() {}
  // The clock at a time of the song; ClockRestart says that the next one starts a new line.
  virtual void Clock(const ClockFields& /*clock*/) {}
  virtual void ClockRestart() {}
  // Phase 1 of a format-1 file: the track being read (0 after the header) of count.
  virtual void TrackLine(int /*index*/, int /*count*/) {}
  virtual void Phase(PhaseLabel /*label*/) {}
  // The first system exclusive of a conversion: true drops them all.
  virtual bool FilterSystemExclusives() { return false; }
  // Polled between units of the merge: true stops it.
  virtual bool AbortRequested() { return false; }
  // A failure (or warning) the user must see; the conversion goes on once this returns. The
  // conversion calls Say, which keeps the text as the last said (a failure's reason).
  virtual void Message(std::string_view /*text*/) {}
  void Say(std::string_view text) {
    lastSaid_ = text;
    Message(text);
  }
  const std::string& LastSaid() const { return lastSaid_; }
  // Long work with nothing new to show: a chance for a screen to keep up.
  virtual void Idle() {}

 private:
  std::string lastSaid_;
};

// The interactive programs' host: the main window's clock (column 32, rows 3 and 4), the
// phase line (row 5), the yes/no question and the message box, Esc and Tab.
class ConsoleHost : public Host {
 public:
  explicit ConsoleHost(Zolt& z) : z_(z) {}

  void ConversionStart() override;
  void ClockHeading() override;
  void Clock(const ClockFields& clock) override;
  void ClockRestart() override { shown_[0] = -1; }
  void TrackLine(int index, int count) override;
  void Phase(PhaseLabel label) override;
  bool FilterSystemExclusives() override;
  bool AbortRequested() override;
  void Message(std::string_view text) override;
  void Idle() override { z_.con->Idle(); }

 private:
  Zolt& z_;
  // The four fields the clock line shows, so that unchanged ones are not written again; -1:
  // the line is to be written whole.
  int16_t shown_[4] = {-1, -1, -1, -1};
};

}  // namespace zolt
