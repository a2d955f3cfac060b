// TEMPO.BIN: tempo changes of a format-1 file, from phase 1 to phase 3. Each entry is 16
// characters, the tick as "%06ld" and the tempo as "%010ld". A tick from 1,000,000 on does not
// fit six digits: such an entry is 32 characters, "X", the tick in 15 digits and the tempo in
// 16, so that it is still read exactly and in order.
#pragma once

#include <cstdint>

namespace midifile {

constexpr int kTempoEntrySize = 16;
constexpr int kWideTempoEntrySize = 32;
constexpr char kWideTempoMark = 'X';

// Formats an entry into out (room for 32 characters); returns its length, 16 or 32.
int FormatTempoEntry(uint32_t tick, uint32_t tempo, char* out);

// Parses the first 16 characters of an entry. Returns 16 for a complete entry (tick and tempo
// set), 32 when it is the start of a wide entry (call ParseWideTempoEntry on all 32).
int ParseTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo);
void ParseWideTempoEntry(const char* in, uint32_t& tick, uint32_t& tempo);

}  // namespace midifile
