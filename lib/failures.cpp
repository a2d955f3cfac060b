/*
 * Looks up failure codes in one constant table, using the code itself as the index. A conversion's
 * Failure becomes such a code through CodeOf, which KindOf then turns into its row.
 */
#include "lib/failures.h"

#include <array>

#include "sontra/sontra.h"

namespace sontra {

namespace {

constexpr std::array<FailureKind, 11> kKinds = {{
    {SONTRA_OK, "ok", "no error"},
    {SONTRA_CANNOT_READ, "cannot_read", "cannot read the input"},
    {SONTRA_NOT_MIDI, "not_midi", "not a MIDI file"},
    {SONTRA_FORMAT_UNSUPPORTED, "format_unsupported", "MIDI format not supported"},
    {SONTRA_CANNOT_WRITE, "cannot_write", "cannot write the output"},
    {SONTRA_NO_SPACE, "no_space", "no space left on device"},
    {SONTRA_STOPPED, "stopped", "the conversion was stopped"},
    {SONTRA_NO_MEMORY, "no_memory", "out of memory"},
    {SONTRA_INVALID_ARGUMENT, "invalid_argument", "invalid argument"},
    {SONTRA_NOT_SONTRA, "not_sontra", "not a SONTRA event file"},
    {SONTRA_DAMAGED, "damaged", "the event file is damaged"},
}};

// Not reachable by its own code: KindOf(-1) drops the sign and gives row 1, cannot_read.
constexpr FailureKind kUnknown = {-1, "unknown", "unknown error"};

// Run at compile time, so a row added or moved out of place stops the build instead of making
// KindOf return another code's name.
constexpr bool InCodeOrder() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].code != static_cast<int>(i)) return false;
  return true;
}
static_assert(InCodeOrder(), "the table is indexed by code");

}  // namespace

std::span<const FailureKind> FailureKinds() {
  return kKinds;
}

const FailureKind& KindOf(int code) {
  // Widened before negating, since -INT_MIN overflows an int. So -2 gives row 2, not_midi, while
  // 11 or -11 falls past the last row, 10.
  long long k = code < 0 ? -static_cast<long long>(code) : code;
  if (k >= static_cast<long long>(kKinds.size())) return kUnknown;
  return kKinds[static_cast<size_t>(k)];
}

int CodeOf(midifile::Failure f) {
  using midifile::Failure;
  switch (f) {
    case Failure::kNone:
      return SONTRA_OK;
    case Failure::kCannotRead:
      return SONTRA_CANNOT_READ;
    case Failure::kNotMidi:
      return SONTRA_NOT_MIDI;
    case Failure::kFormatUnsupported:
      return SONTRA_FORMAT_UNSUPPORTED;
    case Failure::kCannotWrite:
      return SONTRA_CANNOT_WRITE;
    case Failure::kNoSpace:
      return SONTRA_NO_SPACE;
    case Failure::kStopped:
      return SONTRA_STOPPED;
    case Failure::kNoMemory:
      return SONTRA_NO_MEMORY;
  }
  // Reached only by a value that matches no case above.
  return SONTRA_CANNOT_WRITE;
}

}  // namespace sontra
