// The format-1 merge: phase 2 merges the track streams that phase 1 left in SONTRA.BIN by
// time into MF1TO0.BIN; phase 3 re-times the merged records from ticks into time units under
// the tempo map and writes the new SONTRA.BIN.
#pragma once

#include "midi/conversion.h"

namespace mf1to0 {

// Returns 1 when both phases ran to their end, 0 when the user aborted with Esc or Tab or a
// work file failed (the message box has named it).
int MergeFormat1(midifile::Conversion& c);

// The two phases on their own, for tests.
int MergeTracks(midifile::Conversion& c);
int Retime(midifile::Conversion& c);

}  // namespace mf1to0
