// What a conversion tells and asks the one it works for: its progress, the one question it
// has, whether to stop, and what the user must hear of. The interactive programs show all of
// it on their main window; the command-line tool and the library report it their own way. The
// conversion itself knows nothing of screens, and says nothing in words: what it tells is a
// notice, and the texts are its callers'.
#pragma once

#include <cstdint>
#include <string_view>

#include "midi/diagnostics.h"

namespace midifile {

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

// What a conversion tells the user; the name, where there is one, is the file it is about.
enum class Notice : uint8_t {
  kCannotCreate,         // a file could not be created
  kCannotRead,           // ... or read
  kCannotWrite,          // ... or written (or given its name)
  kNotMidi,              // the input does not begin with a MIDI header
  kFormatNotSupported,   // a format above 1
  kIncomplete,           // the merge stopped
  kEventLengthOverflow,  // a record of more than 255 bytes (a warning: the work goes on)
  kOutOfMemory,          // memory ran out
};

class Host {
 public:
  virtual ~Host() = default;
  // A conversion begins.
  virtual void ConversionStart() {}
  // Phase 1 begins: its clock heading.
  virtual void ClockHeading() {}
  // The clock at a time of the song; ClockRestart says that the next one starts a new line.
  virtual void Clock(const ClockFields& /*clock*/) {}
  // Whether the clock is shown at all: a host that shows none spares phase 1 of a format-1
  // file the clock's sums at every event.
  virtual bool ShowsClock() const { return false; }
  virtual void ClockRestart() {}
  // Phase 1 of a format-1 file: the track being read (0 after the header) of count.
  virtual void TrackLine(int /*index*/, int /*count*/) {}
  virtual void Phase(PhaseLabel /*label*/) {}
  // The first system exclusive of a conversion whose settings say to ask: true drops them all.
  virtual bool FilterSystemExclusives() { return false; }
  // Polled between units of the merge: true stops it.
  virtual bool AbortRequested() { return false; }
  // A failure (or warning) the user must see; the conversion goes on once this returns.
  virtual void Tell(Notice /*what*/, std::string_view /*name*/) {}
  // What the conversion found wrong in its input and what it made of it, each kind of each
  // track once with its count, in the order of the file; told at the end of the conversion
  // (complete or not), on the thread that runs it. Nothing here changes the output.
  virtual void Diagnose(const Diagnostic& /*d*/) {}
  // Long work with nothing new to show: a chance for a screen to keep up.
  virtual void Idle() {}
  // Whether the host wants to hear how far the conversion has come, through Progress.
  virtual bool WantsProgress() const { return false; }
  // How far the conversion has come, a fraction that rises to 1 (1 once it is complete); at
  // most about a thousand times a conversion, each time more than the last, on the thread
  // that runs the conversion. False asks it to stop: no more calls come, and the conversion
  // ends as stopped (within a few milliseconds, except while a format-0 file is compressed).
  virtual bool Progress(double /*fraction*/) { return true; }
};

}  // namespace midifile
