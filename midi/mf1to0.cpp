// The two phases as the module's callers see them: phase 2 (Merge), which runs the track merge
// in passes and in ranges on threads where they pay and the plain merge of the last level, and
// MergeFormat1, which hands what it merges on to the re-timing.
#include "midi/mf1to0.h"

#include <algorithm>
#include <optional>

#include "midi/mf1to0_internal.h"
#include "midi/pipeline.h"

namespace mf1to0 {
using namespace detail;
namespace {

void ClearPhaseLabel(Conversion& c) {
  c.host.Phase(midifile::PhaseLabel::kCleared);
}

// The merge was stopped by the user: that is why the conversion fails.
int Stopped(Conversion& c, int result) {
  if (c.failure == midifile::Failure::kNone) c.failure = midifile::Failure::kStopped;
  return result;
}

// The end of the merge: 1, or 0 when the merged store failed (the host has been told).
int Finished(Conversion& c, midifile::Storage& work, Store* out, bool failed) {
  bool closed = out == nullptr || out->Finish();
  if (failed || !closed) {
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kMerged), out->Error());
    return 0;
  }
  return 1;
}

// Phase 2: merges the tracks into the merged store (where the storage keeps one), and hands the
// merged records to `next` as they are made (block by block, whole records only).
int Merge(Conversion& c, const Tuning& tuning, pipeline::Sink* next) {
  midifile::Phase1& p = c.p1;
  midifile::Storage& work = c.storage;
  Store* out = nullptr;
  if (work.Keeps(Slot::kMerged)) {
    out = work.Create(Slot::kMerged);
    if (out == nullptr) {
      midifile::FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kMerged), work.Error());
      return 0;
    }
  }
  Store* events = work.Get(Slot::kEvents);
  if (events == nullptr) {
    midifile::Fail(c, midifile::Failure::kCannotWrite, Notice::kCannotRead,
                   work.Name(Slot::kEvents));
    return 0;
  }
  Store& in = *events;
  int64_t size = in.Size();
  char lengthField[midifile::kLengthFieldSize] = {};
  in.ReadAt(0, lengthField, sizeof lengthField);
  uint32_t songLength =
      static_cast<uint32_t>(midifile::ReadDigits(lengthField, midifile::kLengthFieldSize));

  KeyPoll poll(c.host, tuning);
  Output merged{out, poll};
  Group group(c, in, poll);
  c.host.Phase(midifile::PhaseLabel::kMerge);
  midifile::ResetClockDisplay(c);
  bool failed = out != nullptr &&
                !out->Append(midifile::kHeaderTemplate.data(), midifile::kHeaderTemplate.size());
  midifile::ShowClock(c, 0);
  auto stop = [&] {
    ClearPhaseLabel(c);
    merged.next = nullptr;  // what is merged so far stays in its store, and goes no further
    merged.Flush();
    if (out != nullptr) out->Finish();
    return 0;
  };

  Level level{&p.trackEnds, nullptr, size};
  std::vector<Region> streams;
  const size_t groupStreams = std::max<size_t>(tuning.groupStreams, 2);
  int passes =
      c.activeThreads >= 3 && level.Count() > groupStreams
          ? MergeInPassesOnThreads(c, tuning, in, level, streams, groupStreams, c.activeThreads - 1)
          : MergeInPasses(in, group, poll, level, streams, groupStreams);
  if (passes == 0) return Stopped(c, stop());
  if (passes < 0) {
    stop();
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kEvents), in.Error());
    return 0;
  }
  switch (MergeInRanges(c, tuning, in, level, out, next, songLength, p.flushCount)) {
    case 1:
      return Finished(c, work, out, failed);
    case 0:
      return Stopped(c, stop());
    case -1:
      return Finished(c, work, out, true);
    default:
      break;
  }
  group.Open(level, 0, level.Count());
  merged.next = next;
  if (c.host.ShowsClock() && !tuning.sortedAlways) {
    if (!group.Join(merged, songLength, p.flushCount)) return Stopped(c, stop());
  } else {
    // Nothing shows the clock on the way: only the last one is counted.
    uint64_t taken = 0;
    if (!group.SortJoin(merged, &taken)) return Stopped(c, stop());
    midifile::ShowClock(c, ClockAfter(taken, songLength, p.flushCount));
  }
  merged.Flush();
  return Finished(c, work, out, failed || merged.failed);
}

// A merged block with its longest last record.
constexpr size_t kMaxBlock = kOutputBlock + kMaxRecord + kCopySlack;

}  // namespace

int MergeTracks(Conversion& c, const Tuning& tuning) {
  return Merge(c, tuning, nullptr);
}

int MergeFormat1(Conversion& c, pipeline::Sink* compressed, const Tuning& tuning) {
  midifile::Storage& work = c.storage;
  Store* tempoFile = work.Get(Slot::kTempo);
  if (tempoFile == nullptr) {
    midifile::Fail(c, midifile::Failure::kCannotWrite, Notice::kCannotRead,
                   work.Name(Slot::kTempo));
    return 0;
  }
  // The re-timed file takes the event file's place once complete: until then that holds what
  // phase 1 wrote, which the merge reads, and which an aborted merge leaves.
  Store* retimed = work.Create(Slot::kRetimed);
  if (retimed == nullptr) {
    midifile::FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kEvents), work.Error());
    return 0;
  }
  auto discard = [&] {
    work.Drop(Slot::kRetimed);
    return 0;
  };

  // The merge runs here (it shows the clock and tests the keys); with more threads the
  // re-timing and then the compression run on threads of their own.
  Retimer retimer(c, *retimed);
  const unsigned threads = std::max(c.activeThreads, 1u);
  std::optional<pipeline::Relay> toCompressor, toRetimer;
  if (compressed && threads >= 3) toCompressor.emplace(*compressed, kMaxBlock);
  retimer.HandTo(toCompressor ? &*toCompressor : compressed);
  retimer.Start(*tempoFile);
  if (threads >= 2) toRetimer.emplace(retimer, kMaxBlock);
  int merged = Merge(c, tuning, toRetimer ? static_cast<pipeline::Sink*>(&*toRetimer) : &retimer);
  // Every block handed on has been taken once these are gone.
  toRetimer.reset();
  toCompressor.reset();
  if (merged == 0) return discard();

  c.host.Phase(midifile::PhaseLabel::kRetime);
  midifile::ResetClockDisplay(c);
  bool written = retimer.Finish();
  const int error = retimed->Error();
  c.time = retimer.Time();
  c.songLength = retimer.SongLength();
  c.tempo = retimer.Tempo();
  midifile::ShowClock(c, static_cast<uint32_t>(c.time.EventTime));
  if (!written || !work.Move(Slot::kRetimed, Slot::kEvents)) {
    discard();
    midifile::FailWrite(c, Notice::kCannotWrite, work.Name(Slot::kEvents),
                        written ? work.Error() : error);
    return 0;
  }
  work.Drop(Slot::kTempo);
  work.Drop(Slot::kMerged);
  ClearPhaseLabel(c);
  return 1;
}

}  // namespace mf1to0
