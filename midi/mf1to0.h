// The format-1 merge: phase 2 merges the track streams that phase 1 left in SONTRA.BIN by
// time into MF1TO0.BIN; phase 3 re-times the merged records from ticks into time units under
// the tempo map and writes the new SONTRA.BIN. Phase 3 takes the merged records as the merge
// writes them, and can hand the new file on to the compressor the same way, so the data
// crosses the disk once each way.
#pragma once

#include <cstdint>

#include "midi/conversion.h"
#include "midi/pipeline.h"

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
  // With three threads or more the streams are merged in time ranges side by side, one pass
  // at any number of streams: ranges of about this many bytes (and at least four for every
  // thread of the merge), found from a sample of each stream's ticks every sampleBytes.
  uint32_t rangeBytes = 512u << 10;
  uint32_t sampleBytes = 4u << 10;
  // Where no clock is shown on the way, the last level is merged a window of ticks at a time,
  // sorted; tests set this to have it so with a clock too.
  bool sortedAlways = false;
};

// Both phases. Returns 1 when they ran to their end: SONTRA.BIN then holds the re-timed
// file, and `compressed`, when given, has taken its bytes (the length field at its start
// still six zeros: the caller has the song length in c.time.EventTime). Returns 0 when the
// user aborted with Esc or Tab (SONTRA.BIN as phase 1 left it, MF1TO0.BIN with the records
// merged so far) or a work file failed (the host has been told). With c.threads of 2 or more,
// phase 3 runs on a thread of its own, and with 3 or more the compressor on another; the
// keys, the clock and every other call of the host stay on the calling thread.
int MergeFormat1(midifile::Conversion& c, pipeline::Sink* compressed = nullptr,
                 const Tuning& tuning = {});

// Phase 2 alone, for tests and benchmarks.
int MergeTracks(midifile::Conversion& c, const Tuning& tuning = {});

}  // namespace mf1to0
