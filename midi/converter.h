// One whole conversion below any screen: phase 1 over an open MIDI input, the merge and the
// re-timing of a format-1 file, the compression when the setting asks for it, and the rule that
// decides which form becomes the output. The interactive programs show its progress and its
// messages through their console host and print the report themselves; the command-line tool
// does the same its own way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compress/zipper.h"
#include "midi/conversion.h"
#include "platform/dosfile.h"

namespace midifile {

// Which form is kept under the output name when compression is on.
enum class KeepRule {
  kStandard,      // the compressed file unless the MIDI file is larger than it (the programs')
  kSmaller,       // the smaller of the two
  kCompressed,    // always the compressed file
  kUncompressed,  // always the event file itself
};

enum class KeptForm { kNone, kUncompressed, kCompressed };

struct ConversionResult {
  int status = 0;       // 1: complete; 0: failed or stopped, and `failure` says why
  std::string failure;  // the last message shown when the conversion failed
  int16_t format = 0;   // the header's, when one was read
  int16_t tracks = 0;   // as the header announces them
  uint32_t midiSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t compressedSize = 0;  // 0 without compression
  uint32_t songLength = 0;      // time units, the length field's value before it is cut
  KeptForm kept = KeptForm::kNone;
};

// Converts the open input (c.InputFile takes it) into outputName in the conversion's work
// directory c.dir, under the settings in c; inputName names the input in messages. The work
// files (SONTRA.BIN, TEMPO.BIN, MF1TO0.BIN) are those of c.dir. An older output of that name is
// replaced only by a complete conversion. Every message goes through c.host.
ConversionResult ConvertInput(Conversion& c, zipper::Zipper& zip, platform::File input,
                              std::string_view inputName, std::string_view outputName,
                              KeepRule keep = KeepRule::kStandard);

}  // namespace midifile
