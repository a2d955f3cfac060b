// Times the track merge (phase 2) on its own: phase 1 runs once per input, then the merge runs
// several times over the same work files. Prints, per input, the track streams, the records
// phase 1 left, the best time and the time per record. With files of one event count and
// several track counts it shows whether the cost per record depends on the number of tracks:
//
//   midigen big T16.mid --format 1 --tracks 16 --events 8000000   (and so on)
//   merge_times T2.mid T16.mid T256.mid T4096.mid T65535.mid [--compliancy N] [--runs N]
//               [--group N]
//
// --group sets the streams merged at once (more are merged in passes); --sorted merges by
// sorted windows of ticks, as where no clock is shown.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "midi/records.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/run.h"

namespace {

// The records of the tracks in SONTRA.BIN as phase 1 left them (those the merge tries).
long CountRecords(const platform::DosDir& dir, const std::vector<int64_t>& ends) {
  platform::File f = dir.Open(shell::kSontraBin, "rb");
  if (!f.IsOpen()) return 0;
  f.Seek(0, platform::Whence::kEnd);
  int64_t size = f.Tell();
  long records = 0;
  std::vector<uint8_t> block(1 << 16);
  for (size_t k = 0; k < ends.size(); ++k) {
    int64_t at = k == 0 ? midifile::kHeaderSize : ends[k - 1];
    int64_t end = std::min(ends[k], size);
    // Record heads, read a block at a time: a block holds at least one record whole.
    while (at + 4 <= end) {
      size_t got = f.ReadAt(static_cast<long>(at), block.data(),
                            static_cast<size_t>(std::min<int64_t>(end - at, 1 << 16)));
      size_t p = 0;
      while (p + 4 <= got && p + 4 + block[p + 3] <= got) {
        ++records;
        p += 4u + block[p + 3];
      }
      if (p == 0) break;  // cut short
      at += static_cast<int64_t>(p);
    }
  }
  return records;
}

// Phase 1 and the timed merges of one input; false when it cannot be timed.
bool TimeOne(const char* input, int compliancy, int runs, const mf1to0::Tuning& tuning) {
  std::string work = platform::MakeScratchDirectory("merge_times.");
  if (work.empty() || !platform::CopyHostFile(input, work + "/IN.MID")) {
    std::fprintf(stderr, "merge_times: cannot read %s\n", input);
    return false;
  }
  platform::HeadlessBackend keys([] {}, 1 << 30);
  platform::Console con(keys);
  platform::DosDir dir(work);
  auto run = std::make_unique<shell::Run>(con, dir);
  shell::OpenWindows(*run);
  midifile::Settings settings;
  settings.compliancy = static_cast<midifile::Compliancy>(compliancy);
  midifile::StartConversion(run->conv, settings);
  midifile::Conversion& c = run->conv;
  midifile::FileSource source;
  source.Open((work + "/IN.MID").c_str());
  c.InputFile = &source;
  midifile::ConvertPhase1(c);
  c.InputFile = nullptr;
  bool ok = c.MidiFormat == 1;
  if (!ok) std::fprintf(stderr, "merge_times: %s is not a format-1 file\n", input);
  long records = ok ? CountRecords(dir, c.p1.trackEnds) : 0;
  double best = 1e9;
  for (int r = 0; ok && r < runs; ++r) {
    // Each run starts from phase 1's SONTRA.BIN: passes append to it.
    platform::CopyHostFile(work + "/SONTRA.BIN", work + "/P1.BIN");
    auto t0 = std::chrono::steady_clock::now();
    if (mf1to0::MergeTracks(c, tuning) != 1) {
      std::fprintf(stderr, "merge_times: the merge of %s failed\n", input);
      ok = false;
      break;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    dir.Rename("P1.BIN", shell::kSontraBin);
  }
  if (ok)
    std::printf("%-24s %7zu tracks %9ld records  merge %.3f s (best of %d)  %6.1f ns per record\n",
                input, c.p1.trackEnds.size(), records, best, runs,
                records ? best * 1e9 / static_cast<double>(records) : 0.0);
  platform::RemoveTree(work);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int compliancy = 1, runs = 5;
  mf1to0::Tuning tuning;
  std::vector<const char*> inputs;
  for (int i = 1; i < argc; ++i) {
    bool valued = i + 1 < argc;
    if (valued && std::strcmp(argv[i], "--compliancy") == 0) {
      compliancy = std::atoi(argv[++i]);
    } else if (valued && std::strcmp(argv[i], "--runs") == 0) {
      runs = std::atoi(argv[++i]);
    } else if (valued && std::strcmp(argv[i], "--group") == 0) {
      tuning.groupStreams = static_cast<uint32_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sorted") == 0) {
      tuning.sortedAlways = true;
    } else {
      inputs.push_back(argv[i]);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr,
                 "usage: merge_times INPUT.mid... [--compliancy N] [--runs N] [--group N] "
                 "[--sorted]\n");
    return 2;
  }
  bool ok = true;
  for (const char* input : inputs) ok = TimeOne(input, compliancy, runs, tuning) && ok;
  return ok ? 0 : 1;
}
