// Arbitrary bytes as a MIDI file through a whole conversion, with the headless console
// answering every question. Nothing may crash, hang or write past a buffer, an uncompressed
// output must consist of whole records, and the conversions in memory (a tiny budget, so that
// its work spills; one thread with runs, and four reading event by event, both with a host
// that keeps the diagnostics where the folder's hears none) must give the same outcome and
// bytes as the one in the work folder, and the same diagnostics as each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "midi/converter.h"
#include "midi/storage.h"
#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/run.h"

namespace {

struct Scratch {
  std::string path = platform::MakeScratchDirectory("convert_fuzz.");
  ~Scratch() { platform::RemoveTree(path); }
};

struct Bytes final : midifile::OutputSink {
  std::vector<uint8_t> bytes;
  bool Put(const uint8_t* d, size_t n) override {
    bytes.insert(bytes.end(), d, d + n);
    return true;
  }
};

// A host that keeps the diagnostics it is told.
struct Collecting final : midifile::Host {
  std::vector<midifile::Diagnostic> got;
  void Diagnose(const midifile::Diagnostic& d) override { got.push_back(d); }
};

bool Same(const std::vector<midifile::Diagnostic>& a, const std::vector<midifile::Diagnostic>& b) {
  auto same = [](const midifile::Diagnostic& x, const midifile::Diagnostic& y) {
    return x.kind == y.kind && x.track == y.track && x.offset == y.offset && x.tick == y.tick &&
           x.count == y.count && x.a == y.a && x.b == y.b;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

// The same conversion with its work in memory, on `threads` threads and with the usual events
// read in runs or not, its diagnostics kept: 1 or 0, and the bytes.
int ConvertInMemory(const uint8_t* data, size_t size, midifile::Settings settings, unsigned threads,
                    bool runs, std::vector<uint8_t>& out,
                    std::vector<midifile::Diagnostic>& diagnostics) {
  Collecting host;
  Bytes sink;
  midifile::MemoryStorage work(sink, 4096);
  auto c = std::make_unique<midifile::Conversion>(host, work);
  settings.threads = threads;
  settings.sysex = midifile::SysexRule::kKeep;  // (no input here holds one)
  c->threadsFrom = 0;
  c->readRuns = runs;
  auto zip = std::make_unique<zipper::Zipper>();
  midifile::BytesSource in(data, size);
  int status = midifile::ConvertInput(*c, *zip, settings, in, "FUZZ.MID", "FUZZ.SNT").status;
  out = std::move(sink.bytes);
  diagnostics = std::move(host.got);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;  // one work directory for the whole fuzzing run
  platform::DosDir dir(scratch.path);
  {
    platform::File f = dir.Open("FUZZ.MID", "wb+");
    f.Write(data, size);
    if (!f.Close()) std::abort();
  }
  platform::HeadlessBackend keys([] {}, 1 << 20);  // every question is answered with Esc
  platform::Console con(keys);
  auto run = std::make_unique<shell::Run>(con, dir);
  shell::OpenWindows(*run);
  // The settings vary with the input's size, so the same bytes meet one setting.
  run->MidiCompliancy = static_cast<int16_t>(size % 4);
  run->FileCompression = static_cast<int16_t>((size / 4) % 3);
  run->profile.earlierPhase1 = (size / 12) % 2 == 1;
  run->threads = (size / 48) % 2 == 1 ? 3 : 1;  // tracks read ahead, stages on threads
  run->conv.threadsFrom = 0;
  if ((size / 24) % 2 == 1) keys.Type("y");  // filter system exclusives
  run->InputName = "FUZZ.MID";
  run->OutputName = "FUZZ.SNT";
  dir.Delete("FUZZ.SNT");
  int result = shell::ConvertFile(*run);
  // Without a system exclusive there is no question whose answer the two could differ in.
  // The folder's console host hears no diagnostics; the two in memory keep them, one on a
  // thread with runs, one on four reading event by event: the same bytes, the same list.
  if (std::memchr(data, 0xF0, size) == nullptr) {
    std::vector<uint8_t> inMemory, onFour;
    std::vector<midifile::Diagnostic> told, toldOnFour;
    const midifile::Settings settings = midifile::ProgramSettings(
        run->MidiCompliancy, run->FileCompression, run->profile.earlierPhase1, run->threads);
    if (ConvertInMemory(data, size, settings, 1, true, inMemory, told) != result) std::abort();
    if (ConvertInMemory(data, size, settings, 4, false, onFour, toldOnFour) != result) std::abort();
    if (onFour != inMemory || !Same(told, toldOnFour)) std::abort();
    if (result == 1) {
      platform::File out = dir.Open("FUZZ.SNT", "rb");
      std::vector<uint8_t> inFolder(inMemory.size() + 1);
      if (out.Read(inFolder.data(), inFolder.size()) != inMemory.size()) std::abort();
      inFolder.pop_back();
      if (inFolder != inMemory) std::abort();
    }
  }
  if (result == 1 && run->FileCompression == 0) {
    platform::File out = dir.Open("FUZZ.SNT", "rb");
    if (!out.IsOpen()) std::abort();
    uint8_t head[32];
    if (out.Read(head, sizeof head) != sizeof head) std::abort();
    for (;;) {
      size_t got = out.Read(head, 4);
      if (got == 0) break;
      if (got != 4 || head[3] == 0) std::abort();
      if (!out.Seek(head[3], platform::Whence::kCur)) std::abort();
      long at = out.Tell();
      out.Seek(0, platform::Whence::kEnd);
      long end = out.Tell();
      if (at > end) std::abort();
      out.Seek(at, platform::Whence::kSet);
    }
  }
  return 0;
}
