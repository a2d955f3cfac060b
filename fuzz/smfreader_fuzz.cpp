// Any bytes, taken as a MIDI file by the verification reader: the outline read side by side
// is the outline read in turn, and the song read in pieces through it gives every event the
// whole file holds, in the order it plays (a format-1 file's tracks merged by tick, equal
// ticks in track order, without what follows an End-of-Track; other formats chunk by chunk).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "snt/smfreader.h"

namespace {

constexpr size_t kKept = 8;  // bytes of an event the song reader keeps

struct Heard {
  uint32_t track;
  uint64_t tick;
  smfreader::EventKind kind;
  std::vector<uint8_t> bytes;
  bool cut;
  bool operator==(const Heard&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  smfreader::MemorySource in(file);
  smfreader::Outline turn, sides;
  std::string why, whySides;
  const bool ok = smfreader::ReadOutline(in, turn, why);
  if (smfreader::ReadOutline(in, sides, whySides, 3, 0) != ok || whySides != why) std::abort();
  if (!ok) return 0;
  if (sides.chunks != turn.chunks || sides.cutShort != turn.cutShort ||
      sides.format != turn.format || sides.trackCount != turn.trackCount ||
      sides.division != turn.division || sides.dataEnd != turn.dataEnd)
    std::abort();

  smfreader::MidiFile whole;
  if (!smfreader::ReadMidiFile(file, whole, why)) std::abort();
  std::vector<Heard> want;
  for (const smfreader::Event& e : whole.events) {
    if (whole.format > 0 && e.afterEndOfTrack) continue;
    const size_t kept = std::min(e.bytes.size(), kKept);
    want.push_back({e.track, smfreader::SongTick(whole, e), e.kind,
                    std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + kept),
                    e.bytes.size() > kKept});
  }
  std::stable_sort(want.begin(), want.end(),
                   [](const Heard& a, const Heard& b) { return a.tick < b.tick; });
  smfreader::SongReader song(in, turn, 256, kKept);
  std::vector<Heard> got;
  while (const smfreader::Event* e = song.Next()) {
    if (got.size() == want.size()) std::abort();  // more than the file holds
    got.push_back({e->track, song.Tick(), e->kind, e->bytes, e->cut});
  }
  if (got != want) std::abort();
  return 0;
}
