// The library's failure kinds: one table of each kind's code (sontra/sontra.h), its name
// ("not_midi", for reports that machines read) and its text ("not a MIDI file", for people).
// The C API, snt and every binding take them from here.
#pragma once

#include <span>
#include <string_view>

#include "midi/conversion.h"

namespace sontra {

struct FailureKind {
  int code;               // SONTRA_*
  std::string_view name;  // snake_case
  std::string_view text;
};

// Every kind, SONTRA_OK first, by code.
std::span<const FailureKind> FailureKinds();
// The kind of a code of either sign (a negative code is the same kind); an unknown code gives
// a kind named "unknown".
const FailureKind& KindOf(int code);
// The code of a conversion's failure (SONTRA_OK for none).
int CodeOf(midifile::Failure f);

}  // namespace sontra
