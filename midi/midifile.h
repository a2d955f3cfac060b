// Phase 1: the Standard MIDI File reader and the encoder that turns its events into SONTRA
// records. A format-0 file becomes the finished SONTRA.BIN; a format-1 file becomes its tracks'
// records with tick times, one track after another, plus the tempo map TEMPO.BIN.
#pragma once

#include <cstdint>

#include "midi/conversion.h"

namespace midifile {

// Runs phase 1 over c.InputFile (open for binary reading; left open): a Standard MIDI File, or
// a RIFF file of form RMID whose data chunk holds one. Returns 1, or 0 when a work file could
// not be created or written (the message box has named it), or 0 with c.p1.inputFault set and
// nothing shown when the input is no MIDI file (then no work file is touched) or could not be
// read.
int ConvertPhase1(Conversion& c);

// Reader primitives, exposed for tests.
// Reads four bytes whole; the last of them when they spell text, else (or at the end) -1.
int ReadChunkType(Conversion& c, const char* text);
int ReadByte(Conversion& c);  // 0..255, or -1 at the end of the input
uint32_t Read32(Conversion& c);
uint16_t Read16(Conversion& c);
uint32_t ReadVarLength(Conversion& c);

}  // namespace midifile
