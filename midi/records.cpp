#include "midi/records.h"

namespace midifile {

void ReportEventLengthOverflow(zolt::Zolt& z) {
  zolt::ShowMessage(z, "Event Length Overflow");
}

void FormatLengthField(uint32_t length, char out[kLengthFieldSize]) {
  // The field has six digits; longer songs show the largest value it can hold.
  if (length > kLengthFieldMax) length = kLengthFieldMax;
  for (int i = kLengthFieldSize - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + length % 10);
    length /= 10;
  }
}

}  // namespace midifile
