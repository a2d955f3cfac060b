#include "midi/records.h"

namespace midifile {

void PackRecordHead(zolt::Zolt& z, uint8_t* dest, uint32_t time, uint16_t count) {
  if (count > kMaxRecordData) zolt::ShowMessage(z, "Event Length Overflow");
  dest[0] = static_cast<uint8_t>(time >> 16);
  dest[1] = static_cast<uint8_t>(time >> 8);
  dest[2] = static_cast<uint8_t>(time);
  dest[3] = static_cast<uint8_t>(count);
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
