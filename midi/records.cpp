#include "midi/records.h"

namespace midifile {

void ReportEventLengthOverflow(Host& host) {
  host.Tell(Notice::kEventLengthOverflow, {});
}

void FormatLengthField(uint32_t length, char out[kLengthFieldSize]) {
  // The field has six digits; longer songs show the largest value it can hold.
  WriteDigits(length > kLengthFieldMax ? kLengthFieldMax : length, out, kLengthFieldSize);
}

}  // namespace midifile
