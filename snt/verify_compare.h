// snt verify's comparison: the found messages paired with the expected ones as both come, in
// order, into a report.
#pragma once

#include <string>

#include "snt/smfreader.h"
#include "snt/sntio.h"
#include "snt/verify_found.h"
#include "snt/verify_internal.h"

namespace snt::verify {

// Compares the messages that come through a found feed with those the MIDI file holds; false,
// with the reason, when what they come from could not be read.
bool Compare(FoundFeed& found, smfreader::Source& midi, const smfreader::Outline& outline,
             const Settings& s, Report& r, std::string& reason);

// Compares the messages of an event file, plain or compressed, read as a stream, with those
// the MIDI file holds; false, with the reason, when it cannot be read.
bool CompareWith(const std::string& path, smfreader::Source& midi,
                 const smfreader::Outline& outline, const Settings& s, Report& r,
                 std::string& reason);

}  // namespace snt::verify
