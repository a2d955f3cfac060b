// The state one conversion works on: the shared conversion variables and the state of the
// reader, phase 1 and the format-1 merge; the host it reports to and the storage it keeps its
// work in, both its caller's. The shell owns one instance for the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "midi/host.h"
#include "midi/miditime.h"
#include "midi/progress.h"
#include "midi/settings.h"
#include "midi/staging.h"
#include "midi/storage.h"

namespace pipeline {
class Sink;
}

namespace midifile {

constexpr int kMessageAreaSize = 256;
constexpr int kMessageKept = 253;  // bytes a meta or system-exclusive event keeps

// The MIDI file reader's state, kept between calls.
struct Reader {
  int64_t budget = 0;      // bytes of the current chunk still to be read (a signed 32-bit length)
  uint32_t trackTime = 0;  // ticks from the start of the track chunk (wraps at 32 bits)
  // Signed: a delta from 2^31 on (only a corrupt file holds one) advances no time.
  int32_t currentDelta = 0;
  uint8_t message[kMessageAreaSize] = {};
  int16_t messageLength = 0;
  int64_t readAt = 0;  // where the next block is read from
  // Bytes of MIDI data still to be read into the block: up to the end of the file, or of the
  // data chunk of a RIFF (RMID) file. 0 also once the input has ended or failed.
  int64_t inputLeft = 0;
  // The input is read a block at a time; next .. end are its bytes not taken yet.
  std::vector<uint8_t> block;
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  int64_t dataEnd = 0;       // where the MIDI data end in the file
  bool ended = false;        // the input has ended inside a chunk
  int64_t chunkAt = 0;       // where the current chunk's head begins in the file
  uint32_t chunkLength = 0;  // ... and the length its head gives
  int16_t trackCount = 0;    // as the header announces it; feeds the track display
};

// Why phase 1 gave up on its input; the driver tells the user.
enum class InputFault { kNone, kNotMidi, kReadFailed };

// Why a conversion failed.
enum class Failure : uint8_t {
  kNone,
  kCannotRead,         // the input could not be read
  kNotMidi,            // it does not begin with a MIDI header
  kFormatUnsupported,  // a format above 1
  kCannotWrite,        // the work or the output could not be written
  kNoSpace,            // ... for want of space on a disk
  kStopped,            // the user (or the caller) stopped it
  kNoMemory,           // memory ran out
};

// A track read ahead on another thread: its records and tempo entries gather here, and
// anything that would need the conversion's own thread ends the attempt.
struct AheadRead {
  bool on = false;
  bool failed = false;
  std::vector<uint8_t> records;
  std::string tempo;
};

// Phase 1's own state.
struct Phase1 {
  uint64_t MidiFileSize = 0;
  InputFault inputFault = InputFault::kNone;
  int32_t displayClock = 0;
  double displayRemainder = 0.0;  // the display clock carries its own fraction
  uint32_t displayTempo = 500000;
  uint32_t songLength = 0;
  uint16_t outStatus = 0;  // output running status, 0 for none
  bool runningStatusAllowed = false;
  int64_t bytesWritten = 0;
  uint16_t trackIndex = 0;
  bool trackEnded = false;         // End-of-Track seen in the current format-1 chunk
  std::vector<int64_t> trackEnds;  // where each ended track's records end
  uint32_t flushCount = 0;
  bool filterAsked = false;
  bool filterAnswer = false;
  uint32_t lastRefreshTrackTime = 0;  // earlier build: clock refresh every 300 ticks
  // Format 1 with no clock shown: the ticks the display clock has still to count, at the tempo
  // it has (it counts them at a tempo change and at the track's end, for the song's length).
  uint64_t clockTicks = 0;
  bool clockShown = true;
  bool writeFailed = false;
  bool tempoSeen = false;       // the current track has had a tempo event
  bool startTempoUsed = false;  // ... and before it, time steps at the tempo it began with
  AheadRead ahead;
  // For the diagnostics: the track chunks read so far (the current one included); whether the
  // current chunk's End-of-Track has been met, and the events read after it; whether its ticks
  // have passed 2^32 - 2 (the merge drops what lies beyond).
  int32_t chunksRead = 0;
  bool endSeen = false;
  uint64_t afterEnd = 0;
  int64_t afterEndAt = -1;
  bool ticksPassed = false;
};

// The progress clock that every phase shows.
struct ClockLine {
  uint32_t time = 0;     // the last time given to ShowClock
  bool pending = false;  // ... not yet shown
  uint32_t calls = 0;
};

struct Conversion {
  Conversion(Host& h, Storage& s) : gauge(h), host(gauge), storage(s) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  Staging z;
  // Every call of the host goes through the gauge, which hands it on to the caller's host.
  ProgressGauge gauge;
  Host& host;
  Storage& storage;

  // The settings in force, as the conversion was asked (ConvertInput sets them; nothing else
  // writes them), and what phase 1 reads of them under its own names.
  Settings settings;
  int16_t MidiCompliancy = 1;  // 0 None, 1 GM, 2 GS, 3 XG
  // The earlier build refreshes the phase-1 clock only after more than 300 ticks.
  bool clockEvery300Ticks = false;

  // How the work is paced; the defaults are what every caller wants, tests change them.
  // Where no clock is shown, a format-1 track's usual events are read in runs; tests turn this
  // off to hold the runs against the reading event by event.
  bool readRuns = true;
  // Threads are used from an input of this many bytes on: below it, starting them costs more
  // than they save (measured: even at 300 KB, they win from about 1 MB). Tests set 0 to reach
  // them with small files.
  int64_t threadsFrom = 512 << 10;
  // The threads this conversion uses: the settings', or 1 for an input below threadsFrom.
  unsigned activeThreads = 1;
  // Without compression, a format-1 song's re-timed file is also handed here as it is made
  // (its length field not yet set), on the conversion's threads: for a caller that reads the
  // output while it is made. None when null, or for a format-0 song.
  pipeline::Sink* retimedCopy = nullptr;

  int16_t MidiFormat = 0;
  int16_t division = 96;
  uint32_t tempo = 500000;  // current tempo, microseconds per quarter note

  // Phase 1's input and its two stores (those of kEvents and kTempo).
  const Source* InputFile = nullptr;
  Store* OutputFile = nullptr;
  Store* TempoFile = nullptr;

  // The finished event file's length in units, held at 2^32 - 1 (the merge's).
  uint32_t songLength = 0;

  // The first failure of the conversion, with its errno where one is known.
  Failure failure = Failure::kNone;
  int failureError = 0;
  std::string failureName;  // the file it was about, as the notice named it

  miditime::MidiTime time;
  Reader reader;
  Phase1 p1;
  ClockLine clock;
  // What the conversion found wrong in its input, told to the host at its end.
  Diagnostics diagnostics;
};

// Sets what one conversion works on back to how it stands at program start (format, division,
// tempo, the reader, phase 1, the timing and the clock line, and the staging buffer) and puts
// the settings in force. The pacing stays, and so does everything the shell keeps across
// conversions.
void StartConversion(Conversion& c, const Settings& settings);

// Tells the user something through the host, the clock brought up to date first.
void Tell(Conversion& c, Notice what, std::string_view name = {});
// Tells a failure, and notes it as the conversion's when it is the first.
void Fail(Conversion& c, Failure kind, Notice what, std::string_view name = {}, int error = 0);
// A failure to create or write a store or the output, by its errno: no space, no memory, or
// any other.
Failure WriteFailure(int error);
// Tells that a store (or the output) could not be created or written, naming it.
void FailWrite(Conversion& c, Notice what, std::string_view name, int error);

// Shows the progress clock for a time in units. The host hears of it every 64 calls and from
// FlushClock, which the phases call before anything can look at the screen (a question, a
// message, their end); in between, the time is only noted, since no one can see a clock that
// changes every few microseconds.
inline void ShowClock(Conversion& c, uint32_t time);
// Brings the clock up to date with the last time given.
void FlushClock(Conversion& c);
// Brings the clock up to date; the next one starts a new clock line.
void ResetClockDisplay(Conversion& c);

inline void ShowClock(Conversion& c, uint32_t time) {
  c.clock.time = time;
  c.clock.pending = true;
  if ((++c.clock.calls & 63) == 0) FlushClock(c);
}

}  // namespace midifile
