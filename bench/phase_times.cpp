// Times each phase of one conversion on its own (headless console): phase 1, the merge, the
// re-timing and the compressor, each on one thread.
//
//   phase_times INPUT.mid [--compliancy N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/run.h"
#include "shell/zipfile.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: phase_times INPUT.mid [--compliancy N]\n");
    return 2;
  }
  int compliancy = argc > 3 ? std::atoi(argv[3]) : 1;
  std::string work = platform::MakeScratchDirectory("phase_times.");
  if (work.empty() || !platform::CopyHostFile(argv[1], work + "/IN.MID")) return 1;
  platform::HeadlessBackend keys([] {}, 1 << 30);
  platform::Console con(keys);
  platform::DosDir dir(work);
  auto run = std::make_unique<shell::Run>(con, dir);
  shell::OpenWindows(*run);
  midifile::Settings settings;
  settings.compliancy = static_cast<midifile::Compliancy>(compliancy);
  midifile::StartConversion(run->conv, settings);
  auto clock = [] { return std::chrono::steady_clock::now(); };
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  midifile::Conversion& c = run->conv;
  midifile::FileSource input;
  input.Open((work + "/IN.MID").c_str());
  c.InputFile = &input;
  auto t0 = clock();
  midifile::ConvertPhase1(c);
  c.InputFile = nullptr;
  auto t1 = clock();
  double merge = 0, retime = 0;
  if (c.MidiFormat == 1) {
    mf1to0::MergeTracks(c);
    auto t2 = clock();
    // The merge again with the re-timing behind it, on one thread: the difference is phase 3.
    settings.threads = 1;
    c.settings = settings;
    mf1to0::MergeFormat1(c);
    merge = secs(t1, t2);
    retime = secs(t2, clock()) - merge;
  }
  auto t3 = clock();
  shell::CompressFile(run->zip, run->host, dir, "OUT.SNT");
  double zip = secs(t3, clock());
  std::printf("phase 1 %.3f s, merge %.3f s, re-timing %.3f s, compression %.3f s, total %.3f s\n",
              secs(t0, t1), merge, retime, zip, secs(t0, t1) + merge + retime + zip);
  platform::RemoveTree(work);
  return 0;
}
