// One whole conversion below any screen: phase 1 over a MIDI input, the merge and the
// re-timing of a format-1 file, the compression when the setting asks for it, and the rule that
// decides which form becomes the output. Its work is kept in the storage the caller gives the
// conversion, and the output is what that storage delivers. The interactive programs show its
// progress and its notices through their console host and print the report themselves; the
// command-line tool and the library do the same their own way.
#pragma once

#include <cstdint>
#include <string_view>

#include "compress/coder.h"
#include "midi/conversion.h"
#include "midi/settings.h"
#include "midi/storage.h"

namespace midifile {

enum class KeptForm { kNone, kUncompressed, kCompressed };

// What one conversion made, or why it failed.
struct ConversionResult {
  int status = 0;  // 1: complete; 0: failed or stopped, `failure` says why
  Failure failure = Failure::kNone;
  int error = 0;  // the errno behind the failure, where one is known
  // The failure was in keeping the work (the storage), not in reading the input or writing
  // the output.
  bool inWork = false;
  int16_t format = 0;   // the header's, when one was read
  uint16_t tracks = 0;  // as the header announces them, 0 to 65535
  uint64_t midiSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;  // 0 without compression
  // The song's length in time units (held at 2^32 - 1): what the length field would say if it
  // could hold it.
  uint32_t songLength = 0;
  // The length field could not hold it: it says 999999, "longer than that".
  bool lengthCapped = false;
  // The song's length as phase 1 measured it, every track to its end (a conductor track may
  // run past the last record, which the field of a format-1 file does not reach).
  uint32_t tracksLength = 0;
  KeptForm kept = KeptForm::kNone;
  // The diagnostics the host was told (Host::Diagnose).
  uint32_t diagnostics = 0;
};

// Converts the input under the settings, keeping its work in c.storage, which delivers the
// output once it is complete (an older output is replaced only then). inputName and
// outputName name the two in notices. Every notice goes through c.host, and a host that wants
// progress hears it (Host::Progress). Without compression, a format-1 song's re-timed file is
// also handed to retimedCopy, when given, as it is made.
ConversionResult ConvertInput(Conversion& c, zipper::Zipper& zip, const Settings& settings,
                              const Source& input, std::string_view inputName,
                              std::string_view outputName, pipeline::Sink* retimedCopy = nullptr);

// The same with a state of its own, for a caller that keeps none between conversions; memory
// that runs out for that state is a failure like any other (kNoMemory).
ConversionResult Convert(const Settings& settings, Host& host, Storage& storage,
                         const Source& input, std::string_view inputName = {},
                         std::string_view outputName = {}, pipeline::Sink* retimedCopy = nullptr);

}  // namespace midifile
