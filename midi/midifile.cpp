// Phase 1's entry: the work files made, the reader driven over the input (the tracks after the
// first read ahead on other threads where that pays), the song's length written at the end.
#include "midi/midifile.h"

#include <algorithm>

#include "midi/midifile_internal.h"
#include "midi/records.h"
#include "midi/settings.h"

namespace midifile {

using namespace detail;

namespace {

// The presets of every conversion: the default tempo and division, the clocks at 0, and the
// question about system exclusives as the settings have it.
void PresetPhase1(Conversion& c) {
  Phase1& p = c.p1;
  c.tempo = 500000;
  p.displayTempo = 500000;
  c.division = 96;
  miditime::SetFrameRate(c.time, 1);
  p.displayClock = 0;
  p.displayRemainder = 0.0;
  c.time.EventTime = 0;
  c.time.TimeRemainder = 0.0;
  // Only a conversion that is to ask has a question for its host.
  p.filterAsked = c.settings.sysex != SysexRule::kAsk;
  p.filterAnswer = c.settings.sysex == SysexRule::kFilter;
  p.clockShown = c.host.ShowsClock();
}

// Creates the event store and the tempo map; false when one could not be (the host has been
// told).
bool CreateWorkFiles(Conversion& c) {
  Storage& work = c.storage;
  c.OutputFile = work.Create(Slot::kEvents);
  if (c.OutputFile == nullptr) {
    FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kEvents), work.Error());
    return false;
  }
  c.TempoFile = work.Create(Slot::kTempo);
  if (c.TempoFile == nullptr) {
    FailWrite(c, Notice::kCannotCreate, work.Name(Slot::kTempo), work.Error());
    return false;
  }
  return true;
}

// Writes the event file's header and sets the reading and the records going from nothing.
void StartEvents(Conversion& c) {
  Phase1& p = c.p1;
  Reader& r = c.reader;
  c.z.fill = 0;
  p.writeFailed = false;
  if (!c.OutputFile->Append(kHeaderTemplate.data(), kHeaderTemplate.size())) p.writeFailed = true;
  ResetClockDisplay(c);
  c.host.ClockHeading();

  p.trackIndex = 0;
  p.trackEnds.clear();
  p.trackEnded = false;
  p.outStatus = 0;
  p.songLength = 0;
  p.flushCount = 0;
  p.bytesWritten = kHeaderSize;
  p.lastRefreshTrackTime = 0;
  r.messageLength = 0;
  r.ended = false;
  r.trackTime = 0;
}

// More or fewer track chunks than the header says.
void TellTrackCount(Conversion& c) {
  const auto announced = static_cast<uint16_t>(c.reader.trackCount);
  const auto found = static_cast<uint64_t>(c.p1.chunksRead);
  if (found == announced) return;
  Diagnose(c, found < announced ? DiagnosticKind::kMissingTracks : DiagnosticKind::kExtraTracks,
           false, Position(c), announced, found);
}

// Reads the header chunk and the track chunks after it.
void ReadChunks(Conversion& c) {
  if (ReadHeaderChunk(c) == 1) {
    // The first track is read here: it holds the tempo the later ones are most likely to
    // start from.
    if (c.MidiFormat == 1 && c.activeThreads > 1 && !c.clockEvery300Ticks) {
      if (ReadTrackChunk(c) == 1) ReadTracksAhead(c);
    } else {
      while (ReadTrackChunk(c) == 1) {
      }
    }
    TellTrackCount(c);
    if (FormatOne(c)) MeasureTicksOverflow(c);
  }
}

// Writes the song's length into the header and closes both work files: 1, or 0 when the input
// failed or a work file could not be written (the host has been told of that).
int FinishWorkFiles(Conversion& c) {
  Phase1& p = c.p1;
  Storage& work = c.storage;
  FlushClock(c);
  char field[kLengthFieldSize];
  FormatLengthField(p.songLength, field);
  if (!c.OutputFile->WriteAt(0, field, sizeof field)) p.writeFailed = true;
  bool sontraOk = c.OutputFile->Finish() && !p.writeFailed;
  bool tempoOk = c.TempoFile->Finish();
  if (p.inputFault != InputFault::kNone) return 0;  // the driver names the input
  if (!sontraOk || !tempoOk) {
    Store& failed = sontraOk ? *c.TempoFile : *c.OutputFile;
    FailWrite(c, Notice::kCannotWrite, work.Name(sontraOk ? Slot::kTempo : Slot::kEvents),
              failed.Error());
    return 0;
  }
  return 1;
}

}  // namespace

int ConvertPhase1(Conversion& c) {
  Phase1& p = c.p1;
  const int64_t fileSize = c.InputFile != nullptr ? c.InputFile->Size() : -1;
  if (fileSize < 0) {
    p.inputFault = InputFault::kReadFailed;
    return 0;
  }
  p.MidiFileSize = static_cast<uint64_t>(fileSize);
  c.activeThreads = fileSize >= c.threadsFrom ? std::clamp(c.settings.threads, 1u, kMaxThreads) : 1;
  // Input that is no MIDI file must not leave work files behind, nor an empty output that
  // would replace an older one.
  p.inputFault = LocateMidiData(c, fileSize);
  if (p.inputFault != InputFault::kNone) return 0;

  PresetPhase1(c);
  if (!CreateWorkFiles(c)) return 0;
  StartEvents(c);
  ReadChunks(c);
  return FinishWorkFiles(c);
}

}  // namespace midifile
