// Batch converter: runs one conversion with the headless console and copies the result out.
// Used by the timing oracle and the benchmark.
//
//   snt_convert [--compliancy N] [--compression N] [--earlier] [--filter-sysex] [--time]
//               INPUT.mid OUTPUT.snt
//   snt_convert --zip-only INPUT.snt OUTPUT.snt   compresses a finished event file
//   --terminal shows the conversion in the terminal (ncurses) instead of the headless screen
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "platform/terminal.h"
#include "shell/run.h"

namespace {

// Passes everything on and notes when the first key wait began: the end of the work.
class FirstWaitClock : public platform::Backend {
 public:
  explicit FirstWaitClock(platform::Backend& inner) : inner_(inner) {}
  int WaitKey(const platform::Screen& s) override {
    if (!waited_) {
      waited_ = true;
      at_ = std::chrono::steady_clock::now();
    }
    return inner_.WaitKey(s);
  }
  bool KeyReady(const platform::Screen& s) override { return inner_.KeyReady(s); }
  void Changed(const platform::Screen& s) override { inner_.Changed(s); }
  bool Waited() const { return waited_; }
  std::chrono::steady_clock::time_point At() const { return at_; }

 private:
  platform::Backend& inner_;
  bool waited_ = false;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

int main(int argc, char** argv) {
  int compliancy = 1, compression = 0;
  bool earlier = false, filter = false, timing = false, zipOnly = false, terminal = false;
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--compliancy" && i + 1 < argc)
      compliancy = std::atoi(argv[++i]);
    else if (a == "--compression" && i + 1 < argc)
      compression = std::atoi(argv[++i]);
    else if (a == "--earlier")
      earlier = true;
    else if (a == "--filter-sysex")
      filter = true;
    else if (a == "--time")
      timing = true;
    else if (a == "--zip-only")
      zipOnly = true;
    else if (a == "--terminal")
      terminal = true;
    else if (input.empty())
      input = a;
    else if (output.empty())
      output = a;
    else {
      std::fprintf(stderr, "snt_convert: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  if (input.empty() || output.empty()) {
    std::fprintf(stderr,
                 "usage: snt_convert [--compliancy N] [--compression N] [--earlier] "
                 "[--filter-sysex] [--time] INPUT.mid OUTPUT.snt\n");
    return 2;
  }
  std::string work = platform::MakeScratchDirectory("snt_convert.");
  if (work.empty() ||
      !platform::CopyHostFile(input, work + (zipOnly ? "/SONTRA.BIN" : "/INPUT.MID"))) {
    std::fprintf(stderr, "snt_convert: cannot prepare a work directory for %s\n", input.c_str());
    return 1;
  }
  // Every question gets the scripted answer; a message box or the report takes Esc.
  platform::HeadlessBackend keys([] {}, 1 << 30);
  if (filter) keys.Type("y");
  std::unique_ptr<platform::TerminalBackend> screen;
  if (terminal) {
    std::string error;
    screen = platform::TerminalBackend::Start(error);
    if (!screen) {
      std::fprintf(stderr, "snt_convert: %s\n", error.c_str());
      platform::RemoveTree(work);
      return 1;
    }
  }
  // In the terminal a key ends the report's wait; the questions are answered by the user.
  FirstWaitClock waits(screen ? static_cast<platform::Backend&>(*screen) : keys);
  platform::Console con(waits);
  platform::DosDir dir(work);
  auto run = std::make_unique<shell::Run>(con, dir);
  shell::OpenWindows(*run);
  run->conv.MidiCompliancy = static_cast<int16_t>(compliancy);
  run->conv.FileCompression = static_cast<int16_t>(compression);
  run->conv.clockEvery300Ticks = earlier;
  run->InputName = "INPUT.MID";
  run->OutputName = "INPUT.SNT";
  auto start = std::chrono::steady_clock::now();
  int result = zipOnly ? zipper::CompressFile(run->zip, run->host, dir, run->OutputName)
                       : shell::ConvertFile(*run);
  // The work ends where the report waits for its key.
  auto end = waits.Waited() ? waits.At() : std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(end - start).count();
  screen.reset();  // the terminal is restored before anything is printed
  if (timing) std::fprintf(stderr, "conversion: %.3f s\n", seconds);
  bool copied = result == 1 && platform::CopyHostFile(work + "/INPUT.SNT", output);
  if (result == 1 && !zipOnly) {
    std::printf("%s\n%s\n", con.screen().WindowRow(run->z.MainWindow, 7).c_str(),
                con.screen().WindowRow(run->z.MainWindow, 8).c_str());
    if (compression > 0) std::printf("%s\n", con.screen().WindowRow(run->z.MainWindow, 9).c_str());
  } else {
    std::fprintf(stderr, "snt_convert: conversion failed: %s\n",
                 con.screen().WindowRow(run->z.MessageWindow, 2).c_str());
  }
  platform::RemoveTree(work);
  return copied ? 0 : 1;
}
