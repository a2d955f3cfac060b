// Phase 1: the Standard MIDI File reader and the encoder that turns its events into SONTRA
// records. A format-0 file becomes the finished SONTRA.BIN; a format-1 file becomes its tracks'
// records with tick times, one track after another, plus the tempo map TEMPO.BIN.
#pragma once

#include <cstdint>

#include "midi/conversion.h"

namespace midifile {

// Runs phase 1 over c.InputFile (open for binary reading; left open). Returns 1, or 0 when a
// work file could not be created or written (the message box has named it).
int ConvertPhase1(Conversion& c);

// Reader primitives, exposed for tests.
int ReadChunkType(Conversion& c, const char* text);  // last byte read, or -1
int ReadByte(Conversion& c);                         // 0..255, or -1 at the end of the input
uint32_t Read32(Conversion& c);
uint16_t Read16(Conversion& c);
uint32_t ReadVarLength(Conversion& c);

}  // namespace midifile
