// The staging buffer: the MIDI bytes of the record being gathered. Phase 1 gathers a pending
// record in it, the merge one merged record.
#pragma once

#include <cstdint>

namespace midifile {

constexpr int kStagingSize = 256;

struct Staging {
  // (and room past them: phase 1 may write a message's three bytes where it takes two)
  uint8_t staging[kStagingSize + 16] = {};
  uint16_t fill = 0;  // bytes in staging, 0..256
};

// Appends the low 8 bits of first, then of second and third when they are 0 or more. Bytes
// that would not fit the 256-byte buffer are dropped.
inline void AddMessageBytes(Staging& z, int16_t first, int16_t second, int16_t third) {
  auto append = [&z](int16_t b) {
    if (z.fill >= kStagingSize) return;  // never past the buffer
    z.staging[z.fill++] = static_cast<uint8_t>(b & 0xFF);
  };
  append(first);
  if (second >= 0) append(second);
  if (third >= 0) append(third);
}

}  // namespace midifile
