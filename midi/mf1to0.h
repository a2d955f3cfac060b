// The format-1 merge: phase 2 merges the track streams that phase 1 left in SONTRA.BIN by
// time into MF1TO0.BIN; phase 3 re-times the merged records from ticks into time units under
// the tempo map and writes the new SONTRA.BIN.
#pragma once

#include <cstdint>

#include "midi/conversion.h"

namespace mf1to0 {

// How the two phases pace themselves. The defaults are what the programs use; tests make the
// groups small (to merge in passes with few tracks) or turn the clock off (to know which
// record a key test comes before).
struct Tuning {
  // A key test (Esc, Tab) before the first record and then every this many records ...
  uint32_t pollRecords = 64;
  // ... and sooner once reading or writing has taken this long since the last one; 0: never.
  uint32_t pollMicros = 1000;
  // At most this many streams are merged at once. More tracks are merged in passes: groups of
  // them into streams appended to SONTRA.BIN, then those.
  uint32_t groupStreams = 1024;
};

// Returns 1 when both phases ran to their end, 0 when the user aborted with Esc or Tab or a
// work file failed (the message box has named it).
int MergeFormat1(midifile::Conversion& c);

// The two phases on their own, for tests and benchmarks.
int MergeTracks(midifile::Conversion& c, const Tuning& tuning = {});
int Retime(midifile::Conversion& c, const Tuning& tuning = {});

}  // namespace mf1to0
