// The compressor of a file of the work folder, as the programs' CompressFile does it: the
// event file (SONTRA.BIN) compressed into the output, written under a temporary name and given
// the output's name only once complete. Tools and tests compress a file by name with it; the
// conversion itself compresses as it goes (midi/converter.h).
#pragma once

#include <string_view>

#include "compress/coder.h"
#include "console/host.h"
#include "platform/dosdir.h"

namespace shell {

// The work file the output is written to before it takes the output's name.
constexpr std::string_view kZipperTempName = "ZIPPER.TMP";
// Used instead when the input or the output itself is called kZipperTempName.
constexpr std::string_view kZipperAltTempName = "ZIPPER2.TMP";

// Compresses inputName of dir into outputName and sets both sizes; returns 1 on success. Shows
// the zipping label first. The output is written under a temporary name in dir and takes
// outputName only once complete and closed without error, so an older output survives every
// failure. A failure (input that cannot be opened or read, output that cannot be created,
// written or renamed) is shown through the host, the temporary file is removed, and 0 is
// returned; the sizes then hold what the input and the output measure as they stand (0 for a
// missing file). An input shorter than the header is copied as it is, its mark set only when
// it reaches offset 6.
int CompressFile(zipper::Zipper& zp, zolt::Host& host, const platform::DosDir& dir,
                 std::string_view outputName, std::string_view inputName = "SONTRA.BIN");

}  // namespace shell
