// What the compliancy setting changes in an event file, in a user's words, a sentence each: for
// the help of the commands that take --compliancy, and to be read out as they are wherever
// the setting is offered (the manual pages hold the same sentences, and a test holds them to
// it). They tell what the converter's phase 1 keeps of a MIDI file.
#pragma once

namespace snt {

// What every compliancy keeps.
inline constexpr const char* kCompliancyKeeps =
    "Every setting keeps notes, program changes, pressure, pitch bend, system exclusives (unless "
    "filtered) and the "
    "controllers bank select (0, 32), modulation (1), volume (7), pan (10), expression (11) and "
    "sustain (64); of the other controllers only those a setting names are kept (never the "
    "channel mode messages, 120-127).";

// What each one changes, by its number (0 none, 1 gm, 2 gs, 3 xg).
inline constexpr const char* kCompliancyWords[4] = {
    "Bank select is written with the value 0, a note on with velocity 0 becomes a note off "
    "(velocity 64), and every message carries its own status byte.",
    "Bank select is written with the value 0, and the messages of a format-0 file may leave out "
    "a repeated status byte (running status).",
    "As GM, but bank select keeps its value, and data entry (6, 38), portamento (65, 84), "
    "sostenuto (66), soft pedal (67), reverb (91), chorus (93) and the parameter numbers RPN "
    "and NRPN (98-101) are kept.",
    "As GS, and resonance (71), release time (72), attack time (73), brightness (74) and "
    "variation (94) are kept too.",
};

}  // namespace snt
