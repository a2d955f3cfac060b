// The library's diagnostics: one table of each kind's name ("ends_in_event", for reports that
// machines read) and what it tells a person, the sentence of one diagnostic with its values,
// and the musical check of an event file (notes left sounding, note offs of none, keys struck
// again, controllers and programs after the last note). The C API, snt and every binding take
// the names and the texts from here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "midi/diagnostics.h"
#include "sontra/player.h"

namespace sontra {

struct DiagnosticInfo {
  midifile::DiagnosticKind kind;
  std::string_view name;  // snake_case
  std::string_view what;  // what the kind tells, for a list of them
};

// Every kind, in the order of midifile::DiagnosticKind.
std::span<const DiagnosticInfo> DiagnosticKinds();
const DiagnosticInfo& InfoOf(midifile::DiagnosticKind kind);

// The sentence of one diagnostic, its values in it ("the file ends inside an event; the rest
// of the track is lost"), without its place or its count.
std::string DiagnosticText(const midifile::Diagnostic& d);
// Where it was first met, as a person reads it ("track 3, byte 1,234"; "channel 10, key C4
// (60), at 0:01:02.345"); empty for the file as a whole.
std::string DiagnosticPlace(const midifile::Diagnostic& d);

// A number with a comma between each three digits ("1,234").
std::string Grouped(uint64_t n);
// Time units as h:mm:ss.mmm.
std::string ClockText(uint64_t units);

// The musical check: reads the rest of the song the player has open and adds what it finds to
// out (one entry per kind, the first met and a count). False when the player stopped on an
// error (Error() tells which); what was found up to there is added all the same.
bool CheckSong(Player& player, midifile::Diagnostics& out);

}  // namespace sontra
