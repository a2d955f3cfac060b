// Track chunks read ahead. The track chunks of a format-1 file are read on other threads, each
// from where its chunk begins by the lengths written before it, into memory, while this thread
// takes the results in file order. A result is taken only where it is exactly what this thread
// would have read: the chunk begins where the reading stands, its events end inside the bytes
// the other thread had, it met no system exclusive before the question was answered, and the
// tempo its clock started from either did not matter or was the one in force. Any other chunk
// is read here.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "midi/midifile_internal.h"
#include "midi/pipeline.h"

namespace midifile::detail {
namespace {

// A track read ahead is read from at most this much of the file, and holds at most
// kAheadRecordsMax of records: a longer one is read by the conversion's own thread when its
// turn comes.
constexpr uint32_t kAheadChunkMax = 1u << 20;
constexpr size_t kAheadBatch = 256u << 10;
// ... and at most this many chunks, and the chunks are planned this many at a time: what is
// held for the tracks read ahead stays a few megabytes whatever their number.
constexpr size_t kAheadBatchChunks = 256;
constexpr size_t kAheadWindow = 8192;

// A track read ahead keeps what it makes in memory of its own: its conversion has no storage.
class NoStorage final : public Storage {
 public:
  Store* Create(Slot) override { return nullptr; }
  Store* Get(Slot) override { return nullptr; }
  void Drop(Slot) override {}
  bool Move(Slot, Slot) override { return false; }
  bool Deliver(Slot) override { return false; }
  std::string_view Name(Slot) const override { return {}; }
};

// Where the reading of a track chunk begins (chunks of other types before it included), and
// the chunk itself.
struct ChunkPlan {
  int64_t from = 0, chunk = 0;
  uint32_t length = 0;
};

// What every track read ahead starts from: taken before the other threads start, so that
// they read nothing this thread changes.
struct AheadStart {
  int16_t compliancy = 0, format = 0, division = 0, trackCount = 0;
  int64_t dataEnd = 0;
  uint32_t tempo = 0;
  bool filterAsked = false, filterAnswer = false;
  bool clockShown = true;
  miditime::MidiTime time;
};

struct AheadTrack {
  bool usable = false;
  Diagnostics diagnostics;  // of the track, numbered 1
  int64_t end = 0;          // where the reading stopped
  uint32_t startTempo = 0;
  Phase1 p;
  int32_t eventTime = 0;
  uint32_t trackTime = 0;
  int16_t frameRate = 0, frameLength = 0;
  uint16_t frameRateCode = 0;
};

// Up to `most` track chunks from `from` on, by their lengths, as far as the data reach; `after`
// is where the reading of the chunk after them begins.
std::vector<ChunkPlan> PlanChunks(const Source& in, int64_t from, int64_t dataEnd, size_t most,
                                  int64_t& after) {
  std::vector<ChunkPlan> plan;
  int64_t reading = from, at = from;
  for (uint8_t head[8]; at + 8 <= dataEnd && plan.size() < most;) {
    if (in.ReadAt(at, head, 8) != 8) break;
    uint32_t length = static_cast<uint32_t>(head[4]) << 24 | static_cast<uint32_t>(head[5]) << 16 |
                      static_cast<uint32_t>(head[6]) << 8 | head[7];
    if (std::memcmp(head, "MTrk", 4) == 0) {
      plan.push_back(ChunkPlan{reading, at, length});
      reading = at + 8 + length;
    }
    at += 8 + static_cast<int64_t>(length);
  }
  after = reading;
  return plan;
}

// Reads one planned chunk on its own, as phase 1 would with the tempo and the answer given.
void ReadAhead(const AheadStart& start, const Source& in, const ChunkPlan& plan, AheadTrack& out) {
  out = AheadTrack{};
  out.startTempo = start.tempo;
  if (plan.length > kAheadChunkMax) return;
  // A little past the chunk's length, for an event that reaches past it.
  int64_t want =
      std::min<int64_t>(8 + static_cast<int64_t>(plan.length) + 1024, start.dataEnd - plan.chunk);
  const size_t size = static_cast<size_t>(std::max<int64_t>(want, 0));
  std::vector<uint8_t> copy;
  const uint8_t* bytes = in.Data() != nullptr ? in.Data() + plan.chunk : nullptr;
  if (bytes == nullptr) {
    copy.resize(size);
    if (in.ReadAt(plan.chunk, copy.data(), size) != static_cast<long>(size)) return;
    bytes = copy.data();
  }
  Host quiet;
  NoStorage none;
  Conversion w(quiet, none);
  w.MidiCompliancy = start.compliancy;
  w.MidiFormat = start.format;
  w.division = start.division;
  w.time = start.time;
  w.reader.next = bytes;
  w.reader.end = bytes + size;
  // Where the bytes stand in the file (Position), and where the file's data end.
  w.reader.readAt = plan.chunk + static_cast<int64_t>(size);
  w.reader.dataEnd = start.dataEnd;
  w.reader.trackCount = start.trackCount;
  Phase1& p = w.p1;
  p.ahead.on = true;
  // Records take about as many bytes as the events they come from, and a little more: room
  // for that at once, so that the buffer is not grown (and held) at twice its size.
  p.ahead.records.reserve(std::min<size_t>(plan.length + plan.length / 2 + 64,
                                           kAheadRecordsMax + kRecordHeadSize + kMaxRecordData));
  p.displayTempo = start.tempo;
  p.clockShown = start.clockShown;
  p.filterAsked = start.filterAsked;
  p.filterAnswer = start.filterAnswer;
  p.runningStatusAllowed = false;
  if (ReadTrackChunk(w) != 1 || w.reader.ended || p.ahead.failed) return;
  out.usable = true;
  out.end = plan.chunk + (w.reader.next - bytes);
  out.eventTime = w.time.EventTime;
  out.trackTime = w.reader.trackTime;
  out.frameRate = w.time.FrameRate;
  out.frameLength = static_cast<int16_t>(w.time.FrameLength);
  out.frameRateCode = w.time.FrameRateCode;
  out.p = std::move(p);
  out.diagnostics = std::move(w.diagnostics);
}

// The chunks of other types between from and the track chunk at chunk, which the reading
// skips, told as it tells them.
void TellSkipped(Conversion& c, int64_t from, int64_t chunk) {
  for (uint8_t head[8]; from < chunk && c.InputFile->ReadAt(from, head, 8) == 8;) {
    const uint32_t length = static_cast<uint32_t>(head[4]) << 24 |
                            static_cast<uint32_t>(head[5]) << 16 |
                            static_cast<uint32_t>(head[6]) << 8 | head[7];
    Diagnose(c, DiagnosticKind::kSkippedChunk, false, from,
             static_cast<uint64_t>(head[0]) << 24 | static_cast<uint64_t>(head[1]) << 16 |
                 static_cast<uint64_t>(head[2]) << 8 | head[3],
             length);
    from += 8 + static_cast<int64_t>(length);
  }
}

// Takes a track read ahead as if this thread had read it; false when it is not what this
// thread would have read.
bool TakeAhead(Conversion& c, const ChunkPlan& plan, AheadTrack& t) {
  Phase1& p = c.p1;
  if (!t.usable || Position(c) != plan.from) return false;
  if (t.p.startTempoUsed && t.startTempo != p.displayTempo) return false;
  ClockRefresh(c);
  ShowTrackLine(c, p.trackIndex + 1);
  if (plan.from != plan.chunk) [[unlikely]]
    TellSkipped(c, plan.from, plan.chunk);
  if (!t.diagnostics.Empty()) [[unlikely]]
    c.diagnostics.Take(t.diagnostics, p.chunksRead + 1);
  ++p.chunksRead;
  const std::vector<uint8_t>& records = t.p.ahead.records;
  if (!records.empty() && !c.OutputFile->Append(records.data(), records.size()))
    p.writeFailed = true;
  if (!t.p.ahead.tempo.empty() &&
      !c.TempoFile->Append(t.p.ahead.tempo.data(), t.p.ahead.tempo.size()))
    p.writeFailed = true;
  p.bytesWritten += static_cast<int64_t>(t.p.ahead.records.size());
  p.trackEnds.push_back(p.bytesWritten);
  ++p.trackIndex;
  p.trackEnded = true;
  p.flushCount += t.p.flushCount;
  p.songLength = std::max(p.songLength, t.p.songLength);
  if (t.p.tempoSeen) p.displayTempo = t.p.displayTempo;
  p.displayClock = t.p.displayClock;
  p.displayRemainder = t.p.displayRemainder;
  p.outStatus = 0;
  p.tempoSeen = t.p.tempoSeen;
  p.startTempoUsed = t.p.startTempoUsed;
  c.time.EventTime = t.eventTime;
  c.time.FrameRate = t.frameRate;
  c.time.FrameLength = t.frameLength;
  c.time.FrameRateCode = t.frameRateCode;
  c.reader.trackTime = t.trackTime;
  c.z.fill = 0;
  // On from where that reading stopped.
  Reader& r = c.reader;
  r.next = r.end = nullptr;
  r.readAt = t.end;
  r.inputLeft = r.dataEnd - t.end;
  return true;
}

// Where each batch of the planned chunks ends. Short chunks go in batches, so that handing out
// and taking back costs little next to the reading: a batch ends once its chunks reach
// kAheadBatch bytes, or kAheadBatchChunks.
std::vector<size_t> BatchEnds(const std::vector<ChunkPlan>& plan) {
  std::vector<size_t> batchEnds;
  for (size_t k = 0, bytes = 0, first = 0; k < plan.size(); ++k) {
    bytes += plan[k].length;
    if (bytes >= kAheadBatch || k + 1 - first >= kAheadBatchChunks || k + 1 == plan.size()) {
      batchEnds.push_back(k + 1);
      bytes = 0;
      first = k + 1;
    }
  }
  return batchEnds;
}

// What the tracks read ahead start from, as the conversion stands now.
AheadStart StartOf(const Conversion& c) {
  AheadStart start;
  start.compliancy = c.MidiCompliancy;
  start.format = c.MidiFormat;
  start.division = c.division;
  start.trackCount = c.reader.trackCount;
  start.dataEnd = c.reader.dataEnd;
  start.tempo = c.p1.displayTempo;
  start.filterAsked = c.p1.filterAsked;
  start.filterAnswer = c.p1.filterAnswer;
  start.clockShown = c.p1.clockShown;
  start.time = c.time;
  return start;
}

// Reads the planned track chunks with the help of c.threads - 1 other threads; false when
// the reading has ended.
bool ReadPlannedAhead(Conversion& c, const std::vector<ChunkPlan>& plan) {
  const Source& in = *c.InputFile;
  const std::vector<size_t> batchEnds = BatchEnds(plan);
  const size_t batches = batchEnds.size();
  const size_t workers = std::min<size_t>(c.activeThreads - 1, batches);
  std::vector<std::vector<AheadTrack>> results(batches);
  std::vector<char> ready(batches, 0);
  // Each worker keeps at most one batch that this thread has not taken yet: memory stays
  // bounded whatever the tracks.
  size_t taken = 0, next = 0;
  const AheadStart start = StartOf(c);
  std::mutex m;
  std::condition_variable changed;
  auto work = [&] {
    std::unique_lock lock(m);
    for (;;) {
      changed.wait(lock, [&] { return next >= batches || next < taken + workers; });
      if (next >= batches) return;
      size_t b = next++;
      lock.unlock();
      const size_t first = b == 0 ? 0 : batchEnds[b - 1];
      std::vector<AheadTrack> batch;
      try {
        batch.resize(batchEnds[b] - first);
        for (size_t k = first; k < batchEnds[b]; ++k)
          ReadAhead(start, in, plan[k], batch[k - first]);
      } catch (const std::bad_alloc&) {
        batch.clear();  // out of memory: this thread reads them itself, or says so
      }
      lock.lock();
      results[b] = std::move(batch);
      ready[b] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // However this ends (memory may run out here too), the workers are told to stop and joined.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& m;
    std::condition_variable& changed;
    size_t& next;
    size_t batches;
    ~Joiner() {
      {
        std::lock_guard hold(m);
        next = batches;
      }
      changed.notify_all();
      for (std::thread& t : threads) t.join();
    }
  } joiner{threads, m, changed, next, batches};
  try {
    for (size_t k = 0; k < workers; ++k) threads.push_back(pipeline::StartWorker(work));
  } catch (const std::system_error&) {
    // Fewer threads than asked: those there are do the work, or this one alone.
  }
  bool more = true;
  for (size_t b = 0; b < batches; ++b) {
    std::unique_lock lock(m);
    if (threads.empty()) {
      next = batches;
    } else {
      changed.wait(lock, [&] { return ready[b] != 0; });
    }
    std::vector<AheadTrack> batch = std::move(results[b]);
    lock.unlock();
    const size_t first = b == 0 ? 0 : batchEnds[b - 1];
    for (size_t k = first; k < batchEnds[b]; ++k) {
      if (!more) break;
      AheadTrack none;
      AheadTrack& t = k - first < batch.size() ? batch[k - first] : none;
      if (!TakeAhead(c, plan[k], t)) more = ReadTrackChunk(c) == 1;
    }
    batch = {};
    lock.lock();
    ++taken;
    changed.notify_all();
  }
  return more;
}

}  // namespace

void ReadTracksAhead(Conversion& c) {
  bool more = true;
  for (int64_t from = Position(c); more;) {
    std::vector<ChunkPlan> plan =
        PlanChunks(*c.InputFile, from, c.reader.dataEnd, kAheadWindow, from);
    if (plan.empty()) break;
    more = ReadPlannedAhead(c, plan);
  }
  while (more && ReadTrackChunk(c) == 1) {
  }
}

}  // namespace midifile::detail
