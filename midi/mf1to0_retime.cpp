// The re-timing (phase 3): the tempo map in tick order, and the merged records re-timed from
// ticks into time units under it as the merge hands them on.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "midi/mf1to0_internal.h"
#include "midi/tempomap.h"

namespace mf1to0::detail {

bool TempoMap::Open(Store& f) {
  file_ = &f;
  size_ = f.Size();
  // Find where the runs begin.
  int64_t pos = 0;
  uint32_t lastTick = 0;
  bool first = true;
  Entry e;
  while (ReadEntry(pos, e)) {
    if (first || e.tick < lastTick) runs_.push_back(Run{pos, 0});
    first = false;
    lastTick = e.tick;
    pos += e.size;
  }
  end_ = pos;  // a cut entry at the end is not read
  for (size_t i = 0; i < runs_.size(); ++i) {
    runs_[i].end = i + 1 < runs_.size() ? runs_[i + 1].pos : end_;
    Advance(i);
  }
  return true;
}

uint32_t TempoMap::Take() {
  size_t run = Top();
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  heap_.pop_back();
  uint32_t tempo = heads_[run].tempo;
  Advance(run);
  return tempo;
}

bool TempoMap::ReadEntry(int64_t pos, Entry& e) {
  char text[midifile::kWideTempoEntrySize];
  if (pos + midifile::kTempoEntrySize > size_) return false;
  if (file_->ReadAt(pos, text, midifile::kTempoEntrySize) != midifile::kTempoEntrySize)
    return false;
  e.size = midifile::ParseTempoEntry(text, e.tick, e.tempo);
  if (e.size == midifile::kWideTempoEntrySize) {
    if (pos + e.size > size_ ||
        file_->ReadAt(pos, text, midifile::kWideTempoEntrySize) != midifile::kWideTempoEntrySize)
      return false;
    midifile::ParseWideTempoEntry(text, e.tick, e.tempo);
  }
  return true;
}

void TempoMap::Advance(size_t run) {
  Run& r = runs_[run];
  if (heads_.size() < runs_.size()) heads_.resize(runs_.size());
  Entry e;
  if (r.pos >= r.end || !ReadEntry(r.pos, e)) return;
  r.pos += e.size;
  heads_[run] = e;
  heap_.push_back(static_cast<uint64_t>(e.tick) << 32 | run);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

void Retimer::Start(Store& tempoFile) {
  map_.Open(tempoFile);
  while (!map_.Empty() && map_.NextTick() == 0) tempo_ = map_.Take();
  nextTempoTick_ = NextTempoTick();
  uint8_t header[midifile::kHeaderSize];
  std::memcpy(header, midifile::kHeaderTemplate.data(), sizeof header);
  Write(header, sizeof header);
}

void Retimer::Put(uint8_t* data, size_t n) {
  // The state in locals while the block's records are re-timed: the remainder carried from
  // record to record is the loop's chain, and a store to a member and a load back would make
  // it twice as long.
  double remainder = time_.TimeRemainder;
  uint32_t eventTime = static_cast<uint32_t>(time_.EventTime), tempo = tempo_;
  uint64_t total = total_, previous = previousTick_, nextTempo = nextTempoTick_;
  auto advance = [&](uint32_t ticks) {
    if (ticks == 0) return;
    int64_t units = miditime::TicksToUnits(time_, ticks, division_, tempo, remainder);
    eventTime += static_cast<uint32_t>(static_cast<uint64_t>(units));
    total += static_cast<uint64_t>(units);
  };
  for (size_t at = 0; at + midifile::kRecordHeadSize <= n;) {
    uint8_t* rec = data + at;
    uint64_t t = Unwrap(midifile::UnpackTime24(rec), previous);
    // Tempo changes take effect at their own tick: the interval (less than 2^24 ticks) is
    // converted piece by piece, each piece at the tempo in force over it.
    uint64_t from = previous;
    while (nextTempo <= t) [[unlikely]] {
        uint64_t at_tick = std::max<uint64_t>(nextTempo, from);
        advance(static_cast<uint32_t>(at_tick - from));
        from = at_tick;
        tempo = map_.Take();
        nextTempo = NextTempoTick();
      }
    advance(static_cast<uint32_t>(t - from));
    previous = t;
    midifile::PackTime24(rec, eventTime);
    at += midifile::kRecordHeadSize + rec[3];
  }
  time_.TimeRemainder = remainder;
  time_.EventTime = static_cast<int32_t>(eventTime);
  tempo_ = tempo;
  total_ = total;
  previousTick_ = previous;
  nextTempoTick_ = nextTempo;
  Write(data, n);
}

bool Retimer::Finish() {
  char field[midifile::kLengthFieldSize];
  midifile::FormatLengthField(SongLength(), field);
  if (!out_.WriteAt(0, field, sizeof field)) failed_ = true;
  return out_.Finish() && !failed_;
}

}  // namespace mf1to0::detail
