// Times the track merge (phase 2) on its own: phase 1 runs once, then the merge runs several
// times over the same work files. Prints the best time and the time per record tried (one key
// test each).
//
//   merge_times INPUT.mid [--compliancy N] [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/run.h"

namespace {

// Counts the key tests: the merge makes one per record it tries.
class CountingBackend : public platform::Backend {
 public:
  explicit CountingBackend(platform::Backend& inner) : inner_(inner) {}
  int WaitKey(const platform::Screen& s) override { return inner_.WaitKey(s); }
  bool KeyReady(const platform::Screen& s) override {
    ++polls_;
    return inner_.KeyReady(s);
  }
  void Changed(const platform::Screen& s) override { inner_.Changed(s); }
  long Polls() const { return polls_; }

 private:
  platform::Backend& inner_;
  long polls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: merge_times INPUT.mid [--compliancy N] [--runs N]\n");
    return 2;
  }
  int compliancy = 1, runs = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--compliancy") == 0) compliancy = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  std::string work = platform::MakeScratchDirectory("merge_times.");
  if (work.empty() || !platform::CopyHostFile(argv[1], work + "/IN.MID")) return 1;
  platform::HeadlessBackend keys([] {}, 1 << 30);
  CountingBackend counting(keys);
  platform::Console con(counting);
  platform::DosDir dir(work);
  auto run = std::make_unique<shell::Run>(con, dir);
  shell::OpenWindows(*run);
  run->conv.MidiCompliancy = static_cast<int16_t>(compliancy);
  midifile::Conversion& c = run->conv;
  c.InputFile = dir.Open("IN.MID", "rb");
  midifile::ConvertPhase1(c);
  c.InputFile.Close();
  if (c.MidiFormat != 1) {
    std::fprintf(stderr, "merge_times: not a format-1 file\n");
    platform::RemoveTree(work);
    return 1;
  }
  double best = 1e9;
  long records = 0;
  for (int r = 0; r < runs; ++r) {
    long before = counting.Polls();
    auto t0 = std::chrono::steady_clock::now();
    if (mf1to0::MergeTracks(c) != 1) {
      std::fprintf(stderr, "merge_times: the merge failed\n");
      break;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    records = counting.Polls() - before;
    if (s < best) best = s;
  }
  std::printf("merge %.3f s (best of %d), %ld records, %.1f ns per record\n", best, runs, records,
              records ? best * 1e9 / static_cast<double>(records) : 0.0);
  platform::RemoveTree(work);
  return 0;
}
