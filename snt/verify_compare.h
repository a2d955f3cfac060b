// snt verify's comparison: the found messages paired with the expected ones as both come, in
// order, into a report.
#pragma once

#include <string>

#include "snt/smfreader.h"
#include "snt/sntio.h"
#include "snt/verify_found.h"
#include "snt/verify_internal.h"
#include "snt/verify_lanes.h"

namespace snt::verify {

// Compares the messages that come through a found feed with those the MIDI file holds, in one
// walk; false, with the reason, when what they come from could not be read.
bool Compare(FoundFeed& found, smfreader::Source& midi, const smfreader::Outline& outline,
             const Settings& s, Report& r, std::string& reason);

// Compares the messages that reach the lanes through a found chunker with those the MIDI file
// holds, read in parts into the lanes (Lanes::Tally); where the lanes cannot tell, r is to be
// Restart and the check made in one walk.
Lanes::Outcome CompareInLanes(Lanes& lanes, smfreader::Source& midi,
                              const smfreader::Outline& outline, const Settings& s, Report& r);
// r as it was before any comparison.
void Restart(Report& r);

// Compares the messages of an event file, plain or compressed, read as a stream, with those
// the MIDI file holds, in one walk; false, with the reason, when it cannot be read.
bool CompareInOneWalk(const std::string& path, smfreader::Source& midi,
                      const smfreader::Outline& outline, const Settings& s, Report& r,
                      std::string& reason);

// As CompareInOneWalk, on the lanes where they can tell.
bool CompareWith(const std::string& path, smfreader::Source& midi,
                 const smfreader::Outline& outline, const Settings& s, Report& r,
                 std::string& reason);

}  // namespace snt::verify
